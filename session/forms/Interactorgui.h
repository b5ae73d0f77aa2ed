// Asks the user with modal dialogs and acts on the session window it is
// bound to (if any).
#pragma once

#include "core/Interactor.h"

#include <QPointer>

class TLoginAskForm;

#include <functional>
#include <memory>

class QDialog;
class QWidget;
class SessionWindowOps;

class InteractorGUI : public Interactor {
public:
    InteractorGUI(SessionWindowOps *window, SocketHolder *holder);
    ~InteractorGUI() override;
    InteractorGUI(const InteractorGUI &) = delete;
    InteractorGUI &operator=(const InteractorGUI &) = delete;

    int AskUserName(const QString &defaultName, const QString &host, _conprofile *profile) override;
    int AskPassword(const QString &defaultPassword, const QString &userName, const QString &host,
                    _conprofile *profile) override;
    int AskUserNameAndPassword(const QString &userName, const QString &password, const QString &host,
                               _conprofile *profile) override;
    int MessageBox(const QString &text, const QString &caption, uint32_t flags) override;
    void ShowMessage(const QString &text, const QString &caption, uint32_t flags) override;
    void SetStatusText(const QString &text) override;
    int AskKeyboardInteractive(const QByteArray &title, const QString &host, std::vector<QByteArray> &prompts,
                               const std::vector<uint8_t> &echo, const QByteArray &instruction,
                               QStringList &answers) override;
    int AskProfilesPassword(QString &passphrase) override;
    void ShowSessionWindow() override;
    void MinimiseSessionWindow() override;
    void MaximiseSessionWindow() override;
    void MaximiseSessionWindowFull() override;
    void RedrawSessionWindow() override;
    void SetRepaintTimer(bool on) override;
    void GetFrameExtra(int &width, int &height) override;
    void SetWindowSize(int outerWidth, int outerHeight) override;
    void GetClientSize(int &width, int &height) override;
    SocketHolder *GetSocketDispatcher() override;
    int AskHostKeyMismatch(const QString &host, const QString &keyType, int bits, const QString &fingerprint,
                           const QString &sha256Fingerprint) override;
    int AskHostKeyUnknown(const QString &host, const QString &keyType, int bits, const QString &fingerprint,
                          const QString &sha256Fingerprint) override;
    int AskKeyPassphrase(const QString &userName, const QString &keyComment, QString &passphrase) override;
    int AbortDialog() override;
    void CloseSessionWindow() override;
    void ForgetSessionWindow() override;
    void LoginSucceeded(_conprofile *profile) override;

    // The session window re-points this when it is detached or attached.
    void SetSessionWindow(SessionWindowOps *window);
    SessionWindowOps *SessionWindow() const;

    // The pass-phrase dialog of the key pairs: made by the key manager's
    // unit when it installs a maker; it must have a QLineEdit named
    // "PasswordEdit" and end with 1 (log in) or 2 (cancel). Without a maker a
    // plain dialog with the same texts is used.
    using PassphraseFormMaker = std::function<QDialog *(const QString &userName, const QString &keyComment)>;
    static void SetPassphraseFormMaker(PassphraseFormMaker maker);

    // Keyboard-interactive labels: trailing blanks and colons go (never the
    // first character) and an accelerator goes before the first letter whose
    // capital is not taken yet. `taken` holds 26 flags for A to Z.
    static void MakePromptLabel(QByteArray &prompt, bool taken[26]);

    // The dialog kinds, in the order AbortDialog visits them.
    enum DialogKind {
        UserNamePasswordDialog,
        UserNameDialog,
        PasswordDialog,
        MismatchDialog,
        UnknownHostDialog,
        PassphraseDialog,
        ProfilesPasswordDialog,
        KeyboardInteractiveDialog,
        DialogKinds
    };
    // The open dialog of a kind, or null (tests).
    QDialog *OpenDialog(DialogKind kind) const { return open[kind]; }

private:
    QWidget *Window() const;
    // Shows the dialog modally as the open dialog of its kind; the modal
    // result, or mrAbort when the dialog went away meanwhile. `alive` tells
    // whether this object still exists afterwards.
    int RunModal(DialogKind kind, QDialog *dialog, const std::shared_ptr<bool> &alive);
    int AskHostKey(DialogKind kind, const QString &host, const QString &keyType, int bits,
                   const QString &fingerprint, const QString &sha256Fingerprint);
    void KeepPendingStore(int result, TLoginAskForm *form);

    SessionWindowOps *window;
    QPointer<QWidget> windowWidget;
    SocketHolder *holder;
    QDialog *open[DialogKinds] = {};
    std::shared_ptr<bool> alive;
    // The stored-profile change of the last accepted log-in question, made
    // when the server accepts the log-in.
    std::function<void()> pendingLoginStore;
};
