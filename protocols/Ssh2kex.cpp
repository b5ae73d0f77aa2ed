// SSH-2 key exchange: version and compatibility, KEXINIT and negotiation,
// Curve25519 and the Diffie-Hellman groups 1 and 14, the strict key exchange,
// host key signature and the known-host check, key derivation.
#include "protocols/Ssh2trans.h"

#include "core/Interactor.h"
#include "platform/Registry.h"
#include "protocols/Sshoptions.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#ifdef CV_FUZZING
bool cvFuzzAcceptSignatures = false;
SSH2Algorithms *cvFuzzReceiveKeys = nullptr;
int cvFuzzReceiveKeysTaken = 0;
#endif

namespace {

// Key exchange methods in the order offered. The codes: 0 group 1 with
// SHA-1, 1 group 14 with SHA-1, 2 group 14 with SHA-256, 3 Curve25519 (both
// of its names).
const char *const KexNames[] = {"curve25519-sha256",          "curve25519-sha256@libssh.org",
                                "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
                                "diffie-hellman-group1-sha1",    nullptr};
// Read in step with KexNames, KexPositions and KexEnabled by NegotiateAlgorithm, which stops at
// the nullptr in KexNames. A new method needs an entry at the same index in all four arrays.
const int KexCodes[] = {3, 3, 2, 1, 0};
const int32_t KexPositions[] = {0, 1, 2, 3, 4};
const uint8_t KexEnabled[] = {1, 1, 1, 1, 1};
constexpr int KexGroup1 = 0;
constexpr int KexGroup14Sha256 = 2;
constexpr int KexCurve25519 = 3;
// Markers of the first KEXINIT, never negotiated as methods: the server may
// send its extensions (RFC 8308), and the strict key exchange.
const char ExtInfoClient[] = "ext-info-c";
const char StrictClient[] = "kex-strict-c-v00@openssh.com";
const char StrictServer[] = "kex-strict-s-v00@openssh.com";

constexpr uint32_t DisconnectProtocolError = 2;
constexpr uint32_t DisconnectKeyExchangeFailed = 3;
constexpr uint32_t DisconnectHostKeyNotVerifiable = 9;
constexpr uint32_t DisconnectByApplication = 11;

// The three names must stay in the order of compressionEnabled in OnKexInit, which switches the
// two zlib entries on or off by index, and must match the literal list that SendKexInit sends.
const char *const CompressionNames[] = {"zlib", "zlib@openssh.com", "none", nullptr};
const int CompressionCodes[] = {0, 1, 2};
const int32_t CompressionPositions[] = {0, 1, 2};

// Host key algorithm codes are table positions: 0 "ssh-rsa", 1 "ssh-dss",
// 2 "rsa-sha2-256", 3 "rsa-sha2-512".
const int HostKeyCodes[] = {0, 1, 2, 3};
const int MacCodes[] = {0, 1, 2, 3, 4, 5, 6};
// Table positions 13-15 hold aes256/192/128-ctr, whose type codes run the
// other way.
const int CipherCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 14, 13};

struct BnFree {
    // Wipes the number before freeing it, because the same holder carries the shared secret K as
    // well as public values.
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The hash of a key exchange method: SHA-1 for the two methods of RFC 4253,
// SHA-256 for the others.
const EVP_MD *KexHash(int kex) { return kex == KexCurve25519 || kex == KexGroup14Sha256 ? EVP_sha256() : EVP_sha1(); }

// Sizes out to the digest length and fails unless exactly that many bytes were written. Since out
// is resized before the data is read, the two must not be the same object.
bool Digest(const EVP_MD *md, const QByteArray &data, QByteArray &out)
{
    out.resize(EVP_MD_get_size(md));
    unsigned int n = 0;
    return EVP_Digest(data.constData(), static_cast<size_t>(data.size()), reinterpret_cast<uint8_t *>(out.data()), &n,
                      md, nullptr) == 1 &&
           int(n) == out.size();
}

// The group's prime: Oakley group 2 (RFC 2409) or group 14 (RFC 3526).
BIGNUM *GroupPrime(int kex)
{
    // The caller owns the returned number and must free it; null means the library could not
    // allocate it. Every code other than group 1 gives the 2048-bit prime.
    return kex == KexGroup1 ? BN_get_rfc2409_prime_1024(nullptr) : BN_get_rfc3526_prime_2048(nullptr);
}

// The signature name and hash of each host key algorithm code.
const char *SignatureName(int hostKey)
{
    static const char *const names[] = {"ssh-rsa", "ssh-dss", "rsa-sha2-256", "rsa-sha2-512"};
    return hostKey >= 0 && hostKey < 4 ? names[hostKey] : "";
}
const EVP_MD *SignatureHash(int hostKey)
{
    // Codes 0 and 1 both fall through to SHA-1, the hash that belongs to the plain "ssh-rsa" and
    // "ssh-dss" signatures.
    return hostKey == 2 ? EVP_sha256() : hostKey == 3 ? EVP_sha512() : EVP_sha1();
}

QString KeyKindText(int keyType) { return keyType == 2 ? "SSH2 DSA key" : "SSH2 RSA key"; }

} // namespace

QByteArray SSH2::ClientVersion()
{
    // Built once, since the line sent in StartTransport and the one hashed in FinishKex must be
    // the same bytes or the server's signature will not verify. A space would begin the comment
    // part of an SSH version line, so the text becomes "SSH-2.0-Corvantel-$Revision:_1.80_$".
    static const QByteArray line = [] {
        QByteArray text = "SSH-2.0-Corvantel-$Revision: 1.80 $";
        text.replace(' ', '_');
        return text;
    }();
    return line;
}

// Looks at the software name after the second dash and returns a set of bits, or 0 for a line with
// fewer than two dashes or an unlisted name. The tests run from the special to the general, so
// their order matters. Of these bits, DeriveKeys reads 0x1, which is set in 0x1F but in none of
// the other results.
uint32_t SSH2::CompatibilityBits(const QByteArray &version)
{
    const qsizetype first = version.indexOf('-');
    const qsizetype second = first < 0 ? -1 : version.indexOf('-', first + 1);
    if (second < 0)
        return 0;
    const QByteArray software = version.mid(second + 1);
    if (software.contains("Windows NT") || software.contains("WinSSHD"))
        return 0x20;
    if (software.startsWith("2.0.1")) {
        // Position 4 is the "1" already matched, so the whole last number is read. "2.0.10" gives
        // 10 and the result 0x1F, while "2.0.13" gives 13 and goes on to the "2.0." prefix below,
        // which returns 0x1E.
        const QByteArray rest = software.mid(4);
        qsizetype digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        if (rest.left(digits).toInt() <= 10)
            return 0x1F;
    }
    // "2.3.0" has to be tried here, before the wider "2.3." of the next loop, which would give it
    // 0x1A instead of 0x1E.
    for (const char *prefix : {"2.0.", "2.1.", "2.1 ", "2.2.", "2.3.0"})
        if (software.startsWith(prefix))
            return 0x1E;
    for (const char *prefix : {"2.3.", "2.4.", "3."})
        if (software.startsWith(prefix))
            return 0x1A;
    if (software.startsWith("OpenSSH_"))
        return 0xD8;
    return 0;
}

void SSH2::DetectServerBugs() { compatibility = CompatibilityBits(serverVersion); }

bool SSH2::StartTransport(const QByteArray &serverLine)
{
    // The version goes into the exchange hash without its line ending, so the text is cut at the
    // first CR or, when there is none, at the first LF. A line with neither is taken whole.
    qsizetype end = serverLine.indexOf('\r');
    if (end < 0)
        end = serverLine.indexOf('\n');
    serverVersion = end < 0 ? serverLine : serverLine.left(end);

    if (!transport.SendLine(ClientVersion() + "\r\n"))
        return Fail(7);
    DetectServerBugs();
    if (!SendKexInit())
        return Fail(8);
    // Being in KexInit tells OnKexInit that our KEXINIT is already out. In any other phase it
    // treats the server's KEXINIT as the start of a re-key and sends ours first.
    phase = SSH2Phase::KexInit;
    resume = SSH2Phase::Service;
    return true;
}

// Writes the message in the fixed order of the protocol: number, 16 random bytes, ten name-lists,
// a flag and a reserved word. Ciphers, MACs and compression appear twice, client to server and
// then server to client, with the same offer both ways. OnKexInit must later choose from the same
// tables and options, or it could settle on something that was not offered.
bool SSH2::SendKexInit()
{
    SSHOptions &options = SSHOptions::Instance();
    const bool compress = profile && profile->compresslevel != 0;
    sshbuf message;
    if (!message.PutByte(MsgKexInit) || !message.PutRandom(16))
        return Fail(27);
    static const int ownIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    QByteArray methods;
    for (int i = 0; KexNames[i]; ++i)
        methods += QByteArray(i ? "," : "") + KexNames[i];
    // The markers only in the first KEXINIT of the connection.
    if (kex.count == 0)
        methods += QByteArray(",") + ExtInfoClient + "," + StrictClient;
    if (!message.PutString(methods))
        return Fail(28);
    if (!message.PutNameList(HostKeyNames(), ownIds, options.ssh2Pubkeys.position, options.ssh2Pubkeys.enabled))
        return Fail(29);
    for (int i = 0; i < 2; ++i)
        if (!message.PutNameList(CipherNames(), ownIds, options.ssh2Ciphers.position, options.ssh2Ciphers.enabled))
            return Fail(30 + i);
    for (int i = 0; i < 2; ++i)
        if (!message.PutNameList(MacNames(), ownIds, options.ssh2MACs.position, options.ssh2MACs.enabled))
            return Fail(32 + i);
    for (int i = 0; i < 2; ++i) {
        // Must agree with compressionEnabled in OnKexInit: a name offered here but disabled there
        // could not be chosen, and the reverse would choose a name the server was not shown.
        const char *list = compress ? "zlib,zlib@openssh.com,none" : "none";
        if (!message.PutString(list, -1))
            return Fail(34 + i);
    }
    // Two empty language lists, then the flag saying that no guessed packet follows, then the
    // reserved word, which is zero.
    if (!message.PutString("", 0) || !message.PutString("", 0) || !message.PutBool(false) || !message.PutUint32(0))
        return Fail(36);
    // Kept whole, message number and random bytes included, because FinishKex hashes it and
    // NoCommonAlgorithmFound reads our offer back out of it. A re-key replaces it with the new
    // message.
    kex.clientKexInit = message.ToByteArray();
    return SendPacket(message) || Fail(44);
}

// Returns the code of the enabled name with the lowest position that the server also lists, or -1
// if there is none. Our preference decides and the order of the server's list plays no part. With
// positions {1, 0} and both names offered by the server, the second entry wins; on equal positions
// the earlier entry stays.
int SSH2::NegotiateAlgorithm(const char *const *clientNames, const int *codes, const int32_t *positions,
                             const uint8_t *enabled, const QList<QByteArray> &serverNames)
{
    int best = -1;
    // Acts as an upper bound too: an entry whose position is 999 or more is passed over, as is one
    // with a negative position.
    int32_t bestPosition = 999;
    for (int i = 0; clientNames[i]; ++i) {
        if (!enabled[i] || positions[i] >= bestPosition || positions[i] < 0)
            continue;
        if (serverNames.contains(QByteArray(clientNames[i]))) {
            best = codes[i];
            bestPosition = positions[i];
        }
    }
    return best;
}

// Takes the server's KEXINIT through to our first exchange message: it keeps the payload for the
// hash, reads the lists, settles the strict mode, judges a guessed packet, negotiates into
// kex.pending and then sends the ECDH or DH value. The reply comes back through OnKexDhReply,
// which uses the method stored here.
bool SSH2::OnKexInit(sshinbuf &in)
{
    if (phase != SSH2Phase::KexInit) {
        // The server starts a re-key: answer with our own KEXINIT first.
        // What the layers above send waits from here until our NEWKEYS.
        resume = phase;
        if (!SendKexInit())
            return Fail(247);
    }
    phase = SSH2Phase::KexReply;
    transport.BeginKeyExchange();

    // Copied before the fields are read, so that the 16 random bytes are still included. The
    // exchange hash covers the payload from its message number on, which is why byte 0 is filled
    // in below.
    kex.serverKexInit = in.CopyRemaining(1);
    if (kex.serverKexInit.isEmpty())
        return Fail(248);
    kex.serverKexInit[0] = char(MsgKexInit);
    if (!in.Skip(16))
        return Fail(249);
    // In wire order: 0 key exchange, 1 host key, 2 and 3 ciphers, 4 and 5 MACs, 6 and 7
    // compression, 8 and 9 languages. The language lists are read just to reach the flag behind
    // them. A failure code of 250 plus the index tells which list was malformed.
    QList<QByteArray> lists[10];
    for (int i = 0; i < 10; ++i)
        if (!in.GetNameList(lists[i]))
            return Fail(250 + i);
    bool guessFollows = false;
    if (!in.GetBool(guessFollows))
        return Fail(260);

    // The strict key exchange is decided by the first KEXINIT alone; under
    // it the server's KEXINIT must have been its first message.
    if (kex.count == 0 && !kex.strict && lists[0].contains(StrictServer)) {
        kex.strict = true;
        transport.SetStrictKex();
        if (transport.CurrentSequence() != 0) {
            AbortConnection(DisconnectProtocolError);
            return Fail(StrictKexViolation);
        }
    }

    SSHOptions &options = SSHOptions::Instance();
    if (guessFollows) {
        // Finds the host key algorithm we prefer most: the enabled entry with the lowest position,
        // and the lower index if two are equal. It stays -1 when nothing is enabled, which makes
        // the guess count as wrong.
        int preferred = -1;
        for (int i = 0; i < SSHOptions::SSH2PubkeyCount; ++i)
            if (options.ssh2Pubkeys.enabled[i] &&
                (preferred < 0 || options.ssh2Pubkeys.position[i] < options.ssh2Pubkeys.position[preferred]))
                preferred = i;
        // The guess is right only when both sides put the same key exchange method and the same
        // host key algorithm first. A server list that begins with "diffie-hellman-group14-sha256"
        // makes it wrong, even if that method ends up being negotiated.
        const bool right = !lists[0].isEmpty() && lists[0].first() == KexNames[0] && preferred >= 0 &&
                           !lists[1].isEmpty() && lists[1].first() == HostKeyNames()[preferred];
        // The server's guessed exchange message is dropped unread.
        if (!right)
            phase = SSH2Phase::KexGuess;
    }

    const bool compress = profile && profile->compresslevel != 0;
    // "none" stays enabled even when the profile asks for compression, so a server without zlib
    // can still be used.
    const uint8_t compressionEnabled[] = {uint8_t(compress), uint8_t(compress), 1};
    SSH2Algorithms &p = *kex.pending;
    p.kex = NegotiateAlgorithm(KexNames, KexCodes, KexPositions, KexEnabled, lists[0]);
    p.hostKey = NegotiateAlgorithm(HostKeyNames(), HostKeyCodes, options.ssh2Pubkeys.position,
                                   options.ssh2Pubkeys.enabled, lists[1]);
    p.cipherSend = NegotiateAlgorithm(CipherNames(), CipherCodes, options.ssh2Ciphers.position,
                                      options.ssh2Ciphers.enabled, lists[2]);
    p.cipherReceive = NegotiateAlgorithm(CipherNames(), CipherCodes, options.ssh2Ciphers.position,
                                         options.ssh2Ciphers.enabled, lists[3]);
    p.macSend = NegotiateAlgorithm(MacNames(), MacCodes, options.ssh2MACs.position, options.ssh2MACs.enabled,
                                   lists[4]);
    p.macReceive = NegotiateAlgorithm(MacNames(), MacCodes, options.ssh2MACs.position, options.ssh2MACs.enabled,
                                      lists[5]);
    p.compressionSend =
        NegotiateAlgorithm(CompressionNames, CompressionCodes, CompressionPositions, compressionEnabled, lists[6]);
    p.compressionReceive =
        NegotiateAlgorithm(CompressionNames, CompressionCodes, CompressionPositions, compressionEnabled, lists[7]);
    // The order must follow the wire order of the lists, since the loop below uses one index for
    // the choice, for the server's list and for the wording in NoCommonAlgorithmFound. The first
    // list without a match is the one reported.
    const int32_t chosen[8] = {p.kex,     p.hostKey,    p.cipherSend,      p.cipherReceive,
                               p.macSend, p.macReceive, p.compressionSend, p.compressionReceive};
    for (int list = 0; list < 8; ++list)
        if (chosen[list] < 0)
            return NoCommonAlgorithmFound(list, lists[list]);

    if (p.kex == KexCurve25519)
        return SendKexEcdhInit() || Fail(262);
    BIGNUM *prime = GroupPrime(p.kex);
    if (!prime)
        return Fail(262);
    // SendKexDhInit takes the prime as big-endian bytes and works out the private length from
    // their count: 128 bytes for group 1 and 256 for group 14. Both groups use the generator 2.
    QByteArray bytes(BN_num_bytes(prime), '\0');
    BN_bn2bin(prime, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_free(prime);
    return SendKexDhInit(reinterpret_cast<const uint8_t *>(bytes.constData()), int(bytes.size()), 2) || Fail(262);
}

// May be called at any stage and repeatedly, because the library's free functions accept null and
// the pointers are cleared here. The cleared pointers also make the reply handlers refuse a reply
// that arrives when no exchange is under way. The private DH value is wiped before it is freed.
void SSH2::FreeKex()
{
    BN_clear_free(kex.dhPrivate);
    BN_free(kex.dhPublic);
    BN_free(kex.dhPrime);
    kex.dhPrivate = kex.dhPublic = kex.dhPrime = nullptr;
    EVP_PKEY_free(kex.ecdhKey);
    kex.ecdhKey = nullptr;
    kex.ecdhPublic.clear();
}

// Makes a fresh X25519 key pair for this exchange. The private half waits in kex.ecdhKey for
// OnKexEcdhReply, and the public half is kept as sent because it goes into the exchange hash.
bool SSH2::SendKexEcdhInit()
{
    FreeKex();
    kex.ecdhKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!kex.ecdhKey)
        return Fail(52);
    // Goes in as the room available and comes back as the number of bytes written, so both uses
    // must be 32.
    size_t length = 32;
    kex.ecdhPublic.resize(32);
    if (EVP_PKEY_get_raw_public_key(kex.ecdhKey, reinterpret_cast<uint8_t *>(kex.ecdhPublic.data()), &length) != 1 ||
        length != 32)
        return Fail(53);
    // SSH_MSG_KEX_ECDH_INIT has the number of KEXDH_INIT.
    sshbuf message;
    if (!message.PutByte(MsgKexDhInit) || !message.PutString(kex.ecdhPublic))
        return Fail(56);
    return SendPacket(message) || Fail(506);
}

// Picks a random x and sends e = g^x mod p. The values x, e and p stay in kex until the reply: x
// and p to compute the secret, p also to bound the server's value, and e for the exchange hash.
bool SSH2::SendKexDhInit(const uint8_t *prime, int primeLength, uint32_t generator)
{
    FreeKex();
    kex.dhPrime = BN_bin2bn(prime, primeLength, nullptr);
    Bn g(BN_new());
    kex.dhPrivate = BN_secure_new();
    kex.dhPublic = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    if (!kex.dhPrime || !g || !kex.dhPrivate || !kex.dhPublic || !ctx) {
        BN_CTX_free(ctx);
        return Fail(51);
    }
    // The private value has the length the crypto library gives these groups
    // by default: twice the group's strength in bits (80 for the 1024-bit
    // group, 112 for the 2048-bit one), its top bit set, so 2 <= x <= p-2.
    const int privateBits = primeLength * 8 >= 2048 ? 224 : 160;
    // With 160 bits and the top bit set, x lies between 2^159 and 2^160 - 1. The exponentiation
    // runs in constant time so that its duration does not depend on x; this Montgomery form needs
    // an odd modulus, which both primes are.
    const bool ok = BN_set_word(g.get(), generator) &&
                    BN_priv_rand(kex.dhPrivate, privateBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) &&
                    BN_mod_exp_mont_consttime(kex.dhPublic, g.get(), kex.dhPrivate, kex.dhPrime, ctx, nullptr);
    BN_CTX_free(ctx);
    if (!ok)
        return Fail(54);
    sshbuf message;
    if (!message.PutByte(MsgKexDhInit) || !message.PutMpint(kex.dhPublic))
        return Fail(55);
    return SendPacket(message) || Fail(57);
}

// Checks that the server signed the exchange hash with the key in hostKeyBlob. It reports no error
// code of its own: for a malformed key, a wrong name or a bad signature it returns false, and
// FinishKex turns that into the failure and the message.
bool SSH2::VerifyHostKeySignature(const QByteArray &hostKeyBlob, const QByteArray &signature, const QByteArray &hash)
{
    sshinbuf keyIn(hostKeyBlob);
    EVP_PKEY *raw = nullptr;
    int keyType = 0;
    if (!keyIn.GetPublicKey(nullptr, &raw, nullptr, &keyType))
        return false;
    // Takes ownership at once, so that each return below frees the key.
    Pkey key(raw);
    // The key must be of the negotiated kind: the three RSA algorithms share
    // the "ssh-rsa" key.
    const int hostKey = kex.pending->hostKey;
    // Code 1 must go with a DSA key (type 2) and the other codes with a key that is not. If
    // "rsa-sha2-256" (code 2) was negotiated and a DSA key arrives, the two comparisons differ and
    // the key is refused.
    if ((hostKey == 1) != (keyType == 2) || hostKey < 0 || hostKey > 3)
        return false;

    // The signature is named as the algorithm negotiated, and made with its
    // hash.
    sshinbuf sigIn(signature);
    QByteArray sigType, blob;
    if (!sigIn.GetString(sigType) || !sigIn.GetString(blob) || sigIn.GetRemaining() != 0)
        return false;
    // Without this, a server could answer a negotiated "rsa-sha2-512" with an "ssh-rsa" signature,
    // which uses SHA-1.
    if (sigType != SignatureName(hostKey))
        return false;

    QByteArray der;
    if (keyType == 2) {
        // r and s, 20 bytes each, into the DER form the library verifies.
        if (blob.size() != 40)
            return false;
        DSA_SIG *sig = DSA_SIG_new();
        BIGNUM *r = BN_bin2bn(reinterpret_cast<const uint8_t *>(blob.constData()), 20, nullptr);
        BIGNUM *s = BN_bin2bn(reinterpret_cast<const uint8_t *>(blob.constData()) + 20, 20, nullptr);
        if (!sig || !r || !s) {
            DSA_SIG_free(sig);
            BN_free(r);
            BN_free(s);
            return false;
        }
        // From here on sig owns r and s, so freeing sig frees all three. The failure branch above
        // has to free them one by one because it is reached before this handover.
        DSA_SIG_set0(sig, r, s);
        unsigned char *out = nullptr;
        const int n = i2d_DSA_SIG(sig, &out);
        DSA_SIG_free(sig);
        if (n <= 0)
            return false;
        der = QByteArray(reinterpret_cast<const char *>(out), n);
        OPENSSL_free(out);
    } else {
        // A signature may come without the modulus' leading zero bytes.
        const int size = EVP_PKEY_get_size(key.get());
        if (blob.size() > size || blob.isEmpty())
            return false;
        // With a 2048-bit key the size is 256, so a signature of 255 bytes gets one zero byte in
        // front. The library expects the full length.
        der = QByteArray(size - blob.size(), '\0') + blob;
    }

    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md)
        return false;
    // The exchange hash is the message being signed, so it is hashed once more here with the hash
    // of the signature algorithm, which may differ from that of the key exchange.
    const bool ok = EVP_DigestVerifyInit(md, nullptr, SignatureHash(hostKey), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(md, reinterpret_cast<const uint8_t *>(der.constData()), size_t(der.size()),
                                     reinterpret_cast<const uint8_t *>(hash.constData()), size_t(hash.size())) == 1;
    EVP_MD_CTX_free(md);
#ifdef CV_FUZZING
    // Fuzz builds only: a fuzzer cannot sign a hash over our own random
    // values, so its harness may let a well-formed signature pass to reach
    // the host key check and what follows.
    if (cvFuzzAcceptSignatures)
        return true;
#endif
    return ok;
}

// Fills the six key areas of kex.pending from K, the exchange hash H and the session id.
// kex.sessionId must be set beforehand, which FinishKex does also for the first exchange. Buffers
// that held K or key material are wiped on the way out.
bool SSH2::DeriveKeys(const BIGNUM *sharedSecret, const QByteArray &hash)
{
    sshbuf secret;
    if (!secret.PutMpint(sharedSecret))
        return false;
    QByteArray prefix;
    // Servers with bit 0x1 derive their keys from H alone. For the rest the prefix is K as an
    // mpint followed by H.
    if (!(compatibility & 0x1))
        prefix = secret.ToByteArray();
    prefix.append(hash);
    OPENSSL_cleanse(secret.GetData(), secret.GetLength());
    const EVP_MD *md = KexHash(kex.pending->kex);
    SSH2Algorithms &p = *kex.pending;
    // The order is that of the letters A to F: both IVs, both cipher keys, both MAC keys, with the
    // client-to-server one first in each pair. Changing it would give each side different keys.
    // Each area must hold at least 64 bytes, the amount copied below.
    uint8_t *targets[6] = {p.ivSend, p.ivReceive, p.keySend, p.keyReceive, p.macKeySend, p.macKeyReceive};
    bool ok = true;
    for (int letter = 0; letter < 6 && ok; ++letter) {
        // K1 = HASH(P, letter, session id); each further piece hashes P and
        // every piece before it, until the key area is full.
        QByteArray data = prefix;
        data.append(char('A' + letter));
        data.append(kex.sessionId);
        QByteArray key, piece;
        ok = Digest(md, data, key);
        // SHA-256 fills the 64 bytes with two pieces. SHA-1 needs four, growing through 20, 40 and
        // 60 to 80 bytes, of which the first 64 are used.
        while (ok && key.size() < 64) {
            data = prefix + key;
            ok = Digest(md, data, piece);
            key += piece;
        }
        if (ok)
            std::memcpy(targets[letter], key.constData(), 64);
        OPENSSL_cleanse(key.data(), size_t(key.size()));
        OPENSSL_cleanse(piece.data(), size_t(piece.size()));
        OPENSSL_cleanse(data.data(), size_t(data.size()));
    }
    OPENSSL_cleanse(prefix.data(), size_t(prefix.size()));
    return ok;
}

bool SSH2::NoCommonAlgorithmFound(int list, const QList<QByteArray> &serverNames)
{
    static const char *const what[8] = {
        "key exchange method",           "host key algorithm",
        "cipher (client to server)",     "cipher (server to client)",
        "MAC (client to server)",        "MAC (server to client)",
        "compression (client to server)", "compression (server to client)"};
    // Our own offer as it went out in our KEXINIT, without the markers.
    QList<QByteArray> ours;
    sshinbuf own(kex.clientKexInit.constData(), uint32_t(kex.clientKexInit.size()));
    // Passes the message number and the 16 random bytes. Name-lists vary in length, so the loop
    // has to read each one up to the list wanted: list 2, the client-to-server ciphers, takes
    // three reads.
    bool read = own.Skip(17);
    for (int i = 0; read && i <= list; ++i)
        read = own.GetNameList(ours);
    if (!read)
        ours.clear();
    ours.removeAll(QByteArray());
    ours.removeAll(QByteArray(ExtInfoClient));
    ours.removeAll(QByteArray(StrictClient));
    QList<QByteArray> theirs = serverNames;
    theirs.removeAll(QByteArray(StrictServer));
    theirs.removeAll(QByteArray("ext-info-s"));
    theirs.removeAll(QByteArray());
    const auto join = [](const QList<QByteArray> &names) {
        return names.isEmpty() ? QStringLiteral("(nothing)") : QString::fromLatin1(names.join(", "));
    };
    Fail(NoCommonAlgorithm);
    transport.Abort(DisconnectKeyExchangeFailed,
                    QStringLiteral("No matching %1 was found: the server and Corvantel have none in common.\n"
                                   "The server offers: %2\nCorvantel offers: %3")
                        .arg(QString::fromLatin1(what[list]), join(theirs), join(ours)));
    return false;
}

// Handles the reply for both families and passes Curve25519 on to OnKexEcdhReply. For the DH
// groups it reads the host key, f and the signature, computes K = f^x mod p and leaves the rest to
// FinishKex. Nothing is trusted yet at this point: the signature is checked there.
bool SSH2::OnKexDhReply(sshinbuf &in)
{
    if (kex.pending->kex == KexCurve25519)
        return OnKexEcdhReply(in);
    if (!kex.dhPrime || !kex.dhPrivate || !kex.dhPublic)
        return Fail(275); // a reply that no KEXDH_INIT asked for

    sshinbuf hostKey;
    if (!in.GetSubBuffer(hostKey))
        return Fail(275);
    const QByteArray hostKeyBlob(reinterpret_cast<const char *>(hostKey.GetCurrent()),
                                 qsizetype(hostKey.GetRemaining()));
    BIGNUM *fRaw = nullptr;
    if (!in.GetMpint(&fRaw))
        return Fail(277);
    Bn f(fRaw);
    QByteArray signature;
    if (!in.GetString(signature))
        return Fail(BadHostKeySignature);

    // f must lie in [2, p-2]: anything else leaks or forces the secret.
    Bn limit(BN_dup(kex.dhPrime));
    // With p = 23 the limit is 21: f from 2 to 21 is accepted, while 0, 1 and 22 are refused.
    if (!limit || !BN_sub_word(limit.get(), 2))
        return Fail(278);
    if (BN_is_negative(f.get()) || BN_cmp(f.get(), BN_value_one()) <= 0 || BN_cmp(f.get(), limit.get()) > 0)
        return Fail(BadDhValue);

    Bn k(BN_secure_new());
    BN_CTX *ctx = BN_CTX_new();
    const bool computed = k && ctx && BN_mod_exp_mont_consttime(k.get(), f.get(), kex.dhPrivate, kex.dhPrime, ctx, nullptr);
    BN_CTX_free(ctx);
    if (!computed)
        return Fail(279);

    // The part of the exchange hash that differs between methods: here e and then f as mpints, for
    // Curve25519 the two public values as strings. Our value must come first, as the server hashes
    // them in that order.
    sshbuf tail;
    if (!tail.PutMpint(kex.dhPublic))
        return Fail(282);
    if (!tail.PutMpint(f.get()))
        return Fail(283);
    return FinishKex(hostKeyBlob, signature, tail, k.get());
}

// The Curve25519 counterpart of the DH path: it derives the 32-byte secret from our private key
// and the server's public value, turns it into the number K and joins the common path in
// FinishKex.
bool SSH2::OnKexEcdhReply(sshinbuf &in)
{
    if (!kex.ecdhKey)
        return Fail(286); // a reply that no ECDH_INIT asked for
    sshinbuf hostKey;
    if (!in.GetSubBuffer(hostKey))
        return Fail(286);
    const QByteArray hostKeyBlob(reinterpret_cast<const char *>(hostKey.GetCurrent()),
                                 qsizetype(hostKey.GetRemaining()));
    QByteArray serverPublic, signature;
    if (!in.GetString(serverPublic))
        return Fail(287);
    if (!in.GetString(signature))
        return Fail(BadHostKeySignature);
    if (serverPublic.size() != 32)
        return Fail(BadEcdhValue);

    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                          reinterpret_cast<const uint8_t *>(serverPublic.constData()), 32));
    if (!peer)
        return Fail(BadEcdhValue);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(kex.ecdhKey, nullptr);
    uint8_t shared[32];
    size_t length = sizeof shared;
    const bool derived = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                         EVP_PKEY_derive(ctx, shared, &length) == 1 && length == sizeof shared;
    EVP_PKEY_CTX_free(ctx);
    if (!derived) {
        // The library refuses a value of small order (the all-zero secret).
        OPENSSL_cleanse(shared, sizeof shared);
        return Fail(BadEcdhValue);
    }
    // An all-zero secret is refused here as well, without relying on the library's own check. The
    // loop goes through all 32 bytes with no early exit, so its duration tells nothing about them.
    uint8_t any = 0;
    for (uint8_t b : shared)
        any |= b;
    // K is the secret's bytes read as an unsigned big-endian number (RFC
    // 8731 section 3.1).
    Bn k(any ? BN_secure_new() : nullptr);
    const bool made = k && BN_bin2bn(shared, int(sizeof shared), k.get());
    // Placed before the two checks below so that the raw secret is wiped on their failure paths
    // too.
    OPENSSL_cleanse(shared, sizeof shared);
    if (!any)
        return Fail(BadEcdhValue);
    if (!made)
        return Fail(288);

    sshbuf tail;
    if (!tail.PutString(kex.ecdhPublic) || !tail.PutString(serverPublic))
        return Fail(289);
    return FinishKex(hostKeyBlob, signature, tail, k.get());
}

// The common end of both methods. It builds the exchange hash, refuses short RSA keys, verifies
// the signature, settles the host key question, derives the keys and sends NEWKEYS. The order
// matters: the user is asked only about a key the server has proved to hold, and no keys are
// derived before that key is accepted.
bool SSH2::FinishKex(const QByteArray &hostKeyBlob, const QByteArray &signature, const sshbuf &tail,
                     const BIGNUM *sharedSecret)
{
    // The fields must match the server's in order and encoding: both version lines, both KEXINIT
    // payloads, the host key, the two public values, then K. One differing byte changes the hash
    // and the signature fails.
    sshbuf h;
    const QByteArray vc = ClientVersion();
    if (!h.PutString(vc) || !h.PutString(serverVersion) || !h.PutString(kex.clientKexInit) ||
        !h.PutString(kex.serverKexInit) || !h.PutString(hostKeyBlob))
        return Fail(281);
    uint32_t tailLength = 0;
    const uint8_t *tailBytes = tail.GetData(&tailLength);
    // Added raw because the caller has already encoded its values with their lengths; PutString
    // would put a further length in front.
    if (!h.PutRaw(tailBytes, int(tailLength)))
        return Fail(290);
    if (!h.PutMpint(sharedSecret))
        return Fail(284);
    QByteArray hash;
    const bool hashed = Digest(KexHash(kex.pending->kex), h.ToByteArray(), hash);
    // The buffer ends with K, so it is wiped whether or not the hashing worked.
    OPENSSL_cleanse(h.GetData(), h.GetLength());
    if (!hashed)
        return Fail(281);

    // The reply is taken: nothing but its verification comes before our
    // NEWKEYS.
    phase = SSH2Phase::KexVerify;
    {
        sshinbuf keyIn(hostKeyBlob);
        EVP_PKEY *raw = nullptr;
        int bits = 0, keyType = 0;
        // A key that cannot be parsed passes this test and is then refused by
        // VerifyHostKeySignature, which parses it again. DSA keys are exempt from the length
        // limit.
        if (keyIn.GetPublicKey(nullptr, &raw, &bits, &keyType) && keyType != 2 && bits < 1024) {
            EVP_PKEY_free(raw);
            Fail(HostKeyTooShort);
            transport.Abort(DisconnectHostKeyNotVerifiable,
                            QStringLiteral("The server's RSA host key is only %1 bits long. Corvantel refuses RSA "
                                           "host keys shorter than 1024 bits.")
                                .arg(bits));
            return false;
        }
        EVP_PKEY_free(raw);
    }
    // The signature is checked before anyone is asked about the key: a
    // server that cannot sign with it must not get as far as a prompt.
    if (!VerifyHostKeySignature(hostKeyBlob, signature, hash)) {
        // Whoever answered does not hold the key it showed.
        Fail(BadHostKeySignature);
        transport.Abort(DisconnectHostKeyNotVerifiable, QString::fromLatin1(BadSignatureText));
        return false;
    }
    kex.signatureVerified = true;

    if (kex.acceptedHostKey.isEmpty()) {
        sshinbuf blob(hostKeyBlob);
        if (!CheckHostKey(blob))
            return Fail(276);
        // CheckHostKey also returns true when the user refuses, so acceptance has to be read from
        // kex.acceptedHostKey. In each of these cases no keys are derived and no NEWKEYS goes out.
        if (kex.acceptedHostKey.isEmpty() || finishDeferred || transport.IsClosing())
            return true; // refused, or the engine is being finished
    } else if (hostKeyBlob != kex.acceptedHostKey) {
        // A re-key is signed by the key the user accepted, or by no one.
        Fail(HostKeyChanged);
        transport.Abort(DisconnectHostKeyNotVerifiable, QString::fromLatin1(HostKeyChangedText));
        return false;
    }

    // The hash of the first exchange stays the session id for the whole connection. A re-key
    // produces a new hash but must keep the old id, and this has to happen before DeriveKeys,
    // which mixes it into each key.
    if (kex.sessionId.isEmpty())
        kex.sessionId = hash;
    if (!DeriveKeys(sharedSecret, hash))
        return Fail(280);
    FreeKex();
    // From now on SendKexInit leaves the markers out and OnKexInit no longer reconsiders the
    // strict mode.
    ++kex.count;
    return SendNewKeys() || Fail(285);
}

// Compares the key with the stored one and asks the user when it is unknown or different. True
// means that the matter was dealt with, not that the key was accepted: acceptance shows in
// kex.acceptedHostKey, which is filled at the end. A false result means an error or an aborted
// question.
bool SSH2::CheckHostKey(sshinbuf &blob)
{
    if (!kex.acceptedHostKey.isEmpty())
        return true;
    // Copied before anything is read from the blob, because the comparison on a re-key needs the
    // complete key, type name included.
    const QByteArray whole(reinterpret_cast<const char *>(blob.GetCurrent()), qsizetype(blob.GetRemaining()));
    uint8_t digest[16];
    if (!blob.MD5Remaining(digest))
        return Fail(268);
    QString fingerprint;
    // Gives pairs of hex digits joined by colons, with a space after the last one: bytes 0x0a and
    // 0xff at the start become "0a:ff:".
    for (int i = 0; i < 16; ++i)
        fingerprint += QString::asprintf("%02x%c", digest[i], i == 15 ? ' ' : ':');
    const QString sha256Fingerprint = SHA256Fingerprint(whole);

    QByteArray type;
    if (!blob.GetString(type))
        return Fail(268);
    // What remains after the type name. The type serves as the name of the registry value, so its
    // data holds just the key's numbers, and a host can have one stored key of each type.
    const QByteArray stored(reinterpret_cast<const char *>(blob.GetCurrent()), qsizetype(blob.GetRemaining()));
    EVP_PKEY *raw = nullptr;
    int bits = 0, keyType = 0;
    if (!blob.GetPublicKey(type.constData(), &raw, &bits, &keyType)) {
        if (interactor)
            interactor->ShowMessage(
                "The server has sent an unknown certificate type to identify itself.  Corvantel cannot proceed.",
                "Unknown certificate type - Corvantel", MB::OK | MB::IconWarning);
        return Fail(269);
    }
    EVP_PKEY_free(raw);

    platform::Registry &store = platform::Registry::CurrentUser();
    const QString host = profile ? profile->host : QString();
    const QString base = QString::fromLatin1(SSHRegistryKey) + "\\" + host;
    const QString keyPath = base + ":" + QString::number(profile ? profile->port : 22);
    // Done only when the host-and-port key does not exist yet, so newer entries are not
    // overwritten. After a failed write, moved stays false, the remaining writes are skipped and
    // the old key is not deleted.
    if (!store.KeyExists(keyPath) && store.KeyExists(base)) {
        // Keys of the older host-only form move to the host-and-port name.
        bool moved = store.CreateKey(keyPath);
        for (const QString &name : store.ValueNames(base)) {
            switch (store.ValueType(base, name)) {
            case platform::RegType::Binary: moved = moved && store.WriteBinary(keyPath, name, *store.ReadBinary(base, name)); break;
            case platform::RegType::DWord: moved = moved && store.WriteDWord(keyPath, name, *store.ReadDWord(base, name)); break;
            case platform::RegType::String: moved = moved && store.WriteString(keyPath, name, *store.ReadString(base, name)); break;
            default: break;
            }
        }
        if (moved)
            store.DeleteKey(base);
    }
    const QString valueName = QString::fromLatin1(type);
    const std::optional<QByteArray> known = store.ReadBinary(keyPath, valueName);

    if (!interactor)
        return Fail(270);
    bool accept = false;
    // The one case that asks nothing: the stored bytes equal those the server sent.
    if (known && *known == stored) {
        accept = true;
    } else if (known) {
        const int answer =
            interactor->AskHostKeyMismatch(host, KeyKindText(keyType), bits, fingerprint, sha256Fingerprint);
        if (answer == HostKeyResult::Aborted)
            return QuestionAborted();
        if (answer == HostKeyResult::ConnectOnce || answer == HostKeyResult::ConnectAndSave) {
            // A changed key needs a second confirmation, unlike an unknown one. Any answer but Yes
            // leaves accept false, and the stored key is replaced only after that Yes.
            if (interactor->MessageBox("Are you certain you wish to connect?", "Connect? - Corvantel",
                                       MB::YesNo | MB::IconQuestion) == ID::Yes) {
                accept = true;
                if (answer == HostKeyResult::ConnectAndSave && !store.WriteBinary(keyPath, valueName, stored))
                    return Fail(272);
            }
        }
    } else {
        const int answer =
            interactor->AskHostKeyUnknown(host, KeyKindText(keyType), bits, fingerprint, sha256Fingerprint);
        if (answer == HostKeyResult::Aborted)
            return QuestionAborted();
        if (answer == HostKeyResult::ConnectAndSave) {
            if (!store.WriteBinary(keyPath, valueName, stored))
                return Fail(274);
            accept = true;
        } else if (answer == HostKeyResult::ConnectOnce) {
            accept = true;
        }
    }
    // Comes before the answer is used: if the engine is to be finished, even an accepted key is
    // not recorded, and a refusal does not start another shutdown.
    if (finishDeferred)
        return true;
    if (!accept) {
        // Set before Shutdown so that the refusal is already on record as the reason when a
        // DISCONNECT comes in. The true after it keeps the refusal from being reported as a
        // protocol error.
        endNote = {QString::fromLatin1(HostKeyNotAcceptedText), true};
        Shutdown();
        return true;
    }
    kex.acceptedHostKey = whole;
    return true;
}

bool SSH2::OnExtInfo(sshinbuf &in)
{
    // Each extension is a name and a value; only "server-sig-algs" is read.
    uint32_t count = 0;
    // Name and value each carry a 4-byte length, so an extension takes at least 8 bytes. With 20
    // bytes left, a count above 2 cannot be right and is refused before the loop starts.
    if (!in.GetUint32(count) || count > in.GetRemaining() / 8)
        return Fail(304);
    for (uint32_t i = 0; i < count; ++i) {
        QByteArray name, value;
        if (!in.GetString(name) || !in.GetString(value))
            return Fail(304);
        if (name == "server-sig-algs") {
            QList<QByteArray> algorithms = value.split(',');
            // Drops the empty names that splitting leaves, so that "a,,b" gives two algorithms and
            // an empty value gives an empty list.
            algorithms.removeAll(QByteArray());
            auth.SetServerSignatureAlgorithms(algorithms);
        }
    }
    return true;
}

// Records why the server ended the connection. The result says only that the message was well
// formed; the flag in endNote tells a failure from a normal end and is false for reason 11 alone.
bool SSH2::OnDisconnect(sshinbuf &in)
{
    uint32_t reason = 0;
    if (!in.GetUint32(reason))
        return Fail(243);
    QByteArray description;
    if (!in.GetString(description))
        return Fail(244);
    // The server's own end of a session is no failure; any other reason is.
    // A refused host key stays the reason: the server's DISCONNECT then only
    // answers it.
    if (endNote.reason.isEmpty())
        endNote = {ServerEndedText(reason, description), reason != DisconnectByApplication};
    return true;
}
