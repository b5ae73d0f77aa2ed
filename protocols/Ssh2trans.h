// The SSH-2 connection engine. `SSH2Transport` is the packet layer: it alone
// owns the socket, the keys in use, the sequence numbers, compression, the
// output queue and the queue of messages held back while a key exchange
// runs. The layers above it (key exchange in Ssh2kex.cpp, user
// authentication in Ssh2auth.cpp, channels in Ssh2chan.cpp) each keep their
// own state, send a message through `SSH2::SendPacket` and receive the
// messages `SSH2::DispatchMessage` hands them.
#pragma once

#include "protocols/Sshprotocol.h"
#include "platform/Sockets.h"
#include "protocols/Aesctr.h"
#include "protocols/Serpent.h"
#include "protocols/Ssh2auth.h"
#include "protocols/Ssh2conn.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshcommand.h"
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
// Fuzz builds only: the receive keys of the last NEWKEYS taken, and how
// many were taken, so that a harness can go on sending as a server would.
struct SSH2Algorithms;
extern SSH2Algorithms *cvFuzzReceiveKeys;
extern int cvFuzzReceiveKeysTaken;
#endif

struct addrinfo;
struct z_stream_s;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;
typedef struct evp_pkey_st EVP_PKEY;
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
    // The largest packet and the longest MAC behind it: a channel's data
    // packets may carry the 0x20000 bytes its maximum packet allows.
    static constexpr uint32_t InputBufferSize = 4 + MaxPacketLength + 64;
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
    // The server's KEXINIT has been taken: what the layers above send is
    // held back from now until the new send keys are active.
    void BeginKeyExchange() { kexInProgress = true; }
    // The send or receive half of `keys` becomes active (the keys are
    // copied; the caller wipes its own). `compatibility` holds the server's
    // deviation bits (for the MAC key length). Activating the send half ends
    // the key exchange and sends what was held back.
    bool ActivateSend(const SSH2Algorithms &keys, uint32_t compatibility, int compressionLevel);
    bool ActivateReceive(const SSH2Algorithms &keys, uint32_t compatibility);
    const SSH2Algorithms &Active() const { return *active; }
    // Under the strict key exchange each NEWKEYS starts its direction's
    // sequence numbers at 0 again.
    void SetStrictKex() { strictKex = true; }

    // --- Output queue and the end of the connection ---
    // Sends queued bytes; true when the queue is empty afterwards and the
    // sending side was not shut down just now.
    bool OnWritable();
    uint32_t QueuedBytes() const { return uint32_t(outputQueue.size()); }
    bool SendFailed() const { return sendFailed; }
    // From now on nothing is sent and only channel data and the server's
    // DISCONNECT are handed up; the sending side is shut down once the
    // queue has drained.
    bool Close();
    bool IsClosing() const { return closing; }
    // The connection is gone (a question to the user was closed under it):
    // of what is still read only a DISCONNECT is handed up.
    void TakeOnlyDisconnect() { onlyDisconnect = true; }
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
    // Gives the socket up with what is still queued for it: the last
    // message goes out whole before the descriptor closes (see
    // platform::CloseAfterSending).
    void CloseAfterSending();
    // Drops every queue and wipes the keys.
    void Release();
    uint32_t SendSequence() const { return sendSequence; }
    uint32_t ReceiveSequence() const { return receiveSequence; }
    // What a key exchange may hold back at most: a server that stalls its
    // exchange while the session keeps producing output cannot make the
    // queue grow without bound.
    static constexpr uint64_t DeferredLimit = 16 * 1024 * 1024;
    // The channels keep `size` more bytes of their input back until the
    // exchange is over (typed or pasted input); they count against the same
    // bound. False when that would pass it: the connection ends then.
    bool HoldForExchange(uint64_t size);
    static constexpr const char *DeferredOverflowText =
        "The server did not finish a key exchange while more than 16 MiB waited to be sent.";

private:
    bool Fail(int number) { return client.Fail(number); }
    bool Transmit(const uint8_t *bytes, size_t length);
    // Sends at once, queueing what the socket does not take.
    bool TransmitNow(const uint8_t *bytes, size_t length);
    bool SealAndSend();
    bool FlushDeferred();
    bool WithinHeldLimit(uint64_t size);
    // While the connection ends, a broken stream stops the reading quietly;
    // false otherwise.
    bool DropRest();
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
    uint64_t deferredBytes = 0;
    // What the channels took into their own queues during the exchange.
    uint64_t channelHeld = 0;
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
    bool onlyDisconnect = false;
    bool halfClosed = false;
    bool kexInProgress = false;
    bool strictKex = false;
    bool authenticated = false;
    bool inReadHandler = false;
    bool stopped = false;
    // Framing or MAC broke the byte stream: nothing more can be parsed.
    bool streamBroken = false;
};

// Where one SSH-2 connection stands. The dispatcher takes a server message
// only in a phase whose row of its table names it (SSH2::Admit); anything
// else ends the connection before the message is looked at.
enum class SSH2Phase : uint8_t {
    KexInit,    // our first KEXINIT is out; the server's is awaited
    KexGuess,   // the server's guessed exchange message was wrong and is dropped
    KexReply,   // our exchange message is out; the server's reply is awaited
    KexVerify,  // the reply is being checked: signature, then the host key
    NewKeys,    // the reply was verified and our NEWKEYS is out; the server's is awaited
    Service,    // the first keys are in use; the service request is out
    UserAuth,   // "ssh-userauth" was accepted
    Connection, // the user was accepted: the connection layer runs
};

// The key exchange's own state (RFC 4253 sections 7 and 8): the keys it
// computes stay here until the transport takes a copy at NEWKEYS.
struct SSH2KeyExchange {
    std::unique_ptr<SSH2Algorithms> pending = std::make_unique<SSH2Algorithms>();
    QByteArray clientKexInit; // I_C
    QByteArray serverKexInit; // I_S
    BIGNUM *dhPrime = nullptr;
    BIGNUM *dhPrivate = nullptr;
    BIGNUM *dhPublic = nullptr; // e
    // Curve25519: our key pair, and our public value Q_C as sent.
    EVP_PKEY *ecdhKey = nullptr;
    QByteArray ecdhPublic;
    QByteArray sessionId;
    // Both sides offered the strict key exchange in their first KEXINIT.
    bool strict = false;
    // The host key the user accepted (or the store knew) at the first
    // exchange; every re-key must show the same one.
    QByteArray acceptedHostKey;
    // A host key signature over this connection's exchange hash verified:
    // nothing before it may count the connection as trusted.
    bool signatureVerified = false;
    int count = 0;
};

class SSH2 : public SSHProtocol,
             public SSHCommandSession,
             public SSH2Messages,
             private SSH2Transport::Client,
             private SSH2UserAuth::Client,
             private SSH2Connection::Client {
public:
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
    // The server's Curve25519 value is not 32 bytes, or gives the all-zero
    // shared secret.
    static constexpr int BadEcdhValue = 306;
    // Under the strict key exchange, a message that the first exchange does
    // not allow.
    static constexpr int StrictKexViolation = 263;
    // A message that the connection's phase does not take.
    static constexpr int MessageOutOfOrder = 507;
    // A re-key showed another host key than the first exchange.
    static constexpr int HostKeyChanged = 508;
    // An RSA host key shorter than 1024 bits.
    static constexpr int HostKeyTooShort = 509;
    // The lists of the two KEXINITs have nothing in common.
    static constexpr int NoCommonAlgorithm = 261;
    static constexpr const char *HostKeyChangedText = "The server's host key changed during a re-key.";
    static constexpr const char *BadSignatureText =
        "The server's signature over the key exchange does not verify with its host key.";

    // Takes over the connected socket of the front end; the profile copy is
    // owned from now on.
    SSH2(platform::SOCKET socket, const sockaddr_storage *peer, Interactor *interactor, vt100base *emulator,
         _conprofile *profile);
    ~SSH2() override;

    // Name tables (null-terminated) for the preferences.
    static const char *const *CipherNames();
    static const char *const *MacNames();
    // The client's identification line without CR LF.
    static QByteArray ClientVersion();

    // --- Key exchange (Ssh2kex.cpp) ---
    bool StartTransport(const QByteArray &serverLine);
    static uint32_t CompatibilityBits(const QByteArray &serverVersion);
    static int NegotiateAlgorithm(const char *const *clientNames, const int *codes, const int32_t *positions,
                                  const uint8_t *enabled, const QList<QByteArray> &serverNames);

    // --- Transport (Ssh2trans.cpp) ---
    // Sends one message (number and fields; `tail` appended when given)
    // through the transport: the only way the layers above send.
    bool SendPacket(const sshbuf &message, const uint8_t *tail = nullptr, uint32_t tailLength = 0) override;
    bool SendIgnore();
    // Appends bytes as if read from the socket and processes every whole
    // packet; the read handler's result (0 or a failure number).
    int32_t ReceiveBytes(const uint8_t *bytes, size_t length);
    bool CloseConnection() override;

    // --- Protocol ---
    int32_t OnReadable(Protocol *&self) override;
    void OnWritable() override;
    void Connect(const addrinfo *) override {}
    void OnConnected() override {}
    void Start() override {}
    void SetTerminalSize(int pixelWidth, int pixelHeight) override
    {
        connection.SetTerminalSize(pixelWidth, pixelHeight);
    }
    int32_t SendRaw(const uint8_t *bytes, int count) override { return connection.SendRaw(bytes, count); }
    void Shutdown() override;
    void SendString(const char16_t *text) override { connection.SendString(text); }
    void CloseSockets() override;
    bool Finish() override;
    void SendKeepAlive() override;
    const sockaddr_storage *GetPeerAddress() override { return &peerAddress; }
    bool IsReady() override { return connection.ChannelCount() != 0; }
    bool IsWindowsServer() override { return (compatibility & 0x20) != 0; }

    // --- SSHProtocol: command sessions and forwarding (the connection layer) ---
    void SetCommand(const QByteArray &text, SSHDataCallback onData, SSHWriteCallback onWrite, bool pty) override
    {
        connection.SetCommand(text, std::move(onData), std::move(onWrite), pty);
    }
    void OnListenerAccept(int socket) override { connection.OnListenerAccept(socket); }
    void OnForwardResolved(int lookupId, const addrinfo *addresses, int error) override
    {
        connection.OnForwardResolved(lookupId, addresses, error);
    }
    void OnForwardWritable(int socket) override { connection.OnForwardWritable(socket); }
    void OnForwardReadable(int socket) override { connection.OnForwardReadable(socket); }
    void OnForwardClosed(int socket, int error) override { connection.OnForwardClosed(socket, error); }
    void OnForwardConnected(int socket, int error) override { connection.OnForwardConnected(socket, error); }
    // Bytes queued on the session channel plus the socket's output queue.
    uint32_t GetUnsentByteCount() const { return connection.GetUnsentByteCount(); }
    uint64_t UnsentInput() const override { return connection.GetUnsentByteCount(); }

    // State visible to the front end and to tests.
    bool IsAuthenticated() const { return auth.IsAuthenticated(); }
    int ChannelCount() const { return connection.ChannelCount(); }
    const SSH2Channel *Channel(int slot) const { return connection.Channel(slot); }
    int ListenerCount() const { return connection.ListenerCount(); }
    const QByteArray &X11FakeCookie() const { return connection.X11FakeCookie(); }
    int ScriptPosition() const { return scriptPosition; }
    int32_t FirstFailure() const override { return firstFailure; }
    uint32_t Compatibility() const { return compatibility; }
    bool ServiceAccepted() const { return auth.ServiceAccepted(); }
    bool KeyExchangeInProgress() const { return transport.InKeyExchange(); }
    SSH2Phase Phase() const { return phase; }
    // A host key was verified by its signature and accepted in this
    // connection.
    bool HostKeyVerified() const { return kex.signatureVerified && !kex.acceptedHostKey.isEmpty(); }
    bool IsClosing() const { return transport.IsClosing(); }
    EndNote EndReason() const override;
    bool OwnerGone() override;
    // The engine has given its socket up (closed, or left to close once the
    // last bytes are out).
    bool SocketGivenUp() const { return transport.Socket() == platform::INVALID_SOCKET; }
    int KeyExchangeCount() const { return kex.count; }
    bool StrictKex() const { return kex.strict; }
    const SSH2Algorithms &Active() const { return transport.Active(); }
#ifdef CV_FUZZING
    // Fuzz builds only: the connection starts with these algorithms in
    // both directions (zero keys), without a key exchange.
    bool FuzzActivate(int32_t cipher, int32_t mac, int32_t compression);
#endif


protected:
    bool TakesTyping() override { return connection.TakesTyping(); }
    void SendTyped(const QByteArray &bytes) override { connection.SendTyped(bytes); }

private:
    friend struct SSH2FuzzAccess;

    // Key exchange and transport steps, driven by the messages.
    void DetectServerBugs();
    bool SendKexInit();
    bool OnKexInit(sshinbuf &in);
    bool SendKexDhInit(const uint8_t *prime, int primeLength, uint32_t generator);
    bool SendKexEcdhInit();
    bool OnKexDhReply(sshinbuf &in);
    bool OnKexEcdhReply(sshinbuf &in);
    // The exchange hash of the pending method over `tail` (the method's own
    // fields after K_S), checks the signature and goes on to NEWKEYS.
    bool FinishKex(const QByteArray &hostKeyBlob, const QByteArray &signature, const sshbuf &tail,
                   const BIGNUM *sharedSecret);
    bool OnExtInfo(sshinbuf &in);
    bool CheckHostKey(sshinbuf &blob);
    bool OnDisconnect(sshinbuf &in);
    bool SendDisconnect(uint32_t reason);
    bool SendUnimplemented(uint32_t sequence);
    // Routes one received message to its layer.
    bool DispatchMessage(uint8_t number, sshinbuf &in) override;
    // What the dispatcher does with a message in the current phase.
    enum class Admission { Take, Drop, Unimplemented, Refuse, StrictViolation };
    Admission Admit(uint8_t number, QString &where) const;
    // Ends the connection for a message its phase does not take.
    bool RefuseOutOfOrder(uint8_t number, const QString &where);
    // The phase's words in the out-of-order message.
    QString PhaseText() const;
    // Ends the connection for an exchange whose lists have nothing in
    // common, naming the list and both offers.
    bool NoCommonAlgorithmFound(int list, const QList<QByteArray> &serverNames);
    bool SendNewKeys();
    bool OnNewKeys();
    // Ends a connection whose byte stream can no longer be trusted.
    void AbortConnection(uint32_t reason) override;
    bool QuestionAborted() override;
    bool HoldForExchange(uint64_t size) override { return transport.HoldForExchange(size); }
    uint32_t SendSequence() const { return transport.SendSequence(); }
    uint32_t ReceiveSequence() const { return transport.ReceiveSequence(); }
    static const char *const *HostKeyNames();

    // SSH2UserAuth::Client
    void RefuseLogIn(const QString &why) override;
    void UserAccepted() override;
    bool StartConnection() override;
    // SSH2Connection::Client
    void SessionOutputShown(size_t length) override;
    void ShowBottom() override;
    bool Gather(platform::SOCKET socket, const char *data, uint32_t length) override;
    // The send or receive half of activation, from the pending record.
    bool ActivateSend();
    bool ActivateReceive();
    bool Fail(int number) override;
    void Warn(const QString &text, const QString &caption) override;
    void ConnectionBroken(const QString &reason) override;
    void WriteGathered(platform::SOCKET socket, const iovec *pieces, int count) override;
    bool DeriveKeys(const BIGNUM *sharedSecret, const QByteArray &hash);
    bool VerifyHostKeySignature(const QByteArray &hostKeyBlob, const QByteArray &signature, const QByteArray &hash);
    void FreeKex();
    // Everything Finish frees, once.
    void Release();
    // Called for every message the transport does not handle itself;
    // false with `handled` cleared makes the dispatcher answer
    // SSH_MSG_UNIMPLEMENTED.
    bool OnUpperMessage(uint8_t number, sshinbuf &in, bool &handled);

    sockaddr_storage peerAddress{};
    SSH2Transport transport;
    QByteArray serverVersion;
    uint32_t compatibility = 0;
    int32_t firstFailure = 0;
    bool finishDeferred = false;
    bool finished = false;
    bool shellWanted = true;

    SSH2KeyExchange kex;
    SSH2Phase phase = SSH2Phase::KexInit;
    // The phase a key exchange returns to at the server's NEWKEYS, and
    // whether it is the connection's first.
    SSH2Phase resume = SSH2Phase::Service;
    bool firstExchange = true;
    // EXT_INFO is taken only as the first message after the first NEWKEYS
    // and right before USERAUTH_SUCCESS (RFC 8308 section 2.4).
    bool firstAfterNewKeys = false;
    bool extInfoBeforeSuccess = false;
    SSH2UserAuth auth;

    SSH2Connection connection;
    // The login script.
    int scriptCount = 0;
    int scriptPosition = 0;
};
