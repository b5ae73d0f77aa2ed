// The entry point as a whole: its exits, the order of its steps and what is
// written when the program ends.
#include "app/App.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "platform/ProcessEnv.h"
#include "platform/Registry.h"
#include "ui/frmMain.h"
#include "ui/frmSplash.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>
#include <QTimer>

namespace {

const QString Product = QString::fromLatin1(platform::ProductKey);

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
    bool mainShownAtLoop = false;
};

// Closes the main window once the loop runs and the window shows.
void CloseMainWindowWhenShown()
{
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        if (MainForm && MainForm->isVisible() && MainForm->HasBeenShown() && QThread::currentThread()->loopLevel() > 0) {
            timer->stop();
            timer->deleteLater();
            MainForm->close();
        }
    });
    timer->start();
}

void RemoveProfilesFile()
{
    QFile::remove(ProfilesFilePath());
    QFile::remove(ProfilesReadPath());
}

} // namespace

TEST(StartupTest, HelpSwitchesAreExactAndCaseSensitive)
{
    for (const char *yes : {"/?", "/h", "-h", "-?"})
        EXPECT_TRUE(IsHelpSwitch(QString::fromLatin1(yes))) << yes;
    for (const char *no : {"/H", "-H", "/help", "h", "", "ssh://host"})
        EXPECT_FALSE(IsHelpSwitch(QString::fromLatin1(no))) << no;
}

TEST(StartupTest, ProgramDirKeepsTheSeparator)
{
    EXPECT_EQ(ProgramDirFromPath(QStringLiteral("/opt/corvantel/Corvantel")), QStringLiteral("/opt/corvantel/"));
    EXPECT_EQ(ProgramDirFromPath(QStringLiteral("c:Corvantel")), QStringLiteral("c:"));
    EXPECT_EQ(ProgramDirFromPath(QStringLiteral("Corvantel")), QStringLiteral("Corvantel"));
    EXPECT_EQ(ProgramDirFromPath(QStringLiteral("/a:b/c")), QStringLiteral("/a:b/"));
}

TEST(StartupTest, UsageTextShownInItsBoxAndPrinted)
{
    StepRecorder recorder;
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Click(QMessageBox::Ok));
    testing::internal::CaptureStdout();
    const int result = WinMain({QStringLiteral("Corvantel"), QStringLiteral("-?"), QStringLiteral("/h")});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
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
    store.DeleteKey(Product + QStringLiteral("\\KeyPairs"));
    SetGlobalFlag(GlobalFlag::NoSplash, false);

    StepRecorder recorder;
    bool splashShown = false;
    QTimer::singleShot(0, [&] { splashShown = SplashScreenForm() && SplashScreenForm()->isVisible(); });
    CloseMainWindowWhenShown();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);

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
        FreeProfilesPassword();
    }
    platform::Registry &store = platform::Registry::CurrentUser();
    store.DeleteKey(Product + QStringLiteral("\\KeyPairs"));

    StepRecorder recorder;
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Reject);
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);

    EXPECT_GE(answerer.captions.size(), 1);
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
    QFile::remove(file + QStringLiteral(".corrupt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"format\": 1, \"keys\": [");
    }
    const QString caption = QStringLiteral("Problem loading settings - Corvantel");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Click(QMessageBox::Ok));
        CloseMainWindowWhenShown();
        EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
        EXPECT_EQ(answerer.captions.count(caption), start == 0 ? 1 : 0) << qPrintable(answerer.captions.join(u'|'));
        if (start == 0 && !answerer.texts.isEmpty()) {
            EXPECT_TRUE(answerer.texts.first().contains(file + QStringLiteral(".corrupt")))
                << qPrintable(answerer.texts.first());
        }
    }
    QFile aside(file + QStringLiteral(".corrupt"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("{\"format\": 1, \"keys\": ["));
    QFile::remove(file + QStringLiteral(".corrupt"));
}

TEST(StartupTest, SplashStaysAwayWhenTheFlagSaysSo)
{
    RemoveProfilesFile();
    SetGlobalFlag(GlobalFlag::NoSplash, true);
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
    platform::InstanceMutex running; // stands for the first instance
    bool existed = false;
    ASSERT_TRUE(running.Open(QStringLiteral("Corvantel1Mutex"), existed));

    StepRecorder recorder;
    QStringList handedOver;
    TMainForm::GetHooks().HandleCommandLineArgument = [&](TMainForm *form, const QString &argument) {
        EXPECT_FALSE(form->isVisible());
        handedOver << argument;
    };
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel"), QStringLiteral("ssh://a"), QStringLiteral("ssh://b")}), 0);
    TMainForm::GetHooks().HandleCommandLineArgument = nullptr;

    EXPECT_TRUE(AnotherInstanceRunning);
    EXPECT_EQ(handedOver, (QStringList{QStringLiteral("ssh://a"), QStringLiteral("ssh://b")}));
    EXPECT_FALSE(recorder.steps.contains(QStringLiteral("loop")));
}

TEST(StartupTest, HandOverListensBeforeAnyFormAndItsRequestsWaitForTheWindow)
{
    RemoveProfilesFile();
    QStringList order;
    bool shownWhenRun = false;
    StartupHooks::StartHandoverListener = [&] {
        order << QStringLiteral("listen");
        EXPECT_EQ(MainForm, nullptr);
    };
    StartupHooks::Observer = [&](const QString &step) {
        // A request that arrives while the program is still starting.
        if (step == QLatin1String("TAppForm"))
            MainForm->WhenShown([&] {
                order << QStringLiteral("request");
                shownWhenRun = MainForm->HasBeenShown();
            });
        if (step == QLatin1String("Startup"))
            order << QStringLiteral("startup");
    };
    CloseMainWindowWhenShown();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    StartupHooks::StartHandoverListener = nullptr;
    StartupHooks::Observer = nullptr;
    EXPECT_EQ(order, (QStringList{QStringLiteral("listen"), QStringLiteral("startup"), QStringLiteral("request")}));
    EXPECT_TRUE(shownWhenRun);
}
