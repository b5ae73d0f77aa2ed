// Every dialog of the program, shown with the fonts this desktop gives it:
// its caption fits the title bar and every label and button shows its whole
// text inside the window. The fit is what the program installs at start-up.
#include "core/Profile.h"
#include "protocols/forms/Sshoptionsform.h"
#include "protocols/forms/frmKeyManage.h"
#include "scp/forms/frmSCPConfirm.h"
#include "session/forms/TextFit.h"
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
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QToolButton>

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
}

INSTANTIATE_TEST_SUITE_P(EveryDialog, TextFit, ::testing::ValuesIn(Dialogs),
                         [](const ::testing::TestParamInfo<Dialog> &info) {
                             QString name = QString::fromLatin1(info.param.name);
                             name.replace(' ', '_');
                             return name.toStdString();
                         });

} // namespace
