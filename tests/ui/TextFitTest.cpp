// Every dialog of the program, shown with the fonts this desktop gives it:
// its caption fits the title bar and every label and button shows its whole
// text inside the window. The fit is what the program installs at start-up.
#include "core/Profile.h"
#include "protocols/forms/Sshoptionsform.h"
#include "protocols/forms/frmKeyManage.h"
#include "scp/Scphandler.h"
#include "scp/forms/frmSCPConfirm.h"
#include "scp/forms/frmSCPTransfer.h"
#include "session/forms/TextFit.h"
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
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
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
    {"message box",
     [] {
         return new QMessageBox(QMessageBox::Information, "Keypair not compatible with SSH2 - Corvantel", "No.",
                                QMessageBox::Ok);
     }},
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
    _conprofile profile;
    profile.name = QStringLiteral("riq-ssh");
    profile.host = QStringLiteral("h");
    profile.port = 22;
    profile.protocol = 1;
    profile.windowtitle = QString::fromUtf16(DefaultWindowTitleTemplate);
    profile.statusbar = QString::fromUtf16(DefaultStatusBarTemplate);
    TSessionWindow *w = host.Open(profile);
    w->HostWindow()->resize(560, w->HostWindow()->height());
    cvtest::Settle(20);
    for (const char *message : {"Connected", "An invalid UTF-8 sequence was received",
                                "The serial port '/dev/ttyS0' was lost: Input/output error"}) {
        w->SetStatusMessage(QString::fromLatin1(message));
        cvtest::Settle(20);
        for (const QLabel *field : w->StatusBar()->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
            EXPECT_GE(field->width(), field->minimumSizeHint().width())
                << "\"" << field->text().toStdString() << "\" beside \"" << message << "\"";
    }
    cvtest::TestHost::Close(w);
}

} // namespace
