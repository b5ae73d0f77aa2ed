// Every dialog of the program, shown with the fonts this desktop gives it:
// its caption fits the title bar and every label and button shows its whole
// text inside the window. The fit is what the program installs at start-up.
#include "core/Profile.h"
#include "protocols/forms/Sshoptionsform.h"
#include "protocols/forms/frmKeyManage.h"
#include "scp/Scphandler.h"
#include "scp/forms/frmSCPConfirm.h"
#include "scp/forms/frmSCPTransfer.h"
#include "session/forms/Interactorgui.h"
#include "session/forms/TextFit.h"
#include "session/forms/WindowPlace.h"
#include "session/forms/frmSession.h"
#include "session/forms/frmColourSchemes.h"
#include "session/forms/frmColourSel.h"
#include "session/forms/frmConClose.h"
#include "session/forms/frmFind.h"
#include "session/forms/frmKBInput.h"
#include "session/forms/frmKeyboardRedef.h"
#include "session/forms/frmLoginAsk.h"
#include "session/forms/frmMappingEdit.h"
#include "session/forms/frmProfilesPass.h"
#include "session/forms/frmSSHHostKey.h"
#include "session/forms/frmTermWidth.h"
#include "support/EventLoop.h"
#include "support/SessionTestEngine.h"
#include "support/QuietInteractor.h"
#include "support/XDesktop.h"
#include "ui/frmAbout.h"
#include "ui/frmAdvOptions.h"
#include "ui/frmAutoUpdate.h"
#include "ui/frmChangeProfilesPassword.h"
#include "ui/frmConnectHost.h"
#include "ui/frmSSHForward.h"
#include "ui/frmSendCommands.h"
#include "ui/frmSerialOptions.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include <functional>
#include <memory>

namespace {

struct Dialog {
    const char *name;
    std::function<QWidget *()> make;
    bool single = false; // the program's one instance, which it frees itself
};

void PrintTo(const Dialog &dialog, std::ostream *out) { *out << dialog.name; }

cvtest::QuietInteractor asker;

_conprofile *Profile()
{
    static std::unique_ptr<_conprofile, void (*)(_conprofile *)> profile(NewProfile(true), FreeProfiles);
    return profile.get();
}

const Dialog Dialogs[] = {
    {"about", [] { return new TAboutBox; }},
    {"advanced options", [] { return new TAdvOptionsForm(nullptr); }},
    {"check for update", [] { return new TCheckForUpdateForm; }},
    {"proxy user and password", [] { return new TProxyUserPassForm; }},
    {"auto update", [] { return new TAutoUpdateForm; }},
    {"change profiles password", [] { return new TChangeProfilesPasswordForm(nullptr); }},
    {"quick connect", [] { return new TConnectHostDlg; }},
    {"add forward", [] { return new TAddForwardPortForm(nullptr); }},
    {"forwards", [] { return new TSSHForwardForm(nullptr, Profile()); }},
    {"send command", [] { return new TSendCommandsAddEditForm(nullptr); }},
    {"send commands", [] { return new TSendCommandsForm(nullptr, nullptr); }},
    {"serial options", [] { return new TSerialOptionsForm; }},
    {"SSH options", [] { return new TSSHOptionsForm; }},
    {"key type", [] { return new TPubkeyTypeForm; }},
    {"new key", [] { return new TGenerateNewRSAForm(nullptr, &asker); }},
    {"edit key", [] { return new TEditKeypairForm(nullptr, &asker); }},
    {"key pass phrase", [] { return new TRSAPassphraseRequestForm(nullptr, "someone", "a key of someone's"); }},
    {"key manager", [] { return new TKeyManageForm; }},
    {"colour scheme", [] { return new TClrSchemeDefForm; }},
    {"colour", [] { return new TColourSelForm; }},
    {"connection closed", [] { return new TConCloseForm; }},
    {"find", [] { return TFindForm::Instance(true); }, true},
    {"keyboard input", [] { return new TKBInputFrm; }},
    {"keyboard mapping", [] { return new TKeyboardRedefForm; }},
    {"mapping", [] { return new TMappingEditForm; }},
    {"user name and password", [] { return new TUsernamePasswordAskForm; }},
    {"password", [] { return new TPasswordAskForm; }},
    {"user name", [] { return new TUsernameAskForm; }},
    {"profiles password", [] { return new TProfilesPassForm; }},
    {"host key mismatch", [] { return new TSSHMismatchedHostForm; }},
    {"unknown host key", [] { return new TSSHUnknownHostForm; }},
    {"terminal width", [] { return new TSetTerminalWidthForm; }},
    {"delete", [] { return new TSCPDeleteConfirmForm(nullptr, {"Confirm File Delete - Corvantel", "x", "y"}); }},
    {"replace", [] { return new TSCPFileReplaceForm(nullptr); }},
};

// The size a control needs for its text, or an invalid size for controls
// without one of their own.
QSize TextSize(QWidget *control)
{
    if (auto *label = qobject_cast<QLabel *>(control))
        return label->wordWrap() || label->text().isEmpty() ? QSize() : label->sizeHint();
    if (auto *button = qobject_cast<QAbstractButton *>(control))
        return qobject_cast<QToolButton *>(button) || button->text().isEmpty() ? QSize() : button->sizeHint();
    return {};
}

class TextFit : public ::testing::TestWithParam<Dialog> {
protected:
    static void SetUpTestSuite() { InstallTextFit(); }
};

TEST_P(TextFit, CaptionAndControlsFitTheirTexts)
{
    std::unique_ptr<QWidget> window(GetParam().make());
    const std::shared_ptr<void> keep(nullptr, [&](void *) {
        if (GetParam().single)
            window->hide(), window.release();
    });
    window->show();
    ASSERT_TRUE(cvtest::WaitFor([&] { return window->isVisible(); }));
    QCoreApplication::processEvents();
    const QString title = window->windowTitle();
    SCOPED_TRACE(title.toStdString());
    const int screen = QGuiApplication::primaryScreen()->availableGeometry().width();
    EXPECT_GE(window->width(), std::min(CaptionWidth(title), screen));
    for (QWidget *control : window->findChildren<QWidget *>()) {
        const QSize text = TextSize(control);
        if (!text.isValid() || !control->isVisibleTo(window.get()))
            continue;
        const QString what = control->objectName() + " \"" + control->property("text").toString() + "\"";
        EXPECT_GE(control->width(), text.width()) << what.toStdString();
        EXPECT_GE(control->height(), text.height()) << what.toStdString();
        const QRect place(control->mapTo(window.get(), QPoint()), control->size());
        EXPECT_TRUE(window->rect().contains(place)) << what.toStdString();
    }
    // Page tabs show their whole names, also in the window made as small
    // as it goes.
    for (QTabBar *tabs : window->findChildren<QTabBar *>()) {
        if (!tabs->isVisibleTo(window.get()))
            continue;
        int names = 0;
        for (int i = 0; i < tabs->count(); ++i) {
            QString text = tabs->tabText(i);
            text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
            const int width = tabs->fontMetrics().horizontalAdvance(text);
            EXPECT_GT(tabs->tabRect(i).width(), width) << text.toStdString();
            names += width;
        }
        EXPECT_GT(tabs->minimumSizeHint().width(), names) << "tabs that can be cut";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDialog, TextFit, ::testing::ValuesIn(Dialogs),
                         [](const ::testing::TestParamInfo<Dialog> &info) {
                             QString name = QString::fromLatin1(info.param.name);
                             name.replace(' ', '_');
                             return name.toStdString();
                         });

// ------------------------------------------------------------ message boxes

// A session profile with the default title and status bar.
const _conprofile &SessionProfile()
{
    static _conprofile profile;
    profile.name = QStringLiteral("riq-ssh");
    profile.host = QStringLiteral("h");
    profile.port = 22;
    profile.protocol = 1;
    profile.windowtitle = QString::fromUtf16(DefaultWindowTitleTemplate);
    profile.statusbar = QString::fromUtf16(DefaultStatusBarTemplate);
    return profile;
}

// A text as the program shows them: a reason, paths (one with a folder name
// longer than a line), and what follows.
const QString LongText = QStringLiteral(
    "The profiles file '/home/someone/.local/share/Velmora Works/Corvantel/"
    "profiles_of_the_whole_operations_team_kept_together_since_the_very_first_day/profiles.cvt' could not be "
    "read (it is damaged: the file ends inside a profile).  It has not been changed, and Corvantel will not save "
    "profiles over it.  A copy of it was kept as 'C:\\Users\\someone\\AppData\\Roaming\\Velmora Works\\"
    "Corvantel\\profiles.cvt.damaged'.  Restore it from a backup, or move it away to start with new profiles.");

// Each kind of box the program shows, made the way the program makes it.
struct BoxKind {
    const char *name;
    QString caption;
    // Shows the box; returns once it has been answered, or at once for a
    // box that is not modal.
    std::function<void(const QString &text, const QString &caption)> show;
};

void PrintTo(const BoxKind &kind, std::ostream *out) { *out << kind.name; }

const BoxKind BoxKinds[] = {
    {"error", QStringLiteral("Problem loading profiles - Corvantel"),
     [](const QString &text, const QString &caption) { QMessageBox::critical(nullptr, caption, text); }},
    {"question", QStringLiteral("Are you sure? - Corvantel"),
     [](const QString &text, const QString &caption) {
         QMessageBox::question(nullptr, caption, text, QMessageBox::Yes | QMessageBox::No);
     }},
    {"information", QStringLiteral("Import complete - Corvantel"),
     [](const QString &text, const QString &caption) { QMessageBox::information(nullptr, caption, text); }},
    {"warning over its window", QStringLiteral("Help - Corvantel"),
     [](const QString &text, const QString &caption) {
         QWidget owner;
         owner.resize(300, 200);
         owner.show();
         QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, &owner);
         box.exec();
     }},
    {"not modal", QStringLiteral("No notification area - Corvantel"),
     [](const QString &text, const QString &caption) {
         auto *box = new QMessageBox(QMessageBox::Information, caption, text, QMessageBox::Ok, nullptr);
         box->setAttribute(Qt::WA_DeleteOnClose);
         box->show();
     }},
    {"interactor question", QStringLiteral("Import profiles - Corvantel"),
     [](const QString &text, const QString &caption) {
         InteractorGUI gui(nullptr, nullptr);
         gui.MessageBox(text, caption, MB::YesNo | MB::IconQuestion);
     }},
    {"interactor message", QStringLiteral("Channel open failed - Corvantel"),
     [](const QString &text, const QString &caption) {
         static InteractorGUI gui(nullptr, nullptr);
         gui.ShowMessage(text, caption, MB::OK | MB::IconWarning);
     }},
    {"interactor message of a session", QStringLiteral("Channel open failed - Corvantel"),
     [](const QString &text, const QString &caption) {
         cvtest::TestHost host;
         TSessionWindow *window = host.Open(SessionProfile());
         InteractorGUI gui(window, nullptr);
         gui.ShowMessage(text, caption, MB::OK | MB::IconWarning);
         // Up until it has been looked at and closed.
         cvtest::WaitFor(
             [&] {
                 for (QWidget *w : QApplication::topLevelWidgets())
                     if (qobject_cast<QMessageBox *>(w) && w->isVisible() && w->windowTitle() == caption)
                         return false;
                 return true;
             },
             30000);
         cvtest::TestHost::Close(window);
     }},
};

bool OnX()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The box shows its whole text, at a width of half the work area at most,
// wholly inside the work area, as wide as its caption as far as that allows.
void ExpectWholeText(QMessageBox *box, const QString &text)
{
    const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    QString shown = label->text();
    EXPECT_EQ(shown.remove(QChar(0x200B)), text) << "the text as given, with at most places to break added";
    const int m = label->margin();
    const QRect room = label->contentsRect().adjusted(m, m, -m, -m);
    const QRect need = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000),
                                                         int(Qt::TextWordWrap | label->alignment()), label->text());
    EXPECT_LE(need.width(), room.width());
    EXPECT_LE(need.height(), room.height());
    EXPECT_TRUE(box->rect().contains(QRect(label->mapTo(box, QPoint()), label->size())));
    const QRect area = box->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(box->frameGeometry())) << "frame " << box->frameGeometry().x() << ","
                                                      << box->frameGeometry().y() << " "
                                                      << box->frameGeometry().width() << "x"
                                                      << box->frameGeometry().height();
    EXPECT_LE(box->width(), area.width() / 2);
    EXPECT_GE(box->width(), std::min(CaptionWidth(box->windowTitle()), area.width() / 2));
}

// Pictures to look at: the box as drawn and, on X, with the window
// manager's frame.
void SaveShots(QMessageBox *box, const char *name)
{
    const QString folder = QStringLiteral(CV_BINARY_DIR "/test-artefacts");
    if (!QDir().mkpath(folder))
        return;
    QString file =
        QStringLiteral("%1/message-box-%2-%3").arg(folder, QLatin1String(name), QGuiApplication::platformName());
    file.replace(QLatin1Char(' '), QLatin1Char('-'));
    box->grab().save(file + QStringLiteral(".png"));
    if (OnX()) {
        const QRect frame = box->frameGeometry();
        box->screen()
            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .save(file + QStringLiteral("-framed.png"));
    }
}

class MessageBoxFit : public ::testing::TestWithParam<BoxKind> {
protected:
    static void SetUpTestSuite()
    {
        // What the program installs at start-up and with its main window.
        InstallTextFit();
        KeepOpeningWindowsInWorkArea();
    }
};

TEST_P(MessageBoxFit, ShowsItsWholeText)
{
    const BoxKind &kind = GetParam();
    bool checked = false;
    QRect last;
    // A window manager slowed by a loaded machine may not frame the box at
    // all in time: it is then checked as it stands rather than left up.
    QElapsedTimer waiting;
    waiting.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (checked || !box || !box->isVisible() || box->windowTitle() != kind.caption)
                continue;
            // Once the window manager has framed and placed it.
            const QRect now = box->frameGeometry();
            const bool framed = !OnX() || now != box->geometry() || waiting.elapsed() > 10000;
            if (!framed || now != last) {
                last = now;
                continue;
            }
            checked = true;
            SaveShots(box, kind.name);
            ExpectWholeText(box, LongText);
            if (box->isModal())
                box->done(QMessageBox::Cancel);
            else
                box->close();
        }
    });
    poll.start();
    kind.show(LongText, kind.caption);
    EXPECT_TRUE(cvtest::WaitFor([&] { return checked; }, 20000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, MessageBoxFit, ::testing::ValuesIn(BoxKinds),
                         [](const ::testing::TestParamInfo<BoxKind> &info) {
                             QString name = QString::fromLatin1(info.param.name);
                             name.replace(' ', '_');
                             return name.toStdString();
                         });

// The same boxes on a real X server, framed by a window manager.
TEST(MessageBoxFitOnX, ShowsItsWholeTextUnderAWindowManager)
{
    if (qEnvironmentVariableIsSet("CV_TEXTFIT_CHILD"))
        GTEST_SKIP() << "the child runs the boxes themselves";
    cvtest::XDisplay display;
    if (!display.Start(false))
        GTEST_SKIP() << display.error.toStdString();
    QString output;
    EXPECT_EQ(cvtest::RunChild(display, QStringLiteral("EveryKind/MessageBoxFit.*"), output,
                               QStringLiteral("CV_TEXTFIT_CHILD")),
              0)
        << output.toStdString();
}

// Every column of every list in `window` is as wide as its title and each
// text its rows show, and each row as tall as its cells need.
void ExpectListsFit(QWidget *window)
{
    for (QTreeView *view : window->findChildren<QTreeView *>()) {
        if (!view->isVisibleTo(window))
            continue;
        QHeaderView *header = view->header();
        const QAbstractItemModel *model = view->model();
        const QString list = view->objectName();
        for (int column = 0; column < header->count(); ++column) {
            if (header->isSectionHidden(column))
                continue;
            const QString title = model->headerData(column, Qt::Horizontal).toString();
            EXPECT_GE(header->sectionSize(column), header->sectionSizeHint(column))
                << list.toStdString() << " title " << title.toStdString();
            for (int row = 0; row < model->rowCount(); ++row) {
                const QModelIndex index = model->index(row, column);
                const QSize need = static_cast<QAbstractItemView *>(view)->sizeHintForIndex(index);
                const std::string text = index.data().toString().toStdString();
                EXPECT_GE(header->sectionSize(column), need.width()) << list.toStdString() << " \"" << text << "\"";
                EXPECT_GE(view->visualRect(index).height(), need.height()) << list.toStdString() << " \"" << text << "\"";
            }
        }
    }
}

class ViewFit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallTextFit(); }
};

TEST_F(ViewFit, KeyListShowsItsTitlesAndKeys)
{
    TKeyManageForm form;
    form.show();
    ASSERT_TRUE(cvtest::WaitFor([&] { return form.isVisible(); }));
    new QTreeWidgetItem(form.KeyList, {QStringLiteral("made by test"), QStringLiteral("SSH2 RSA, 2048 bits"),
                                       QStringLiteral("/home/someone/.ssh/id_rsa"), QStringLiteral("Not allowed")});
    cvtest::Settle(20);
    ExpectListsFit(&form);
}

// The queue's rows as the engine gives them: long totals, an error text
// of the server and of a local file; their glyphs' lower parts (an
// underscore, a descender) inside the row.
TEST_F(ViewFit, TransferQueueShowsWholeRows)
{
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    std::unique_ptr<_conprofile, void (*)(_conprofile *)> profile(NewProfile(true), FreeProfiles);
    profile->name = QStringLiteral("riq-ssh");
    SCPHandler engine;
    const char *const names[] = {"upload_me.txt", "gjpqy_", "a rather long name of a file.tar.gz"};
    for (const char *name : names)
        ASSERT_TRUE(engine.AddTransfer(
            SCPRequest::Download(profile.get(), QStringLiteral("/srv/") + QLatin1String(name), QStringLiteral("/tmp"))));
    scptransfer *finished = engine.Queue(false)[0];
    finished->state = SCPState::Finished;
    finished->totaldone = finished->totalsize = 300000;
    scptransfer *refused = engine.Queue(false)[1];
    refused->state = SCPState::ServerError;
    refused->servererror = QStringLiteral("scp: /srv/gjpqy_: Permission denied");
    scptransfer *local = engine.Queue(false)[2];
    local->state = SCPState::LocalFileFailed;
    local->failedfile = QStringLiteral("/home/someone/Downloads/a rather long name of a file.tar.gz");
    {
        TSCPTransferForm form(&engine);
        form.resize(620, 300);
        form.SetTransferCount(false, 3);
        form.SCPPage->setCurrentWidget(form.GetPage(false).page);
        form.show();
        ASSERT_TRUE(cvtest::WaitFor([&] { return form.isVisible(); }));
        cvtest::Settle(50);
        ExpectListsFit(&form);
        // Inside the progress bar's frame and beside the icons alike, a
        // row holds the font's full height.
        QTreeView *grid = form.GetPage(false).grid;
        const int line = grid->fontMetrics().height();
        for (int row = 0; row < 3; ++row)
            EXPECT_GE(grid->visualRect(grid->model()->index(row, 2)).height() - 5, line) << names[row];
    }
    QLocale::setDefault(before);
}

// A session window's status bar: the fields beside the message reserve
// room for their longest values, and give what their texts leave of it to
// a message that needs it.
TEST_F(ViewFit, StatusBarShowsTheWholeMessage)
{
    cvtest::TestHost host;
    TSessionWindow *w = host.Open(SessionProfile());
    // The window as wide as `columns` of its terminal.
    const auto widen = [w](int columns) {
        for (int round = 0; round < 4 && w->Emulator()->GetColumns() != columns; ++round) {
            QWidget *window = w->HostWindow();
            window->resize(window->width() + (columns - w->Emulator()->GetColumns()) * w->Emulator()->GetCellWidth(),
                           window->height());
            cvtest::Settle(20);
        }
        return w->Emulator()->GetColumns();
    };
    // Whatever the window's width, the message shows its whole text, or
    // every other field gives it all the room its own text leaves and the
    // message's tooltip holds the whole text.
    const QString invalid =
        QStringLiteral("An invalid UTF-8 character was received.  The host may not be sending UTF-8.");
    const auto need = [](const QLabel *field) {
        QLabel alone(field->text());
        alone.setFont(field->font());
        return field->text().isEmpty() ? 0 : alone.sizeHint().width();
    };
    struct Case {
        int columns;
        QString message;
        bool whole; // surely: the window has room for all of it
    };
    const Case cases[] = {
        {70, QStringLiteral("Connected"), true},
        {200, invalid, true},
        {126, invalid, false},
        {80, invalid, false},
        {70, QStringLiteral("The serial port '/dev/ttyS0' was lost: Input/output error"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 columns: %2").arg(c.columns).arg(c.message).toStdString());
        ASSERT_EQ(widen(c.columns), c.columns);
        w->SetStatusMessage(c.message);
        cvtest::Settle(20);
        const QLabel *message = nullptr;
        std::vector<const QLabel *> others;
        for (const QLabel *field : w->StatusBar()->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
            if (field->text() == c.message)
                message = field;
            else
                others.push_back(field);
        ASSERT_NE(message, nullptr);
        EXPECT_LE(message->geometry().right(), w->StatusBar()->width());
        const bool whole = message->width() >= need(message);
        EXPECT_TRUE(whole || !c.whole);
        for (const QLabel *field : others) {
            const std::string text = "\"" + field->text().toStdString() + "\"";
            EXPECT_GE(field->width(), need(field)) << text;
            if (!whole) {
                EXPECT_LE(field->width(), need(field)) << text << " keeps room from the message";
            }
        }
        EXPECT_EQ(message->toolTip(), whole ? QString() : c.message);
    }
    cvtest::TestHost::Close(w);
}

} // namespace
