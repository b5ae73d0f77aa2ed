// The entry point as a whole: its exits, the order of its steps and what is
// written when the program ends.
#include "app/App.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/cstdio.h"
#include "platform/ProcessEnv.h"
#include "platform/Registry.h"
#include "ui/frmMain.h"
#include "ui/frmSplash.h"
#include "session/forms/frmProfilesPass.h"
#include "support/EventLoop.h"
#include "support/UiTestSupport.h"
#include "support/XDesktop.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace {

// Runs WinMain inside the test process and watches it through StartupHooks, which reports each
// step by name, and through the settings and profiles it leaves behind. WinMain returns only when
// the program has ended, so whatever must act or look during the run is set up beforehand: timers,
// hooks and objects that answer modal boxes. Hooks, global flags and the files on disk outlast a
// test and have to be reset. The last part repeats one failing start in child processes on a real
// X server, where the window manager's placing of a box can be measured.
const QString Product = QString::fromLatin1(platform::ProductKey);

// Collects the steps through the one global observer, so only one recorder can be in use at a
// time. The observer captures this object, and the destructor removes it for that reason.
struct StepRecorder {
    StepRecorder()
    {
        StartupHooks::Observer = [this](const QString &step) {
            steps << step;
            if (step == QLatin1String("loop"))
                mainShownAtLoop = MainForm && MainForm->isVisible();
        };
    }
    ~StepRecorder() { StartupHooks::Observer = nullptr; }
    QStringList steps;
    // Sampled at the "loop" step, because the main window no longer exists when WinMain returns.
    bool mainShownAtLoop = false;
};

// Closes the main window once the loop runs and the window shows.
void CloseMainWindowWhenShown()
{
    // Allocated on the heap because this function returns before WinMain starts; the timer deletes
    // itself once it has done its work.
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        // The window may be visible before the event loop runs, so the loop level is checked too.
        // Closing earlier would end the program in the middle of its start.
        if (MainForm && MainForm->isVisible() && MainForm->HasBeenShown() && QThread::currentThread()->loopLevel() > 0) {
            // Stopped before the close, so that no further tick can try to close the window again.
            timer->stop();
            timer->deleteLater();
            MainForm->close();
        }
    });
    timer->start();
}

// The path written to and the path read from come from separate functions, so both files are
// removed; otherwise a leftover profile file could be loaded at the next start.
void RemoveProfilesFile()
{
    QFile::remove(ProfilesFilePath());
    QFile::remove(ProfilesReadPath());
}

} // namespace

TEST(StartupTest, HelpSwitchesAreExactAndCaseSensitive)
{
    // The whole argument must match: "/h" is accepted, while "/H" differs in case and "/help" only
    // begins with it.
    for (const char *yes : {"/?", "/h", "-h", "-?"})
        EXPECT_TRUE(IsHelpSwitch(QString::fromLatin1(yes))) << yes;
    for (const char *no : {"/H", "-H", "/help", "h", "", "ssh://host"})
        EXPECT_FALSE(IsHelpSwitch(QString::fromLatin1(no))) << no;
}

TEST(StartupTest, ProgramDirKeepsTheSeparator)
{
    EXPECT_EQ(ProgramDirFromPath(QStringLiteral("/opt/corvantel/Corvantel")), QStringLiteral("/opt/corvantel/"));
    // A colon ends the directory as a slash does, and the cut comes after the last of either.
    EXPECT_EQ(ProgramDirFromPath(QStringLiteral("c:Corvantel")), QStringLiteral("c:"));
    // With no separator at all the text comes back whole, not empty.
    EXPECT_EQ(ProgramDirFromPath(QStringLiteral("Corvantel")), QStringLiteral("Corvantel"));
    // The colon comes before the last slash, so it does not decide the cut.
    EXPECT_EQ(ProgramDirFromPath(QStringLiteral("/a:b/c")), QStringLiteral("/a:b/"));
}

TEST(StartupTest, UsageTextShownInItsBoxAndPrinted)
{
    StepRecorder recorder;
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Click(QMessageBox::Ok));
    // The capture must be open around the whole run, since the text is printed inside WinMain.
    testing::internal::CaptureStdout();
    const int result = WinMain({QStringLiteral("Corvantel"), QStringLiteral("-?"), QStringLiteral("/h")});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    // "usage" is the only step, so the program leaves before any form is created and before the
    // step "winsock".
    EXPECT_EQ(recorder.steps, QStringList{QStringLiteral("usage")});
    ASSERT_EQ(answerer.captions.size(), 1);
    EXPECT_EQ(answerer.captions[0], QStringLiteral("Command-line parameters - Corvantel"));
    EXPECT_EQ(answerer.texts[0], UsageText());
    EXPECT_EQ(QString::fromStdString(printed), UsageText() + QLatin1Char('\n'));
    const QStringList lines = UsageText().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.first(),
              QStringLiteral("[<protocol>://][<username>[:<password>]@]<host>[:<port>][?<option>[[?|&]<option>[...]]]"));
    EXPECT_EQ(lines.last(), QStringLiteral("profnum://<profile_id_number>"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Also available:")));
}

TEST(StartupTest, StartsInOrderShowsTheWindowAndWritesKeyPairsLast)
{
    RemoveProfilesFile();
    platform::Registry &store = platform::Registry::CurrentUser();
    // Deleted first, so that a MaxID found after the run must have been written by this run.
    store.DeleteKey(Product + QStringLiteral("\\KeyPairs"));
    SetGlobalFlag(GlobalFlag::NoSplash, false);

    StepRecorder recorder;
    bool splashShown = false;
    // Queued now and run once WinMain processes events; by the time WinMain returns it would be
    // too late to see the splash screen.
    QTimer::singleShot(0, [&] { splashShown = SplashScreenForm() && SplashScreenForm()->isVisible(); });
    CloseMainWindowWhenShown();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);

    // Compared as a whole list, so a step that is missing, added or moved fails the test. A new
    // step in the start has to be entered here at its place.
    const QStringList expected = {
        QStringLiteral("winsock"),          QStringLiteral("programdir"),        QStringLiteral("mutex"),
        QStringLiteral("crashreporter"),    QStringLiteral("TMainForm"),         QStringLiteral("TSplashScreenForm"),
        QStringLiteral("TGlobalOptionsFrm"), QStringLiteral("TAppForm"),          QStringLiteral("TAutoUpdateForm"),
        QStringLiteral("TSCPHandlerForm"),  QStringLiteral("TSSHOptionsForm"),   QStringLiteral("TKeyManageForm"),
        QStringLiteral("TKeyboardRedefForm"), QStringLiteral("TStatusBarHelpForm"), QStringLiteral("TSerialOptionsForm"),
        QStringLiteral("Startup"),          QStringLiteral("loop"),              QStringLiteral("shutdown"),
        QStringLiteral("end"),
    };
    EXPECT_EQ(recorder.steps, expected);
    EXPECT_TRUE(recorder.mainShownAtLoop);
    EXPECT_TRUE(splashShown);
    EXPECT_FALSE(AnotherInstanceRunning);
    EXPECT_TRUE(ProgramDir.endsWith(QLatin1Char('/')));
    // Every form is gone, and the key pair list was written as TAppForm went.
    EXPECT_EQ(MainForm, nullptr);
    EXPECT_EQ(AppForm, nullptr);
    EXPECT_TRUE(store.ReadDWord(Product + QStringLiteral("\\KeyPairs"), QStringLiteral("MaxID")).has_value());
    // The window's place was saved on the way out.
    EXPECT_TRUE(store.ReadDWord(Product, QStringLiteral("MainWindowState")).has_value());
}

TEST(StartupTest, RefusedProfilesPasswordEndsWithoutTheWindow)
{
    RemoveProfilesFile();
    {
        // A profiles file under a password of the user's.
        _conprofile *root = NewProfile(true);
        ASSERT_TRUE(SaveProfiles(nullptr, root, root, nullptr, QStringLiteral("s3cret pass")));
        FreeProfiles(root);
        // Drops the password that saving left in memory, so that the start has to ask for it.
        FreeProfilesPassword();
    }
    platform::Registry &store = platform::Registry::CurrentUser();
    store.DeleteKey(Product + QStringLiteral("\\KeyPairs"));

    StepRecorder recorder;
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Reject);
    // Refusing the password is an ordinary end of the program, with exit code 0.
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);

    EXPECT_GE(answerer.captions.size(), 1);
    // The start gets as far as "Startup", where the refusal ends it, and never enters the event
    // loop.
    EXPECT_FALSE(recorder.steps.contains(QStringLiteral("loop")));
    EXPECT_TRUE(recorder.steps.contains(QStringLiteral("Startup")));
    EXPECT_EQ(recorder.steps.last(), QStringLiteral("end"));
    // Shut down all the same: the key pair list is written.
    EXPECT_TRUE(store.ReadDWord(Product + QStringLiteral("\\KeyPairs"), QStringLiteral("MaxID")).has_value());
    RemoveProfilesFile();
    FreeProfilesPassword();
}

// A settings file that is not one is set aside at start-up and named to the
// user in one box; the next start has nothing to tell.
TEST(StartupTest, DamagedSettingsFileIsNamedOnceAtStartUp)
{
    RemoveProfilesFile();
    platform::Registry &store = platform::Registry::CurrentUser();
    (void)store.SetAsideDamaged();
    const QString file = store.FilePath();
    // An older copy would make the checks on the set-aside file pass without this run having
    // written one.
    QFile::remove(file + QStringLiteral(".corrupt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // JSON that breaks off inside an array, so it cannot be parsed.
        f.write("{\"format\": 1, \"keys\": [");
    }
    const QString caption = QStringLiteral("Problem loading settings - Corvantel");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        // A new answerer for each start, so the captions of the first are not counted again in the
        // second.
        cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Click(QMessageBox::Ok));
        CloseMainWindowWhenShown();
        EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
        EXPECT_EQ(answerer.captions.count(caption), start == 0 ? 1 : 0) << qPrintable(answerer.captions.join(u'|'));
        // Only the first start has a text to check. The expectation above does not stop the test,
        // so an empty list is guarded against here.
        if (start == 0 && !answerer.texts.isEmpty()) {
            EXPECT_TRUE(answerer.texts.first().contains(file + QStringLiteral(".corrupt")))
                << qPrintable(answerer.texts.first());
        }
    }
    QFile aside(file + QStringLiteral(".corrupt"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The damaged content must be kept byte for byte, so the user can still recover something from
    // it.
    EXPECT_EQ(aside.readAll(), QByteArray("{\"format\": 1, \"keys\": ["));
    QFile::remove(file + QStringLiteral(".corrupt"));
}

TEST(StartupTest, SplashStaysAwayWhenTheFlagSaysSo)
{
    RemoveProfilesFile();
    SetGlobalFlag(GlobalFlag::NoSplash, true);
    // Starts out true, so the test also fails if the timer below never gets to run.
    bool splashShown = true;
    QTimer::singleShot(0, [&] { splashShown = SplashScreenForm() && SplashScreenForm()->isVisible(); });
    CloseMainWindowWhenShown();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    EXPECT_FALSE(splashShown);
    SetGlobalFlag(GlobalFlag::NoSplash, false);
}

TEST(StartupTest, ArgumentsWithoutAnotherInstanceShowTheWindowAndNoSplash)
{
    RemoveProfilesFile();
    SetGlobalFlag(GlobalFlag::NoSplash, false);
    StepRecorder recorder;
    bool splashShown = true;
    QTimer::singleShot(0, [&] { splashShown = SplashScreenForm() && SplashScreenForm()->isVisible(); });
    QStringList handled;
    // Replaces the handling of arguments with a list. The lambda refers to local variables, so the
    // hook is cleared as soon as WinMain returns.
    TMainForm::GetHooks().HandleCommandLineArgument = [&](TMainForm *, const QString &argument) {
        handled << argument;
    };
    CloseMainWindowWhenShown();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel"), QStringLiteral("/H"), QStringLiteral("telnet://host"),
                       QStringLiteral("-h")}),
              0);
    TMainForm::GetHooks().HandleCommandLineArgument = nullptr;
    EXPECT_TRUE(recorder.mainShownAtLoop);
    EXPECT_FALSE(splashShown);
    // "/H" is no help switch, nor is a help switch after the first
    // argument: they go on as requests, in order.
    EXPECT_EQ(handled, (QStringList{QStringLiteral("/H"), QStringLiteral("telnet://host"), QStringLiteral("-h")}));
}

TEST(StartupTest, SecondStartHandsItsArgumentsOverAndEnds)
{
    RemoveProfilesFile();
    // Holds the named mutex until the test ends, so WinMain finds it taken and behaves as a second
    // instance.
    platform::InstanceMutex running; // stands for the first instance
    bool existed = false;
    ASSERT_TRUE(running.Open(QStringLiteral("Corvantel1Mutex"), existed));

    StepRecorder recorder;
    QStringList handedOver;
    TMainForm::GetHooks().HandleCommandLineArgument = [&](TMainForm *form, const QString &argument) {
        // The second instance does create a main form to pass its arguments on, but must not show
        // it.
        EXPECT_FALSE(form->isVisible());
        handedOver << argument;
    };
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel"), QStringLiteral("ssh://a"), QStringLiteral("ssh://b")}), 0);
    TMainForm::GetHooks().HandleCommandLineArgument = nullptr;

    EXPECT_TRUE(AnotherInstanceRunning);
    EXPECT_EQ(handedOver, (QStringList{QStringLiteral("ssh://a"), QStringLiteral("ssh://b")}));
    // With the arguments handed over there is nothing left to run, so the event loop is not
    // entered.
    EXPECT_FALSE(recorder.steps.contains(QStringLiteral("loop")));
}

TEST(StartupTest, HandOverListensBeforeAnyFormAndItsRequestsWaitForTheWindow)
{
    RemoveProfilesFile();
    QStringList order;
    bool shownWhenRun = false;
    StartupHooks::StartHandoverListener = [&] {
        order << QStringLiteral("listen");
        // The listener starts before the main form exists, so a request can come in before there
        // is a window to serve it.
        EXPECT_EQ(MainForm, nullptr);
    };
    StartupHooks::Observer = [&](const QString &step) {
        // A request that arrives while the program is still starting.
        if (step == QLatin1String("TAppForm"))
            MainForm->WhenShown([&] {
                // Queued at the step "TAppForm" but run only once the window has been shown, which
                // puts "request" after "startup" in the list.
                order << QStringLiteral("request");
                shownWhenRun = MainForm->HasBeenShown();
            });
        if (step == QLatin1String("Startup"))
            order << QStringLiteral("startup");
    };
    CloseMainWindowWhenShown();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    // Both hooks refer to local variables of this test and must not outlive it.
    StartupHooks::StartHandoverListener = nullptr;
    StartupHooks::Observer = nullptr;
    EXPECT_EQ(order, (QStringList{QStringLiteral("listen"), QStringLiteral("startup"), QStringLiteral("request")}));
    EXPECT_TRUE(shownWhenRun);
}

// ------------------------------------------------ on a real X server

namespace {

const QString DamagedStartCaption = QStringLiteral("Problem loading profiles - Corvantel");

// Runs xdotool and returns what it printed, or an empty text if it cannot be started. The wait
// goes through WaitFor because the process state changes only while Qt handles events, and the
// typed keys are meant for a window of this same process.
QString Xdo(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    cvtest::WaitFor([&] { return tool.state() == QProcess::NotRunning; }, 20000);
    return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
}

// Where the window and its frame are on the X server, which the toolkit may
// not know yet: the window's own place and the frame the window manager has
// put around it.
QRect FrameOnTheServer(QWidget *window)
{
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window->winId())});
    info.waitForFinished(20000);
    const QString text = QString::fromLatin1(info.readAllStandardOutput());
    // Finds the number after a label in xwininfo's output. A label that is not found gives 0.
    auto number = [&](const char *label) {
        const QRegularExpression line(QLatin1String(label) + QStringLiteral(":\\s*(-?\\d+)"));
        return line.match(text).captured(1).toInt();
    };
    QRect client(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"));
    QProcess property;
    property.start(QStringLiteral("xprop"),
                   {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_FRAME_EXTENTS")});
    property.waitForFinished(20000);
    const QStringList sides =
        QString::fromLatin1(property.readAllStandardOutput()).section(QLatin1Char('='), 1).split(QLatin1Char(','));
    // Without the property there is no "=" in the output and so no four numbers; the window's own
    // rectangle is then the best answer.
    if (sides.size() != 4)
        return client;
    // The property lists left, right, top, bottom, while adjusted takes left, top, right, bottom.
    // With extents 1, 1, 20, 1 a client of 400x200 at 100,100 becomes a frame of 402x221 at 99,80.
    return client.adjusted(-sides[0].trimmed().toInt(), -sides[2].trimmed().toInt(), sides[1].trimmed().toInt(),
                           sides[3].trimmed().toInt());
}

// A profiles file under `passphrase` whose content ends inside its profile.
void StoreDamagedProfiles(const QString &passphrase)
{
    RemoveProfilesFile();
    _conprofile *root = NewProfile(true);
    ASSERT_TRUE(SaveProfiles(nullptr, root, root, nullptr, passphrase));
    FreeProfiles(root);
    FreeProfilesPassword();
    CFILE *in = cfopen(ProfilesFilePath(), "rb", passphrase);
    ASSERT_NE(in, nullptr);
    QByteArray content(qsizetype(cflength(in)), '\0');
    ASSERT_EQ(cfread(content.data(), 1, size_t(content.size()), in), size_t(content.size()));
    cfclose(in);
    content.chop(10);
    CFILE *out = cfopen(ProfilesFilePath(), "wb", passphrase);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(cfwrite(content.constData(), 1, size_t(content.size()), out), size_t(content.size()));
    // Closing can still fail to write, so its result is checked like that of the write.
    ASSERT_EQ(cfclose(out), 0);
}

} // namespace

// A start whose profiles file is under the user's password and turns out
// damaged once the password is typed: the box that ends the start opens
// centred on the work area, framed wholly inside it, every time.
TEST(StartupOnX, DamagedProfilesBoxAfterThePasswordIsCentredEveryTime)
{
    // The variable marks a child process, which must not start children of its own.
    if (qEnvironmentVariableIsSet("CV_STARTUP_CHILD"))
        GTEST_SKIP() << "the child runs the start itself";
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    for (const char *size : {"1280x1024", "1024x768"}) {
        SCOPED_TRACE(size);
        cvtest::XDisplay display;
        if (!display.Start(false, QString::fromLatin1(size)))
            GTEST_SKIP() << display.error.toStdString();
        // Each start is a program run of its own, as a user's are.
        for (int start = 1; start <= 5; ++start) {
            // Gives each run its own screenshot name: "1280x1024-1" ends up in
            // startup-damaged-profiles-1280x1024-1.png.
            qputenv("CV_STARTUP_SHOT", QStringLiteral("%1-%2").arg(QLatin1String(size)).arg(start).toLatin1());
            QString output;
            // The DISABLED_ prefix keeps the child's test out of ordinary runs, where there is no
            // display prepared for it.
            EXPECT_EQ(cvtest::RunChild(display, QStringLiteral("StartupChild.DISABLED_DamagedProfilesAfterThePassword"),
                                       output, QStringLiteral("CV_STARTUP_CHILD")),
                      0)
                << "start " << start << "\n"
                << output.toStdString();
        }
        qunsetenv("CV_STARTUP_SHOT");
    }
}

TEST(StartupChild, DISABLED_DamagedProfilesAfterThePassword)
{
    // The frame is measured with X tools and the keys are sent by xdotool, so another Qt platform
    // would make the test meaningless.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const QString passphrase = QStringLiteral("s3cret pass");
    StoreDamagedProfiles(passphrase);
    // A failed ASSERT in the helper returns only from the helper, so this test has to stop itself.
    if (HasFatalFailure())
        return;
    InstallProgramParts();

    // Filled in while the box is open and checked after WinMain has returned, when the box is
    // gone.
    QRect frame, area;
    QString owner;
    const QString folder = QStringLiteral(CV_BINARY_DIR "/test-artefacts");
    QDir().mkpath(folder);
    const QString shot = QStringLiteral("%1/startup-damaged-profiles-%2.png")
                             .arg(folder, QString::fromLatin1(qgetenv("CV_STARTUP_SHOT")));
    // One function for each modal window, in the order they are expected: the password prompt,
    // then the message box.
    cvtest::ModalScript script{
        // The password typed as a user types it, into the prompt the
        // window manager has given the keyboard.
        [&](QWidget *w) {
            auto *form = dynamic_cast<TProfilesPassForm *>(w);
            ASSERT_NE(form, nullptr);
            // xdotool types into whatever window has the keyboard, so the keys must wait until the
            // prompt and its edit have it.
            if (cvtest::WaitFor([&] { return form->isActiveWindow() && form->PasswordEdit->hasFocus(); }, 10000)) {
                Xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), passphrase});
                Xdo({QStringLiteral("key"), QStringLiteral("Return")});
            } else {
                // Records the failure but still answers the prompt, since WinMain would otherwise
                // stay waiting in it.
                ADD_FAILURE() << "the password prompt never had the keyboard";
                form->PasswordEdit->setText(passphrase);
                form->OKBtn->click();
            }
        },
        // The box that ends the start, once the window manager has framed
        // it, the program no longer watches where it was put, and it has
        // stopped moving.
        [&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            ASSERT_NE(box, nullptr);
            QRect last;
            int still = 0;
            cvtest::WaitFor(
                [&] {
                    const QRect now = box->frameGeometry();
                    // Counts looks in a row at which the frame has not moved and differs from the
                    // bare window, meaning that it has been framed. The first look has nothing to
                    // compare with, so four matches take at least five looks, about 50
                    // milliseconds apart.
                    still = now == last && now != box->geometry() ? still + 1 : 0;
                    last = now;
                    cvtest::Settle(50);
                    return still >= 4 && !box->findChild<QObject *>(QStringLiteral("CentreOnOwnerPlacing"));
                },
                10000);
            area = box->screen()->availableGeometry();
            const QWidget *parent = box->parentWidget();
            owner = parent ? QStringLiteral("%1 %2,%3 %4x%5 visible %6")
                                 .arg(QLatin1String(parent->metaObject()->className()))
                                 .arg(parent->x())
                                 .arg(parent->y())
                                 .arg(parent->width())
                                 .arg(parent->height())
                                 .arg(parent->isVisible())
                           : QStringLiteral("none");
            // Both the picture and the measurement must come before the click, which closes the
            // box and lets the program end.
            box->screen()->grabWindow(0).save(shot);
            frame = FrameOnTheServer(box);
            box->button(QMessageBox::Ok)->click();
        },
    };
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    EXPECT_TRUE(script.Done());
    EXPECT_EQ(script.Unexpected(), 0);
    // The prompt and the box each give a caption, but only the box gives a text.
    ASSERT_EQ(script.Captions().size(), 2) << qPrintable(script.Captions().join(u'|'));
    EXPECT_EQ(script.Captions()[1], DamagedStartCaption);
    ASSERT_EQ(script.Texts().size(), 1); // of the boxes only
    EXPECT_TRUE(script.Texts()[0].contains(QStringLiteral("will now close"))) << qPrintable(script.Texts()[0]);

    const QString where = QStringLiteral("frame %1,%2 %3x%4 in %5x%6, owner %7")
                              .arg(frame.x())
                              .arg(frame.y())
                              .arg(frame.width())
                              .arg(frame.height())
                              .arg(area.width())
                              .arg(area.height())
                              .arg(owner);
    // Printed on success too, so the output of a child run shows where the box was.
    std::printf("damaged box: %s\n", qPrintable(where));
    EXPECT_TRUE(area.contains(frame)) << qPrintable(where);
    // Centred; on a loaded machine the window manager's last placement may
    // come after the program's last look, so a few dozen pixels are let
    // pass. The box at the screen's corner, its caption above it, is far
    // outside that.
    EXPECT_LE(std::abs(frame.center().x() - area.center().x()), area.width() / 8) << qPrintable(where);
    // The limit grows with the work area: 1024 pixels of height allow the centres to be 128 apart.
    EXPECT_LE(std::abs(frame.center().y() - area.center().y()), area.height() / 8) << qPrintable(where);
    RemoveProfilesFile();
    FreeProfilesPassword();
}
