// The SSH-2 connection engine. `SSH2Transport` is the packet layer: it alone
// owns the socket, the keys in use, the sequence numbers, compression, the
// output queue and the queue of messages held back while a key exchange
// runs. The layers above it (key exchange in Ssh2kex.cpp, user
// authentication in Ssh2auth.cpp, channels in Ssh2chan.cpp) each keep their
// own state, send a message through `SSH2::SendPacket` and receive the
// messages `SSH2::DispatchMessage` hands them.
#pragma once

#include "session/Termengine.h"
#include "platform/Sockets.h"
#include "protocols/Aesctr.h"
#include "protocols/Serpent.h"
#include "protocols/Sshbuf.h"
#include "protocols/Twofish.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class Keypair;

#ifdef CV_FUZZING
// Fuzz builds only (never the program): host key signatures that parse are
// taken as valid while this is set.
extern bool cvFuzzAcceptSignatures;
#endif

struct addrinfo;
struct z_stream_s;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// The negotiated algorithms and key material of one direction pair.
struct SSH2Algorithms {
    int32_t kex = -1;
    int32_t hostKey = -1;
    int32_t cipherSend = -1;
    int32_t cipherReceive = -1;
    int32_t macSend = -1;
    int32_t macReceive = -1;
    int32_t compressionSend = 2; // 0 "zlib", 1 "zlib@openssh.com", 2 none
    int32_t compressionReceive = 2;
    uint8_t ivSend[64] = {};
    uint8_t ivReceive[64] = {};
    uint8_t keySend[64] = {};
    uint8_t keyReceive[64] = {};
    uint8_t macKeySend[64] = {};
    uint8_t macKeyReceive[64] = {};

    ~SSH2Algorithms();
    void Wipe();
};

// One direction's cipher by type code; keeps its state (chaining value or
// counter) across packets.
class SSH2Cipher {
public:
    SSH2Cipher() = default;
    ~SSH2Cipher();
    SSH2Cipher(const SSH2Cipher &) = delete;
    SSH2Cipher &operator=(const SSH2Cipher &) = delete;

    // type -1 is "none". iv is the active record's IV area, which the
    // system's own modes update in place.
    bool Init(int type, bool encrypt, const uint8_t *key, uint8_t *iv);
    // Whole blocks in place.
    bool Crypt(uint8_t *data, size_t length);
    int Type() const { return type; }
    // Block size for framing (8 for the stream cipher and for none).
    int BlockSize() const;

    static int KeyLength(int type);
    static int CipherBlockSize(int type);

private:
    void Reset();

    int type = -1;
    bool encrypt = true;
    EVP_CIPHER_CTX *evp = nullptr;
    std::unique_ptr<SerpentContext> serpent;
    std::unique_ptr<TwofishContext> twofish;
    AESCTRContext aesctr;
};

// One direction's HMAC by MAC type code.
class SSH2Mac {
public:
    SSH2Mac() = default;
    ~SSH2Mac();
    SSH2Mac(const SSH2Mac &) = delete;
    SSH2Mac &operator=(const SSH2Mac &) = delete;

    // type -1 is none. compatibility: the server's deviation bits.
    bool Init(int type, const uint8_t *key, uint32_t compatibility);
    // MAC over the sequence number and the packet; writes Length() bytes.
    bool Compute(uint32_t sequence, const uint8_t *packet, size_t length, uint8_t *out);
    int Length() const { return length; }
    int Type() const { return type; }

    static int KeyLength(int type, uint32_t compatibility);
    static int MacLength(int type);

private:
    int type = -1;
    int length = 0;
    EVP_MAC_CTX *ctx = nullptr;
};

// The packet layer of one connection (RFC 4253 section 6): framing,
// compression, MAC and encryption both ways, the output queue, and the
// holding back of messages while keys are being exchanged.
class SSH2Transport {
public:
    // The engine above the transport.
    class Client {
    public:
        virtual ~Client() = default;
        // One received message: its number, and the payload after it.
        virtual bool DispatchMessage(uint8_t number, sshinbuf &in) = 0;
        // Records a failure number unless one is recorded already; false.
        virtual bool Fail(int number) = 0;
        virtual int32_t FirstFailure() const = 0;
        // Tells the user why the connection cannot go on.
        virtual void Warn(const QString &text, const QString &caption) = 0;
        // The byte stream can no longer be trusted: the connection ends
        // now, for `reason`.
        virtual void ConnectionBroken(const QString &reason) = 0;
        // Bytes for `socket` that Gather took during a run of messages, in
        // order: the client sends them, in one call where it can.
        virtual void WriteGathered(platform::SOCKET socket, const iovec *pieces, int count) = 0;
    };

    static constexpr uint32_t MaxPacketLength = 0x40000;
    static constexpr uint32_t InputBufferSize = 131072;
    static constexpr uint32_t InflateAreaSize = 262144;
    static constexpr int BadPacketLength = 455;
    static constexpr int BadMac = 498;
    static constexpr int DispatchFailed = 499;

    // Takes the connected socket over. The byte counters are the engine's.
    SSH2Transport(Client &client, platform::SOCKET socket, uint64_t &bytesSent, uint64_t &bytesReceived);
    ~SSH2Transport();
    SSH2Transport(const SSH2Transport &) = delete;
    SSH2Transport &operator=(const SSH2Transport &) = delete;

    // Delayed compression ("zlib@openssh.com") starts once this is set.
    void SetAuthenticated() { authenticated = true; }

    // --- Sending: the one way in for the layers above ---
    // Sends one message: `payload` is the message number and its fields,
    // followed by `tail` when given (channel data goes out without being
    // copied into a message first). While keys are being exchanged, messages
    // of the layers above are held back and go out once the new send keys
    // are active.
    bool Send(const sshbuf &payload, const uint8_t *tail = nullptr, uint32_t tailLength = 0);
    bool SendDisconnect(uint32_t reason);
    // The identification line, before any packet.
    bool SendLine(const QByteArray &line);
    // Takes `length` bytes of the message being handled for `socket`, to be
    // handed back through the client's WriteGathered once the run of channel
    // data it belongs to is over: a read that brought several packets then
    // costs one send to the socket rather than one per packet, and the bytes
    // are not copied on the way. False (nothing taken) when the bytes do not
    // stay where they are until then (a decompressed message).
    bool Gather(platform::SOCKET socket, const char *data, uint32_t length);

    // --- Receiving ---
    // Reads the socket and hands every whole message to the client; the
    // read handler's result (0 or a failure number).
    int32_t OnReadable();
    // Takes bytes as if read from the socket.
    int32_t ReceiveBytes(const uint8_t *bytes, size_t length);
    // Stops handing messages up: the engine is being finished.
    void StopDispatch() { stopped = true; }
    bool InReadHandler() const { return inReadHandler; }
    // Sequence number of the message being dispatched.
    uint32_t CurrentSequence() const { return receiveSequence - 1; }

    // --- Key exchange ---
    // From the server's KEXINIT to our NEWKEYS only key exchange messages
    // go out.
    bool InKeyExchange() const { return kexInProgress; }
    // The send or receive half of `keys` becomes active (the keys are
    // copied; the caller wipes its own). `compatibility` holds the server's
    // deviation bits (for the MAC key length). Activating the send half ends
    // the key exchange and sends what was held back.
    bool ActivateSend(const SSH2Algorithms &keys, uint32_t compatibility, int compressionLevel);
    bool ActivateReceive(const SSH2Algorithms &keys, uint32_t compatibility);
    const SSH2Algorithms &Active() const { return *active; }

    // --- Output queue and the end of the connection ---
    // Sends queued bytes; true when the queue is empty afterwards and the
    // sending side was not shut down just now.
    bool OnWritable();
    uint32_t QueuedBytes() const { return uint32_t(outputQueue.size()); }
    bool SendFailed() const { return sendFailed; }
    // From now on nothing is sent and only channel data is handed up; the
    // sending side is shut down once the queue has drained.
    bool Close();
    bool IsClosing() const { return closing; }
    // Ends a connection whose byte stream can no longer be trusted: a
    // disconnect goes out at once, even in a key exchange, nothing more is
    // read, and the connection is closed for `why` (the user's text).
    void Abort(uint32_t reason, const QString &why = QString());
    // What the user is told of a connection ended for a message that breaks
    // the protocol.
    static constexpr const char *ProtocolErrorText = "The remote host sent a message that breaks the SSH protocol.";
    static constexpr const char *BadLengthText = "The packet length is invalid.";
    static constexpr const char *BadMacText = "The Message Authentication Code on this packet is not correct.";
    static constexpr const char *BadCompressionText = "There was a problem decompressing data sent by the remote host.";
    void EndCompression();
    platform::SOCKET Socket() const { return sock; }
    void CloseSocket();
    // Drops every queue and wipes the keys.
    void Release();
    uint32_t SendSequence() const { return sendSequence; }
    uint32_t ReceiveSequence() const { return receiveSequence; }

private:
    bool Fail(int number) { return client.Fail(number); }
    bool Transmit(const uint8_t *bytes, size_t length);
    // Sends at once, queueing what the socket does not take.
    bool TransmitNow(const uint8_t *bytes, size_t length);
    bool SealAndSend();
    bool FlushDeferred();
    int32_t ProcessInput();
    // Decrypts the first block and checks the lengths (0 or a failure).
    int32_t OpenHeader(uint8_t *buffer);
    // Decrypts the rest and checks the MAC (0 or a failure).
    int32_t OpenPacket(uint8_t *buffer);
    bool Dispatch(uint8_t *packetBytes, uint32_t packetLength);
    bool Inflate(const uint8_t *data, uint32_t length, const uint8_t *&out, uint32_t &outLength);
    void HalfClose();
    // Sends what was held back while channel messages were handled.
    void FlushHeld();
    // Hands what Gather took to the client.
    void FlushGathered();

    Client &client;
    uint64_t &bytesSent;
    uint64_t &bytesReceived;
    platform::SOCKET sock;
    std::unique_ptr<SSH2Algorithms> active;
    SSH2Cipher sendCipher;
    SSH2Cipher receiveCipher;
    SSH2Mac sendMac;
    SSH2Mac receiveMac;
    uint32_t sendSequence = 0;
    uint32_t receiveSequence = 0;
    // The packet being sealed; only Send fills it.
    sshbuf packet;
    // Random bytes for packet padding, drawn from the generator a few
    // kilobytes at a time rather than once per packet; wiped on release.
    sshbuf paddingPool;
    uint32_t paddingUsed = 0;
    bool TakePadding(uint8_t *to, uint32_t n);
    bool Compressing() const;
    // Padding length for a packet of `length` bytes before padding.
    uint32_t PaddingFor(uint32_t length) const;
    // Frames, MACs and encrypts the packet at `bytes` in place: the payload
    // lies after the five header bytes, with room behind it for the padding
    // and the MAC.
    bool Seal(uint8_t *bytes, uint32_t payloadLength, uint32_t padding);
    QByteArray outputQueue;
    // Sealed packets answering a run of channel messages (window adjusts
    // above all), sent together after the run: one send instead of one per
    // packet, the same bytes in the same order.
    QByteArray held;
    bool holding = false;
    // The read handler takes more input before sending the answers.
    bool keepHeld = false;
    // Messages built while a key exchange runs; sent once the new send
    // keys are active, in order.
    std::deque<QByteArray> deferred;
    // Pieces of received channel data for sockets, where they lie in the
    // input buffer; valid until the buffer's bytes move.
    struct GatheredPiece {
        platform::SOCKET socket;
        const char *data;
        uint32_t length;
    };
    std::vector<GatheredPiece> gathered;
    // The message being handled lies in the input buffer (not decompressed).
    bool payloadInInput = false;
    std::unique_ptr<uint8_t[]> input;
    uint32_t inputFill = 0;
    uint32_t packetTotal = 0;
    uint32_t paddingLength = 0;
    z_stream_s *deflater = nullptr;
    z_stream_s *inflater = nullptr;
    std::unique_ptr<uint8_t[]> inflateArea;
    bool headerDecrypted = false;
    bool sendFailed = false;
    bool closing = false;
    bool halfClosed = false;
    bool kexInProgress = false;
    bool authenticated = false;
    bool inReadHandler = false;
    bool stopped = false;
    // Framing or MAC broke the byte stream: nothing more can be parsed.
    bool streamBroken = false;
};

// One channel of the connection protocol; its local number is its slot.
struct SSH2Channel {
    int32_t type = 0;        // 0 session, 1 forwarded TCP, 2 X11, 3 agent
    int32_t forwardKind = 0;
    int32_t lookupId = 0;
    int32_t local = 0;
    uint32_t remote = 0xFFFFFFFFu;
    uint32_t localWindow = 0x20000;
    uint32_t remoteWindow = 0;
    uint32_t remoteMaxPacket = 0;
    bool eofPending = false;
    bool readingPaused = false;
    bool shutdownPending = false;
    // State 13 with the CLOSE still waiting behind queued data.
    bool closePending = false;
    int32_t state = 0;
    uint16_t targetPort = 0;
    platform::SOCKET socket = platform::INVALID_SOCKET;
    QByteArray socketOutput;
    QByteArray queued;
    QByteArray ftpLine;
    // Bytes from the server not yet handled: a partial agent message, or
    // the X11 connection set-up until it has wholly arrived.
    QByteArray reply;
    // A send to the socket failed: what the server sends is dropped.
    bool socketDead = false;
    // The socket holds back bytes from the server: no window adjusts.
    bool socketFull = false;
    // The server closed the channel while bytes for the socket wait; the
    // record goes once they are out.
    bool serverClosed = false;
    // X11: the set-up with the fake cookie has been checked and passed on.
    bool x11SetupDone = false;
    // FTP control: the PORT line held while its data forward is asked for,
    // and how often the server refused so far.
    QByteArray ftpPortLine;
    int ftpRetries = 0;
};

// States of a channel.
namespace SSH2ChannelState {
enum : int32_t {
    Opening = 0, Resolving = 1, Connecting = 2, X11Requested = 3, PtyRequested = 4, ShellRequested = 5,
    AgentRequested = 6, ExecRequested = 7, Open = 8, FtpDataRequested = 9, SocketFull = 10, EofSent = 11,
    SocketShutdown = 12, CloseSent = 13,
};
}

// The key exchange's own state (RFC 4253 sections 7 and 8): the keys it
// computes stay here until the transport takes a copy at NEWKEYS.
struct SSH2KeyExchange {
    std::unique_ptr<SSH2Algorithms> pending = std::make_unique<SSH2Algorithms>();
    QByteArray clientKexInit; // I_C
    QByteArray serverKexInit; // I_S
    BIGNUM *dhPrime = nullptr;
    BIGNUM *dhPrivate = nullptr;
    BIGNUM *dhPublic = nullptr; // e
    QByteArray sessionId;
    bool firstPending = true;
    // Our KEXINIT of the next exchange has gone out.
    bool kexInitSent = false;
    bool wrongGuess = false;
    bool hostKeyChecked = false;
    int count = 0;
};

// User authentication's own state (RFC 4252).
struct SSH2UserAuth {
    bool serviceAccepted = false;
    bool noneSent = false;
    bool keyboardInteractive = false;
    bool publicKeyQuerySent = false;
    // A query waits for its PK_OK or failure.
    bool publicKeyQueryOutstanding = false;
    bool firstInfoRequest = true;
    bool authenticated = false;
    Keypair *selectedKeypair = nullptr;
    QByteArray selectedAlgorithm;
    QByteArray selectedBlob;
};

class SSH2 : public SSHProtocol, private SSH2Transport::Client {
public:
    // Message numbers of the transport and of the layers above it.
    enum : uint8_t {
        MsgDisconnect = 1, MsgIgnore = 2, MsgUnimplemented = 3, MsgDebug = 4, MsgServiceRequest = 5,
        MsgServiceAccept = 6, MsgKexInit = 20, MsgNewKeys = 21, MsgKexDhInit = 30, MsgKexDhReply = 31,
        MsgUserAuthRequest = 50, MsgUserAuthFailure = 51, MsgUserAuthSuccess = 52, MsgUserAuthBanner = 53,
        MsgUserAuthPkOk = 60, MsgUserAuthInfoRequest = 60, MsgUserAuthInfoResponse = 61,
        MsgGlobalRequest = 80, MsgRequestSuccess = 81, MsgRequestFailure = 82, MsgChannelOpen = 90,
        MsgChannelOpenConfirmation = 91, MsgChannelOpenFailure = 92, MsgChannelWindowAdjust = 93,
        MsgChannelData = 94, MsgChannelExtendedData = 95, MsgChannelEof = 96, MsgChannelClose = 97,
        MsgChannelRequest = 98, MsgChannelSuccess = 99, MsgChannelFailure = 100,
    };
    static constexpr uint32_t ChannelWindow = 0x20000;
    static constexpr uint32_t MaxChannelPacket = 32768;
    // A peer's maximum packet below this cannot carry data sensibly.
    static constexpr uint32_t MinChannelPacket = 64;
    static constexpr int PastePiece = 255;
    static constexpr int MaxScriptEntries = 30;
    // A message the engine did not ask for (a PK_OK without a query, a
    // channel number that names no channel, a zero maximum packet).
    static constexpr int UnexpectedMessage = 505;
    static constexpr uint32_t MaxPacketLength = SSH2Transport::MaxPacketLength;
    static constexpr uint32_t InputBufferSize = SSH2Transport::InputBufferSize;
    static constexpr uint32_t InflateAreaSize = SSH2Transport::InflateAreaSize;
    static constexpr int BadPacketLength = SSH2Transport::BadPacketLength;
    static constexpr int BadMac = SSH2Transport::BadMac;
    static constexpr int DispatchFailed = SSH2Transport::DispatchFailed;
    // A host key signature that does not verify.
    static constexpr int BadHostKeySignature = 296;
    // The server's DH value outside [2, p-2].
    static constexpr int BadDhValue = 305;

    // Takes over the connected socket of the front end; the profile copy is
    // owned from now on.
    SSH2(platform::SOCKET socket, const sockaddr_storage *peer, Interactor *interactor, vt100base *emulator,
         _conprofile *profile);
    ~SSH2() override;

    // Name tables (null-terminated) for the preferences.
    static const char *const *HostKeyNames();
    static const char *const *CipherNames();
    static const char *const *MacNames();
    // The client's identification line without CR LF.
    static QByteArray ClientVersion();

    // --- Key exchange (Ssh2kex.cpp) ---
    bool StartTransport(const QByteArray &serverLine);
    void DetectServerBugs();
    static uint32_t CompatibilityBits(const QByteArray &serverVersion);
    bool SendKexInit();
    bool OnKexInit(sshinbuf &in);
    static int NegotiateAlgorithm(const char *const *clientNames, const int *codes, const int32_t *positions,
                                  const uint8_t *enabled, const QList<QByteArray> &serverNames);
    bool SendKexDhInit(const uint8_t *prime, int primeLength, uint32_t generator);
    bool OnKexDhReply(sshinbuf &in);
    bool CheckHostKey(sshinbuf &blob);
    bool OnDisconnect(sshinbuf &in);

    // --- Transport (Ssh2trans.cpp) ---
    // Sends one message (number and fields; `tail` appended when given)
    // through the transport: the only way the layers above send.
    bool SendPacket(const sshbuf &message, const uint8_t *tail = nullptr, uint32_t tailLength = 0);
    bool SendDisconnect(uint32_t reason);
    bool SendIgnore();
    bool SendUnimplemented(uint32_t sequence);
    // Appends bytes as if read from the socket and processes every whole
    // packet; the read handler's result (0 or a failure number).
    int32_t ReceiveBytes(const uint8_t *bytes, size_t length);
    // Routes one received message to its layer.
    bool DispatchMessage(uint8_t number, sshinbuf &in) override;
    bool SendNewKeys();
    bool OnNewKeys();
    // The send or receive half of activation, from the pending record.
    bool ActivateSend();
    bool ActivateReceive();
    bool CloseConnection();
    // Ends a connection whose byte stream can no longer be trusted.
    void AbortConnection(uint32_t reason);

    // --- Protocol ---
    int32_t OnReadable(Protocol *&self) override;
    void OnWritable() override;
    void Connect(const addrinfo *) override {}
    void OnConnected() override {}
    void Start() override {}
    void SetTerminalSize(int pixelWidth, int pixelHeight) override;
    int32_t SendRaw(const uint8_t *bytes, int count) override;
    void Shutdown() override;
    void SendString(const char16_t *text) override;
    void CloseSockets() override;
    bool Finish() override;
    void SendKeepAlive() override;
    const sockaddr_storage *GetPeerAddress() override { return &peerAddress; }
    bool IsReady() override { return !channels.empty(); }
    bool IsWindowsServer() override { return (compatibility & 0x20) != 0; }

    // --- SSHProtocol: command sessions and forwarding (channel layer) ---
    void SetCommand(const QByteArray &command, SSHDataCallback onData, SSHWriteCallback onWrite,
                    bool wantPty) override;
    void OnListenerAccept(int socket) override;
    void OnForwardResolved(int lookupId, const addrinfo *addresses, int error) override;
    void OnForwardWritable(int socket) override;
    void OnForwardReadable(int socket) override;
    void OnForwardClosed(int socket) override;
    void OnForwardConnected(int socket, int error) override;

    // --- Dispatch of the layers above the transport ---
    bool SendServiceRequest();
    bool OnServiceAccept(sshinbuf &in);
    // Called for every message the transport does not handle itself;
    // false with `handled` cleared makes the dispatcher answer
    // SSH_MSG_UNIMPLEMENTED.
    bool OnUpperMessage(uint8_t number, sshinbuf &in, bool &handled);
    bool HasOpenChannel() const;

    // --- User authentication (Ssh2auth.cpp) ---
    bool StartUserAuth();
    bool SendAuthNone();
    bool SendAuthPassword();
    bool SendAuthKeyboardInteractive();
    bool SendAuthPublicKeyQuery();
    bool SendAuthPublicKeySigned();
    bool EnsureUserName();
    bool SendInfoResponse(const QStringList &answers);
    bool OnUserAuthFailure(sshinbuf *in);
    bool OnUserAuthSuccess();
    bool OnUserAuthBanner(sshinbuf &in);
    bool OnUserAuthInfoRequest(sshinbuf &in);
    bool OnUserAuthPkOk();
    // Signs a 20-byte SHA-1 digest; with `withType` the blob is the wire
    // form (string type, string signature), else the raw signature.
    bool SignWithKeypair(const uint8_t *digest, size_t length, sshbuf &out, Keypair *keypair, bool withType);
    bool HashAndSign(const uint8_t *data, size_t length, sshbuf &out, Keypair *keypair, bool withType);

    // --- Channels and the session (Ssh2chan.cpp) ---
    int AllocChannel(uint32_t remote, uint32_t remoteWindow, int32_t type, int32_t forwardKind);
    bool SendChannelOpenSession();
    bool SendChannelOpenConfirmation(int slot);
    bool SendChannelOpenFailure(uint32_t remote, uint32_t reason);
    bool SendWindowAdjust(int slot, uint32_t bytes);
    bool SendChannelData(int slot, const uint8_t *bytes, int length);
    bool SendChannelEof(int slot);
    bool SendChannelClose(int slot);
    bool SendChannelFailure(int slot);
    bool SendPtyReq(int slot);
    bool SendShell(int slot);
    bool SendExec(int slot, const QByteArray &command);
    bool SendWindowChange(int slot, uint32_t columns, uint32_t rows);
    bool OnChannelOpen(sshinbuf &in);
    bool OnGlobalRequest(sshinbuf &in);
    bool OnChannelOpenConfirmation(sshinbuf &in);
    bool OnChannelOpenFailure(sshinbuf &in);
    bool OnWindowAdjust(sshinbuf &in);
    bool OnChannelData(sshinbuf &in);
    bool OnChannelExtendedData(sshinbuf &in);
    bool OnChannelEof(sshinbuf &in);
    bool OnChannelClose(sshinbuf &in);
    bool OnChannelRequest(sshinbuf &in);
    bool OnChannelSuccess(sshinbuf &in);
    bool OnChannelFailure(sshinbuf &in);
    bool DeliverChannelData(int slot, sshinbuf &in, bool extended);
    bool FlushPendingChannelData(int slot);
    bool TopUpWindows();
    bool PumpWriteCallback(int slot);
    // The requests before "pty-req" ("x11-req", then the agent's), then
    // the terminal, shell or command.
    bool ContinueSessionRequests(int slot);

    // --- Forwarding (Ssh2fwd.cpp) ---
    // Listens for a local forward; the bound port (0 when it failed).
    uint16_t OpenListener(int forwardIndex, uint16_t port);
    bool StartLocalForwards();
    bool StartRemoteForwards();
    bool SendTcpipForward(uint16_t port, bool wantReply);
    bool OpenForwardedTcpipChannel(sshinbuf &in, uint32_t sender, uint32_t window, uint32_t maxPacket);
    bool OpenX11Channel(sshinbuf &in, uint32_t sender, uint32_t window, uint32_t maxPacket);
    bool OpenAgentChannel(uint32_t sender, uint32_t window, uint32_t maxPacket);
    bool ConnectForwardTarget(int slot, const addrinfo *address);
    bool SendX11Req(int slot);
    bool SendAgentReq(int slot);
    // Server data for a forwarded socket.
    bool WriteForwardData(int slot, const char *data, uint32_t length);
    bool WriteToSocket(int slot, const char *data, uint32_t length);
    bool CheckX11Setup(int slot, const char *data, uint32_t length);
    bool OnForwardEof(int slot);
    // A channel the server closed while bytes for its socket waited: gone
    // now that they are out (or can never be); the connection ends with its
    // last channel.
    void FreeServerClosedChannel(int slot);
    // Reads the socket into the channel until it is empty or the channel
    // starts queueing.
    bool PumpForwardSocket(int slot);
    // FTP control forwards: commands from the socket (PORT rewritten) and
    // replies from the server ("227 " rewritten).
    bool ProcessFtpCommands(int slot);
    bool RewriteFtpPassiveReply(int slot, const char *data, uint32_t length);
    bool OnRequestSuccess(sshinbuf &in);
    bool OnRequestFailure();
    // Gives up a data forward the server will not make: the PORT line goes
    // out as the client wrote it.
    bool AbandonFtpDataForward(int forwardIndex);
    // FTP data forwards serve one data connection each: a passive-mode
    // listener is closed, and the server's listener for an active-mode one
    // cancelled, once it is used, replaced by a newer one of the same
    // control channel, or its control channel is gone.
    void CloseFtpListener(size_t index);
    void CloseFtpListeners(int controlSlot);
    bool CancelFtpRemoteForward(int forwardIndex);
    bool CancelFtpRemoteForwards(int controlSlot, bool controlGone);
    void EndFtpDataForwards(int controlSlot);
    // The control channel of a data forward whose server answer is still
    // to come, once that channel is gone.
    static constexpr uint32_t NoFtpControl = 0xFFFFFFFFu;
    // A command line's first word in upper case.
    static QByteArray FtpCommandWord(const QByteArray &line);
    // Where a line ends (one past its CR, LF or CR LF); -1 without one.
    static qsizetype FtpLineEnd(const QByteArray &text);
    // Six comma-separated numbers 0-255 from the first digit at or after
    // `from`.
    static bool ParseFtpNumbers(const QByteArray &text, qsizetype from, uint8_t numbers[6]);
    // Lines longer than this are passed on as they are.
    static constexpr qsizetype MaxFtpLine = 4096;
    static constexpr int MaxFtpRetries = 32;
    bool AgentDispatch(int slot, const char *data, uint32_t length);
    bool AgentVersionReply(int slot, sshinbuf &body);
    bool AgentListIdentities(int slot);
    bool AgentSign(int slot, sshinbuf &body);
    bool AgentSendFailure(int slot, uint32_t code);
    bool AgentSend(int slot, const sshbuf &message);
    // Agent messages longer than this close the channel.
    static constexpr uint32_t MaxAgentMessage = 256 * 1024;
    // The forwarded socket's channel slot; -1 when none.
    int ForwardSlot(platform::SOCKET socket) const;
    int ListenerCount() const { return int(listeners.size()); }
    const QByteArray &X11FakeCookie() const { return x11Cookie; }
    // Bytes queued on the session channel plus the socket's output queue.
    uint32_t GetUnsentByteCount() const;

    // State visible to the front end and to tests.
    bool IsAuthenticated() const { return auth.authenticated; }
    int ChannelCount() const { return int(channels.size()); }
    const SSH2Channel *Channel(int slot) const
    {
        return slot >= 0 && slot < int(channels.size()) ? channels[size_t(slot)].get() : nullptr;
    }
    int ScriptPosition() const { return scriptPosition; }
    int32_t FirstFailure() const override { return firstFailure; }
    uint32_t Compatibility() const { return compatibility; }
    bool ServiceAccepted() const { return auth.serviceAccepted; }
    bool KeyExchangeInProgress() const { return transport.InKeyExchange(); }
    bool IsClosing() const { return transport.IsClosing(); }
    int KeyExchangeCount() const { return kex.count; }
    const SSH2Algorithms &Active() const { return transport.Active(); }
    SSH2Algorithms &Pending() { return *kex.pending; }
    uint32_t SendSequence() const { return transport.SendSequence(); }
    uint32_t ReceiveSequence() const { return transport.ReceiveSequence(); }


protected:
    bool TakesTyping() override;
    void SendTyped(const QByteArray &bytes) override;

private:
    bool Fail(int number) override;
    void Warn(const QString &text, const QString &caption) override;
    void ConnectionBroken(const QString &reason) override;
    void WriteGathered(platform::SOCKET socket, const iovec *pieces, int count) override;
    bool DeriveKeys(const BIGNUM *sharedSecret, const uint8_t *hash);
    bool VerifyHostKeySignature(const QByteArray &hostKeyBlob, const QByteArray &signature, const uint8_t *hash);
    void FreeKex();
    // Everything Finish frees, once.
    void Release();
    SSH2Channel *Slot(int slot) const
    {
        return slot >= 0 && slot < int(channels.size()) ? channels[size_t(slot)].get() : nullptr;
    }
    // The channel a message names by its recipient number; null (with the
    // failure recorded) when none.
    SSH2Channel *RecipientChannel(sshinbuf &in, int failure);
    void FreeChannel(int slot);
    bool SendChannelPacket(SSH2Channel &channel, const uint8_t *bytes, uint32_t length);
    // A USERAUTH_REQUEST up to and including the method name.
    bool PutUserAndService(sshbuf &message, const char *method);
    bool AskAutomatic(const QString &text, const QString &caption);
    bool FallBackToAutomatic();
    void RunLoginScript();
    int SessionSlot() const;

    sockaddr_storage peerAddress{};
    SSH2Transport transport;
    QByteArray serverVersion;
    uint32_t compatibility = 0;
    int32_t firstFailure = 0;
    bool finishDeferred = false;
    bool finished = false;
    bool shellWanted = true;

    SSH2KeyExchange kex;
    SSH2UserAuth auth;

    // The connection layer: the channel table, the session's command and
    // its callbacks, the login script and the terminal size.
    std::vector<std::unique_ptr<SSH2Channel>> channels;
    QByteArray command;
    bool haveCommand = false;
    SSHDataCallback dataCallback;
    SSHWriteCallback writeCallback;
    bool wantPty = false;
    bool inWritePump = false;
    int scriptCount = 0;
    int scriptPosition = 0;
    bool pendingSize = false;
    int pendingWidth = 0;
    int pendingHeight = 0;

    // Forwarding: the listeners of local forwards with the index of the
    // forward each serves, and the fake X11 cookie sent in "x11-req".
    std::vector<platform::SOCKET> listeners;
    std::vector<int> listenerForward;
    QByteArray x11Cookie;
};
