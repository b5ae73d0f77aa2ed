// Quick connect: a connection to a host without a profile of its own, made
// from the stored root profile "Default", with a history of the hosts used.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
struct _conprofile;

namespace platform {
class Registry;
}

struct QuickConnectMruEntry {
    QString host;
    uint32_t port = 22;
    QString serialPort; // null when absent
    int32_t protocol = 1; // 0 Telnet, 1 SSH, 2 Serial
    int32_t terminal = 0; // 0 Linux, 1 VT100, 2 xterm
    bool utf8 = false;
    bool noSocks = false;
};

inline constexpr int QuickConnectHistorySize = 200;

// The history as stored: up to the first entry missing its host, port or
// protocol.
std::vector<QuickConnectMruEntry> LoadQuickConnectHistory(platform::Registry &store);
// Writes every entry in one write of the store; false when it failed.
bool SaveQuickConnectHistory(const std::vector<QuickConnectMruEntry> &history, platform::Registry &store);
// Brings the entry of the host (compared ignoring case; the last of several)
// to the front, or puts a new one there (dropping the oldest of a full
// history); the front entry is returned.
QuickConnectMruEntry &UseQuickConnectHost(std::vector<QuickConnectMruEntry> &history, const QString &host);

class TConnectHostDlg : public QDialog {
    Q_OBJECT
public:
    explicit TConnectHostDlg(QWidget *parent = nullptr);
    ~TConnectHostDlg() override;

    // Where the finished temporary profile goes: the main window's
    // connection road by default (tests put in their own). It is freed
    // after the call.
    static std::function<void(_conprofile *profile)> &Connector();
    // The serial options dialog run on the temporary profile; the "..."
    // button is disabled while none is installed.
    static std::function<void(QWidget *owner, _conprofile *profile)> &SerialOptions();

    void FormShow();
    void HostNameComboClick(int index);
    void ProtocolComboChange();
    // "Connect" and "&SCP".
    void ConnectBtnClick(bool asSCP);

    const std::vector<QuickConnectMruEntry> &History() const { return history; }
    _conprofile *TemporaryProfile() const { return temporary; }

    QComboBox *HostNameCombo = nullptr, *ProtocolCombo = nullptr, *SerialPortCombo = nullptr,
              *TerminalCombo = nullptr;
    QLineEdit *PortEdit = nullptr;
    QPushButton *SerialOptionsBtn = nullptr, *SCPBtn = nullptr, *ConnectBtn = nullptr, *CancelBtn = nullptr;
    QCheckBox *UTF8Check = nullptr, *DisableSOCKSCheck = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void FormClose();

    std::vector<QuickConnectMruEntry> history;
    _conprofile *temporary = nullptr;
    bool shownOnce = false;
    bool closed = false;
};

// The one quick connect dialog while it exists.
extern TConnectHostDlg *ConnectHostDlg;

// Makes (once) and shows the dialog.
void ShowQuickConnect(QWidget *mainWindow);
