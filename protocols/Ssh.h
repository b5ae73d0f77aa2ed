// The SSH connection front end: every SSH connection starts as one `SSH`
// object, which resolves the host (or the SOCKS server), connects, runs the
// SOCKS exchange, reads the server's identification line and, for a server
// that speaks protocol 2, hands the connected socket to a new `SSH2` engine
// and deletes itself. Protocol 1 is not spoken by this program: a server
// that offers only that, or a profile that asks for it, ends with a message.
#pragma once

#include "core/Protocol.h"
#include "platform/Sockets.h"
#include "protocols/Socks.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <sys/socket.h>

class SSH2;
class SocketHolder;
class TermWindow;

namespace SSHState {
enum : int32_t { Up = 0, WaitingForVersion = 1, Closed = 9, Finished = 19 };
}

class SSH : public SSHProtocol {
public:
    // Longest identification line accepted (RFC 4253 4.2).
    static constexpr int MaxVersionLine = 255;
    static constexpr int ReadSize = 1536;

    // Takes the profile copy over. `window` is where the emulator draws; it
    // may be null.
    SSH(Interactor *interactor, bool hasTerminal, _conprofile *profile, TermWindow *window = nullptr);
    ~SSH() override;

    int32_t OnReadable(Protocol *&self) override;
    void OnWritable() override;
    void Connect(const addrinfo *addresses) override;
    void OnConnected() override;
    void Start() override;
    void SendChar(uint32_t, int) override {}
    void SendKey(int, int, uint8_t) override {}
    void SetTerminalSize(int pixelWidth, int pixelHeight) override;
    int32_t SendRaw(const uint8_t *, int) override { return 0; }
    void Shutdown() override {}
    void SendString(const char16_t *) override {}
    void CloseSockets() override;
    bool Finish() override;
    void SendKeepAlive() override {}
    const sockaddr_storage *GetPeerAddress() override { return havePeer ? &peer : nullptr; }
    bool IsReady() override { return false; }

    void SetCommand(const QByteArray &command, SSHDataCallback onData, SSHWriteCallback onWrite,
                    bool wantPty) override;
    void OnListenerAccept(int) override {}
    void OnForwardResolved(int, const addrinfo *, int) override {}
    void OnForwardWritable(int) override {}
    void OnForwardReadable(int) override {}
    void OnForwardClosed(int) override {}
    void OnForwardConnected(int, int) override {}

    // Takes bytes as if read from the socket (the read handler's work after
    // the read); `self` as for OnReadable.
    int32_t ProcessBytes(const uint8_t *data, size_t length, Protocol *&self);

    platform::SOCKET Socket() const { return sock; }

    static constexpr const char *NotSshText =
        "The host does not appear to be running an SSH service on the requested port.  Please check the entered "
        "host name and port number.";
    static constexpr const char *NotSshCaption = "Does not appear to be SSH - Corvantel";
    static constexpr const char *Ssh1Text =
        "This connection would continue with SSH version 1, which Corvantel does not support.  Set the profile "
        "to use SSH version 2, or connect to a server that supports it.";
    static constexpr const char *VersionCaption = "SSH version problem - Corvantel";

private:
    bool ProxyInUse() const;
    SocketHolder *Holder() const;
    int32_t VersionExchange(Protocol *&self);
    int32_t HandOver(const QByteArray &line, const QByteArray &rest, Protocol *&self);
    void EndOutput();
    void SendBytes(const QByteArray &bytes);

    TermWindow *termWindow;
    bool hasTerminal;
    platform::SOCKET sock = platform::INVALID_SOCKET;
    sockaddr_storage target{};
    bool haveTarget = false;
    sockaddr_storage peer{};
    bool havePeer = false;
    std::unique_ptr<SocksClient> socks;
    QByteArray input;
    QByteArray sendQueue;
    QByteArray command;
    bool haveCommand = false;
    SSHDataCallback dataCallback;
    SSHWriteCallback writeCallback;
    bool wantPty = false;
    bool pendingSize = false;
    int pendingWidth = 0;
    int pendingHeight = 0;
    // While the successor takes the bytes that came with the version line,
    // events that still reach this object go to it.
    SSH2 *successor = nullptr;
};
