// The single-instance hand-over: a started program hands each connection
// request of its command line to the main window that opens it, its own or
// the running instance's, and the receiving side opens what it is handed.
#pragma once

#include "platform/Handover.h"
#include "ui/Commandline.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>

class Interactor;
class TMainForm;
struct _conprofile;

// What the hand-over needs of the main window that opens requests.
struct HandoverTarget {
    Interactor *interactor = nullptr; // messages and the profiles password
    std::function<bool(_conprofile *profile, _conprofile *tree, bool noJumpListUpdate, uint8_t direction,
                       const QString &destination, const QString &source, bool asSCP, bool allChildren)>
        ConnectProfile;
    // Queues a direct SCP transfer of a stored profile (the profile stays the
    // caller's); empty while this build has no SCP transfers.
    std::function<void(_conprofile *profile, uint8_t direction, const QString &destination, const QString &source)>
        QueueSCPTransfer;
    std::function<void()> ShowProfilesWindow;
    std::function<void()> ShowQuickConnect;
};

// The receiving side. Requests are copied out of their frames at once and
// queued; they run one after another, only once the main window has been
// shown, and never inside one another (a request that arrives while another
// one waits for the profiles password waits its turn).
class HandoverReceiver : public QObject {
    Q_OBJECT
public:
    using TargetProvider = std::function<HandoverTarget()>;

    explicit HandoverReceiver(TargetProvider target, QObject *parent = nullptr);

    // Takes requests of other instances from now on.
    bool Listen(const QString &folder = QString());
    void StopListening() { listener.Close(); }
    bool IsListening() const { return listener.IsListening(); }
    QString SocketPath() const { return listener.SocketPath(); }

    // The main window has been shown: queued requests run now, later ones as
    // they come.
    void SetShown();
    bool IsShown() const { return shown; }

    // A frame of another instance: accepted (queued) or refused when it is
    // no request of ours. Queued requests run from the event loop, after the
    // sender has its answer.
    uint32_t Receive(uint32_t message, const QByteArray &record);
    // The own arguments: queued like any request, and run at once when the
    // window is shown and no request is running, so that they keep the
    // order of the command line.
    bool Deliver(uint32_t message, const QByteArray &record);

    size_t Pending() const { return queue.size(); }

    // The receivers of the two messages.
    static void OpenProfileHandover(const ProfileHandoverRecord &record, const HandoverTarget &target);
    static void OpenProfnumHandover(const ProfnumHandoverRecord &record, const HandoverTarget &target);

private:
    struct Request {
        uint32_t message = 0;
        ProfileHandoverRecord profile;
        ProfnumHandoverRecord profnum;
    };
    bool Enqueue(uint32_t message, const QByteArray &record);
    void RunQueue();

    TargetProvider target;
    platform::HandoverListener listener;
    std::deque<Request> queue;
    bool shown = false;
    bool running = false;
};

// How one argument is to be sent.
struct CommandLineContext {
    HandoverTarget target;
    // The own main window opens it (no other instance runs, or "Emulate
    // SDI" is on); otherwise it goes to the running instance.
    bool toSelf = true;
    HandoverReceiver *receiver = nullptr; // the own receiver, for toSelf
    std::function<platform::HandoverSendResult(uint32_t message, const QByteArray &record)> Send;
};

// One command-line argument: the two switches, or a connection URL that is
// parsed and handed to the main window that opens it.
void HandleCommandLineArgument(const CommandLineContext &context, const QString &argument);

// The argument with its password, if any, shown as asterisks.
QString MaskedArgument(const QString &argument);

// Hides every password of the process's own command line from other users
// (/proc/<pid>/cmdline); the arguments Qt has already copied are unchanged.
void HideCommandLinePasswords();

// The hand-over as the main window opens it.
HandoverTarget MainFormTarget(TMainForm *form);

// Installs the hand-over into the start-up and the main window: hides the
// command line's passwords, listens from early start-up (in the first
// instance; in any other once its main window shows), and reads the
// arguments through HandleCommandLineArgument. Call once before WinMain's
// instance lock.
void InstallCommandLineHandover();
// The receiver made by the installed start-up hook (null before).
HandoverReceiver *InstalledHandoverReceiver();
