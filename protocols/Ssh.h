// The SSH connection front end: every SSH connection starts as one `SSH`
// object, which resolves the host (or the SOCKS server), connects, runs the
// SOCKS exchange, reads the server's identification line and, for a server
// that speaks protocol 2, hands the connected socket to a new `SSH2` engine
// and deletes itself. For a server that speaks only protocol 1, or a profile
// that asks for it, the same object carries on as the SSH-1 client.
#pragma once

#include "core/Protocol.h"
#include "platform/Sockets.h"
#include "protocols/Socks.h"
#include "protocols/Ssh1packet.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <vector>
#include <sys/socket.h>

class Keypair;
class SSH2;
class SocketHolder;
class sshinbuf;
class TermWindow;

namespace SSHState {
enum : int32_t {
    Up = 0,
    WaitingForVersion = 1,
    SessionKeySent = 2,
    Authenticating = 3,
    X11Requested = 4,
    AgentRequested = 5,
    PtyRequested = 6,
    CompressionRequested = 7,
    RemoteForwardRequested = 8,
    Closed = 9,
    Finished = 19
};
}

// SSH-1 message numbers.
namespace SSH1Msg {
enum : uint8_t {
    Disconnect = 1, PublicKey = 2, SessionKey = 3, User = 4, AuthRsa = 6, AuthRsaChallenge = 7,
    AuthRsaResponse = 8, AuthPassword = 9, RequestPty = 10, WindowSize = 11, ExecShell = 12, ExecCmd = 13,
    Success = 14, Failure = 15, StdinData = 16, StdoutData = 17, StderrData = 18, Eof = 19, ExitStatus = 20,
    ChannelOpenConfirmation = 21, ChannelOpenFailure = 22, ChannelData = 23, ChannelClose = 24,
    ChannelCloseConfirmation = 25, AgentOpen = 26, X11Open = 27, PortForwardRequest = 28, PortOpen = 29,
    AgentRequestForwarding = 30, Ignore = 32, ExitConfirmation = 33, X11RequestForwarding = 34, Debug = 36,
    RequestCompression = 37
};
}

// Bits of the Protocol flags field used by the SSH-1 client.
namespace SSHFlag {
enum : uint32_t { SessionUp = 0x2, NoIgnore = 0x10 };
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
    void SendChar(uint32_t character, int repeat) override;
    void SendKey(int virtualKey, int repeat, uint8_t modifiers) override;
    void SetTerminalSize(int pixelWidth, int pixelHeight) override;
    int32_t SendRaw(const uint8_t *bytes, int count) override;
    void Shutdown() override;
    void SendString(const char16_t *text) override;
    void CloseSockets() override;
    bool Finish() override;
    void SendKeepAlive() override;
    const sockaddr_storage *GetPeerAddress() override { return havePeer ? &peer : nullptr; }
    bool IsReady() override { return (flags & SSHFlag::SessionUp) != 0; }

    void SetCommand(const QByteArray &command, SSHDataCallback onData, SSHWriteCallback onWrite,
                    bool wantPty) override;
    // Forwarded connections are not offered over protocol 1 by this
    // engine: every channel the server opens is refused.
    void OnListenerAccept(int) override {}
    void OnForwardResolved(int, const addrinfo *, int) override {}
    void OnForwardWritable(int) override {}
    void OnForwardReadable(int) override {}
    void OnForwardClosed(int) override {}
    void OnForwardConnected(int, int) override {}

    // The Protocol flags field (0x2 session up, 0x10 no IGNORE messages).
    uint32_t flags = 0;
    int CipherNumber() const { return cipher; }
    bool Compressing() const { return packets.Compressing(); }
    // The packet layer, for driving the engine without a server (fuzzing).
    SSH1Packets &Packets() { return packets; }

    // The fingerprint text of an SSH-1 host key: MD5 of the modulus bytes
    // then the exponent bytes, as "XX " sixteen times.
    static QString Fingerprint(const QByteArray &modulus, const QByteArray &exponent);
    // The names of the SSH-1 cipher list in their default order.
    static const char *const *CipherNames();

    // Takes bytes as if read from the socket (the read handler's work after
    // the read); `self` as for OnReadable.
    int32_t ProcessBytes(const uint8_t *data, size_t length, Protocol *&self);

    platform::SOCKET Socket() const { return sock; }

    static constexpr const char *NotSshText =
        "The host does not appear to be running an SSH service on the requested port.  Please check the entered "
        "host name and port number.";
    static constexpr const char *NotSshCaption = "Does not appear to be SSH - Corvantel";
    static constexpr const char *VersionCaption = "SSH version problem - Corvantel";

private:
    bool ProxyInUse() const;
    SocketHolder *Holder() const;
    int32_t VersionExchange(Protocol *&self);
    int32_t HandOver(const QByteArray &line, const QByteArray &rest, Protocol *&self);
    void EndOutput();
    void SendBytes(const QByteArray &bytes);

    // SSH-1 packet layer
    int32_t ReceivePackets(const uint8_t *data, size_t length, Protocol *&self);
    int SendPacket(const QByteArray &payload);
    int SendMessage(uint8_t type, const QByteArray &fields = QByteArray());
    void SendIgnore(uint32_t n);
    void PumpWriteCallback();
    void ShowAndEnd(const QString &text, const QString &caption, uint32_t box);
    // SSH-1 session set-up and authentication
    bool Dispatch(const QByteArray &payload);
    bool OnPublicKey(sshinbuf &in);
    bool CheckHostKey(uint32_t bits, const QByteArray &exponent, const QByteArray &modulus);
    void OnSuccess();
    void OnFailure();
    void SendUser();
    void AskPassword();
    void SendAuthRsa();
    bool OnAuthRsaChallenge(sshinbuf &in);
    Keypair *ProfileKeypair();
    void ChainAfterLogin(bool afterCompression);
    void RunShellOrCommand();
    void SendRequestPty();
    void SendExecShell();
    void SendExecCmd();
    void SendExitConfirmation();
    void SendDebug(const QByteArray &text);
    void SessionOutput(sshinbuf &in, bool extended);
    void RunLoginScript();
    void SendStdin(const QByteArray &bytes);
    void SendKeys(const QByteArray &encoded, int repeat);
    void JumpToBottom(bool repaint);
    // SSH-1 channels
    void OnChannelOpenRequest(uint8_t type, sshinbuf &in);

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

    // SSH-1
    SSH1Packets packets;
    int cipher = SSH1CipherNumber::None;
    uint32_t serverFlags = 0;
    uint8_t sessionKey[32] = {};
    uint8_t sessionId[16] = {};
    bool publicKeySeen = false;
    bool hostKeyRefused = false;
    bool rsaTried = false;
    bool rsaPending = false;
    bool passwordSent = false;
    bool inReceiveLoop = false;
    // Set when this side ended the conversation: what still arrives is not
    // dispatched.
    bool readingStopped = false;
    int scriptCount = 0;
    int scriptPosition = 0;
    uint32_t lastPaint = 0;
    bool painted = false;
};
