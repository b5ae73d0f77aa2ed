// The SSH-2 transport against a scripted server end in this process: every
// cipher, MAC and compression of the tables, framing checks, MAC failure,
// the DH value and signature checks, and a server-started re-key.
#include "core/Interactor.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "platform/Registry.h"
#include "platform/VirtualKeys.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshbuf.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "session/Termtypexterm.h"
#include "support/EventLoop.h"
#include "support/FakeInteractor.h"
#include "support/HeldConnection.h"
#include "support/Peer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using cvtest::FakeInteractor;

// Digest of the data as raw bytes, as long as the hash makes them: 20 for SHA-1, 32 for SHA-256.
// Derive counts on that length when it decides whether it has enough key material.
QByteArray Hash(const EVP_MD *md, const QByteArray &data)
{
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.constData(), size_t(data.size()), out, &n, md, nullptr);
    return QByteArray(reinterpret_cast<char *>(out), int(n));
}

// The number in the SSH wire form, with its length in front. The exchange hash and the key
// derivation both hash this form and not the bare digits, so the two ends agree only if both use
// it.
QByteArray Mpint(const BIGNUM *b)
{
    sshbuf buf;
    buf.PutMpint(b);
    return buf.ToByteArray();
}

// The bytes behind a 4-byte big-endian length: "x" becomes 00 00 00 01 78. Most expected messages
// below are put together from this, U32 and single message number bytes.
QByteArray String(const QByteArray &s)
{
    sshbuf buf;
    buf.PutString(s);
    return buf.ToByteArray();
}

// Walks a table that ends with a null pointer and gives the position of the first exact match, or
// -1 when the name is not in it. Case counts, as it does in the negotiation.
int IndexOf(const char *const *names, const char *name)
{
    for (int i = 0; names[i]; ++i)
        if (QByteArray(names[i]) == name)
            return i;
    return -1;
}

// Turns a position in the cipher name table into the code the cipher class takes. The two agree up
// to position 12; from 13 on the codes run backwards, so 13 gives 15, 14 gives 14 and 15 gives 13.
// A position of -1 passes through and stays -1.
int CipherCode(int position) { return position >= 13 ? 28 - position : position; }

// The server's end of the connection: its own packet codec built from the
// engine's cipher and MAC classes, with its own framing and key derivation.
class ServerEnd {
public:
    int fd = -1;
    // One cipher and one MAC for each direction, because NEWKEYS switches the directions at
    // different moments: sending changes in ServerSwitchSend, receiving in ServerSwitchReceive.
    // Before the first switch both run without encryption and MAC.
    SSH2Cipher enc, dec;
    SSH2Mac macOut, macIn;
    uint8_t ivOut[64] = {}, ivIn[64] = {};
    // Number of packets sealed and read so far. They are not sent, but each MAC covers its
    // packet's number, so a packet sealed and not sent, or read out of turn, breaks the MACs of
    // those behind it. With the strict key exchange each goes back to 0 when its direction gets
    // new keys.
    uint32_t seqOut = 0, seqIn = 0;
    // Null until an exchange has settled on "zlib". Once made they live on from packet to packet,
    // since each packet continues the compressed stream of the one before.
    z_stream *deflater = nullptr, *inflater = nullptr;
    QByteArray in;
    // True while the first block of the packet at the front of the input is already decrypted.
    // Next can run out of data and return at that point; without this mark the following call
    // would decrypt the same block again and spoil both the block and the cipher state. The packet
    // length is valid only while it is set.
    bool headerDone = false;
    uint32_t packetLength = 0;
    // Collects what is wrong with the engine's packets instead of failing on the spot, so the test
    // can go on reading and check at its end that the list is empty.
    QStringList framingErrors;

    ~ServerEnd() { EndZlib(); }
    // deflateEnd and inflateEnd release what zlib holds inside the stream, not the z_stream
    // itself, hence the delete behind each. Setting the pointers to null makes a second call do
    // nothing.
    void EndZlib()
    {
        if (deflater) {
            deflateEnd(deflater);
            delete deflater;
            deflater = nullptr;
        }
        if (inflater) {
            inflateEnd(inflater);
            delete inflater;
            inflater = nullptr;
        }
    }

    // Builds one packet in the order SSH-2 asks for: compress the payload, pad it, compute the MAC
    // over the plain packet and its number, encrypt, and put the MAC behind it unencrypted. Each
    // call advances the sequence number and the cipher, so packets must go out in the order they
    // were sealed.
    QByteArray Seal(QByteArray payload, bool corruptMac = false)
    {
        if (deflater) {
            // A small payload can grow when compressed, by the zlib header and the bytes of the
            // flush, so the buffer gets 1024 bytes more than the payload has.
            QByteArray out(int(payload.size()) + 1024, '\0');
            deflater->next_in = reinterpret_cast<Bytef *>(payload.data());
            deflater->avail_in = uInt(payload.size());
            deflater->next_out = reinterpret_cast<Bytef *>(out.data());
            deflater->avail_out = uInt(out.size());
            // A partial flush brings out the whole packet's data without ending the stream, so the
            // receiver can inflate this packet at once and the next one still refers back to it.
            deflate(deflater, Z_PARTIAL_FLUSH);
            out.resize(out.size() - deflater->avail_out);
            payload = out;
        }
        const int bs = enc.BlockSize();
        // The 5 bytes are the length field and the padding count. With 8-byte blocks and a payload
        // of 1, 6 bytes leave 2 to fill; that is below the minimum of 4, so a block is added:
        // padding 10, 16 bytes in all. A payload of 3 fills the block and gets 8.
        int padding = bs - int((5 + payload.size()) % bs);
        if (padding < 4)
            padding += bs;
        QByteArray packet(5, '\0');
        const uint32_t length = uint32_t(1 + payload.size() + padding);
        packet[0] = char(length >> 24);
        packet[1] = char(length >> 16);
        packet[2] = char(length >> 8);
        packet[3] = char(length);
        packet[4] = char(padding);
        packet += payload + QByteArray(padding, '\x11');
        uint8_t mac[64];
        // The MAC has to be computed here, before Crypt overwrites the packet in place, because it
        // covers the plain bytes with their length field and padding.
        const int macLength = macOut.Length();
        if (macLength)
            macOut.Compute(seqOut, reinterpret_cast<const uint8_t *>(packet.constData()), size_t(packet.size()), mac);
        ++seqOut;
        enc.Crypt(reinterpret_cast<uint8_t *>(packet.data()), size_t(packet.size()));
        // The bit is flipped after the MAC was computed and the packet encrypted. The receiver
        // finds good framing and good contents, and the MAC comparison is the one check that can
        // fail.
        if (corruptMac)
            mac[0] ^= 1;
        return packet + QByteArray(reinterpret_cast<char *>(mac), macLength);
    }

    // Repeats until everything is written, since send may take a part. MSG_NOSIGNAL turns a write
    // to a closed end into an error instead of a SIGPIPE that would end the test program. This end
    // blocks: when the socket is full and the engine, which runs on the same thread, is not
    // reading, the call does not return. Large input is therefore sent in parts with Pump between
    // them.
    void SendRaw(const QByteArray &bytes) const
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // The engine may have closed its end already.
            const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }
    void Send(const QByteArray &payload, bool corruptMac = false) { SendRaw(Seal(payload, corruptMac)); }

    // False means that nothing came within the timeout, that the engine closed its end, or that
    // the read failed. The callers cannot tell these apart; a test that must see the end of the
    // stream calls recv itself and expects 0.
    bool Fill(int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return false;
        in.append(buf, n);
        return true;
    }

    // Takes one line off the input and leaves what came behind it for Next, because the engine's
    // KEXINIT may arrive in the same read as its version line.
    QByteArray ReadLine()
    {
        while (!in.contains("\r\n"))
            if (!Fill(2000))
                return {};
        const qsizetype end = in.indexOf("\r\n");
        const QByteArray line = in.left(end);
        in.remove(0, end + 2);
        return line;
    }

    // The next message the engine sent, or empty after the timeout.
    QByteArray Next(int timeoutMs = 2000)
    {
        const int bs = std::max(8, enc.Type() == -1 ? 8 : dec.BlockSize());
        for (;;) {
            // The length sits inside the encrypted part, so the first block is decrypted alone to
            // find out how much to wait for. Without a cipher the block size passed is 0 and the
            // bytes stay as they came.
            if (!headerDone && in.size() >= bs) {
                dec.Crypt(reinterpret_cast<uint8_t *>(in.data()), dec.Type() == -1 ? 0 : size_t(dec.BlockSize()));
                const uint8_t *p = reinterpret_cast<const uint8_t *>(in.constData());
                packetLength = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
                headerDone = true;
            }
            if (headerDone && in.size() >= qsizetype(4 + packetLength + uint32_t(macIn.Length()))) {
                const size_t first = dec.Type() == -1 ? 0 : size_t(dec.BlockSize());
                // Decrypts what follows the first block once the packet and its MAC are complete.
                // The MAC itself is not encrypted and stays outside the range. With 16-byte blocks
                // and a length of 28 this covers bytes 16 to 31.
                dec.Crypt(reinterpret_cast<uint8_t *>(in.data()) + first, 4 + packetLength - first);
                const int padding = uint8_t(in[4]);
                const int block = dec.Type() == -1 ? 8 : std::max(8, dec.BlockSize());
                // The packet with its length field must be a whole number of blocks, and the
                // padding the least that gives at least 4 bytes: 4 to 11 for blocks of 8, 4 to 19
                // for blocks of 16.
                if ((4 + packetLength) % uint32_t(block) != 0 || padding < 4 || padding > block + 3)
                    framingErrors << QString("length %1 padding %2").arg(packetLength).arg(padding);
                if (macIn.Length()) {
                    uint8_t mac[64];
                    macIn.Compute(seqIn, reinterpret_cast<const uint8_t *>(in.constData()), 4 + packetLength, mac);
                    if (std::memcmp(mac, in.constData() + 4 + packetLength, size_t(macIn.Length())) != 0)
                        framingErrors << "bad MAC";
                }
                ++seqIn;
                // The payload starts behind the length field and the padding count. Length 12 with
                // padding 4 leaves 12 - 4 - 1 = 7 bytes. The payload is returned even when an
                // error was noted above.
                QByteArray payload = in.mid(5, qsizetype(packetLength) - padding - 1);
                in.remove(0, qsizetype(4 + packetLength + uint32_t(macIn.Length())));
                headerDone = false;
                if (inflater) {
                    // The inflated message has to fit into these 262144 bytes; the stream keeps
                    // its state for the next packet, which is why the inflater is not reset here.
                    QByteArray out(262144, '\0');
                    inflater->next_in = reinterpret_cast<Bytef *>(payload.data());
                    inflater->avail_in = uInt(payload.size());
                    inflater->next_out = reinterpret_cast<Bytef *>(out.data());
                    inflater->avail_out = uInt(out.size());
                    inflate(inflater, Z_PARTIAL_FLUSH);
                    out.resize(out.size() - inflater->avail_out);
                    payload = out;
                }
                return payload;
            }
            // The timeout counts for each wait and not for the whole call. Bytes of an incomplete
            // packet stay in the input, and a later call carries on from them.
            if (!Fill(timeoutMs))
                return {};
        }
    }
};

// Lets a unique_ptr own a BIGNUM, so the early returns of ServerDh release the numbers they leave
// behind.
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// One description for both halves of the server's part: KexInitPayload writes these names into its
// offer, and ServerDh and the switch functions act on them. The method and host key fields may
// hold a comma-separated list; ServerDh takes the first name, so a test whose negotiation ends
// elsewhere has to set the field to the result first.
struct KexOptions {
    const char *kex = "diffie-hellman-group1-sha1";
    const char *hostKeyAlgorithm = "ssh-rsa";
    const char *signatureName = nullptr; // the algorithm's own when null
    bool strict = false;                 // the server offers the strict key exchange
    const char *cipher = "aes128-ctr";
    const char *mac = "hmac-sha1";
    const char *compression = "none";
    bool fOne = false;          // f = 1
    bool fPMinusOne = false;    // f = p - 1
    bool signWrongHash = false; // signature over another H
    QByteArray signatureTail;   // bytes after the signature's own fields
};

// Runs the engine and a scripted server on one thread over a connected socket pair. A test sends
// with server(), lets the engine read with Pump, then reads the answer with Next. Tests that loop
// over cases call TearDown and SetUp themselves to get a fresh engine each time. The session id,
// the client's KEXINIT and the host key are shared by the helpers of one connection.
class Ssh2Test : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    // Tells the engine's socket from another one that was given the same descriptor number later;
    // TearDown compares it before closing anything.
    ino_t engineSocketInode = 0;
    SSH2 *engine = nullptr;
    FakeInteractor ui;
    std::unique_ptr<ServerEnd> serverEnd;
    // The server end is built anew in each SetUp, so a reference to it must not be kept across
    // one.
    ServerEnd &server() { return *serverEnd; }
    // Made by ServerDh when it is first needed and kept until TearDown, so a re-key shows the same
    // key again. A test that wants another key puts it here before ServerDh runs.
    EVP_PKEY *hostKey = nullptr;
    // Not set back by SetUp: a test may change it once before a loop, or after SetUp and before
    // the transport starts. The same text goes into the exchange hash, so it must not change in
    // between.
    QByteArray serverVersion = "SSH-2.0-OpenSSH_9.2";
    // The payload of the engine's latest KEXINIT. The exchange hash covers it, so a test that
    // starts a re-key must store the new one here before calling ServerDh.
    QByteArray clientKexInit;
    // The hash of the first key exchange. Later exchanges have hashes of their own but derive
    // their keys with this one, so it is set only while empty.
    QByteArray sessionId;
    QByteArray lastReply; // the engine's answer to KEXDH_REPLY
    // While this is set the engine belongs to the holder, and TearDown must not delete it.
    std::unique_ptr<cvtest::HeldConnection> held;

    // From here the engine runs under a socket holder, as in the program;
    // the holder deletes it at the end.
    cvtest::HeldConnection &UnderHolder()
    {
        // Hands the running engine to a holder, after which its socket is served by the event
        // loop. A test usually goes through the handshake with Pump first and calls this just
        // before the step whose effect on the owner it checks.
        held = std::make_unique<cvtest::HeldConnection>();
        ui.holder = held->holder.get();
        EXPECT_TRUE(held->Attach(fds[0], engine));
        return *held;
    }

    // The engine's end and the server's end of the connection.
    virtual bool MakePair(int pair[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0; }

    void SetUp() override
    {
        // Only the engine's end is made non-blocking, as its read and write handlers need to
        // return when the socket has nothing more. The server's end stays blocking and is polled
        // before it is read.
        ASSERT_TRUE(MakePair(fds));
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        serverEnd = std::make_unique<ServerEnd>();
        server().fd = fds[1];
        sessionId.clear();
        clientKexInit.clear();
        ui = FakeInteractor();
        auto *profile = new _conprofile;
        profile->host = "scripted";
        profile->port = 2222;
        // With a user name the service accept is answered by a "none"
        // request and the connection stays open.
        profile->username = "user";
        profile->compresslevel = 6;
        engine = new SSH2(fds[0], nullptr, &ui, nullptr, profile);
        struct stat st{};
        ::fstat(fds[0], &st);
        engineSocketInode = st.st_ino;
        // Defaults are restored and the stored settings deleted, so a value written by an earlier
        // round, such as "ForwardBindAnyAddress", does not reach the next one. A test that wants a
        // stored setting writes it after SetUp.
        SSHOptions::Instance().SetDefaults();
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    }
    void TearDown() override
    {
        // Dropping the holder deletes the engine, so the pointer has to be cleared before the
        // branch below, which would delete it a second time. The box handler goes too, since it
        // may refer to variables of the finished test.
        if (held) {
            held.reset();
            engine = nullptr;
            ui.holder = nullptr;
            ui.onBox = nullptr;
        }
        if (engine) {
            engine->Finish();
            delete engine;
            engine = nullptr;
        }
        EVP_PKEY_free(hostKey);
        hostKey = nullptr;
        serverEnd.reset();
        ::close(fds[1]);
        // The engine closes its end when the stream breaks, or leaves it to
        // close once the server's end has closed; the number may belong to
        // something else by then.
        const auto engineEndOpen = [this] {
            struct stat st{};
            return ::fstat(fds[0], &st) == 0 && st.st_ino == engineSocketInode;
        };
        cvtest::WaitFor([&] { return !engineEndOpen(); }, 300);
        // The inode is checked once more right before closing: if the engine has closed its
        // socket, the number may already name a descriptor opened by something else.
        if (engineEndOpen())
            ::close(fds[0]);
    }

    // Lets the engine read everything the server end has sent.
    int32_t Pump()
    {
        int32_t result = 0;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            // The engine gives its socket up when the stream breaks.
            if (engine->SocketGivenUp() || ::poll(&p, 1, 50) <= 0 || (p.revents & POLLNVAL))
                return result;
            Protocol *self = engine;
            result = engine->OnReadable(self);
            if (result)
                return result;
        }
    }

    // A KEXINIT as the server sends it: number 20, a 16-byte cookie, ten name lists, the guess
    // flag and a reserved word. The lists begin at byte 17, which is where the tests start reading
    // the client's offer. Cipher, MAC and compression appear twice, once for each direction, and
    // the two language lists are empty.
    static QByteArray KexInitPayload(const KexOptions &o, bool guess = false)
    {
        sshbuf b;
        b.PutByte(20);
        b.PutRaw(QByteArray(16, '\x42'));
        // The strict key exchange has no field of its own; the server asks for it with this extra
        // name in its list of methods.
        const QByteArray kex = QByteArray(o.kex) + (o.strict ? ",kex-strict-s-v00@openssh.com" : "");
        for (const char *list : {kex.constData(), o.hostKeyAlgorithm, o.cipher, o.cipher, o.mac, o.mac,
                                 o.compression, o.compression, "", ""})
            b.PutString(list, -1);
        b.PutBool(guess);
        b.PutUint32(0);
        return b.ToByteArray();
    }

    // Keys of RFC 4253 section 7.2, written independently of the engine.
    QByteArray Derive(const EVP_MD *md, const BIGNUM *k, const QByteArray &h, char letter) const
    {
        // The first piece hashes the secret, the exchange hash, the letter and the session id;
        // each further piece replaces letter and id with the key material so far. SHA-1 yields 20,
        // 40, 60 and 80 bytes, cut to 64; SHA-256 reaches 64 in two steps. Each user takes as many
        // leading bytes as it needs.
        const QByteArray prefix = Mpint(k) + h;
        QByteArray key = Hash(md, prefix + letter + sessionId);
        while (key.size() < 64)
            key += Hash(md, prefix + key);
        return key.left(64);
    }

    // The server's side of one key exchange, after both KEXINITs went out:
    // answers KEXDH_INIT, sends NEWKEYS, and returns the derived keys.
    bool ServerDh(const KexOptions &o, const QByteArray &serverKexInit, QByteArray keys[6],
                  bool sendNewKeys = true)
    {
        // Reads the client's public value, which must be the next message. The reply and NEWKEYS
        // below still go out under the old keys, so the caller has to switch sending right after
        // this returns and before it sends anything else.
        const QByteArray dhInit = server().Next();
        if (dhInit.isEmpty() || uint8_t(dhInit[0]) != 30)
            return false;
        // The hash belongs to the method and is used for the exchange hash and for the keys. The
        // hash of the host key signature is chosen separately further down.
        const QByteArray method = QByteArray(o.kex).split(',').first();
        const EVP_MD *kexHash = method.contains("sha256") ? EVP_sha256() : EVP_sha1();
        sshinbuf r(dhInit.constData() + 1, uint32_t(dhInit.size() - 1));
        Bn k(BN_new());
        QByteArray exchange; // e and f, or Q_C and Q_S, as hashed
        QByteArray reply;    // f or Q_S, as sent
        // Here the public values are plain 32-byte strings, while the other methods exchange
        // numbers in mpint form. The exchange hash has to cover each in the form in which it was
        // sent.
        if (method.startsWith("curve25519")) {
            QByteArray clientPublic;
            if (!r.GetString(clientPublic) || clientPublic.size() != 32)
                return false;
            EVP_PKEY *own = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
            EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(
                EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t *>(clientPublic.constData()), 32);
            uint8_t ownPublic[32], shared[32];
            size_t n = 32, m = 32;
            EVP_PKEY_get_raw_public_key(own, ownPublic, &n);
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
            const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                            EVP_PKEY_derive(ctx, shared, &m) == 1;
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(peer);
            EVP_PKEY_free(own);
            if (!ok)
                return false;
            // The 32 bytes of the shared secret are read as a big-endian number, because it enters
            // the hash and the key derivation as an mpint like the secret of the other methods.
            BN_bin2bn(shared, 32, k.get());
            reply = String(QByteArray(reinterpret_cast<char *>(ownPublic), 32));
            exchange = String(clientPublic) + reply;
        } else {
            BIGNUM *eRaw = nullptr;
            if (!r.GetMpint(&eRaw))
                return false;
            Bn e(eRaw);
            // The group comes from the method's name: the 2048-bit prime for group14, the 1024-bit
            // one for group1, both with generator 2.
            Bn p(method.contains("group14") ? BN_get_rfc3526_prime_2048(nullptr) : BN_get_rfc2409_prime_1024(nullptr));
            Bn g(BN_new()), y(BN_new()), f(BN_new());
            BN_set_word(g.get(), 2);
            BN_rand(y.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
            BN_CTX *ctx = BN_CTX_new();
            BN_mod_exp(f.get(), g.get(), y.get(), p.get(), ctx);
            // The server's secret is e to the power y; the engine reaches the same number from f.
            // It is computed before f is replaced below, so in those two cases the ends do not
            // share a secret and the engine must stop at the value of f.
            BN_mod_exp(k.get(), e.get(), y.get(), p.get(), ctx);
            BN_CTX_free(ctx);
            if (o.fOne)
                BN_one(f.get());
            if (o.fPMinusOne) {
                BN_copy(f.get(), p.get());
                BN_sub_word(f.get(), 1);
            }
            reply = Mpint(f.get());
            exchange = Mpint(e.get()) + reply;
        }

        // 1024 bits is the shortest RSA host key the engine takes. Keeping the key for the whole
        // connection lets a re-key pass the check that the server's key has not changed.
        if (!hostKey)
            hostKey = EVP_RSA_gen(1024);
        BIGNUM *n = nullptr, *ee = nullptr;
        EVP_PKEY_get_bn_param(hostKey, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(hostKey, OSSL_PKEY_PARAM_RSA_E, &ee);
        // The public key blob is the type name, then the exponent, then the modulus. The name is
        // "ssh-rsa" for the SHA-2 algorithms as well, since they change the signature and not the
        // key.
        const QByteArray blob = String("ssh-rsa") + Mpint(ee) + Mpint(n);
        BN_free(n);
        BN_free(ee);

        // The order is fixed: both version lines without their line ends, both KEXINIT payloads,
        // the host key, the two public values and the secret. The client's parts come before the
        // server's. Any difference to what the engine hashed makes its signature check fail.
        const QByteArray h = Hash(kexHash, String(SSH2::ClientVersion()) + String(serverVersion) +
                                               String(clientKexInit) + String(serverKexInit) + String(blob) +
                                               exchange + Mpint(k.get()));
        // With signWrongHash the signature is well formed and made with the right key, but over
        // other bytes, so it fails in verification and not while it is parsed.
        const QByteArray signedHash = o.signWrongHash ? Hash(kexHash, "something else") : h;
        // The host key signs with the hash its algorithm names.
        const QByteArray algorithm = QByteArray(o.hostKeyAlgorithm).split(',').first();
        const EVP_MD *signHash = algorithm == "rsa-sha2-256"   ? EVP_sha256()
                                 : algorithm == "rsa-sha2-512" ? EVP_sha512()
                                                               : EVP_sha1();
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        size_t sigLength = 0;
        EVP_DigestSignInit(md, nullptr, signHash, nullptr, hostKey);
        // The first call has no buffer and gives only the size; the second one signs. What is
        // signed is the exchange hash, which the signature algorithm hashes once more.
        EVP_DigestSign(md, nullptr, &sigLength, reinterpret_cast<const uint8_t *>(signedHash.constData()),
                       size_t(signedHash.size()));
        QByteArray sig(qsizetype(sigLength), '\0');
        EVP_DigestSign(md, reinterpret_cast<uint8_t *>(sig.data()), &sigLength,
                       reinterpret_cast<const uint8_t *>(signedHash.constData()), size_t(signedHash.size()));
        EVP_MD_CTX_free(md);

        const QByteArray sigName = o.signatureName ? QByteArray(o.signatureName) : algorithm;
        // The signature is one string that holds two: the algorithm name and the signature bytes.
        // The tail goes inside the outer string, so the message itself stays well formed and the
        // surplus shows only to a reader that checks where the signature ends.
        server().Send(QByteArray(1, char(31)) + String(blob) + reply +
                      String(String(sigName) + String(sig) + o.signatureTail));
        if (sendNewKeys)
            server().Send(QByteArray(1, char(21)));
        // This has to come before the loop, because Derive reads the session id. On a re-key the
        // first one stays.
        if (sessionId.isEmpty())
            sessionId = h;
        // The letters A to F give, in this order, the IVs, the cipher keys and the MAC keys. In
        // each pair the first is for client to server and the second for server to client, so
        // keys[3] is the key with which the server encrypts.
        for (int i = 0; i < 6; ++i)
            keys[i] = Derive(kexHash, k.get(), h, char('A' + i));
        return true;
    }

    // Switches the server end to new keys: it sends with the client's
    // receive half (B, D, F) and reads with the send half (A, C, E).
    void ServerSwitchSend(const KexOptions &o, QByteArray keys[6])
    {
        // Must run after the server's own NEWKEYS was sent, which still goes under the old keys,
        // and before its next message. The engine needs no word of this: it switches its receiving
        // side when it handles that NEWKEYS.
        const int cipher = CipherCode(IndexOf(SSH2::CipherNames(), o.cipher));
        const int mac = IndexOf(SSH2::MacNames(), o.mac);
        if (o.strict)
            server().seqOut = 0;
        std::memcpy(server().ivOut, keys[1].constData(), 64);
        ASSERT_TRUE(server().enc.Init(cipher, true, reinterpret_cast<const uint8_t *>(keys[3].constData()),
                                    server().ivOut));
        ASSERT_TRUE(server().macOut.Init(mac, reinterpret_cast<const uint8_t *>(keys[5].constData()),
                                       engine->Compatibility()));
        if (QByteArray(o.compression) == "zlib" && !server().deflater) {
            server().deflater = new z_stream{};
            deflateInit(server().deflater, 6);
        }
    }
    void ServerSwitchReceive(const KexOptions &o, QByteArray keys[6])
    {
        // Must wait until the engine's NEWKEYS has been read, because that message is the last one
        // under the old keys. Switching earlier would decrypt it with the wrong key and lose the
        // stream.
        const int cipher = CipherCode(IndexOf(SSH2::CipherNames(), o.cipher));
        const int mac = IndexOf(SSH2::MacNames(), o.mac);
        if (o.strict)
            server().seqIn = 0;
        std::memcpy(server().ivIn, keys[0].constData(), 64);
        ASSERT_TRUE(server().dec.Init(cipher, false, reinterpret_cast<const uint8_t *>(keys[2].constData()),
                                    server().ivIn));
        ASSERT_TRUE(server().macIn.Init(mac, reinterpret_cast<const uint8_t *>(keys[4].constData()),
                                      engine->Compatibility()));
        if (QByteArray(o.compression) == "zlib" && !server().inflater) {
            server().inflater = new z_stream{};
            inflateInit(server().inflater);
        }
    }

    // The first key exchange up to the engine's service request; false
    // (with the engine's result in *result) when the engine stops early.
    bool Handshake(const KexOptions &o, int32_t *result = nullptr)
    {
        // The reference points at the caller's variable or at the local one, so the steps below
        // can store the engine's result without asking whether it is wanted.
        int32_t dummy = 0;
        int32_t &r = result ? *result : dummy;
        if (!engine->StartTransport(serverVersion + "\r\n"))
            return false;
        if (server().ReadLine() != SSH2::ClientVersion())
            return false;
        clientKexInit = server().Next();
        if (clientKexInit.isEmpty() || clientKexInit[0] != 20)
            return false;
        const QByteArray serverKexInit = KexInitPayload(o);
        server().Send(serverKexInit);
        // The engine answers the server's offer with its key exchange message during this call;
        // ServerDh then finds it waiting. A result other than 0 means that the engine refused the
        // offer.
        if ((r = Pump()) != 0)
            return false;
        QByteArray keys[6];
        if (!ServerDh(o, serverKexInit, keys))
            return false;
        // Switching here is in time: ServerDh has already written the reply and NEWKEYS under the
        // old keys, and the server sends nothing else before the engine has read them.
        ServerSwitchSend(o, keys);
        if ((r = Pump()) != 0)
            return false;
        // On success this is NEWKEYS. When the engine ends the connection instead, its DISCONNECT
        // is kept here for the test to look at, while the result may still be 0, as after a
        // refused host key.
        lastReply = server().Next(300);
        if (lastReply != QByteArray(1, char(21)))
            return false;
        ServerSwitchReceive(o, keys);
        const QByteArray request = server().Next();
        // The first message under the new keys. That it decrypts and has the right contents shows
        // that both ends derived the same keys for the direction from client to server.
        return request == QByteArray(1, char(5)) + String("ssh-userauth");
    }
};

TEST_F(Ssh2Test, EveryCipherAndMacCarriesTraffic)
{
    // Each cipher with a MAC that rotates through the table, so every entry
    // of both tables is used in both directions.
    for (int c = 0; SSH2::CipherNames()[c]; ++c) {
        // The cipher sets the pace and the MAC index starts again after the seventh entry: cipher
        // 0 goes with MAC 0, cipher 7 with MAC 0 again, cipher 8 with MAC 1.
        KexOptions o;
        o.cipher = SSH2::CipherNames()[c];
        o.mac = SSH2::MacNames()[c % 7];
        SCOPED_TRACE(std::string(o.cipher) + " " + o.mac);
        TearDown();
        SetUp();
        ASSERT_TRUE(Handshake(o)) << engine->FirstFailure();
        EXPECT_EQ(engine->Active().cipherReceive, CipherCode(c));
        // Traffic both ways, across several packets so chaining carries.
        server().Send(QByteArray(1, char(6)) + String("ssh-userauth"));
        // The messages carry 1, 101 and 201 bytes, so with a block cipher some packets span
        // several blocks and each one starts from the state the previous one left.
        for (int i = 0; i < 3; ++i)
            server().Send(QByteArray(1, char(2)) + String(QByteArray(100 * i + 1, 'x')));
        EXPECT_EQ(Pump(), 0);
        EXPECT_TRUE(engine->ServiceAccepted());
        EXPECT_EQ(uint8_t(server().Next()[0]), 50);
        engine->SendIgnore();
        engine->SendIgnore();
        EXPECT_EQ(uint8_t(server().Next()[0]), 2);
        EXPECT_EQ(uint8_t(server().Next()[0]), 2);
        EXPECT_TRUE(server().framingErrors.isEmpty()) << server().framingErrors.join(", ").toStdString();
        EXPECT_EQ(engine->FirstFailure(), 0);
    }
}

TEST_F(Ssh2Test, Group14AndZlibCompression)
{
    KexOptions o;
    o.kex = "diffie-hellman-group14-sha1";
    o.compression = "zlib";
    ASSERT_TRUE(Handshake(o)) << engine->FirstFailure();
    EXPECT_EQ(engine->Active().compressionSend, 0);
    // 60000 equal bytes shrink to a small packet, so a correct echo of the full message shows that
    // both compressors ran. The server's direction is tried first, then the engine's.
    const QByteArray big(60000, 'z');
    server().Send(QByteArray(1, char(2)) + String(big));
    // The service accept comes without the service name here and is still taken, which the "none"
    // request below confirms.
    server().Send(QByteArray(1, char(6)));
    EXPECT_EQ(Pump(), 0);
    EXPECT_TRUE(engine->ServiceAccepted());
    EXPECT_EQ(server().Next(), QByteArray(1, char(50)) + String("user") + String("ssh-connection") + String("none"));
    sshbuf ignore;
    ignore.PutByte(2);
    ignore.PutString(big);
    engine->SendPacket(ignore);
    const QByteArray got = server().Next();
    EXPECT_EQ(got, QByteArray(1, char(2)) + String(big));
    EXPECT_TRUE(server().framingErrors.isEmpty());
}

TEST_F(Ssh2Test, DecompressionBombFailsTheConnection)
{
    KexOptions o;
    o.compression = "zlib";
    ASSERT_TRUE(Handshake(o));
    // Expands far beyond the largest packet a peer may send.
    server().Send(QByteArray(1, char(2)) + String(QByteArray(1 << 20, '\0')));
    EXPECT_NE(Pump(), 0);
    EXPECT_TRUE(engine->IsClosing());
    const QByteArray disconnect = server().Next();
    ASSERT_FALSE(disconnect.isEmpty());
    EXPECT_EQ(uint8_t(disconnect[0]), 1);
}

TEST_F(Ssh2Test, ServerRekeyQueuesOutgoingDataUntilNewKeys)
{
    KexOptions o;
    o.cipher = "twofish256-cbc";
    o.mac = "hmac-sha2-512";
    o.strict = true; // the sequence numbers start again at each NEWKEYS
    ASSERT_TRUE(Handshake(o));
    // The first offer: the methods in order, then the two markers; the SHA-2
    // RSA signatures before the old ones.
    sshinbuf firstOffer(clientKexInit.constData() + 17, uint32_t(clientKexInit.size() - 17));
    QList<QByteArray> methods, hostKeys;
    ASSERT_TRUE(firstOffer.GetNameList(methods) && firstOffer.GetNameList(hostKeys));
    EXPECT_EQ(methods, (QList<QByteArray>{"curve25519-sha256", "curve25519-sha256@libssh.org",
                                          "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
                                          "diffie-hellman-group1-sha1", "ext-info-c",
                                          "kex-strict-c-v00@openssh.com"}));
    EXPECT_EQ(hostKeys, (QList<QByteArray>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-dss"}));
    server().Send(QByteArray(1, char(6)));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(uint8_t(server().Next()[0]), 50);
    const QByteArray firstSession = sessionId;

    // The second exchange settles on another cipher and on a MAC of another length, 16 bytes
    // instead of 64. If either end kept an old cipher or MAC after the switch, the next packets
    // would not be readable.
    KexOptions next = o;
    next.cipher = "serpent128-cbc";
    next.mac = "hmac-md5";
    const QByteArray serverKexInit = KexInitPayload(next);
    server().Send(serverKexInit);
    ASSERT_EQ(Pump(), 0);
    // The engine answers a server-started exchange with a KEXINIT of its own. It replaces the
    // first one in the fixture, because the new exchange hash covers the new offers.
    clientKexInit = server().Next();
    ASSERT_EQ(uint8_t(clientKexInit[0]), 20);
    EXPECT_TRUE(engine->KeyExchangeInProgress());
    sshinbuf nextOffer(clientKexInit.constData() + 17, uint32_t(clientKexInit.size() - 17));
    ASSERT_TRUE(nextOffer.GetNameList(methods));
    EXPECT_EQ(methods.size(), 5); // the markers only in the first

    // Typed while the exchange runs: held, not sent and not dropped.
    sshbuf held;
    held.PutByte(94);
    held.PutUint32(0);
    held.PutString("typed", -1);
    ASSERT_TRUE(engine->SendPacket(held));

    QByteArray keys[6];
    ASSERT_TRUE(ServerDh(next, serverKexInit, keys));
    EXPECT_EQ(sessionId, firstSession);
    // The order from here on matters: switch sending, let the engine read the reply and NEWKEYS,
    // read its NEWKEYS with the old receive keys, and only then switch receiving. The message held
    // back comes next, under the new keys.
    ServerSwitchSend(next, keys);
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(server().Next(300), QByteArray(1, char(21))); // under the old keys
    ServerSwitchReceive(next, keys);
    const QByteArray typed = server().Next();
    ASSERT_FALSE(typed.isEmpty());
    EXPECT_EQ(uint8_t(typed[0]), 94);
    EXPECT_TRUE(typed.endsWith("typed"));
    // The single question is that of the first exchange. The key of the re-key is compared with
    // the one already accepted.
    EXPECT_EQ(ui.unknownAsked, 1); // the host key is not asked about again
    EXPECT_EQ(engine->KeyExchangeCount(), 2);
    EXPECT_FALSE(engine->KeyExchangeInProgress());

    // Both directions work under the new keys.
    server().Send(QByteArray(1, char(2)) + String("after"));
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(engine->FirstFailure(), 0);
    EXPECT_TRUE(server().framingErrors.isEmpty());
}

// Both ends of a TCP connection on 127.0.0.1, the engine's with Nagle's
// delay off (as the profile's option sets it).
bool TcpPair(int pair[2])
{
    // The port is left at 0, so the kernel picks a free one, and getsockname fetches it for the
    // connect. Connect returns as soon as the kernel has the connection in the listener's queue,
    // so connecting and then accepting works on one thread.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bool ok = ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) == 0;
    pair[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    ok = ok && ::connect(pair[0], reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    pair[1] = ok ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    const int on = 1;
    // Without Nagle's delay each small send leaves as a segment at once. With it, the kernel could
    // join two sends of the engine into one segment and hide the second.
    return pair[1] >= 0 && ::setsockopt(pair[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// The engine over TCP, so that the kernel counts each send of the engine as
// one data segment.
class Ssh2TcpTest : public Ssh2Test {
protected:
    bool MakePair(int pair[2]) override { return TcpPair(pair); }
    // The counter runs from the start of the connection, so the tests take the difference around a
    // step. It counts segments that carry data and leaves out bare acknowledgements. If the query
    // fails the value is 0.
    uint32_t EngineSends() const
    {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(fds[0], IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_data_segs_out : 0;
    }
};

TEST_F(Ssh2TcpTest, ReKeyTurnsAreAnsweredInOneSendEach)
{
    KexOptions o;
    ASSERT_TRUE(Handshake(o));
    server().Send(QByteArray(1, char(6)));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(uint8_t(server().Next()[0]), 50);

    // Our KEXINIT and our exchange message go together: a second send
    // would wait for the server's acknowledgement of the first.
    const QByteArray serverKexInit = KexInitPayload(o);
    // Taken before the server sends anything, so the difference covers just the engine's answer to
    // this one KEXINIT.
    uint32_t before = EngineSends();
    server().Send(serverKexInit);
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(EngineSends() - before, 1u);
    clientKexInit = server().Next();
    ASSERT_EQ(uint8_t(clientKexInit[0]), 20);

    sshbuf typed;
    typed.PutByte(94);
    typed.PutUint32(0);
    typed.PutString("typed", -1);
    ASSERT_TRUE(engine->SendPacket(typed));

    // NEWKEYS and what the exchange held back go together too.
    QByteArray keys[6];
    // The typed message was held back and has not moved the counter. The reading starts before the
    // server's reply goes out, so one segment has to carry both NEWKEYS and the typed message.
    before = EngineSends();
    ASSERT_TRUE(ServerDh(o, serverKexInit, keys));
    ServerSwitchSend(o, keys);
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(EngineSends() - before, 1u);
    EXPECT_EQ(server().Next(300), QByteArray(1, char(21)));
    ServerSwitchReceive(o, keys);
    EXPECT_TRUE(server().Next().endsWith("typed"));
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2Test, DhValueOutsideRangeFails)
{
    // With f = 1 the secret is 1 whatever the client chose, and with f = p - 1 it is 1 or p - 1.
    // Both must be refused before the user is asked about the host key, which the count of 0
    // shows.
    for (int which = 0; which < 2; ++which) {
        TearDown();
        SetUp();
        KexOptions o;
        (which ? o.fPMinusOne : o.fOne) = true;
        int32_t result = 0;
        EXPECT_FALSE(Handshake(o, &result));
        EXPECT_EQ(result, SSH2::BadDhValue);
        EXPECT_EQ(ui.unknownAsked, 0);
    }
}

TEST_F(Ssh2Test, WrongSignatureFailsWithoutPrompt)
{
    // Over another H; or named other than the algorithm negotiated (a valid
    // SHA-512 signature called "ssh-rsa", a SHA-1 one called SHA-256).
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        TearDown();
        SetUp();
        KexOptions o;
        // Round 0 signs other bytes. Round 1 negotiates rsa-sha2-512 and signs with it, but names
        // the signature "ssh-rsa". Round 2 negotiates ssh-rsa and names the SHA-1 signature
        // "rsa-sha2-256". In the last two the signature itself is right, and its name has to lead
        // to the refusal.
        o.signWrongHash = which == 0;
        if (which == 1) {
            o.hostKeyAlgorithm = "rsa-sha2-512";
            o.signatureName = "ssh-rsa";
        } else if (which == 2) {
            o.signatureName = "rsa-sha2-256";
        }
        int32_t result = 0;
        EXPECT_FALSE(Handshake(o, &result));
        EXPECT_EQ(result, SSH2::BadHostKeySignature);
        EXPECT_EQ(ui.unknownAsked, 0);
        // No NEWKEYS: the connection ends.
        EXPECT_EQ(server().Next(200).left(5), QByteArray(1, char(1)) + QByteArray("\0\0\0\x09", 4));
    }
}

TEST_F(Ssh2Test, RefusedHostKeyDisconnects)
{
    ui.unknownAnswer = HostKeyResult::DontConnect;
    KexOptions o;
    int32_t result = 0;
    // Handshake returns false because the engine's answer is a DISCONNECT and not NEWKEYS. The
    // result stays 0: the user's refusal is no failure of the protocol.
    EXPECT_FALSE(Handshake(o, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(engine->IsClosing());
    EXPECT_EQ(engine->FirstFailure(), 0);
    // Disconnect "by application", then the sending side is shut.
    EXPECT_EQ(lastReply, QByteArray("\x01\0\0\0\x0b\0\0\0\0\0\0\0\0", 13));
    EXPECT_FALSE(server().Fill(200));
    // Keystroke-level output goes nowhere once closing.
    EXPECT_TRUE(engine->SendIgnore());
    EXPECT_EQ(server().Next(100), QByteArray());
    // The server's NEWKEYS came with its reply; what it sends under its new
    // keys is not read as plain text (no false length error).
    server().enc.Init(CipherCode(IndexOf(SSH2::CipherNames(), "aes128-ctr")), true,
                      reinterpret_cast<const uint8_t *>(QByteArray(32, '\x5a').constData()), server().ivOut);
    server().Send(QByteArray(1, char(7)) + QByteArray(4, '\0'));
    EXPECT_EQ(Pump(), 0);
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join("|").toStdString();
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2Test, ReadDuringHostKeyDialogOnlyBuffers)
{
    KexOptions o;
    ASSERT_TRUE(engine->StartTransport(serverVersion + "\r\n"));
    ASSERT_EQ(server().ReadLine(), SSH2::ClientVersion());
    clientKexInit = server().Next();
    const QByteArray serverKexInit = KexInitPayload(o);
    server().Send(serverKexInit);
    ASSERT_EQ(Pump(), 0);
    QByteArray keys[6];
    // The reply goes without NEWKEYS, so that the test can send NEWKEYS later, at the moment when
    // the host key question is open.
    ASSERT_TRUE(ServerDh(o, serverKexInit, keys, false));
    int nested = -1;
    // This runs inside the engine's handling of the reply. The nested read takes NEWKEYS off the
    // socket but must leave it in the buffer: the outer call has not finished the exchange yet,
    // and switching keys under it would use keys that are not ready.
    ui.duringDialog = [&] {
        server().Send(QByteArray(1, char(21)));
        pollfd p{fds[0], POLLIN, 0};
        ::poll(&p, 1, 1000);
        Protocol *self = engine;
        nested = engine->OnReadable(self);
        EXPECT_EQ(self, engine);
        EXPECT_EQ(engine->Active().cipherReceive, -1); // NEWKEYS not handled inside
    };
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(nested, 0);
    // When the question is answered the outer call carries on with what the nested one buffered,
    // so the receiving cipher is in force although no further data came.
    EXPECT_EQ(engine->Active().cipherReceive, CipherCode(IndexOf(SSH2::CipherNames(), o.cipher)));
    ServerSwitchSend(o, keys);
    EXPECT_EQ(server().Next(300), QByteArray(1, char(21)));
    ServerSwitchReceive(o, keys);
    EXPECT_EQ(server().Next(), QByteArray(1, char(5)) + String("ssh-userauth"));
}

TEST_F(Ssh2Test, FinishDuringDialogIsDeferredToTheReadHandler)
{
    KexOptions o;
    ASSERT_TRUE(engine->StartTransport(serverVersion + "\r\n"));
    ASSERT_EQ(server().ReadLine(), SSH2::ClientVersion());
    clientKexInit = server().Next();
    const QByteArray serverKexInit = KexInitPayload(o);
    server().Send(serverKexInit);
    ASSERT_EQ(Pump(), 0);
    QByteArray keys[6];
    ASSERT_TRUE(ServerDh(o, serverKexInit, keys));
    ui.unknownAnswer = HostKeyResult::Aborted;
    // Finish is called while the read handler is still on the stack. Its answer of false tells the
    // caller that it must not delete the engine; the read handler does so when it unwinds.
    ui.duringDialog = [&] { EXPECT_FALSE(engine->Finish()); };
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    // The handler is called directly and not through Pump, since Pump would use the engine again.
    // The pointer passed by reference comes back null as the sign that the engine is gone.
    Protocol *self = engine;
    EXPECT_EQ(engine->OnReadable(self), 0);
    EXPECT_EQ(self, nullptr); // the engine deleted itself
    // Without this TearDown would finish and delete the engine a second time.
    engine = nullptr;
    EXPECT_EQ(server().Next(200), QByteArray()); // no NEWKEYS
}

TEST_F(Ssh2Test, WrongKexGuessDiscardsNextReply)
{
    KexOptions o;
    o.kex = "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
    ASSERT_TRUE(engine->StartTransport(serverVersion + "\r\n"));
    ASSERT_EQ(server().ReadLine(), SSH2::ClientVersion());
    clientKexInit = server().Next();
    // The flag says that the server has sent its next exchange message on a guess. Its first
    // method is not the client's first, so the guess is wrong and the engine has to drop exactly
    // one packet, whatever it holds, and wait for the real reply.
    const QByteArray serverKexInit = KexInitPayload(o, true);
    server().Send(serverKexInit);
    server().Send(QByteArray(1, char(31)) + "the guessed packet, never read");
    ASSERT_EQ(Pump(), 0);
    QByteArray keys[6];
    // The negotiated method now stands alone in the field. The exchange below has to use it, and
    // the engine has already sent its public value for it.
    o.kex = "diffie-hellman-group14-sha1"; // the client's preference wins
    ASSERT_TRUE(ServerDh(o, serverKexInit, keys));
    ServerSwitchSend(o, keys);
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(server().Next(300), QByteArray(1, char(21)));
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2Test, RightKexGuessKeepsTheReply)
{
    // The server's first method and host key algorithm are the client's
    // first: its guess is right, and the reply that follows counts.
    KexOptions o;
    o.kex = "curve25519-sha256,diffie-hellman-group1-sha1";
    o.hostKeyAlgorithm = "rsa-sha2-512,ssh-rsa";
    ASSERT_TRUE(engine->StartTransport(serverVersion + "\r\n"));
    ASSERT_EQ(server().ReadLine(), SSH2::ClientVersion());
    clientKexInit = server().Next();
    // The flag is set as in the test above, but this time both first choices agree. If the engine
    // dropped a packet here it would lose the real reply and the exchange would stand still.
    const QByteArray serverKexInit = KexInitPayload(o, true);
    server().Send(serverKexInit);
    ASSERT_EQ(Pump(), 0);
    QByteArray keys[6];
    ASSERT_TRUE(ServerDh(o, serverKexInit, keys));
    ServerSwitchSend(o, keys);
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(server().Next(300), QByteArray(1, char(21)));
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2Test, EachKexMethodAndRsaSignatureGivesTheServersKeys)
{
    // The last two fields are the codes the engine reports for the negotiated method and
    // signature. Both names of the curve method share one code, while group14 has a code for each
    // hash. The strict flag changes between the rows, so both ways of counting sequence numbers
    // are used.
    struct Case {
        const char *kex;
        const char *hostKey;
        bool strict;
        int kexCode;
        int hostKeyCode;
    };
    const Case cases[] = {
        {"curve25519-sha256", "rsa-sha2-512", true, 3, 3},
        {"curve25519-sha256@libssh.org", "rsa-sha2-256", false, 3, 2},
        {"diffie-hellman-group14-sha256", "ssh-rsa", true, 2, 0},
        {"diffie-hellman-group14-sha1", "rsa-sha2-512", false, 1, 3},
        {"diffie-hellman-group1-sha1", "ssh-rsa", true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kex) + " " + c.hostKey + (c.strict ? " strict" : ""));
        TearDown();
        SetUp();
        KexOptions o;
        o.kex = c.kex;
        o.hostKeyAlgorithm = c.hostKey;
        o.strict = c.strict;
        // The service request arrives under the keys the server derived
        // with the method's hash, and the answer to the server's accept
        // under the other direction's.
        ASSERT_TRUE(Handshake(o)) << engine->FirstFailure();
        EXPECT_EQ(engine->Active().kex, c.kexCode);
        EXPECT_EQ(engine->Active().hostKey, c.hostKeyCode);
        EXPECT_EQ(engine->StrictKex(), c.strict);
        server().Send(QByteArray(1, char(6)) + String("ssh-userauth"));
        ASSERT_EQ(Pump(), 0);
        EXPECT_EQ(uint8_t(server().Next()[0]), 50);
        EXPECT_TRUE(server().framingErrors.isEmpty());
        // The same key whatever the signature: stored under "ssh-rsa".
        EXPECT_EQ(ui.keyKind, "SSH2 RSA key");
    }
}

TEST_F(Ssh2Test, StrictKexLetsNothingElseIntoTheFirstExchange)
{
    struct Case {
        bool strict;
        bool before; // the message comes before the server's KEXINIT
        int32_t result;
    };
    const Case cases[] = {{true, false, SSH2::StrictKexViolation},
                          {true, true, SSH2::StrictKexViolation},
                          {false, false, 0},
                          {false, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.strict) + std::to_string(c.before));
        TearDown();
        SetUp();
        KexOptions o;
        o.strict = c.strict;
        ASSERT_TRUE(engine->StartTransport(serverVersion + "\r\n"));
        ASSERT_EQ(server().ReadLine(), SSH2::ClientVersion());
        clientKexInit = server().Next();
        // An IGNORE is harmless later on. In the first exchange it would advance the sequence
        // number unnoticed, which is what the strict exchange forbids. When it comes before the
        // server's KEXINIT the engine does not know yet that the server is strict, so it can only
        // object once that KEXINIT is read.
        const QByteArray ignore = QByteArray(1, char(2)) + String("slipped in");
        if (c.before)
            server().Send(ignore);
        const QByteArray serverKexInit = KexInitPayload(o);
        server().Send(serverKexInit);
        if (!c.before)
            server().Send(ignore);
        EXPECT_EQ(Pump(), c.result);
        if (c.result) {
            EXPECT_TRUE(engine->IsClosing());
            QByteArray last;
            // The engine may have sent its own exchange message before it found the violation, so
            // the test reads until nothing more comes and looks at the last message, a DISCONNECT
            // with code 2.
            for (QByteArray m = server().Next(200); !m.isEmpty(); m = server().Next(200))
                last = m;
            EXPECT_EQ(last.left(5), QByteArray(1, char(1)) + QByteArray("\0\0\0\x02", 4));
            EXPECT_EQ(ui.unknownAsked, 0);
            continue;
        }
        QByteArray keys[6];
        ASSERT_TRUE(ServerDh(o, serverKexInit, keys));
        ServerSwitchSend(o, keys);
        ASSERT_EQ(Pump(), 0);
        EXPECT_EQ(server().Next(300), QByteArray(1, char(21)));
        EXPECT_EQ(engine->FirstFailure(), 0);
    }
}

TEST_F(Ssh2Test, MacFailureEndsTheConnection)
{
    ASSERT_TRUE(Handshake(KexOptions{}));
    // The contents and the padding are right and only the MAC is wrong, so the engine must not act
    // on a packet that looks good in all other ways.
    server().Send(QByteArray(1, char(2)) + String("x"), true);
    EXPECT_EQ(Pump(), SSH2::BadMac);
    EXPECT_EQ(ui.messages.value(0), "The Message Authentication Code on this packet is not correct.");
    const QByteArray disconnect = server().Next();
    ASSERT_FALSE(disconnect.isEmpty());
    EXPECT_EQ(uint8_t(disconnect[0]), 1);
    // Whatever follows is not parsed any more.
    server().Send(QByteArray(1, char(6)));
    // The result is 0 and not a new failure: the engine has given its socket up, and Pump returns
    // without calling it.
    EXPECT_EQ(Pump(), 0);
    EXPECT_FALSE(engine->ServiceAccepted());
}

QByteArray Frame(uint32_t length, uint8_t padding, int bodyBytes);

TEST_F(Ssh2Test, FatalErrorsCloseTheSocketBeforeTheBoxAndNameTheReason)
{
    const struct {
        const char *name;
        std::function<void(ServerEnd &)> send;
        QString reason;
    } cases[] = {
        {"wrong MAC", [](ServerEnd &s) { s.Send(QByteArray(1, char(2)) + String("x"), true); },
         SSH2Transport::BadMacText},
        {"over-long packet",
         [](ServerEnd &s) {
             // The frame has 5 + 11 = 16 bytes, exactly one block of the cipher in use, so the
             // engine can decrypt the header and refuse the length without waiting for more. It is
             // encrypted and sent by hand because Seal would write a true length.
             QByteArray frame = Frame(0x40001, 4, 11);
             s.enc.Crypt(reinterpret_cast<uint8_t *>(frame.data()), size_t(frame.size()));
             s.SendRaw(frame);
         },
         SSH2Transport::BadLengthText},
        {"a key accepted before the authentication service",
         [](ServerEnd &s) { s.Send(QByteArray(1, char(60)) + String("ssh-rsa") + String("blob")); },
         "The server sent a message out of order (60 before the authentication service was accepted). The "
         "connection was closed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(Handshake(KexOptions{}));
        // The holder takes over after the handshake, which needs Pump. From here the event loop
        // reads the socket, and the owner records the reason and the number of closes.
        const cvtest::ReasonOwner &owner = UnderHolder().owner;
        // Whether the engine had given its socket up (left to close once the
        // disconnect is out) when the box came up.
        bool closedAtBox = false;
        // Looks only at the first message box, because the order matters there: a box runs an
        // event loop of its own, and a socket still in use could deliver more input while it is
        // open.
        ui.onBox = [&] {
            if (ui.messages.size() == 1)
                closedAtBox = engine->SocketGivenUp();
        };
        c.send(server());
        // Whatever follows is never handled.
        server().Send(QByteArray(1, char(6)) + String("ssh-userauth"));
        ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 10000))
            << ui.messages.join("|").toStdString() << " failure " << engine->FirstFailure();
        EXPECT_TRUE(closedAtBox);
        EXPECT_FALSE(engine->ServiceAccepted());
        EXPECT_EQ(owner.error, platform::WSAECONNABORTED);
        EXPECT_EQ(owner.reasons, QStringList{c.reason});
        // The server gets the disconnect and then the end of the stream.
        const QByteArray disconnect = server().Next();
        ASSERT_FALSE(disconnect.isEmpty());
        EXPECT_EQ(uint8_t(disconnect[0]), 1);
        char byte;
        // A result of 0 is the regular end of the stream. A connection cut off by a reset would
        // give -1, and the DISCONNECT before it could have been lost.
        EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0);
    }
}

QByteArray Frame(uint32_t length, uint8_t padding, int bodyBytes)
{
    // Writes the length and the padding count as given, whatever the body holds. With 11 body
    // bytes the frame has 16 bytes, the smallest packet, so the engine has enough to judge the
    // header by.
    QByteArray p(5, '\0');
    p[0] = char(length >> 24);
    p[1] = char(length >> 16);
    p[2] = char(length >> 8);
    p[3] = char(length);
    p[4] = char(padding);
    return p + QByteArray(bodyBytes, '\x02');
}

TEST_F(Ssh2Test, MalformedFramingIsRefusedBeforeUse)
{
    // Each row breaks one rule. Length 13 makes 17 bytes with its own field, which is no multiple
    // of 8. Length 4 makes 8, a multiple but shorter than 16. With length 12 a padding of 11
    // leaves 12 - 11 - 1 = 0 bytes, so there is no room for a message number, and 200 would make
    // the payload length negative.
    const struct {
        const char *what;
        uint32_t length;
        uint8_t padding;
    } cases[] = {
        {"longer than allowed", 262145, 4},
        {"not a multiple of the block", 13, 4},
        {"shorter than 16 bytes", 4, 3},
        {"padding below 4", 12, 3},
        {"padding reaching the length", 12, 11},
        {"padding beyond the length", 12, 200},
        {"zero length", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The engine has not exchanged versions here and reads plain packets from the first byte,
        // so the frame needs no cipher and no MAC.
        server().SendRaw(Frame(c.length, c.padding, 11));
        EXPECT_EQ(Pump(), SSH2::BadPacketLength);
        EXPECT_EQ(ui.messages.value(0), "The packet length is invalid.");
        const QByteArray disconnect = server().Next();
        ASSERT_FALSE(disconnect.isEmpty());
        EXPECT_EQ(uint8_t(disconnect[0]), 1);
    }
}

TEST_F(Ssh2Test, SmallestPacketAndUnknownMessages)
{
    // 16 bytes in all: length 12, padding 4, message IGNORE with 7 bytes.
    QByteArray ignore = Frame(12, 4, 0);
    // The parts are 5 header bytes, 7 of message and 4 of padding. The message is the number 2 and
    // a string of two bytes: 1 + 4 + 2 = 7.
    ignore += QByteArray(1, char(2)) + QByteArray("\0\0\0\x02xy", 6) + QByteArray(4, '\0');
    ASSERT_EQ(ignore.size(), 16);
    server().SendRaw(ignore);
    // DEBUG and UNIMPLEMENTED are taken without an answer; a number the
    // engine does not know (packet number 3) gets UNIMPLEMENTED.
    server().Send(QByteArray(1, char(4)) + QByteArray(9, '\0'));
    server().Send(QByteArray(1, char(3)) + QByteArray(4, '\0'));
    server().Send(QByteArray(1, char(200)));
    EXPECT_EQ(Pump(), 0);
    const QByteArray answer = server().Next();
    // UNIMPLEMENTED names the packet it answers by its sequence number. IGNORE, DEBUG and
    // UNIMPLEMENTED were packets 0, 1 and 2, so the unknown one is 3. The two messages before it
    // must count although they get no answer.
    EXPECT_EQ(answer, QByteArray("\x03\0\0\0\x03", 5));
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2Test, LargestPacketIsAccepted)
{
    // 262144 bytes in all with no MAC: more than a channel's largest data
    // packet (0x20000 bytes and the message's own fields).
    const uint32_t length = 262144 - 4;
    // The formula gives 4 + 8 - 6 = 6. The filler is then 262140 - 1 - 1 - 6 = 262132 bytes, and
    // header, message number, filler and padding add up to 5 + 1 + 262132 + 6 = 262144.
    const uint8_t padding = 4 + 8 - ((5 + 1) % 8) % 8;
    QByteArray p = Frame(length, padding, 0);
    p += char(2);
    p += QByteArray(qsizetype(length) - 1 - 1 - padding, 'q');
    p += QByteArray(padding, '\0');
    ASSERT_EQ(p.size(), 262144);
    // In halves: the socket does not hold it all at once.
    server().SendRaw(p.left(p.size() / 2));
    EXPECT_EQ(Pump(), 0);
    server().SendRaw(p.mid(p.size() / 2));
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2Test, ServerVersionGivesCompatibilityBits)
{
    // The bits depend on the software part behind the second dash. The 2.0 and 2.1 versions have
    // bit 0x4, the short MAC key tested further down, while 2.4.1 and 3.2.9 do not. Version 2.0.10
    // has one bit more than 2.0.12. An empty or missing software part gives no bits.
    const struct {
        const char *line;
        uint32_t bits;
    } cases[] = {
        {"SSH-2.0-OpenSSH_5.3", 0xD8},
        {"SSH-2.0-2.0.12 F-Secure SSH", 0x1E},
        {"SSH-2.0-2.0.10", 0x1F},
        {"SSH-1.99-3.2.9 SSH Secure Shell", 0x1A},
        {"SSH-2.0-WinSSHD 4.0", 0x20},
        {"SSH-2.0-", 0},
        {"SSH-2.0", 0},
        {"SSH-2.0-2.1 x", 0x1E},
        {"SSH-2.0-2.4.1", 0x1A},
        {"SSH-2.0-dropbear_2022", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SSH2::CompatibilityBits(c.line), c.bits) << c.line;
}

TEST_F(Ssh2Test, NegotiationFollowsClientPreference)
{
    const char *const names[] = {"a", "b", "c", nullptr};
    const int codes[] = {10, 11, 12};
    const uint8_t on[] = {1, 1, 1};
    const QList<QByteArray> server{"c", "b", "a"};
    // The numbers rank the client's names and the lowest rank wins. The server lists "c" first,
    // but its order does not matter, only whether a name is in its list, so "a" is chosen and its
    // code 10 returned.
    const int32_t ordered[] = {0, 1, 2};
    EXPECT_EQ(SSH2::NegotiateAlgorithm(names, codes, ordered, on, server), 10);
    const int32_t tie[] = {5, 1, 1}; // b and c tie: the earlier table entry
    EXPECT_EQ(SSH2::NegotiateAlgorithm(names, codes, tie, on, server), 11);
    // Ranks of 999 and 1000 keep a name out of the choice even when it is switched on and the
    // server has it, and the answer is -1.
    const int32_t far[] = {999, 1000, 999};
    EXPECT_EQ(SSH2::NegotiateAlgorithm(names, codes, far, on, server), -1);
    const uint8_t onlyC[] = {0, 0, 1};
    EXPECT_EQ(SSH2::NegotiateAlgorithm(names, codes, ordered, onlyC, {"a", "b"}), -1);
    // "B" does not match "b", so "b" drops out although its rank is better, and "c" with code 12
    // is what is left.
    EXPECT_EQ(SSH2::NegotiateAlgorithm(names, codes, ordered, on, {"B", "c"}), 12); // case matters
}

TEST_F(Ssh2Test, CompressionLevelZeroOffersOnlyNone)
{
    // Has to be set before the transport starts, because the level decides which compression names
    // go into the offer. The server here has only "zlib", so the two lists have nothing in common.
    engine->profile->compresslevel = 0;
    KexOptions o;
    o.compression = "zlib";
    int32_t result = 0;
    EXPECT_FALSE(Handshake(o, &result));
    EXPECT_EQ(result, 261);
    sshinbuf in(clientKexInit.constData() + 17, uint32_t(clientKexInit.size() - 17));
    QList<QByteArray> lists[8];
    // The lists are read in the order of the KEXINIT: index 2 is the cipher list from client to
    // server and index 6 the compression list for the same direction.
    for (auto &l : lists)
        ASSERT_TRUE(in.GetNameList(l));
    EXPECT_EQ(lists[6], QList<QByteArray>{"none"});
    EXPECT_EQ(lists[2].mid(0, 3), (QList<QByteArray>{"aes256-ctr", "aes192-ctr", "aes128-ctr"}));
}

TEST_F(Ssh2Test, Hmac96KeyedWith16BytesForOldServers)
{
    // Compatibility bit 0x4: hmac-sha1 keyed with the first 16 bytes only.
    uint8_t key[64];
    for (int i = 0; i < 64; ++i)
        key[i] = uint8_t(i);
    SSH2Mac oldStyle, full;
    ASSERT_TRUE(oldStyle.Init(0, key, 0x4));
    ASSERT_TRUE(full.Init(0, key, 0));
    uint8_t a[64], b[64];
    const uint8_t data[] = "packet";
    ASSERT_TRUE(oldStyle.Compute(7, data, 6, a));
    ASSERT_TRUE(full.Compute(7, data, 6, b));
    EXPECT_NE(0, std::memcmp(a, b, 20));
    uint8_t digest[20];
    unsigned n = 0;
    // The expected value is worked out with OpenSSL alone. The MAC covers the packet number as 4
    // big-endian bytes and then the packet, so number 7 and "packet" give the 10 bytes here, keyed
    // with the first 16 bytes of the key.
    uint8_t message[10] = {0, 0, 0, 7, 'p', 'a', 'c', 'k', 'e', 't'};
    ASSERT_TRUE(HMAC(EVP_sha1(), key, 16, message, 10, digest, &n));
    EXPECT_EQ(0, std::memcmp(a, digest, 20));
}

// ---------------------------------------------------------------- authentication and channels

QByteArray U32(uint32_t v)
{
    // Big-endian, as SSH sends its numbers: 0x20000 becomes 00 02 00 00.
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

// Carries the connection on from the handshake to log-in and to an open session. The helpers check
// each of the engine's messages on the way and leave nothing unread, so the test's next read
// returns the answer to its own step.
class Ssh2ChannelTest : public Ssh2Test {
protected:
    // Up to the engine's "none" request.
    void LoggingIn()
    {
        KexOptions o;
        ASSERT_TRUE(Handshake(o)) << engine->FirstFailure();
        server().Send(QByteArray(1, char(6)) + String("ssh-userauth"));
        ASSERT_EQ(Pump(), 0);
        ASSERT_EQ(uint8_t(server().Next()[0]), 50);
    }
    // Logged in, the session channel opened and confirmed with the given
    // window and maximum packet; the engine's pty-req is read.
    void SessionOpen(uint32_t window, uint32_t maxPacket)
    {
        LoggingIn();
        server().Send(QByteArray(1, char(52)));
        ASSERT_EQ(Pump(), 0);
        // The engine's channel is number 0 and the server's, set in the confirmation below, is 7.
        // Each side addresses the other by the receiver's number, so messages to the engine carry
        // 0 and those from it 7.
        const QByteArray open = server().Next();
        ASSERT_EQ(open, QByteArray(1, char(90)) + String("session") + U32(0) + U32(0x20000) + U32(32768));
        server().Send(QByteArray(1, char(91)) + U32(0) + U32(7) + U32(window) + U32(maxPacket));
        ASSERT_EQ(Pump(), 0);
        const QByteArray pty = server().Next();
        ASSERT_EQ(uint8_t(pty[0]), 98);
        ASSERT_TRUE(pty.mid(1).startsWith(U32(7) + String("pty-req") + char(1) + String("vt100") + U32(80) + U32(24) +
                                          U32(0) + U32(0) + U32(256)));
        // The sum follows the message: number, channel, the name with its length, the reply flag,
        // "vt100" with its length, four numbers for the size, and the length and 256 bytes of the
        // terminal modes.
        ASSERT_EQ(pty.size(), 1 + 4 + 11 + 1 + 9 + 16 + 4 + 256);
        EXPECT_EQ(pty.right(6), QByteArray("\x81\x00\x01\xC2\x00\x00", 6)); // TTY_OP_OSPEED 115200, end
        server().Send(QByteArray(1, char(99)) + U32(0));
        ASSERT_EQ(Pump(), 0);
        ASSERT_EQ(server().Next(), QByteArray(1, char(98)) + U32(7) + String("shell") + char(1));
        // The second success answers the shell request, and with it the channel counts as open.
        // The first one, above, answered the pty-req and let the shell request go out.
        server().Send(QByteArray(1, char(99)) + U32(0));
        ASSERT_EQ(Pump(), 0);
        ASSERT_EQ(engine->Channel(0)->state, SSH2ChannelState::Open);
    }
    // Everything the engine sent until it goes quiet.
    QList<QByteArray> Drain()
    {
        QList<QByteArray> all;
        // Stops after 200 ms without a message, so a call costs at least that long. Since an empty
        // result ends the loop, it is also how the tests show that nothing was sent.
        for (QByteArray m = server().Next(200); !m.isEmpty(); m = server().Next(200))
            all << m;
        return all;
    }
};

TEST_F(Ssh2ChannelTest, PkOkWithoutAQueryIsAProtocolError)
{
    LoggingIn();
    // Number 60 answers a public key query. The engine has sent only its "none" request, so there
    // is no query it could belong to, and the connection ends with code 2, protocol error.
    server().Send(QByteArray(1, char(60)) + String("ssh-rsa") + String("blob"));
    EXPECT_EQ(Pump(), SSH2::UnexpectedMessage);
    EXPECT_TRUE(engine->IsClosing());
    const QByteArray disconnect = server().Next();
    ASSERT_FALSE(disconnect.isEmpty());
    EXPECT_EQ(uint8_t(disconnect[0]), 1);
    EXPECT_EQ(disconnect.mid(1, 4), U32(2));
}

TEST_F(Ssh2ChannelTest, RsaKeyPairSignsWithWhatTheServerListsAndSshRsaWithoutAList)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("id_rsa");
    {
        EVP_PKEY *key = EVP_RSA_gen(1024);
        BIO *out = BIO_new_file(QFile::encodeName(path).constData(), "w");
        // The key is written in the traditional PEM form without a passphrase, so it can be read
        // back without asking the user.
        ASSERT_TRUE(key && out &&
                    PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr));
        BIO_free(out);
        EVP_PKEY_free(key);
    }
    int id = 0;
    // The key stays in the key store under this id while the loop builds new engines, and is
    // removed again after the last case.
    ASSERT_EQ(AddKeypair(&ui, path, QString(), true, false, &id, nullptr), 0);
    struct Case {
        const char *list; // "server-sig-algs", none when null
        // The algorithm expected for each list. When several fit, SHA-512 comes before SHA-256 and
        // SHA-256 before "ssh-rsa", whatever the server's order. Names that do not suit an RSA key
        // are passed over, and without a list the engine falls back to "ssh-rsa".
        const char *algorithm;
    } const cases[] = {{nullptr, "ssh-rsa"},
                       {"ssh-ed25519,rsa-sha2-256", "rsa-sha2-256"},
                       {"rsa-sha2-256,rsa-sha2-512,ssh-rsa", "rsa-sha2-512"},
                       {"ssh-ed25519,ssh-rsa", "ssh-rsa"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list ? c.list : "no list");
        TearDown();
        SetUp();
        engine->profile->authtype = 1;
        engine->profile->ssh2keyid = uint32_t(id);
        ASSERT_TRUE(Handshake(KexOptions{}));
        if (c.list)
            server().Send(QByteArray(1, char(7)) + U32(2) + String("no-flow-control") + String("p") +
                          String("server-sig-algs") + String(c.list));
        server().Send(QByteArray(1, char(6)) + String("ssh-userauth"));
        ASSERT_EQ(Pump(), 0);
        ASSERT_EQ(uint8_t(server().Next()[0]), 50); // "none"
        // The refusal of the "none" request names the methods that may go on. This is what makes
        // the engine turn to its key.
        server().Send(QByteArray(1, char(51)) + String("publickey") + char(0));
        ASSERT_EQ(Pump(), 0);
        const QByteArray head = QByteArray(1, char(50)) + String("user") + String("ssh-connection") +
                                String("publickey");
        const QByteArray query = server().Next();
        // The 0 behind the method name marks a query: the engine asks whether the server would
        // take this key and does not sign yet. What follows it is the algorithm and the public key
        // blob.
        ASSERT_TRUE(query.startsWith(head + char(0) + String(c.algorithm))) << query.toHex().toStdString();
        sshinbuf q(query.constData() + head.size() + 1, uint32_t(query.size() - head.size() - 1));
        QByteArray algorithm, blob;
        ASSERT_TRUE(q.GetString(algorithm) && q.GetString(blob));
        // The server agrees by sending back the same algorithm and blob. Only then does the engine
        // sign.
        server().Send(QByteArray(1, char(60)) + String(algorithm) + String(blob));
        ASSERT_EQ(Pump(), 0);

        // The signature names the same algorithm and verifies with its hash.
        const QByteArray request = server().Next();
        // The real request repeats the query with the flag at 1. The signature follows as a string
        // that holds the algorithm name and the raw signature.
        const QByteArray signedPart = head + char(1) + String(algorithm) + String(blob);
        ASSERT_TRUE(request.startsWith(signedPart));
        sshinbuf r(request.constData() + signedPart.size(), uint32_t(request.size() - signedPart.size()));
        QByteArray signature, name, raw;
        ASSERT_TRUE(r.GetString(signature));
        sshinbuf sig(signature);
        ASSERT_TRUE(sig.GetString(name) && sig.GetString(raw));
        EXPECT_EQ(name, c.algorithm);
        sshinbuf keyIn(blob);
        EVP_PKEY *publicKey = nullptr;
        int keyType = 0;
        ASSERT_TRUE(keyIn.GetPublicKey(nullptr, &publicKey, nullptr, &keyType));
        const EVP_MD *md = name == "rsa-sha2-512" ? EVP_sha512() : name == "rsa-sha2-256" ? EVP_sha256() : EVP_sha1();
        // The signature covers the session id, as a string, and the request up to the signature.
        // Including the id ties it to this connection, so the fixture's value must be the one of
        // the first exchange.
        const QByteArray data = String(sessionId) + signedPart;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, publicKey), 1);
        EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const uint8_t *>(raw.constData()), size_t(raw.size()),
                                   reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size())),
                  1);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(publicKey);
    }
    DeleteKeypair(id);
}

TEST_F(Ssh2ChannelTest, EmptyMethodListEndsTheConnection)
{
    LoggingIn();
    server().Send(QByteArray(1, char(51)) + String("") + char(0));
    // The server leaves no method to go on with. That is a regular refusal and no broken protocol,
    // so the read returns 0 while the user gets a message and the connection closes.
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(ui.messages.value(0), "The server was unable to authenticate you.");
    EXPECT_TRUE(engine->IsClosing());
}

TEST_F(Ssh2ChannelTest, TinyMaximumPacketIsRefused)
{
    // With a maximum of 0 no data could ever go out, and with 1 it would go a byte at a time. Both
    // are refused when the channel is confirmed, before the value is used to split data.
    for (uint32_t maxPacket : {0u, 1u}) {
        SCOPED_TRACE(maxPacket);
        TearDown();
        SetUp();
        LoggingIn();
        server().Send(QByteArray(1, char(52)));
        ASSERT_EQ(Pump(), 0);
        ASSERT_EQ(uint8_t(server().Next()[0]), 90);
        server().Send(QByteArray(1, char(91)) + U32(0) + U32(7) + U32(1000) + U32(maxPacket));
        EXPECT_EQ(Pump(), SSH2::UnexpectedMessage);
        EXPECT_TRUE(engine->IsClosing());
    }
}

TEST_F(Ssh2ChannelTest, MessagesForUnknownChannelsAreRefused)
{
    // Only channel 0 exists, so 5 and 1 point at channels that are not there, and 0xFFFFFFFF
    // checks that the number is compared as unsigned before it is used as an index.
    const QByteArray messages[] = {
        QByteArray(1, char(94)) + U32(5) + String("data"),
        QByteArray(1, char(93)) + U32(1) + U32(100),
        QByteArray(1, char(97)) + U32(0xFFFFFFFF),
    };
    for (const QByteArray &m : messages) {
        SCOPED_TRACE(int(uint8_t(m[0])));
        TearDown();
        SetUp();
        SessionOpen(100000, 32768);
        server().Send(m);
        EXPECT_EQ(Pump(), SSH2::UnexpectedMessage);
        EXPECT_TRUE(engine->IsClosing());
    }
}

TEST_F(Ssh2ChannelTest, DataIsSplitByWindowAndPacketSizeAndNeverDropped)
{
    SessionOpen(70000, 65536);
    // The server's 65536 is capped at 32768.
    QByteArray typed(80000, 'k');
    ASSERT_EQ(engine->SendRaw(reinterpret_cast<const uint8_t *>(typed.constData()), int(typed.size())), 80000);
    QList<int> sizes;
    for (const QByteArray &m : Drain()) {
        ASSERT_EQ(uint8_t(m[0]), 94);
        sizes << int(m.size()) - 9;
    }
    // The window of 70000 ends the third packet early: 32768 + 32768 + 4464 = 70000. The remaining
    // 10000 bytes stay queued. The 9 bytes taken off each message are its number, the channel and
    // the length of the data.
    EXPECT_EQ(sizes, (QList<int>{32768, 32768, 4464}));
    EXPECT_EQ(engine->GetUnsentByteCount(), 10000u);
    server().Send(QByteArray(1, char(93)) + U32(0) + U32(6000));
    ASSERT_EQ(Pump(), 0);
    QList<QByteArray> after = Drain();
    ASSERT_EQ(after.size(), 1);
    // The adjust of 6000 is used up at once by a single packet, which leaves 10000 - 6000 = 4000
    // bytes waiting for the next one.
    EXPECT_EQ(after[0].size() - 9, 6000);
    EXPECT_EQ(engine->GetUnsentByteCount(), 4000u);
}

TEST_F(Ssh2ChannelTest, PasteGoesOutIn255BytePieces)
{
    SessionOpen(100000, 32768);
    const std::u16string text(600, u'p');
    engine->SendString(text.c_str());
    QList<int> sizes;
    for (const QByteArray &m : Drain())
        sizes << int(m.size()) - 9;
    // A pasted text is cut into pieces of 255 bytes, well below what window and packet size would
    // allow: 255 + 255 + 90 = 600.
    EXPECT_EQ(sizes, (QList<int>{255, 255, 90}));
}

TEST_F(Ssh2ChannelTest, WindowIsToppedUpAfterMoreThan2048Bytes)
{
    SessionOpen(100000, 32768);
    server().Send(QByteArray(1, char(94)) + U32(0) + String(QByteArray(2048, 'o')));
    ASSERT_EQ(Pump(), 0);
    EXPECT_TRUE(Drain().isEmpty());
    // 2048 bytes alone bring no answer; one more byte passes the limit. The adjust then returns
    // all 2049 bytes used so far, so the window is whole again.
    server().Send(QByteArray(1, char(94)) + U32(0) + String(QByteArray(1, 'o')));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(Drain(), (QList<QByteArray>{QByteArray(1, char(93)) + U32(7) + U32(2049)}));
    // More than the window granted is a failure.
    server().Send(QByteArray(1, char(94)) + U32(0) + String(QByteArray(0x20001, 'o')));
    EXPECT_NE(Pump(), 0);
}

TEST_F(Ssh2ChannelTest, DataPacketsOfTheLargestSizeOpenedWithArriveWhole)
{
    SessionOpen(100000, 32768);
    // The whole window in packets of the size the open allowed: each one,
    // framed, fits the transport's input.
    constexpr uint32_t size = SSH2Connection::OwnMaxPacket;
    // The engine's own open request offered a window of 0x20000 and packets of 32768, so four
    // packets fill the window exactly. Each one carries its own letter.
    for (uint32_t i = 0; i < SSH2Connection::ChannelWindow / size; ++i)
        server().Send(QByteArray(1, char(94)) + U32(0) + String(QByteArray(qsizetype(size), char('a' + i))));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(engine->FirstFailure(), 0);
    uint32_t adjusted = 0;
    for (const QByteArray &m : Drain()) {
        ASSERT_EQ(uint8_t(m[0]), 93);
        // The amount starts at byte 5, behind the message number and the channel. The test leaves
        // open how many adjusts are sent; together they must give back exactly what was used.
        adjusted += qFromBigEndian<quint32>(m.constData() + 5);
    }
    EXPECT_EQ(adjusted, 0x20000u);
}

TEST_F(Ssh2ChannelTest, ServerEofIsAnsweredWithCloseAndLastCloseDisconnects)
{
    SessionOpen(100000, 32768);
    server().Send(QByteArray(1, char(98)) + U32(0) + String("exit-status") + char(0) + U32(0));
    // The server has no more to send. The engine answers with a close of its own channel and keeps
    // the connection up until the server has closed its side too.
    server().Send(QByteArray(1, char(96)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(Drain(), (QList<QByteArray>{QByteArray(1, char(97)) + U32(7)}));
    server().Send(QByteArray(1, char(97)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    const QList<QByteArray> last = Drain();
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(uint8_t(last[0][0]), 1);
    // With the last channel gone there is nothing left to do, and the engine leaves with reason
    // 11, "by application", which is not an error.
    EXPECT_EQ(last[0].mid(1, 4), U32(11));
    EXPECT_TRUE(engine->IsClosing());
}

TEST_F(Ssh2ChannelTest, CommandWithoutTerminalSendsExecAndPumpsItsInput)
{
    int calls = 0;
    QByteArray output, errors;
    int offered = -1;
    // Two callbacks take the place of a terminal. The first receives output, and its first call
    // comes with no data. The second supplies input: it is told how many bytes may go, sets the
    // size it really gives, and says with "end" that this was the last.
    engine->SetCommand(
        "scp -t /tmp", [&](SSHProtocol *, const uint8_t *data, int length, bool extended) {
            if (calls++ == 0) {
                EXPECT_EQ(length, 0);
            }
            (extended ? errors : output).append(reinterpret_cast<const char *>(data), length);
        },
        [&](SSHProtocol *, int &size, bool &end, bool &more, uint8_t *&buffer) {
            offered = size;
            // The buffer is allocated for the engine and is not released here, so each pull must
            // return a new one.
            buffer = new uint8_t[3]{'a', 'b', 'c'};
            size = 3;
            end = true;
            more = false;
        },
        false);
    LoggingIn();
    server().Send(QByteArray(1, char(52)));
    ASSERT_EQ(Pump(), 0);
    ASSERT_EQ(uint8_t(server().Next()[0]), 90);
    server().Send(QByteArray(1, char(91)) + U32(0) + U32(9) + U32(5000) + U32(32768));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(server().Next(), QByteArray(1, char(98)) + U32(9) + String("exec") + char(1) + String("scp -t /tmp"));
    server().Send(QByteArray(1, char(99)) + U32(0));
    server().Send(QByteArray(1, char(95)) + U32(0) + U32(1) + String("warning\n"));
    server().Send(QByteArray(1, char(94)) + U32(0) + String(QByteArray(1, '\0')));
    ASSERT_EQ(Pump(), 0);
    // One call without data, one for the error output and one for the output. Error output arrives
    // as message 95 with type 1 and reaches the callback with the extended flag set.
    EXPECT_EQ(calls, 3);
    // The command's error output is told apart from its output.
    EXPECT_EQ(output, QByteArray(1, '\0'));
    EXPECT_EQ(errors, QByteArray("warning\n"));
    EXPECT_EQ(offered, 5000);
    // The input follows as one data message, and because it was marked as the end, EOF goes right
    // behind it. The size offered was the server's window of 5000, since that is less than its
    // maximum packet.
    EXPECT_EQ(Drain(), (QList<QByteArray>{QByteArray(1, char(94)) + U32(9) + String("abc"),
                                          QByteArray(1, char(96)) + U32(9)}));
}

TEST_F(Ssh2ChannelTest, ResizeBeforeTheShellAndRepeatedKeys)
{
    auto *screen = new xterm(nullptr, engine->profile);
    screen->Start(TermStart{.scrollback = 100});
    engine->emulator = screen;
    // The size is given in pixels and made from the cell size, so it comes to 100 columns and 30
    // rows with whatever font the terminal uses. Before the shell runs it is only remembered, and
    // the pty-req below still asks for 80 by 24.
    engine->SetTerminalSize(100 * screen->GetCellWidth(), 30 * screen->GetCellHeight());
    EXPECT_EQ(screen->GetColumns(), 80); // not before the shell runs
    LoggingIn();
    server().Send(QByteArray(1, char(52)));
    ASSERT_EQ(Pump(), 0);
    ASSERT_EQ(uint8_t(server().Next()[0]), 90);
    server().Send(QByteArray(1, char(91)) + U32(0) + U32(7) + U32(100000) + U32(32768));
    ASSERT_EQ(Pump(), 0);
    const QByteArray pty = server().Next();
    ASSERT_TRUE(pty.startsWith(QByteArray(1, char(98)) + U32(7) + String("pty-req") + char(1) + String("xterm") +
                               U32(80) + U32(24)));
    server().Send(QByteArray(1, char(99)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    ASSERT_EQ(uint8_t(server().Next()[0]), 98);
    server().Send(QByteArray(1, char(99)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    // The remembered size goes out once the shell has started. The flag is 0, as a window change
    // expects no answer.
    EXPECT_EQ(server().Next(), QByteArray(1, char(98)) + U32(7) + String("window-change") + char(0) + U32(100) +
                                   U32(30) + U32(0) + U32(0));

    // A three-byte key repeated three times: one message of nine bytes; the
    // character that the same key stroke produces is swallowed.
    engine->SendKey(VK::UP, 3, 0);
    engine->SendChar('x', 1);
    engine->SendChar('y', 1);
    EXPECT_EQ(Drain(), (QList<QByteArray>{QByteArray(1, char(94)) + U32(7) + String("\x1b[A\x1b[A\x1b[A"),
                                          QByteArray(1, char(94)) + U32(7) + String("y")}));
}

// ---------------------------------------------------------------- forwarding

class Ssh2ForwardTest : public Ssh2ChannelTest {
protected:
    void TearDown() override
    {
        // The holder has to let go of the engine before the base class deletes it, or it would
        // keep a pointer to a deleted object. It is destroyed last, when the engine has closed its
        // listeners.
        if (holder && engine)
            holder->ForgetProtocol(engine);
        Ssh2ChannelTest::TearDown();
        holder.reset();
    }
    // Listeners and forwarded sockets need the socket holder.
    void WithHolder()
    {
        // Unlike UnderHolder, this leaves the engine to the fixture: the holder serves its
        // sockets, and TearDown takes the engine out again before deleting it.
        holder = std::make_unique<AppFormSocketHolder>(&home);
        ui.holder = holder.get();
        holder->AddSocket(fds[0], engine, false, false, ProtocolKind::SSH2);
    }
    // Logged in with the profile flags; the session channel is confirmed as
    // server channel 7.
    void Authenticated(uint32_t flags)
    {
        // The flags are read when the session starts, so they have to be set before the log-in.
        // The engine's first request on the session channel is left unread for the test.
        engine->profile->flags |= flags;
        LoggingIn();
        server().Send(QByteArray(1, char(52)));
        ASSERT_EQ(Pump(), 0);
        ASSERT_EQ(uint8_t(server().Next()[0]), 90);
        server().Send(QByteArray(1, char(91)) + U32(0) + U32(7) + U32(0x100000) + U32(32768));
        ASSERT_EQ(Pump(), 0);
    }
    static QByteArray RequestName(const QByteArray &m)
    {
        // Skips the message number and the channel, so it is meant for channel requests, where the
        // request's name comes next.
        sshinbuf r(m.constData() + 5, uint32_t(m.size() - 5));
        QByteArray name;
        r.GetString(name);
        return name;
    }
    // The engine's answer to a channel open of the server (sender 9).
    QByteArray OpenFromServer(const QByteArray &type, const QByteArray &fields, uint32_t maxPacket = 32768)
    {
        // The server's channel is number 9, so the engine's answer carries 9, whether it is a
        // confirmation (91) or a refusal (92). The extra fields are those that belong to the
        // channel type.
        server().Send(QByteArray(1, char(90)) + String(type) + U32(9) + U32(0x100000) + U32(maxPacket) + fields);
        EXPECT_EQ(Pump(), 0);
        return server().Next();
    }
    // The agent's answers (framing removed) to bytes sent on channel `local`.
    QList<QByteArray> Agent(uint32_t local, const QByteArray &bytes)
    {
        server().Send(QByteArray(1, char(94)) + U32(local) + String(bytes));
        EXPECT_EQ(Pump(), 0);
        QList<QByteArray> answers;
        for (const QByteArray &m : Drain()) {
            // An answer that is not channel data, such as a close, is reduced to its message
            // number so that the test can compare it. From data the 4-byte length of the agent
            // protocol is cut off; one data message is taken to hold one answer.
            if (uint8_t(m[0]) != 94) {
                answers << m.left(1);
                continue;
            }
            sshinbuf r(m.constData() + 5, uint32_t(m.size() - 5));
            QByteArray data;
            r.GetString(data);
            answers << data.mid(4);
        }
        return answers;
    }
    // Runs the event loop until the server end has a message.
    QByteArray NextWithEvents()
    {
        QByteArray m;
        // Listeners and forwarded sockets are served by the event loop, while the engine's own
        // socket is read by Pump. Both have to run before a local connection can turn into a
        // message to the server, so they take turns here.
        cvtest::WaitFor([&] {
            Pump();
            m = server().Next(10);
            return !m.isEmpty();
        }, 5000);
        return m;
    }
    static int Connect(quint16 port, const char *address = "127.0.0.1")
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        // The connect completes in the kernel as soon as a listener exists, before the engine has
        // accepted it, so this works although the event loop stands still. A result of -1 means
        // that nobody listens on that address.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Reads from a client socket while the event loop runs, until `want`
    // bytes have come.
    static QByteArray ReadClient(int fd, qsizetype want)
    {
        QByteArray got;
        cvtest::WaitFor([&] {
            char buffer[4096];
            // Does not wait in the read itself, because the bytes arrive only while the event loop
            // runs between the tries. After 5 seconds it returns what has come, which may be less
            // than wanted.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                got.append(buffer, n);
            return got.size() >= want;
        }, 5000);
        return got;
    }

    // An FTP client connected to a local FTP forward of a logged-in engine.
    void FtpClient(int &client)
    {
        // The holder is needed before the log-in, because the listener is opened when the log-in
        // succeeds. The session is channel 0, so the connection made here becomes channel 1.
        WithHolder();
        const quint16 port = cvtest::FreePort();
        portforward ftp;
        ftp.local = port;
        ftp.remotehost = "127.0.0.2";
        ftp.remote = 21;
        ftp.protocol = 1;
        engine->profile->SetLocalForwards(&ftp, 1);
        Authenticated(0);
        ASSERT_EQ(RequestName(server().Next()), "pty-req");
        client = Connect(port);
        ASSERT_GE(client, 0);
    }

    // Declared before the holder, which has it as its parent, so it is destroyed after it.
    QObject home;
    std::unique_ptr<AppFormSocketHolder> holder;
};

TEST_F(Ssh2ForwardTest, X11AndAgentRequestsGoBeforeTheTerminalAndRefusalsStick)
{
    Authenticated(ProfileFlag::X11Forward | ProfileFlag::AgentForward);
    const QByteArray x11 = server().Next();
    ASSERT_EQ(RequestName(x11), "x11-req");
    // The cookie sent to the server is one the engine made up, and it goes out in upper-case hex.
    // The request ends with screen number 0.
    const QByteArray cookie = engine->X11FakeCookie().toHex().toUpper();
    EXPECT_EQ(x11, QByteArray(1, char(98)) + U32(7) + String("x11-req") + char(1) + char(0) +
                       String("MIT-MAGIC-COOKIE-1") + String(cookie) + U32(0));
    // A refusal of one request does not stop the rest: the agent request goes out next, then the
    // terminal. The engine must remember the refusal, since it may not take "x11" channels
    // afterwards.
    server().Send(QByteArray(1, char(100)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(RequestName(server().Next()), "auth-agent-req@openssh.com");
    server().Send(QByteArray(1, char(99)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(RequestName(server().Next()), "pty-req");

    // A refusal is sent to channel 9 with code 1, administratively prohibited, and two empty
    // strings. The agent request was granted, so the last of the four opens is turned down for its
    // packet size of 16 alone.
    const QByteArray refused = QByteArray(1, char(92)) + U32(9) + U32(1) + String("") + String("");
    // "x11" after the refused request, an unknown type, a forwarded port
    // nobody asked for, a packet size no data fits in.
    EXPECT_EQ(OpenFromServer("x11", String("127.0.0.1") + U32(5000)), refused);
    EXPECT_EQ(OpenFromServer("session", QByteArray()), refused);
    EXPECT_EQ(OpenFromServer("forwarded-tcpip", String("127.0.0.1") + U32(4711) + String("127.0.0.1") + U32(1)),
              refused);
    EXPECT_EQ(OpenFromServer("auth-agent@openssh.com", QByteArray(), 16), refused);
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2ForwardTest, X11AndAgentChannelsAreRefusedUntilTheirRequestWasGranted)
{
    const QByteArray refused = QByteArray(1, char(92)) + U32(9) + U32(1) + String("") + String("");
    Authenticated(ProfileFlag::X11Forward | ProfileFlag::AgentForward);
    ASSERT_EQ(RequestName(server().Next()), "x11-req");
    // While "x11-req" is unanswered, and before the agent was asked for.
    EXPECT_EQ(OpenFromServer("x11", String("127.0.0.1") + U32(5000)), refused);
    EXPECT_EQ(OpenFromServer("auth-agent@openssh.com", QByteArray()), refused);
    server().Send(QByteArray(1, char(99)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    ASSERT_EQ(RequestName(server().Next()), "auth-agent-req@openssh.com");
    // The agent's request is out but unanswered.
    EXPECT_EQ(OpenFromServer("auth-agent@openssh.com", QByteArray()), refused);
    server().Send(QByteArray(1, char(99)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    ASSERT_EQ(RequestName(server().Next()), "pty-req");
    // Granted: the agent channel opens.
    EXPECT_EQ(uint8_t(OpenFromServer("auth-agent@openssh.com", QByteArray())[0]), 91);
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2ForwardTest, AgentAnswersInBothDialectsAndFailsWhatItCannotDo)
{
    // The version string decides which agent dialect is spoken: the OpenSSH one and the other use
    // different numbers for the same requests, and their sign requests order the fields
    // differently. The failure answer is the same in both.
    const struct {
        const char *version;
        uint8_t list, listAnswer, sign;
        QByteArray signFields;
    } cases[] = {
        {"SSH-2.0-OpenSSH_9.2", 11, 12, 13, String("no such key") + String("data") + U32(0)},
        {"SSH-2.0-OtherServer_1.0", 204, 104, 205, String("sign") + String("no such key") + String("data")},
    };
    const QByteArray failureUnsupported = QByteArray(1, char(102)) + U32(8);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        TearDown();
        SetUp();
        // Set after SetUp and before the log-in, where the engine reads the version and settles
        // its compatibility bits.
        serverVersion = c.version;
        Authenticated(ProfileFlag::AgentForward);
        ASSERT_EQ(uint8_t(server().Next()[0]), 98); // the agent request, granted
        server().Send(QByteArray(1, char(99)) + U32(0));
        ASSERT_EQ(Pump(), 0);
        ASSERT_EQ(RequestName(server().Next()), "pty-req");
        const QByteArray confirm = OpenFromServer("auth-agent@openssh.com", QByteArray());
        ASSERT_EQ(uint8_t(confirm[0]), 91);
        ASSERT_EQ(confirm.mid(1, 4), U32(9));
        EXPECT_EQ(confirm.right(4), U32(32768));
        // In the confirmation the first number is the receiver's channel, 9, and the second the
        // engine's own. Data for the agent has to be addressed to the second.
        const uint32_t local = qFromBigEndian<quint32>(confirm.constData() + 5);
        auto message = [](const QByteArray &body) { return U32(uint32_t(body.size())) + body; };

        // An agent message carries a length of its own inside the channel data, added by the
        // lambda. The key list comes back under the number that goes with the request's dialect.
        const QList<QByteArray> list = Agent(local, message(QByteArray(1, char(c.list))));
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(uint8_t(list[0][0]), c.listAnswer);
        EXPECT_EQ(Agent(local, message(QByteArray(1, char(c.sign)) + c.signFields)),
                  QList<QByteArray>{QByteArray(1, char(102)) + U32(2)});
        // 206 alone stays unanswered: the first answer is the version's.
        const QByteArray version = message(QByteArray(1, char(1)) + String("2"));
        EXPECT_EQ(Agent(local, message(QByteArray(1, char(206))) + version),
                  QList<QByteArray>{QByteArray(1, char(103)) + U32(2)});
        // Everything else fails: an empty version request, session-bind, an
        // empty message.
        EXPECT_EQ(Agent(local, message(QByteArray(1, char(1))) + message(QByteArray(1, char(27)) + String("x")) +
                                   message(QByteArray())),
                  (QList<QByteArray>{failureUnsupported, failureUnsupported, failureUnsupported}));
        // A message split over data messages is answered once whole.
        const QByteArray whole = message(QByteArray(1, char(c.list)));
        // Three bytes do not even complete the length field. The engine has to keep them and wait,
        // since channel data follows no message borders.
        EXPECT_TRUE(Agent(local, whole.left(3)).isEmpty());
        EXPECT_EQ(Agent(local, whole.mid(3)).size(), 1);
        // A length no agent message has closes the channel.
        EXPECT_EQ(Agent(local, U32(SSH2Connection::MaxAgentMessage + 1) + "x"), QList<QByteArray>{QByteArray(1, char(97))});
        EXPECT_EQ(engine->FirstFailure(), 0);
    }
}

// Local forwards take connections from this machine only, unless the
// setting says every address: then another address of the machine (any
// other host's connection alike) gets through too.
TEST_F(Ssh2ForwardTest, LocalForwardsListenOnLoopbackUnlessSetToEveryAddress)
{
    for (const bool everyAddress : {false, true}) {
        SCOPED_TRACE(everyAddress);
        TearDown();
        SetUp();
        if (everyAddress) {
            // Written after SetUp, which clears the stored settings, and before the log-in, where
            // the listener is bound.
            ASSERT_TRUE(platform::Registry::CurrentUser().WriteDWord(SSHRegistryKey, "ForwardBindAnyAddress", 1));
        }
        WithHolder();
        portforward forward;
        forward.local = cvtest::FreePort();
        forward.remotehost = "127.0.0.1";
        forward.remote = 9;
        engine->profile->SetLocalForwards(&forward, 1);
        Authenticated(0);
        ASSERT_EQ(RequestName(server().Next()), "pty-req");
        const int local = Connect(forward.local);
        EXPECT_GE(local, 0);
        // This is another address of the loopback network. A listener bound to the usual loopback
        // address refuses it, one bound to every address takes it, so the two settings can be told
        // apart on a single machine.
        const int other = Connect(forward.local, "127.0.0.2");
        EXPECT_EQ(other >= 0, everyAddress);
        for (const int fd : {local, other})
            if (fd >= 0)
                ::close(fd);
        EXPECT_EQ(engine->FirstFailure(), 0);
    }
}

TEST_F(Ssh2ForwardTest, FtpPassiveReplyAndPortCommandAreRewritten)
{
    int client = -1;
    ASSERT_NO_FATAL_FAILURE(FtpClient(client));
    const QByteArray open = NextWithEvents();
    ASSERT_EQ(uint8_t(open[0]), 90);
    ASSERT_TRUE(open.mid(1).startsWith(String("direct-tcpip") + U32(1) + U32(0x20000) + U32(32768) +
                                       String("127.0.0.2") + U32(21)));
    server().Send(QByteArray(1, char(91)) + U32(1) + U32(12) + U32(0x100000) + U32(32768));
    ASSERT_EQ(Pump(), 0);

    // A passive reply split in the middle of its line, after a line that
    // passes as it is; a PASV reply with a number over 255 passes too.
    const QByteArray data = QByteArray(1, char(94)) + U32(1);
    // The first line is complete and goes to the client at once. The start of the second must be
    // held back, since it is recognised as a passive reply only when the whole line is there.
    server().Send(data + String("220 ready\r\n227 Entering Pas"));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(ReadClient(client, 11), "220 ready\r\n");
    server().Send(data + String("sive Mode (10,0,0,7,200,10).\r\n227 (1,2,3,4,256,1)\r\n"));
    ASSERT_EQ(Pump(), 0);
    const QByteArray rewritten = ReadClient(client, 64);
    const QRegularExpression pasv(R"(^227 Entering Passive Mode \(127,0,0,1,(\d+),(\d+)\)\r\n227 \(1,2,3,4,256,1\)\r\n$)");
    const auto match = pasv.match(QString::fromLatin1(rewritten));
    ASSERT_TRUE(match.hasMatch()) << rewritten.toStdString();
    // The port is sent as two bytes, high one first. The server's 200,10 means 200 * 256 + 10 =
    // 51210. The client is given the port of a local listener instead, and a connection to it
    // opens a channel to the server's original address and port.
    const quint16 dataPort = quint16(match.captured(1).toInt() * 256 + match.captured(2).toInt());
    const int dataClient = Connect(dataPort);
    ASSERT_GE(dataClient, 0);
    const QByteArray dataOpen = NextWithEvents();
    EXPECT_TRUE(dataOpen.mid(1).startsWith(String("direct-tcpip") + U32(2) + U32(0x20000) + U32(32768) +
                                           String("10.0.0.7") + U32(51210)));
    ::close(dataClient);

    // OpenSSH dialect (bit 0x8): the client's own port is asked first and
    // the next one after a refusal.
    const QByteArray commands = "PORT 192,168,1,5,19,137\r\nNOOP\r\n";
    ASSERT_EQ(::send(client, commands.constData(), size_t(commands.size()), 0), commands.size());
    const QByteArray first = NextWithEvents();
    // 19,137 is 19 * 256 + 137 = 5001. The command waits while the server is asked to listen, and
    // NOOP behind it waits as well, since the order of commands must be kept.
    EXPECT_EQ(first, QByteArray(1, char(80)) + String("tcpip-forward") + char(1) + String("0.0.0.0") + U32(5001));
    server().Send(QByteArray(1, char(82)));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(server().Next(), QByteArray(1, char(80)) + String("tcpip-forward") + char(1) + String("0.0.0.0") + U32(5002));
    server().Send(QByteArray(1, char(81)) + U32(40000));
    ASSERT_EQ(Pump(), 0);
    // Not reached over IPv4 here: the loopback address goes in the command.
    EXPECT_EQ(Drain(), (QList<QByteArray>{data.left(1) + U32(12) + String("PORT 127,0,0,1,156,64\r\n"),
                                          data.left(1) + U32(12) + String("NOOP\r\n")}));
    EXPECT_EQ(ui.status, "FTP forwarding with an IPv6-based connection may not work");
    // A reply with nothing pending is ignored; malformed numbers pass.
    server().Send(QByteArray(1, char(81)) + U32(40001));
    ASSERT_EQ(Pump(), 0);
    // 999 does not fit into a byte, so the line is no usable PORT command and goes to the server
    // unchanged, without any forward being asked for.
    const QByteArray odd = "PORT 1,2,3,4,5,999\r\n";
    ASSERT_EQ(::send(client, odd.constData(), size_t(odd.size()), 0), odd.size());
    EXPECT_EQ(NextWithEvents(), data.left(1) + U32(12) + String(odd));
    ::close(client);
    EXPECT_EQ(engine->FirstFailure(), 0);
}

// A PORT whose data forward the server refuses must not reach the FTP
// server (it would connect to the client outside the tunnel): the client
// gets an FTP error, and the commands after it go on.
TEST_F(Ssh2ForwardTest, RefusedPortForwardIsAnsweredWithAnFtpErrorAndNotSent)
{
    serverVersion = "SSH-2.0-OtherServer_1.0";
    int client = -1;
    ASSERT_NO_FATAL_FAILURE(FtpClient(client));
    ASSERT_EQ(uint8_t(NextWithEvents()[0]), 90);
    server().Send(QByteArray(1, char(91)) + U32(1) + U32(12) + U32(0x100000) + U32(32768));
    ASSERT_EQ(Pump(), 0);
    const QByteArray commands = "PORT 127,0,0,1,4,1\r\nLIST\r\n";
    // LIST is sent together with PORT. It must neither overtake the command that waits for the
    // server's answer nor be lost with it.
    ASSERT_EQ(::send(client, commands.constData(), size_t(commands.size()), 0), commands.size());
    // Without bit 0x8 the server picks the port.
    EXPECT_EQ(NextWithEvents(), QByteArray(1, char(80)) + String("tcpip-forward") + char(1) + String("0.0.0.0") + U32(0));
    server().Send(QByteArray(1, char(82)));
    ASSERT_EQ(Pump(), 0);
    // The error line has 33 bytes with its line end. In this dialect one refusal settles the
    // matter; no second port is tried as it is with bit 0x8.
    EXPECT_EQ(ReadClient(client, 33), "425 Can't open data connection.\r\n");
    EXPECT_EQ(Drain(), QList<QByteArray>{QByteArray(1, char(94)) + U32(12) + String("LIST\r\n")});
    ::close(client);
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST(Ssh2FtpLines, LineEndsAndNumbers)
{
    // The value is the position behind the line end, or -1 while the line is incomplete. A CR at
    // the very end is not complete, because an LF may still follow; a CR followed by another
    // character ends the line by itself. Two bytes in either order count as one line end.
    const struct {
        QByteArray text;
        qsizetype end;
    } ends[] = {{"abc\r\nx", 5}, {"abc\nx", 4}, {"abc\r", -1}, {"abc\rx", 4}, {"abc", -1}, {"\n\r", 2}, {"", -1}};
    for (const auto &c : ends)
        EXPECT_EQ(SSH2Connection::FtpLineEnd(c.text), c.end) << c.text.toStdString();
    uint8_t n[6] = {};
    // Position 13 is the opening bracket. Six numbers from 0 to 255 are needed: one too few, one
    // over 255, an empty one or no digit at all makes the call fail.
    EXPECT_TRUE(SSH2Connection::ParseFtpNumbers("227 Entering (10,0,0,7,200,10).", 13, n));
    EXPECT_EQ(n[4], 200);
    EXPECT_EQ(n[5], 10);
    for (const char *bad : {"1,2,3,4,5", "1,2,3,4,5,256", "1,2,3,4,,6", "x"})
        EXPECT_FALSE(SSH2Connection::ParseFtpNumbers(bad, 0, n)) << bad;
}

// The engine over TCP, driven into each phase of the connection by the
// scripted server, and then sent what that phase must not take.
class Ssh2PhaseTest : public Ssh2ChannelTest {
protected:
    // These tests run over TCP, because they look at how the connection ends: an orderly end, a
    // reset, and data still queued when the socket closes.
    bool MakePair(int pair[2]) override { return TcpPair(pair); }

public:
    // The table's steps drive the fixture from outside.
    using Ssh2ChannelTest::LoggingIn;
    using Ssh2Test::Handshake;
    using Ssh2Test::hostKey;
    using Ssh2Test::server;
    using Ssh2Test::ServerDh;

    // Both KEXINITs are out: the engine waits for the exchange reply.
    QByteArray Exchanging(const KexOptions &o)
    {
        // This and the members named above are public because the steps in the test's table are
        // lambdas that reach the fixture through a reference, where protected members are out of
        // reach. The engine's exchange message stays unread, so a ServerDh that follows finds it.
        EXPECT_TRUE(engine->StartTransport(serverVersion + "\r\n"));
        EXPECT_EQ(server().ReadLine(), SSH2::ClientVersion());
        clientKexInit = server().Next();
        const QByteArray serverKexInit = KexInitPayload(o);
        server().Send(serverKexInit);
        EXPECT_EQ(Pump(), 0);
        return serverKexInit;
    }
    // Logged in; the session channel's open request is read, not answered.
    void LoggedIn()
    {
        LoggingIn();
        server().Send(QByteArray(1, char(52)));
        ASSERT_EQ(Pump(), 0);
        ASSERT_EQ(uint8_t(server().Next()[0]), 90);
        ASSERT_TRUE(engine->IsAuthenticated());
    }
    // Logged in, and the server has started a re-key: both KEXINITs are out.
    QByteArray Rekeying(const KexOptions &o)
    {
        // The session's open request has been read by LoggedIn, so the next message is the
        // engine's KEXINIT. It replaces the one in the fixture, and the server's is returned for
        // ServerDh.
        LoggedIn();
        const QByteArray serverKexInit = KexInitPayload(o);
        server().Send(serverKexInit);
        EXPECT_EQ(Pump(), 0);
        clientKexInit = server().Next();
        EXPECT_TRUE(clientKexInit.startsWith(char(20)));
        return serverKexInit;
    }
    static QString OutOfOrder(int number, const char *where)
    {
        // The text the owner is expected to get, for example "(21 during key exchange)". The
        // number is the refused message, the words name the phase.
        return QString("The server sent a message out of order (%1 %2). The connection was closed.")
            .arg(number)
            .arg(where);
    }
};

TEST_F(Ssh2PhaseTest, EachPhaseRefusesWhatItDoesNotTakeAndEndsTheConnection)
{
    using Self = Ssh2PhaseTest;
    const QByteArray extInfo = QByteArray(1, char(7)) + U32(1) + String("server-sig-algs") + String("ssh-rsa");
    const QByteArray channelData = QByteArray(1, char(94)) + U32(0) + String("impostor");
    KexOptions strict;
    strict.strict = true;
    // Each row first drives the engine into a phase and then sends it one message too many. The
    // byte array carries the server's KEXINIT from the first step to the second, for offences that
    // replay it or need a matching exchange hash.
    const struct {
        const char *name;
        // Drives the engine into the phase; returns what the offence needs.
        std::function<void(Self &, QByteArray &)> prepare;
        std::function<void(Self &, const QByteArray &)> offend;
        int32_t failure;
        QString reason;
    } cases[] = {
        {"NEWKEYS before the exchange reply", [](Self &t, QByteArray &) { t.Exchanging(KexOptions{}); },
         [](Self &t, const QByteArray &) { t.server().Send(QByteArray(1, char(21))); }, SSH2::MessageOutOfOrder,
         OutOfOrder(21, "during key exchange")},
        {"NEWKEYS before the exchange reply, strict", [&](Self &t, QByteArray &) { t.Exchanging(strict); },
         [](Self &t, const QByteArray &) { t.server().Send(QByteArray(1, char(21))); }, SSH2::StrictKexViolation,
         OutOfOrder(21, "during key exchange")},
        {"a second KEXINIT during the exchange",
         [](Self &t, QByteArray &kexInit) { kexInit = t.Exchanging(KexOptions{}); },
         [](Self &t, const QByteArray &kexInit) { t.server().Send(kexInit); }, SSH2::MessageOutOfOrder,
         OutOfOrder(20, "during key exchange")},
        {"a stray exchange message, strict", [&](Self &t, QByteArray &) { t.Exchanging(strict); },
         [](Self &t, const QByteArray &) { t.server().Send(QByteArray(1, char(40)) + "stray"); },
         SSH2::StrictKexViolation, OutOfOrder(40, "during key exchange")},
        {"EXT_INFO before the first NEWKEYS", [](Self &t, QByteArray &) { t.Exchanging(KexOptions{}); },
         [&](Self &t, const QByteArray &) { t.server().Send(extInfo); }, SSH2::MessageOutOfOrder,
         OutOfOrder(7, "during key exchange")},
        {"EXT_INFO after authentication", [](Self &t, QByteArray &) { t.LoggedIn(); },
         [&](Self &t, const QByteArray &) { t.server().Send(extInfo); }, SSH2::MessageOutOfOrder,
         OutOfOrder(7, "after authentication")},
        {"USERAUTH_SUCCESS before any request", [](Self &t, QByteArray &) { ASSERT_TRUE(t.Handshake({})); },
         [](Self &t, const QByteArray &) { t.server().Send(QByteArray(1, char(52))); }, SSH2::MessageOutOfOrder,
         OutOfOrder(52, "before the authentication service was accepted")},
        {"CHANNEL_OPEN_CONFIRMATION before authentication",
         [](Self &t, QByteArray &) { ASSERT_TRUE(t.Handshake({})); },
         [](Self &t, const QByteArray &) {
             t.server().Send(QByteArray(1, char(91)) + U32(0) + U32(7) + U32(65536) + U32(32768));
         },
         SSH2::MessageOutOfOrder, OutOfOrder(91, "before the authentication service was accepted")},
        {"CHANNEL_DATA during authentication", [](Self &t, QByteArray &) { t.LoggingIn(); },
         [&](Self &t, const QByteArray &) { t.server().Send(channelData); }, SSH2::MessageOutOfOrder,
         OutOfOrder(94, "during authentication")},
        {"CHANNEL_DATA during the first exchange", [](Self &t, QByteArray &) { t.Exchanging(KexOptions{}); },
         [&](Self &t, const QByteArray &) { t.server().Send(channelData); }, SSH2::MessageOutOfOrder,
         OutOfOrder(94, "during key exchange")},
        {"WINDOW_ADJUST during the first exchange", [](Self &t, QByteArray &) { t.Exchanging(KexOptions{}); },
         [](Self &t, const QByteArray &) { t.server().Send(QByteArray(1, char(93)) + U32(0) + U32(1000)); },
         SSH2::MessageOutOfOrder, OutOfOrder(93, "during key exchange")},
        {"another host key at a re-key",
         [](Self &t, QByteArray &kexInit) {
             // The key is replaced after the log-in, so the first exchange went through with the
             // old one. The signature of the second exchange is valid; what has to be refused is
             // that the key is not the one accepted before.
             kexInit = t.Rekeying(KexOptions{});
             EVP_PKEY_free(t.hostKey);
             t.hostKey = EVP_RSA_gen(1024);
         },
         [](Self &t, const QByteArray &kexInit) {
             QByteArray keys[6];
             // NEWKEYS is left out, so the reply is the last message of the exchange that the
             // engine gets, and the failure cannot come from a message behind it.
             t.ServerDh(KexOptions{}, kexInit, keys, false);
         },
         SSH2::HostKeyChanged, SSH2::HostKeyChangedText},
        {"a signature with bytes after its end",
         [](Self &t, QByteArray &kexInit) { kexInit = t.Exchanging(KexOptions{}); },
         [](Self &t, const QByteArray &kexInit) {
             KexOptions o;
             o.signatureTail = "x";
             QByteArray keys[6];
             t.ServerDh(o, kexInit, keys, false);
         },
         SSH2::BadHostKeySignature, SSH2::BadSignatureText},
        {"an RSA host key of 768 bits",
         [](Self &t, QByteArray &kexInit) {
             // Set before the exchange, since ServerDh makes a key only when there is none. The
             // reply is correct and properly signed, and the length of the key alone decides.
             t.hostKey = EVP_RSA_gen(768);
             kexInit = t.Exchanging(KexOptions{});
         },
         [](Self &t, const QByteArray &kexInit) {
             QByteArray keys[6];
             t.ServerDh(KexOptions{}, kexInit, keys, false);
         },
         SSH2::HostKeyTooShort,
         "The server's RSA host key is only 768 bits long. Corvantel refuses RSA host keys shorter than 1024 bits."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        QByteArray carried;
        c.prepare(*this, carried);
        ASSERT_EQ(engine->FirstFailure(), 0);
        const bool wasAuthenticated = engine->IsAuthenticated();
        // The holder comes in only after the first step, which reads with Pump. The offence is
        // then read by the event loop, and the owner sees the end as it would in the program.
        const cvtest::ReasonOwner &owner = UnderHolder().owner;
        c.offend(*this, carried);
        // What an impostor would send next is never taken.
        server().Send(QByteArray(1, char(6)) + String("ssh-userauth"));
        server().Send(QByteArray(1, char(52)));
        ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 10000))
            << "failure " << engine->FirstFailure();
        EXPECT_EQ(engine->FirstFailure(), c.failure);
        EXPECT_EQ(owner.error, platform::WSAECONNABORTED);
        EXPECT_EQ(owner.reasons, QStringList{c.reason});
        EXPECT_EQ(engine->IsAuthenticated(), wasAuthenticated);
        for (int slot = 0; slot < engine->ChannelCount(); ++slot) {
            if (const SSH2Channel *channel = engine->Channel(slot)) {
                // Some rows have a session channel that was asked for but not confirmed. It may
                // exist, but it must not have reached the open state.
                EXPECT_LT(channel->state, SSH2ChannelState::Open);
            }
        }
        // The server gets the disconnect and then the end of the stream.
        QByteArray last;
        // The engine may have sent other messages before it saw the offence, so the last one
        // before the end of the stream is checked.
        for (QByteArray m = server().Next(500); !m.isEmpty(); m = server().Next(500))
            last = m;
        EXPECT_TRUE(last.startsWith(char(1)));
        char byte;
        EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0);
    }
}

TEST_F(Ssh2PhaseTest, WhatTheRightPhasesTakeStillPasses)
{
    // EXT_INFO as the first message after the first NEWKEYS and right
    // before USERAUTH_SUCCESS; IGNORE inside a re-key; the same host key at
    // the re-key.
    const QByteArray extInfo = QByteArray(1, char(7)) + U32(1) + String("server-sig-algs") + String("rsa-sha2-256");
    ASSERT_TRUE(Handshake({}));
    server().Send(extInfo);
    server().Send(QByteArray(1, char(6)) + String("ssh-userauth"));
    ASSERT_EQ(Pump(), 0);
    ASSERT_EQ(uint8_t(server().Next()[0]), 50);
    // The second EXT_INFO is allowed because the log-in has not succeeded yet. The same message
    // one step later is refused in the test above.
    server().Send(extInfo);
    server().Send(QByteArray(1, char(52)));
    ASSERT_EQ(Pump(), 0);
    ASSERT_TRUE(engine->IsAuthenticated());
    EXPECT_TRUE(engine->HostKeyVerified());
    EXPECT_EQ(uint8_t(server().Next()[0]), 90);

    const QByteArray serverKexInit = KexInitPayload({});
    server().Send(serverKexInit);
    // This is not a strict exchange, and not the first one either, so an IGNORE between the
    // KEXINIT and the reply is taken.
    server().Send(QByteArray(1, char(2)) + String("keepalive"));
    ASSERT_EQ(Pump(), 0);
    clientKexInit = server().Next();
    QByteArray keys[6];
    ASSERT_TRUE(ServerDh({}, serverKexInit, keys));
    ServerSwitchSend({}, keys);
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(server().Next(300), QByteArray(1, char(21)));
    EXPECT_EQ(engine->Phase(), SSH2Phase::Connection);
    EXPECT_EQ(engine->FirstFailure(), 0);
}

TEST_F(Ssh2PhaseTest, ChannelMessagesBetweenTheKexInitAndNewKeysOfAReKeyAreTakenWhileLocalInputWaits)
{
    // A command whose input never ends: every pull gives 1000 bytes.
    int pulls = 0;
    QByteArray output;
    engine->SetCommand(
        "cat", [&](SSHProtocol *, const uint8_t *data, int length, bool) {
            output.append(reinterpret_cast<const char *>(data), length);
        },
        [&](SSHProtocol *, int &size, bool &end, bool &more, uint8_t *&buffer) {
            ++pulls;
            // The size comes in as the most that may be sent and goes out as what is given.
            // Neither flag is set, so the engine has to decide for itself when to pull again.
            size = std::min(size, 1000);
            buffer = new uint8_t[size_t(size)];
            std::memset(buffer, 'u', size_t(size));
            end = more = false;
        },
        false);
    LoggingIn();
    server().Send(QByteArray(1, char(52)));
    ASSERT_EQ(Pump(), 0);
    ASSERT_EQ(uint8_t(server().Next()[0]), 90);
    // A window far larger than what a key exchange may hold back.
    server().Send(QByteArray(1, char(91)) + U32(0) + U32(9) + U32(64u << 20) + U32(32768));
    ASSERT_EQ(Pump(), 0);
    ASSERT_EQ(uint8_t(server().Next()[0]), 98);
    server().Send(QByteArray(1, char(99)) + U32(0));
    ASSERT_EQ(Pump(), 0);
    // The command's start sets off one pull. This is the count the re-key is measured against.
    ASSERT_EQ(pulls, 1);
    ASSERT_EQ(server().Next(), QByteArray(1, char(94)) + U32(9) + String(QByteArray(1000, 'u')));

    // The server's KEXINIT, and its channel goes on before its NEWKEYS.
    const QByteArray serverKexInit = KexInitPayload({});
    server().Send(serverKexInit);
    // The server may go on with its channel until its own NEWKEYS. The two pieces of output stand
    // around a window adjust, a DEBUG and an UNIMPLEMENTED, so the joined text shows that none of
    // them stopped the parsing.
    server().Send(QByteArray(1, char(94)) + U32(0) + String("during "));
    server().Send(QByteArray(1, char(93)) + U32(0) + U32(4096));
    server().Send(QByteArray(1, char(4)) + char(1) + String("debug") + String(""));
    server().Send(QByteArray(1, char(3)) + U32(17));
    server().Send(QByteArray(1, char(94)) + U32(0) + String("the re-key"));
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(engine->FirstFailure(), 0);
    EXPECT_EQ(output, "during the re-key");
    clientKexInit = server().Next();
    ASSERT_TRUE(clientKexInit.startsWith(char(20)));
    // The window adjust did not pull input: nothing is read while the keys
    // change, and nothing but the exchange went out (no answer to DEBUG or
    // UNIMPLEMENTED either).
    EXPECT_EQ(pulls, 1);
    QByteArray keys[6];
    ASSERT_TRUE(ServerDh({}, serverKexInit, keys));
    ServerSwitchSend({}, keys);
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(server().Next(300), QByteArray(1, char(21)));
    ServerSwitchReceive({}, keys);
    // After our NEWKEYS the input flows again, under the new keys.
    EXPECT_EQ(pulls, 2);
    EXPECT_EQ(server().Next(), QByteArray(1, char(94)) + U32(9) + String(QByteArray(1000, 'u')));
    EXPECT_EQ(engine->Phase(), SSH2Phase::Connection);
    EXPECT_EQ(engine->FirstFailure(), 0);
    EXPECT_TRUE(server().framingErrors.isEmpty());
}

TEST_F(Ssh2PhaseTest, TheServersDisconnectIsWhyTheConnectionEnded)
{
    // Each: the DISCONNECT's code and text, then the server closes. A file
    // manager's window (the owner here) is shown only failures.
    const struct {
        // The code is turned into words where it is known and shown as a number where it is not,
        // as 99 is. The server's text is cleaned before it is shown: in the second row the run of
        // control characters becomes one blank and the last one is dropped. A text of 1000
        // characters is cut to 300 with dots behind it.
        uint32_t code;
        QByteArray description;
        QStringList shown;
    } cases[] = {
        {14, "Too many authentication failures",
         {"The server ended the connection: no more authentication methods available (Too many authentication "
          "failures)"}},
        {2, "bad\r\n\x1b[31mthing\x07", {"The server ended the connection: protocol error (bad [31mthing)"}},
        {99, "", {"The server ended the connection: reason 99."}},
        {2, QByteArray(1000, 'w'),
         {"The server ended the connection: protocol error (" + QString(300, 'w') + "...)"}},
        // The server's own end of the session is no failure.
        {11, "bye", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        TearDown();
        SetUp();
        LoggingIn();
        const cvtest::ReasonOwner &owner = UnderHolder().owner;
        server().Send(QByteArray(1, char(1)) + U32(c.code) + String(c.description) + String("en"));
        ::shutdown(fds[1], SHUT_WR);
        ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 10000));
        EXPECT_EQ(owner.reasons, c.shown);
    }
}

TEST_F(Ssh2PhaseTest, ARefusedHostKeyIsWhyTheConnectionWasNotMade)
{
    ui.unknownAnswer = HostKeyResult::DontConnect;
    // The holder is in place before the handshake, so the owner is there to hear the reason. Pump
    // still drives the reading, because the handshake runs without the event loop.
    const cvtest::ReasonOwner &owner = UnderHolder().owner;
    KexOptions o;
    ASSERT_FALSE(Handshake(o));
    ::shutdown(fds[1], SHUT_RDWR);
    ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 10000));
    EXPECT_EQ(owner.reasons, QStringList{SSHProtocol::HostKeyNotAcceptedText});
}

TEST_F(Ssh2PhaseTest, TheLastMessageReachesTheServerWholeBehindWhatWasQueued)
{
    // More is queued than the socket takes, and the server's bytes wait
    // unread behind the message that ends the connection: closed at once,
    // the socket would be reset and what it had not sent yet lost. The
    // disconnect arrives all the same, last, behind every byte queued.
    SessionOpen(64u << 20, 32768);
    const cvtest::ReasonOwner &owner = UnderHolder().owner;
    const QByteArray typed(8 << 20, 'k');
    ASSERT_EQ(engine->SendRaw(reinterpret_cast<const uint8_t *>(typed.constData()), int(typed.size())),
              int(typed.size()));
    ASSERT_GT(engine->GetUnsentByteCount(), 0u);
    // A second confirmation of the open channel, then as many IGNOREs as
    // the socket takes.
    QByteArray blob = server().Seal(QByteArray(1, char(91)) + U32(0) + U32(7) + U32(65536) + U32(32768));
    for (int i = 0; i < 512; ++i)
        blob += server().Seal(QByteArray(1, char(2)) + String(QByteArray(4096, 'i')));
    // Sent without waiting, because the socket may not take it all and the engine reads only when
    // the loop runs. A part is enough: more than 1024 bytes contain the confirmation whole and
    // leave bytes unread behind it.
    ASSERT_GT(::send(fds[1], blob.constData(), size_t(blob.size()), MSG_DONTWAIT), 1024);
    ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 10000));
    EXPECT_EQ(engine->FirstFailure(), SSH2::UnexpectedMessage);

    qsizetype data = 0;
    QByteArray last;
    EXPECT_TRUE(cvtest::WaitFor(
        [&] {
            // Reads in short turns so that the event loop can run in between and write the rest of
            // the engine's queue. The data bytes are counted without the 9 bytes of each message's
            // fields.
            for (QByteArray m = server().Next(10); !m.isEmpty(); m = server().Next(10)) {
                if (uint8_t(m[0]) == 94)
                    data += m.size() - 9;
                last = m;
            }
            return last.startsWith(char(1));
        },
        20000))
        << data << " bytes of data came, the disconnect did not";
    // All 8388608 bytes typed before the failure must have come ahead of the DISCONNECT.
    EXPECT_EQ(data, typed.size());
    EXPECT_EQ(last.left(5), QByteArray(1, char(1)) + U32(2));
    EXPECT_TRUE(server().framingErrors.isEmpty()) << server().framingErrors.join("|").toStdString();
    char byte;
    EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0);
}

TEST_F(Ssh2PhaseTest, AnExchangeThatNeverEndsCannotHoldBackWithoutBound)
{
    Rekeying(KexOptions{});
    ASSERT_TRUE(engine->KeyExchangeInProgress());
    sshbuf data;
    data.PutByte(94);
    data.PutUint32(0);
    data.PutString(QByteArray(65536, 'd'));
    int sent = 0;
    // The server never sends its reply, so each message is held back until the bound is reached. A
    // message has 65545 bytes and 16 MiB hold 255 of them; the next one fails and ends the
    // connection. The limit of 1000 keeps the loop finite if the bound did not work.
    while (sent < 1000 && engine->SendPacket(data))
        ++sent;
    EXPECT_EQ(sent, int(SSH2Transport::DeferredLimit / (data.GetLength())));
    EXPECT_TRUE(engine->IsClosing());
    EXPECT_EQ(engine->FirstFailure(), 510);
}

TEST_F(Ssh2PhaseTest, TheDisconnectBehindTheLastChannelCloseIsWhyTheConnectionEnded)
{
    // The server closes the session and says why right behind it (as
    // asyncssh's disconnect() does); this side's own close of the
    // connection, set off by the channel's close, must not drop the reason.
    SessionOpen(100000, 32768);
    const cvtest::ReasonOwner &owner = UnderHolder().owner;
    // The engine answers the close of its last channel by leaving the connection on its own
    // account. The DISCONNECT right behind must still be read, as it holds the one explanation the
    // owner can be given.
    server().Send(QByteArray(1, char(97)) + U32(0));
    server().Send(QByteArray(1, char(1)) + U32(2) + String("Idle timeout exceeded, come back later") + String("en"));
    ::shutdown(fds[1], SHUT_WR);
    ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 10000));
    EXPECT_EQ(owner.reasons,
              QStringList{"The server ended the connection: protocol error (Idle timeout exceeded, come back later)"});
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join("|").toStdString();
}

TEST_F(Ssh2PhaseTest, AnEndBeforeTheLogInWasCompleteIsAFailure)
{
    // The server ends without a word: before the log-in that is no normal
    // end, unless the socket's own error says more; after it, it is.
    const struct {
        bool loggedIn;
        bool reset;
        QStringList shown;
    } cases[] = {
        {false, false, {SSHProtocol::ClosedBeforeLogInText}},
        {false, true, {"The remote host reset the connection."}},
        {true, false, {}},
    };
    for (const auto &c : cases) {
        // Gives each case its own number in a failure message: 0 and 1 before the log-in without
        // and with a reset, 2 after it.
        SCOPED_TRACE(c.loggedIn * 2 + c.reset);
        TearDown();
        SetUp();
        if (c.loggedIn)
            LoggedIn();
        else
            LoggingIn();
        const cvtest::ReasonOwner &owner = UnderHolder().owner;
        if (c.reset) {
            // Lingering with a time of 0 makes the close send a reset instead of an orderly end,
            // so the engine's read fails with an error and does not return 0.
            linger hard{1, 0};
            setsockopt(fds[1], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fds[1]);
            // The descriptor is closed already. Its number is cleared so that TearDown does not
            // close whatever has been given that number since.
            fds[1] = -1;
        } else {
            ::shutdown(fds[1], SHUT_WR);
        }
        ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 10000));
        EXPECT_EQ(owner.reasons, c.shown);
    }
}

TEST_F(Ssh2PhaseTest, AServerThatEndsWhileTheHostKeyQuestionIsOpenIsHeardOut)
{
    // The question is open (its loop runs) when the server ends the
    // connection; what it sent meanwhile is read once the question is
    // gone. Its DISCONNECT is read when it came under the keys in force;
    // behind its NEWKEYS nothing can be read, and the end is one before
    // the log-in.
    const struct {
        bool newKeys;
        QString shown;
    } cases[] = {
        {false, "The server ended the connection: protocol error (Login timeout expired)"},
        {true, SSHProtocol::ClosedBeforeLogInText},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.newKeys);
        TearDown();
        SetUp();
        KexOptions o;
        const QByteArray serverKexInit = Exchanging(o);
        QByteArray keys[6];
        // The reply is written before the holder exists and waits in the socket. The question
        // opens only when the event loop reads it, and by then the dialog handler is set.
        ASSERT_TRUE(ServerDh(o, serverKexInit, keys, c.newKeys));
        // In this case the server encrypts its DISCONNECT with the new keys. The engine has not
        // taken those keys while the question is open, so it cannot read the message and has to
        // report a close before the log-in.
        if (c.newKeys)
            ServerSwitchSend(o, keys);
        int closedDuringQuestion = -1;
        // A pointer, since the holder and its owner are made only after the handler that uses
        // them. It is filled before the loop runs and the handler can be called.
        const cvtest::ReasonOwner *owner = nullptr;
        ui.duringDialog = [&] {
            server().Send(QByteArray(1, char(1)) + U32(2) + String("Login timeout expired") + String("en"));
            ::shutdown(fds[1], SHUT_WR);
            cvtest::Settle(500);
            // The connection must not be reported as closed while the question is still open,
            // although the server has ended it. The count is taken here and compared after the
            // loop.
            closedDuringQuestion = owner->closes;
            // As the real question answers when it is closed under it.
            ui.unknownAnswer = HostKeyResult::Aborted;
        };
        owner = &UnderHolder().owner;
        ASSERT_TRUE(cvtest::WaitFor([&] { return owner->closes > 0; }, 10000));
        EXPECT_EQ(ui.unknownAsked, 1);
        EXPECT_EQ(closedDuringQuestion, 0);
        EXPECT_EQ(owner->reasons, QStringList{c.shown});
        EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join("|").toStdString();
        // The handler refers to variables of this round of the loop and must not outlive them.
        ui.duringDialog = nullptr;
    }
}

TEST_F(Ssh2PhaseTest, WhatTheServerSendsAfterTheUsersDisconnectIsDropped)
{
    // The user disconnects and the window goes; the server (a proxy in
    // front of it) keeps sending, garbage among it. Nothing of it is
    // parsed or shown: the engine lets its socket go at once, and the
    // disconnect reaches the server.
    SessionOpen(100000, 32768);
    cvtest::HeldConnection &held = UnderHolder();
    // Shutdown queues the DISCONNECT, and taking the owner away then lets the holder drop the
    // engine. The lookup by protocol confirms that it is gone.
    engine->Shutdown();
    held.holder->DetachSCPForm(&held.owner);
    EXPECT_FALSE(held.holder->FindByProtocol(engine));
    // The holder has deleted the engine, so the pointer is cleared before anything else could use
    // it.
    engine = nullptr;
    server().Send(QByteArray(1, char(94)) + U32(0) + String("still here"));
    server().SendRaw(QByteArray(4096, '\x7f'));
    cvtest::Settle(300);
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join("|").toStdString();
    QList<QByteArray> last;
    for (QByteArray m = server().Next(500); !m.isEmpty(); m = server().Next(500))
        last << m;
    ASSERT_FALSE(last.isEmpty());
    // Earlier messages may still come out first. The last one must be the DISCONNECT with reason
    // 11, by application.
    EXPECT_EQ(last.back().left(5), QByteArray(1, char(1)) + U32(11));
}

TEST_F(Ssh2PhaseTest, InputTypedDuringAReKeyWaitsWithinTheBound)
{
    // Typed and pasted input waits in the channel while the keys change and
    // goes out under the new ones; a server that never finishes its
    // exchange cannot make it pile up past the bound.
    SessionOpen(64u << 20, 32768);
    const QByteArray piece(1 << 20, 'p');
    // True only when the whole piece of 1 MiB was taken. A smaller result means that the bound was
    // reached.
    auto type = [&] {
        return engine->SendRaw(reinterpret_cast<const uint8_t *>(piece.constData()), int(piece.size())) ==
               int(piece.size());
    };
    KexOptions o;
    QByteArray serverKexInit = KexInitPayload(o);
    server().Send(serverKexInit);
    ASSERT_EQ(Pump(), 0);
    clientKexInit = server().Next();
    ASSERT_TRUE(clientKexInit.startsWith(char(20)));
    // 8 MiB are half the bound, so everything is accepted and has to arrive later without loss.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(type());
    // Nothing of it goes before the new keys: the exchange's own message is
    // the next the server reads.
    QByteArray keys[6];
    ASSERT_TRUE(ServerDh(o, serverKexInit, keys));
    ServerSwitchSend(o, keys);
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(server().Next(300), QByteArray(1, char(21)));
    ServerSwitchReceive(o, keys);
    qsizetype arrived = 0;
    // No event loop runs here, so the test calls the write handler itself whenever it has made
    // room by reading. Messages other than data are passed over. After 20 reads without a message
    // it gives up, and the comparison below shows how much is missing.
    for (int quiet = 0; arrived < 8 * piece.size() && quiet < 20;) {
        engine->OnWritable();
        const QByteArray m = server().Next(100);
        if (m.isEmpty())
            ++quiet;
        else if (uint8_t(m[0]) == 94)
            arrived += m.size() - 9;
    }
    EXPECT_EQ(arrived, 8 * piece.size());
    EXPECT_EQ(engine->FirstFailure(), 0);

    // The next exchange never ends: 16 MiB wait, and no more.
    serverKexInit = KexInitPayload(o);
    server().Send(serverKexInit);
    ASSERT_EQ(Pump(), 0);
    ASSERT_TRUE(engine->KeyExchangeInProgress());
    int taken = 0;
    // With pieces of 1 MiB the bound of 16 MiB is reached after 16. The limit of 40 ends the loop
    // if nothing stopped it. The data delivered before must not count towards the new total.
    while (taken < 40 && type())
        ++taken;
    EXPECT_EQ(taken, int(SSH2Transport::DeferredLimit / piece.size()));
    EXPECT_EQ(engine->FirstFailure(), 510);
    EXPECT_TRUE(engine->IsClosing());
}

TEST_F(Ssh2PhaseTest, NoCommonAlgorithmNamesTheListAndBothOffers)
{
    KexOptions o;
    // Neither name is in the engine's offer, while the other lists do match. The report therefore
    // has to name the host key list and show what each side offered.
    o.hostKeyAlgorithm = "ssh-ed25519,ecdsa-sha2-nistp256";
    const cvtest::ReasonOwner &owner = UnderHolder().owner;
    ASSERT_TRUE(engine->StartTransport(serverVersion + "\r\n"));
    ASSERT_EQ(server().ReadLine(), SSH2::ClientVersion());
    clientKexInit = server().Next();
    server().Send(KexInitPayload(o));
    ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 10000));
    EXPECT_EQ(engine->FirstFailure(), SSH2::NoCommonAlgorithm);
    EXPECT_EQ(owner.reasons,
              QStringList{"No matching host key algorithm was found: the server and Corvantel have none in common.\n"
                          "The server offers: ssh-ed25519, ecdsa-sha2-nistp256\n"
                          "Corvantel offers: rsa-sha2-512, rsa-sha2-256, ssh-rsa, ssh-dss"});
    const QByteArray disconnect = server().Next();
    // Code 3 says that the key exchange failed. No keys exist yet, so the message arrives as a
    // plain packet.
    EXPECT_EQ(disconnect.left(5), QByteArray(1, char(1)) + U32(3));
}

} // namespace
