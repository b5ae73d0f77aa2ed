// The update checker: asks the maker's update server over HTTP/1.0, directly
// or through the web proxy, whether a newer version exists, and offers it.
// Also the status window of a check asked for from the Help menu and the
// web proxy log-in dialog.
#pragma once

#include "core/Updatecheck.h"

#include <QByteArray>
#include <QDialog>
#include <QPointer>

#include <functional>
#include <optional>

class QCheckBox;
class QHostInfo;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTcpSocket;
class QTimer;
class QUrl;

// "Checking for update...": the status of a check the user asked for.
class TCheckForUpdateForm : public QDialog {
    Q_OBJECT
public:
    explicit TCheckForUpdateForm(QWidget *owner = nullptr);
    void SetStatus(const QString &text);
    // The check is over: OK can close the window.
    void CheckEnded();

    QLabel *StaticLabel = nullptr;
    QPushButton *OKBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
};

// "Web proxy login - Corvantel".
class TProxyUserPassForm : public QDialog {
    Q_OBJECT
public:
    explicit TProxyUserPassForm(QWidget *owner = nullptr);
    void LoginBtnClick();
    void CancelBtnClick();

    QLineEdit *UsernameEdit = nullptr;
    QLineEdit *PasswordEdit = nullptr;
    QCheckBox *DontAskCheck = nullptr;
    QPushButton *LoginBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

protected:
    void showEvent(QShowEvent *event) override; // FormShow
};

// "Update available - Corvantel": made at start-up, kept for the whole run.
class TAutoUpdateForm : public QDialog {
    Q_OBJECT
public:
    explicit TAutoUpdateForm(QWidget *owner = nullptr);
    ~TAutoUpdateForm() override;

    void StartAUTimerTimer();
    // A running check ends first.
    void StartCheck(bool manual, TCheckForUpdateForm *status = nullptr);
    void Abort();
    void RemindBtnClick();
    void UpdateBtnClick();
    void IgnoreBtnClick();

    // Opens the download address; the desktop's browser unless a test sets it.
    std::function<void(const QUrl &)> OpenAddress;

    QTimer *StartAUTimer = nullptr;
    QLabel *CurrentVersionLabel = nullptr;
    QLabel *NewVersionLabel = nullptr;
    QPlainTextEdit *InformationMemo = nullptr;
    QLabel *DownloadSizeLabel = nullptr;
    QLabel *ApproxTimeLabel = nullptr;
    QLabel *WebAddressLabel = nullptr;
    QPushButton *UpdateBtn = nullptr;
    QLabel *DownloadRefusedLabel = nullptr; // why the update button is off
    QPushButton *RemindBtn = nullptr;
    QPushButton *IgnoreBtn = nullptr;

private slots:
    // The lookup's answer. A named slot: the functor form leaves its slot
    // object behind when the lookup is aborted.
    void LookupFinished(const QHostInfo &info);

private:
    void LookupServer();
    void OnLookupDone(const QHostInfo &info);
    void OnConnected();
    void OnSocketError();
    void OnReadable();
    void OnClosed();
    void SendRequest();
    void ParseUpdateReply(const QByteArray &whole);
    void CloseSocket();
    void SetStatus(const QString &text);
    void EndStatus(const QString &text);
    // The proxy asked for credentials: the stored ones once per check, then
    // the log-in dialog. True when the check goes on with credentials.
    bool TakeProxyCredentials();

    Updatecheck::Target target;
    bool manual = false;
    uint32_t knownVersion = Updatecheck::ProgramVersionNumber;
    Updatecheck::Offer offer;
    std::optional<QString> proxyUser;
    QString proxyPassword;
    bool credentialsFromFile = false;
    bool done = false;
    bool asking = false;
    int lookupId = -1;
    Updatecheck::ReplyReader reply;
    QTcpSocket *socket = nullptr;
    QPointer<TCheckForUpdateForm> statusForm;
};
extern TAutoUpdateForm *AutoUpdateForm;

// The Help menu's "Check for &Update": a check with its status window.
void CheckForUpdateNow(QWidget *owner);
