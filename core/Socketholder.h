// The socket holder: every socket and host lookup of every connection engine
// is registered here; network events are dispatched from the holder to the
// engine's operations, and when a connection ends the holder closes the
// engine, tells the window that owns it and deletes the engine once nothing
// holds it.
//
// Everything runs on the GUI thread. Handlers nest (every dialog runs a
// modal loop that dispatches further socket messages), so the holder looks
// its entries up again after every call out, and never deletes an engine
// while one of the engine's handlers is still on the stack: such a deletion
// waits until the outermost handler has returned.
#pragma once

#include "platform/Sockets.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Protocol;
class Interactor;
struct _conprofile;
struct sockaddr_storage;
struct addrinfo;
class LookupReceiver;
class QObject;

// Socket message numbers (WM_APP + ...).
namespace SocketMessage {
enum : uint32_t {
    Session = platform::WM_APP + 0x191,
    SSH1Listen = platform::WM_APP + 0x193,
    SSH1Channel = platform::WM_APP + 0x194,
    SSH1ChannelConnect = platform::WM_APP + 0x196,
    SSH2Listen = platform::WM_APP + 0x199,
    SSH2Channel = platform::WM_APP + 0x19A,
    SSH2ChannelConnect = platform::WM_APP + 0x19C,
};
}

// Socket types of SocketHolder::AsyncSelect.
namespace SocketType {
enum : int {
    TelnetMain = 0,
    SSHMain = 1,
    SSH1Channel = 2,
    SSH1ChannelConnecting = 3,
    SSH1Listening = 4,
    SSH2Channel = 5,
    SSH2ChannelConnecting = 6,
    SSH2Listening = 7,
};
}

// Event masks the engines use.
namespace SocketEvents {
enum : uint32_t {
    Main = platform::FD_READ | platform::FD_WRITE | platform::FD_CONNECT | platform::FD_CLOSE, // 51
    Channel = platform::FD_READ | platform::FD_WRITE | platform::FD_CLOSE,                     // 35
    Connecting = platform::FD_CONNECT,                                                         // 16
    Listening = platform::FD_ACCEPT,                                                           // 8
};
}

// How the holder deletes an engine. KeepKind is only an argument: the kind
// already recorded stays.
namespace ProtocolKind {
enum : int32_t { SSH = 0, SSH2 = 1, Telnet = 2, Serial = 3, KeepKind = 4 };
}

namespace OwnerKind {
enum : int32_t { None = 0, SessionWindow = 1, SCPHandler = 2, SCPForm = 3 };
}

// A window that owns an engine. The holder calls the operations of the
// owner's kind only.
class SocketOwner {
public:
    // The name under which the main window lists this window; empty when it
    // lists none.
    virtual QString WindowSwitchCaption() { return QString(); }
    // Closes the window once control is back in the event loop, as a posted
    // close request does; the close handler runs then.
    virtual void PostClose() = 0;
    // Shows the session-closed dialog (caption "Connection closed -
    // Corvantel") modally over this window with the headline and the reason;
    // returns its modal result (4 = Reconnect).
    virtual int ShowConnectionClosed(const QString &headline, const QString &reason) = 0;

protected:
    SocketOwner() = default;
    ~SocketOwner() = default;
};

// Owner kind 1: the session window.
class SessionSocketOwner : public SocketOwner {
public:
    virtual void UpdateScrollBar() = 0;
    // Null: forget the engine.
    virtual void SetProtocol(Protocol *engine) = 0;
    virtual void Connected() = 0;
    virtual void ConnectionClosed() = 0;

protected:
    ~SessionSocketOwner() = default;
};

// Owner kind 3: the SCP file manager.
class SCPFormSocketOwner : public SocketOwner {
public:
    virtual void ProtocolChanged(Protocol *oldEngine, Protocol *newEngine) = 0;
    // Whether the window should close.
    virtual bool ConnectionClosed(Protocol *engine, int error) = 0;
    // Whether the output of the running command was wholly received.
    virtual bool ListingComplete() = 0;

protected:
    ~SCPFormSocketOwner() = default;
};

// Owner kind 2: the SCP engine.
class SCPHandlerSocketOwner : public SocketOwner {
public:
    virtual void ProtocolReplaced(Protocol *oldEngine, Protocol *newEngine) = 0;
    virtual void ConnectionClosed(Protocol *engine, int error) = 0;
    void PostClose() override {}
    int ShowConnectionClosed(const QString &, const QString &) override { return 1; }

protected:
    ~SCPHandlerSocketOwner() = default;
};

class SocketHolder {
public:
    virtual ~SocketHolder() = default;

    // Extra clear: the socket becomes the engine's main socket (the entry is
    // made when missing) and the kind is recorded. An engine handed back by
    // Protocol::OnReadable in its predecessor's place takes the predecessor's
    // entry (and owner), whether or not it registered the socket itself. Extra set: the socket is
    // added to the entry's listening (listening set) or channel sockets;
    // false when the engine has no entry.
    virtual bool AddSocket(platform::SOCKET socket, Protocol *engine, bool listening, bool extra, int32_t kind) = 0;
    // The window becomes the entry's owner. The engine's Interactor is the
    // window's own and travels with the engine: the holder frees it right
    // after it deletes the engine (or ReleaseInteractor does).
    virtual void AttachSessionWindow(Protocol *engine, SessionSocketOwner *window, int32_t kind) = 0;
    virtual void AttachSCPForm(Protocol *engine, SCPFormSocketOwner *window) = 0;
    virtual void AttachSCPHandler(Protocol *engine, SCPHandlerSocketOwner *form) = 0;
    // Registers the socket's events (the message follows from the socket
    // type, SocketType); false when that fails.
    virtual bool AsyncSelect(platform::SOCKET socket, int type, uint32_t events) = 0;
    // Starts resolving host and port. Main lookup (channel clear): the id is
    // the entry's pending lookup (entry made when missing), and the answer
    // goes to Protocol::Connect, or ends the connection on failure. Channel
    // lookup: the answer goes to ForwardedSockets::OnForwardResolved; false, and
    // no lookup, when the engine has no entry.
    virtual bool LookupHost(Protocol *engine, int32_t kind, uint16_t port, const QByteArray &host, int32_t lookupId,
                            bool channel) = 0;
    virtual void ResolveOriginator(Protocol *engine, const sockaddr_storage *address, int forwardIndex) = 0;
    // A window closes: its entries lose their owner, an engine that has
    // said its goodbye lets its connection go (Protocol::OwnerGone), engines
    // without a connection are deleted, and entries without engine are
    // removed.
    virtual void DetachWindow(SocketOwner *window) = 0;
    virtual void DetachSCPForm(SocketOwner *window) = 0;
    // Forgets the socket (its events and its place in any entry), which is
    // about to be closed, and removes every entry without engine.
    virtual bool PurgeClosed(platform::SOCKET socket) = 0;
    // No entry names the engine any more.
    virtual void ForgetProtocol(Protocol *engine) = 0;
    // 0, 1, 2, ...
    virtual int32_t NextId() = 0;

    // The engine found its connection unusable (a fatal protocol error) and
    // has closed its main socket: no further event of that socket reaches
    // it. Once control is back in the event loop the connection ends as a
    // closed one does (owner told, session-closed dialog), with `reason` as
    // the dialog's reason.
    virtual void ConnectionFailed(Protocol *engine, const QString &reason) = 0;

    // For an engine that refused deletion (a dialog of it was still open)
    // and deletes itself later: frees its Interactor when that is a window's
    // one that travelled with it; nothing otherwise.
    virtual void ReleaseInteractor(Interactor *interactor) = 0;
};

// Makes the engine's non-blocking main socket for `address`, registers it
// with the holder for the main-socket events and starts the connect (whose
// result arrives as FD_CONNECT). INVALID_SOCKET, after telling the user
// through the engine's interactor, when the socket cannot be made or
// registered.
platform::SOCKET OpenMainSocket(SocketHolder &holder, Protocol *engine, const sockaddr_storage &address,
                                int32_t kind, int socketType);

class AppFormSocketHolder;
class EngineCall;

// One entry per engine.
struct sockown {
    explicit sockown(int32_t kind);

    platform::SOCKET sock = platform::INVALID_SOCKET;
    int32_t lookupId = -1; // never a NextId value
    std::vector<platform::SOCKET> listenSockets;
    std::vector<platform::SOCKET> channelSockets; // a closed one is INVALID_SOCKET
    std::vector<int32_t> channelLookupIds;        // an answered one is 0
    Protocol *protocol = nullptr;                 // owned
    int32_t protocolKind = ProtocolKind::SSH;
    int32_t ownerKind = OwnerKind::None;
    SocketOwner *owner = nullptr;

    // Whether the owner should close.
    bool ConnectionClosed(AppFormSocketHolder &holder, int error);
    void DeleteProtocol(AppFormSocketHolder &holder);
    void DetachOwner(AppFormSocketHolder &holder);
    void DeleteIfUnused(AppFormSocketHolder &holder);
};

class AppFormSocketHolder final : public SocketHolder, public platform::SocketMessageSink {
public:
    // `home` is the hidden application object on whose thread lookup answers
    // are delivered.
    explicit AppFormSocketHolder(QObject *home);
    ~AppFormSocketHolder() override;

    bool AddSocket(platform::SOCKET socket, Protocol *engine, bool listening, bool extra, int32_t kind) override;
    void AttachSessionWindow(Protocol *engine, SessionSocketOwner *window, int32_t kind) override;
    void AttachSCPForm(Protocol *engine, SCPFormSocketOwner *window) override;
    void AttachSCPHandler(Protocol *engine, SCPHandlerSocketOwner *form) override;
    bool AsyncSelect(platform::SOCKET socket, int type, uint32_t events) override;
    bool LookupHost(Protocol *engine, int32_t kind, uint16_t port, const QByteArray &host, int32_t lookupId,
                    bool channel) override;
    void ResolveOriginator(Protocol *engine, const sockaddr_storage *address, int forwardIndex) override;
    void DetachWindow(SocketOwner *window) override;
    void DetachSCPForm(SocketOwner *window) override;
    bool PurgeClosed(platform::SOCKET socket) override;
    void ForgetProtocol(Protocol *engine) override;
    int32_t NextId() override;
    void ReleaseInteractor(Interactor *interactor) override;
    void ConnectionFailed(Protocol *engine, const QString &reason) override;

    // Socket messages (the message handlers of the hidden application form).
    void SocketMessage(uint32_t message, platform::SOCKET socket, uint32_t lParam) override;
    void OnSessionSocket(platform::SOCKET socket, uint32_t lParam);
    void OnListenSocket(platform::SOCKET socket, uint32_t lParam);
    void OnChannelSocket(platform::SOCKET socket, uint32_t lParam);
    void OnChannelConnect(platform::SOCKET socket, uint32_t lParam);

    // Lookup answers, on the GUI thread; the list lives only during the call.
    void HostLookupDone(int32_t lookupId, int error, const addrinfo *addresses);
    void ChannelLookupDone(int32_t lookupId, int error, const addrinfo *addresses);

    // The session-closed dialog over `owner`; Reconnect opens the profile
    // again.
    // A non-empty `reason` stands in for the error's own text.
    void ShowConnectionClosed(int error, const _conprofile *profile, SocketOwner *owner,
                              const QString &reason = QString());
    void ShowLookupFailed(int error, const _conprofile *profile, SocketOwner *owner);
    static QString ConnectionClosedReason(int error);
    static QString LookupFailedReason(int error, const QString &host);
    static QString Headline(const QString &windowName);
    // Opens the profile again through the hook below.
    void ReconnectProfile(const _conprofile *profile);

    // Hooks of the main window: opening a profile (TMainForm::ConnectProfile;
    // the profile is copied by the callee), and handing queued keyboard and
    // mouse input to the windows while data floods in.
    void SetConnectProfile(std::function<void(_conprofile *profile)> connect);
    void SetInputPump(std::function<void()> pump);
    // Shows the "Check failed" box when the engine has no Interactor.
    void SetFallbackInteractor(Interactor *interactor);

    // Inspection (tests and the main window).
    std::shared_ptr<sockown> FindBySocket(platform::SOCKET socket) const;
    std::shared_ptr<sockown> FindByProtocol(const Protocol *engine) const;
    std::shared_ptr<sockown> FindByLookupId(int32_t lookupId) const;
    std::shared_ptr<sockown> FindByChannelLookupId(int32_t lookupId) const;
    std::shared_ptr<sockown> FindByListenSocket(platform::SOCKET socket) const;
    std::shared_ptr<sockown> FindByChannelSocket(platform::SOCKET socket) const;
    size_t EntryCount() const { return entries.size(); }

private:
    friend struct sockown;
    friend class EngineCall;

    std::shared_ptr<sockown> Entry(Protocol *engine, int32_t kind);
    void RemoveUnusedEntries();
    void Attach(Protocol *engine, SocketOwner *owner, int32_t ownerKind, int32_t kind);
    void Detach(SocketOwner *window);
    // Deletes (through Protocol::Finish) now, or once the engine's last
    // handler has returned.
    void DeleteEngine(Protocol *engine, int32_t kind);
    void RunPendingDeletions();
    void ShowCheckFailed(Protocol *engine, int result);
    void TakeSuccessor(EngineCall &call, Protocol *old, Protocol *successor);
    // One read event of a main socket; false when the entry or its engine
    // is gone afterwards.
    bool ReadSession(platform::SOCKET socket);
    // The connection of the entry has ended (error, or `reason` in place of
    // its text): the owner is told and the dialog shown.
    void EndConnection(std::shared_ptr<sockown> e, int error, const QString &reason);
    void RunFailure(Protocol *engine);

    QObject *home;
    std::unique_ptr<LookupReceiver> lookups;
    int32_t lookupCounter = 0;
    int32_t messageCounter = 0;
    std::vector<std::shared_ptr<sockown>> entries;

    struct Busy {
        Protocol *engine;
        int depth;
    };
    struct PendingDeletion {
        Protocol *engine;
        int32_t kind;
    };
    std::vector<Busy> busy;
    std::vector<PendingDeletion> pendingDeletions;
    std::vector<Interactor *> travellingInteractors;
    bool deleting = false;
    // Main sockets whose read handler is running; `again` is set when a
    // read event of the socket came in while it ran (from a dialog's loop):
    // an engine that only buffered then, or took nothing, has left data in
    // the socket without a Recv to announce it again, so the outermost
    // handler reads once more when it is done. `closed`: the entry whose
    // socket's close came meanwhile (with `closeError`); the end is told once
    // the outermost handler has read what came before it.
    struct Reading {
        platform::SOCKET socket;
        bool again;
        std::shared_ptr<sockown> closed;
        int closeError;
    };
    std::vector<Reading> reading;
    struct Failure {
        Protocol *engine;
        QString reason;
    };
    std::vector<Failure> failures;
    // Carries the posted ends of failed connections; they go with it.
    std::unique_ptr<QObject> later;

    std::function<void(_conprofile *)> connectProfile;
    std::function<void()> inputPump;
    Interactor *fallbackInteractor = nullptr;
};

// The program's one socket holder, owned by its hidden application form:
// null while that form does not exist. Windows reach it through here.
AppFormSocketHolder *ProgramSocketHolder();
void SetProgramSocketHolder(AppFormSocketHolder *holder);
