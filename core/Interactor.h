// The one road by which engines and stores reach the user.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

struct _conprofile;
class SocketHolder;

// Result codes of the asking operations.
namespace InteractorResult {
enum : int {
    Answered = 0,
    Cancelled = 2,
    OutOfMemory = 3,
    Aborted = 4,
};
}

// Results of the host key questions.
namespace HostKeyResult {
enum : int {
    ConnectOnce = 0,
    ConnectAndSave = 1,
    DontConnect = 2,
    Aborted = 4,
};
}

// Message box flags and button ids, with the Win32 values the callers compare.
namespace MB {
enum : uint32_t {
    OK = 0x0, OKCancel = 0x1, AbortRetryIgnore = 0x2, YesNoCancel = 0x3, YesNo = 0x4, RetryCancel = 0x5,
    IconError = 0x10, IconQuestion = 0x20, IconWarning = 0x30, IconInformation = 0x40,
    DefButton2 = 0x100, DefButton3 = 0x200,
};
}
namespace ID {
enum : int { OK = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };
}

class Interactor {
public:
    virtual ~Interactor() = default;

    // The 22 operations, in slot order.
    virtual int AskUserName(const QString &defaultName, const QString &host, _conprofile *profile) = 0;
    virtual int AskPassword(const QString &defaultPassword, const QString &userName, const QString &host,
                            _conprofile *profile) = 0;
    virtual int AskUserNameAndPassword(const QString &userName, const QString &password, const QString &host,
                                       _conprofile *profile) = 0;
    virtual int MessageBox(const QString &text, const QString &caption, uint32_t flags) = 0;
    virtual void SetStatusText(const QString &text) = 0;
    // Prompts are 8-bit and may be changed (accelerators); answers are filled
    // in prompt order on success.
    virtual int AskKeyboardInteractive(const QByteArray &title, const QString &host, std::vector<QByteArray> &prompts,
                                       const std::vector<uint8_t> &echo, const QByteArray &instruction,
                                       QStringList &answers) = 0;
    // In/out pass phrase (null = none); 0 or 2.
    virtual int AskProfilesPassword(QString &passphrase) = 0;
    virtual void ShowSessionWindow() {}
    virtual void MinimiseSessionWindow() {}
    virtual void MaximiseSessionWindow() {}
    virtual void MaximiseSessionWindowFull() {}
    virtual void RedrawSessionWindow() {}
    virtual void SetRepaintTimer(bool /*on*/) {}
    virtual void GetFrameExtra(int &width, int &height) { width = height = 0; }
    virtual void SetWindowSize(int /*outerWidth*/, int /*outerHeight*/) {}
    virtual void GetClientSize(int &width, int &height) { width = height = 0; }
    virtual SocketHolder *GetSocketDispatcher() = 0;
    // The host key questions show two fingerprints of the key: `fingerprint`
    // in the program's own MD5 text, and `sha256Fingerprint` in the form
    // OpenSSH and server admins give out ("SHA256:" and Base64), so that the
    // user can compare the key with what they were told.
    virtual int AskHostKeyMismatch(const QString &host, const QString &keyType, int bits,
                                   const QString &fingerprint, const QString &sha256Fingerprint) = 0;
    virtual int AskHostKeyUnknown(const QString &host, const QString &keyType, int bits,
                                  const QString &fingerprint, const QString &sha256Fingerprint) = 0;
    virtual int AskKeyPassphrase(const QString &userName, const QString &keyComment, QString &passphrase) = 0;
    virtual int AbortDialog() { return 0; }
    virtual void CloseSessionWindow() = 0;

    // Beyond the 22: a box that needs no answer (OK only), shown without
    // waiting for the user: the call returns at once and the box stays up
    // until it is closed. Everything that handles network input uses this
    // instead of MessageBox: a modal box there would hold its connection
    // (and every handler that runs nested under it) until the user answers.
    // An implementation that cannot show a box without waiting may wait.
    virtual void ShowMessage(const QString &text, const QString &caption, uint32_t flags)
    {
        MessageBox(text, caption, flags);
    }
    // Beyond the 22: the socket holder calls this when the session window
    // leaves it, so that an engine that outlives its window reaches no window.
    virtual void ForgetSessionWindow() {}
    // The engine's log-in with the answers given to the asking operations
    // has been accepted by the server: only now may they be kept beyond the
    // connection (the "save in profile" choice of the log-in dialogs).
    virtual void LoginSucceeded(_conprofile * /*profile*/) {}
};
