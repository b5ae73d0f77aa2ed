// The connection engine base: one object per connection.
#pragma once

#include "core/Profile.h"

#include <QString>

#include <cstdint>

struct addrinfo;
struct sockaddr_storage;
class Interactor;

// The connection side of an engine: what the socket holder drives. The
// terminal side (emulator, typing, sizes) is the engine base one layer up.
class Protocol {
public:
    Protocol() = default;
    // The socket holder deletes engines through this base.
    virtual ~Protocol();
    Protocol(const Protocol &) = delete;
    Protocol &operator=(const Protocol &) = delete;

    // Main socket readable. `self` names this engine on entry and, on return,
    // the engine that serves the connection from now on (a replacement, or
    // null when this engine deleted itself). Returns 0 or a failure number.
    virtual int32_t OnReadable(Protocol *&self) = 0;
    virtual void OnWritable() = 0;
    // The host name was resolved; the list lives only during the call.
    virtual void Connect(const addrinfo *addresses) = 0;
    virtual void OnConnected() = 0;
    virtual void Start() = 0;
    virtual int32_t SendRaw(const uint8_t *bytes, int count) = 0;
    virtual void Shutdown() = 0;
    virtual void CloseSockets() = 0;
    virtual bool Finish() = 0;
    virtual void SendKeepAlive() = 0;
    virtual const sockaddr_storage *GetPeerAddress();
    virtual uint64_t BytesReceived();
    virtual uint64_t BytesSent();
    virtual bool IsConnected();
    virtual bool IsReady() = 0;
    virtual bool IsWindowsServer();
    virtual const QString *UserNameInUse();
    virtual Interactor *GetInteractor();
    // Where the view of the engine's terminal stands, for the window's scroll
    // bar; false for an engine without a terminal.
    virtual bool ScrollPosition(int &viewTop, int &emptyLines) const;
    // Why the connection ended, when the engine knows better than the
    // socket does: the server said why, or the user would not connect.
    // `failure`: the end is not a normal one, and is shown as a failure is.
    // `orderlyOnly`: the note stands only for an orderly close of the
    // socket; a reset or another error is told by its own text.
    struct EndNote {
        QString reason;
        bool failure = false;
        bool orderlyOnly = false;
    };
    virtual EndNote EndReason() const;
    // The window that owned the connection has gone: nothing the connection
    // still brings can reach anyone. An engine that has already said its
    // goodbye to the server gives its socket up here to a close that sends
    // what is left and reads and drops what still comes, and returns true:
    // the holder forgets the socket then. False keeps the connection until
    // the server closes it.
    virtual bool OwnerGone();

    // Fields common to all engines, set by each engine's constructor.
    _conprofile *profile = nullptr;   // owned deep copy
    Interactor *interactor = nullptr; // not owned
    int32_t state = 0;                // 9 = closed, for every socket engine
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    bool connected = false;
};

// The forwarded sockets of an SSH connection, which the socket holder
// reports to the engine that made them.
class ForwardedSockets {
public:
    virtual ~ForwardedSockets() = default;
    virtual void OnListenerAccept(int socket) = 0;
    virtual void OnForwardResolved(int lookupId, const addrinfo *addresses, int error) = 0;
    virtual void OnForwardWritable(int socket) = 0;
    virtual void OnForwardReadable(int socket) = 0;
    // The client's end of a forwarded connection: `error` is 0 for an
    // orderly end (the peer may still read), else the socket's error (a
    // reset), after which nothing more goes either way.
    virtual void OnForwardClosed(int socket, int error) = 0;
    virtual void OnForwardConnected(int socket, int error) = 0;
};

inline constexpr int32_t ProtocolStateClosed = 9;
