// The SSH connection front end: every SSH connection starts as one `SSH`
// object, which resolves the host (or the SOCKS server), connects, runs the
// SOCKS exchange, reads the server's identification line and, for a server
// that speaks protocol 2, hands the connected socket to a new `SSH2` engine
// and deletes itself. For a server that speaks only protocol 1, or a profile
// that asks for it, the same object carries on as the SSH-1 client.
#pragma once

#include "platform/Sockets.h"
#include "protocols/Connector.h"
#include "protocols/Ssh1packet.h"
#include "protocols/Sshprotocol.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>
#include <sys/socket.h>

class Keypair;
class SSH2;
class SocketHolder;
class sshinbuf;
struct SSH1ServerKeys;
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

// Where the SSH-1 log-in sequence stands, which decides the server messages
// that may arrive: a phase that ends in "Sent" waits for the answer to that
// request of ours; the others have nothing outstanding.
namespace SSH1Phase {
enum : int {
    PublicKey,      // waiting for the server's public key
    SessionKey,     // public key taken: host key and cipher being settled
    SessionKeySent,
    UserSent,
    LogIn,          // between log-in attempts (a prompt may be open)
    RsaSent,        // AUTH_RSA: a challenge or a refusal is due
    AuthSent,       // AUTH_RSA_RESPONSE or AUTH_PASSWORD
    Preparing,      // logged in, between the session's requests
    RequestSent,    // compression, a remote forward, X11, agent or terminal
    Session         // shell or command started
};
}

// Bits of the Protocol flags field used by the SSH-1 client.
namespace SSHFlag {
enum : uint32_t { SessionUp = 0x2, NoIgnore = 0x10 };
}

// State bits of a forwarded SSH-1 channel.
namespace SSH1ChannelState {
enum : uint32_t { ServerClosed = 0x1, Waiting = 0x2, LocalClosed = 0x4 };
}

// A local forward that could be bound.
struct SSH1Listener {
    platform::SOCKET socket = platform::INVALID_SOCKET;
    uint16_t targetPort = 0;
    QByteArray targetHost; // UTF-8
};

// A forwarded connection over the SSH-1 session.
struct SSH1Channel {
    int32_t lookupId = -1;
    platform::SOCKET socket = platform::INVALID_SOCKET;
    uint32_t local = 0; // 0 until the channel is open on this side
    uint32_t remote = 0;
    bool haveRemote = false;
    uint32_t state = 0; // SSH1ChannelState bits
    uint16_t targetPort = 0;
    int listener = -1;
    QByteArray queued; // from the server, not yet taken by the socket
    bool connecting = false;
    bool x11 = false;
    QByteArray x11Setup; // held until the set-up is whole and checked
    bool x11Checked = false;
    // Not read while the session's send queue is over its limit.
    bool readingPaused = false;
    // The server closed while bytes for the socket were still queued.
    bool shutdownPending = false;
    // Accepted before the session started: PORT_OPEN waits for it, with
    // the originator text it will carry.
    bool portOpenHeld = false;
    QByteArray originator;
    bool portOpenSent = false;
};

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
    void SetTerminalSize(int pixelWidth, int pixelHeight) override;
    int32_t SendRaw(const uint8_t *bytes, int count) override;
    void Shutdown() override;
    void SendString(const char16_t *text) override;
    void CloseSockets() override;
    bool Finish() override;
    void SendKeepAlive() override;
    const sockaddr_storage *GetPeerAddress() override { return connector.Peer(); }
    bool IsReady() override { return (flags & SSHFlag::SessionUp) != 0; }

    void SetCommand(const QByteArray &command, SSHDataCallback onData, SSHWriteCallback onWrite,
                    bool wantPty) override;
    void OnListenerAccept(int socket) override;
    void OnForwardResolved(int lookupId, const addrinfo *addresses, int error) override;
    void OnForwardWritable(int socket) override;
    void OnForwardReadable(int socket) override;
    void OnForwardClosed(int socket, int error) override;
    void OnForwardConnected(int socket, int error) override;
    virtual void SendPortOpen(const QByteArray *originator, int channelIndex);
    virtual bool OnOriginatorLookupDone(int32_t lookupId, const QByteArray &text);

    // Forwarded sockets are not read while more than this waits to go to
    // the server: SSH-1 has no windows to hold a fast sender back. The
    // other way round, the server's socket is not read while a channel's
    // queue to its local client holds more than this.
    static constexpr qsizetype ForwardReadLimit = 256 * 1024;
    // Reading the server is held back for a local client that does not
    // keep up.
    bool ServerReadingHeld() const { return serverReadingHeld; }
    // Inspection (tests).
    size_t ChannelCount() const { return channels.size(); }
    const SSH1Channel *Channel(size_t i) const { return i < channels.size() ? &channels[i] : nullptr; }
    size_t ListenerCount() const { return listeners.size(); }
    qsizetype SendQueueLength() const { return sendQueue.size(); }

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
    EndNote EndReason() const override;
    bool OwnerGone() override;

    static constexpr const char *NotSshText =
        "The host does not appear to be running an SSH service on the requested port.  Please check the entered "
        "host name and port number.";
    static constexpr const char *NotSshCaption = "Does not appear to be SSH - Corvantel";
    static constexpr const char *VersionCaption = "SSH version problem - Corvantel";

protected:
    bool TakesTyping() override { return (flags & SSHFlag::SessionUp) && state == SSHState::Up; }
    void SendTyped(const QByteArray &bytes) override;

private:
#ifdef CV_FUZZING
    friend struct SSHFuzzAccess;
#endif
    SocketHolder *Holder() const;
    int32_t VersionExchange(Protocol *&self);
    bool ConnectAnyway(int offered);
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
    // The byte stream broke: the main socket is closed at once and the
    // holder ends the connection for `reason`.
    void BreakConnection(const QString &reason);
    // SSH-1 session set-up and authentication
    bool Dispatch(const QByteArray &payload);
    // Why `type` may not arrive now; empty when it may.
    QString OutOfOrder(uint8_t type) const;
    bool ForwardingInUse() const;
    bool OnPublicKey(sshinbuf &in);
    bool ParsePublicKey(sshinbuf &in, SSH1ServerKeys &keys);
    bool ChooseMethods(const SSH1ServerKeys &keys);
    void SendSessionKey(const SSH1ServerKeys &keys);
    bool CheckHostKey(uint32_t bits, const QByteArray &exponent, const QByteArray &modulus);
    void OnSuccess();
    void OnFailure();
    void AfterX11Request();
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
    void TerminalOrShell();
    void RequestsAfterForwards();
    void SendPortForwardRequest();
    void SendRequest(uint8_t type, const QByteArray &fields = QByteArray());
    void SessionStarted();
    void SendX11RequestForwarding();
    void SendAgentRequestForwarding();
    // SSH-1 channels
    void StartLocalForwards();
    void OnPortOpen(sshinbuf &in);
    void OnX11Open(sshinbuf &in);
    void OnChannelOpenConfirmation(sshinbuf &in);
    void OnChannelOpenFailure(sshinbuf &in);
    void OnChannelData(sshinbuf &in);
    void OnChannelClose(sshinbuf &in);
    void SendChannelOpenFailure(uint32_t remote);
    void SendChannelMessage(uint8_t type, uint32_t number, const QByteArray *data = nullptr);
    void ConnectChannel(int index, const addrinfo *address, bool setPort);
    void RefuseChannel(int index);
    void WriteToChannel(int index, const QByteArray &data);
    void CloseChannelSocket(SSH1Channel &channel);
    void CloseForwards();
    void ResumeForwardReading();
    // Reading from the server goes on once every channel's queue has
    // drained to half the limit.
    void CheckServerReading();
    int ChannelByLocal(uint32_t local) const;
    int ChannelBySocket(platform::SOCKET socket, bool openOnly) const;
    void Release();

    TermWindow *termWindow;
    bool hasTerminal;
    platform::SOCKET sock = platform::INVALID_SOCKET;
    Connector connector;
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
    int phase = SSH1Phase::PublicKey;
    bool hostKeyRefused = false;
    bool rsaTried = false;
    bool inReceiveLoop = false;
    // Set when this side ended the conversation: what still arrives is not
    // dispatched.
    bool readingStopped = false;
    // This side ended the connection (EndOutput).
    bool ownEnd = false;
    // The SSH server itself answered the connect (past any proxy).
    bool serverReached = false;
    // A question to the user was closed under the engine (its connection
    // is gone): of what is still read only a DISCONNECT is taken.
    bool questionAborted = false;
    int scriptCount = 0;
    int scriptPosition = 0;
    // Set when Finish came while a dialog of this engine was open: the read
    // handler that opened it deletes the engine on its way out.
    bool deleteAfterRead = false;
    int readDepth = 0;

    // SSH-1 forwarding
    std::vector<SSH1Listener> listeners;
    std::vector<std::pair<QByteArray, uint16_t>> grantedRemoteForwards;
    std::vector<SSH1Channel> channels;
    uint32_t channelCounter = 0;
    bool serverReadingHeld = false;
    uint32_t remoteForwardIndex = 0;
    QByteArray x11Cookie;
    bool x11Granted = false;
    bool agentGranted = false;
    // Originator texts are delivered through the event loop on this
    // object, which goes with the engine and takes any pending one along.
    std::unique_ptr<QObject> deferred = std::make_unique<QObject>();
};
