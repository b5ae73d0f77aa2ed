// Random bytes into the SSH-1 client after the version exchange: packet
// framing, CRC, inflate and the message dispatch must turn down anything
// malformed without reading outside the packet. The first byte picks the
// engine's state, whether a cipher (fixed key) and compression are on, and
// whether the rest is raw stream bytes or messages (two length bytes and the
// payload) that are framed here with a valid CRC, so that the dispatch sees
// every message type in every state.
//
// The profile authenticates with an SSH-1 key pair made at start-up; in the
// message form an RSA challenge (message 7) of at most 32 bytes is encrypted
// here to that key, as only a server that knows the public key could, so
// that the answer is computed; a longer one goes as it is. A server's PUBLIC_KEY in state 0
// is answered with a real session key; the host key is accepted once.
#include "FuzzSupport.h"

#include "core/Profile.h"
#include "protocols/Keygen.h"
#include "protocols/Ssh.h"
#include "protocols/Sshpubkey.h"
#include "tests/support/QuietInteractor.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>

namespace {

int keyId = 0;
EVP_PKEY *publicKey = nullptr;

// The challenge as a server sends it: the 32 bytes, PKCS #1 encrypted to
// the key, as an SSH-1 multiple-precision integer.
QByteArray Challenge(const QByteArray &payload)
{
    QByteArray plain = payload.mid(1, 32);
    plain.append(QByteArray(32 - plain.size(), '\x5a'));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(publicKey, nullptr);
    uint8_t out[512];
    size_t length = sizeof out;
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, out, &length, reinterpret_cast<const uint8_t *>(plain.constData()),
                                     size_t(plain.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return payload;
    size_t skip = 0;
    while (skip < length && out[skip] == 0)
        ++skip;
    uint32_t bits = uint32_t(length - skip) * 8;
    if (skip < length)
        for (uint8_t top = out[skip]; !(top & 0x80); top <<= 1)
            --bits;
    QByteArray message(1, '\x07');
    message.append(char(bits >> 8));
    message.append(char(bits));
    message.append(reinterpret_cast<const char *>(out + skip), qsizetype(length - skip));
    return message;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    EVP_PKEY *key = GenerateKey(KeyKind::Ssh1Rsa, 1024, {});
    if (!key || EVP_PKEY_up_ref(key) != 1)
        std::abort();
    publicKey = key;
    const QString path = cvfuzz::TempFolder() + "/identity";
    Keypair keypair(key, nullptr, path + ".pub", path, 1024, QStringLiteral("fuzz"), KeyFileFormat::Ssh1,
                    KeypairType::Ssh1Rsa);
    int ssh2Id = 0;
    if (keypair.Write(nullptr, true, QString()) != 0 ||
        AddKeypair(nullptr, path, path + ".pub", false, true, &ssh2Id, &keyId) != 0 || keyId == 0)
        std::abort();
    std::atexit([] {
        FreeKeypairs();
        EVP_PKEY_free(publicKey);
    });
    return 0;
}

// Puts the engine at a step of its log-in sequence.
struct SSHFuzzAccess {
    static void SetPhase(SSH &engine, int phase) { engine.phase = phase; }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    cvtest::QuietInteractor ui;
    _conprofile *profile = NewProfile(true);
    profile->host = "fuzz";
    profile->username = "user";
    profile->sshver = 1;
    profile->authtype = 1; // RSA, falling back to the password
    profile->ssh1keyid = uint32_t(keyId);
    auto *engine = new SSH(&ui, false, profile);
    engine->SetCommand("true", nullptr, nullptr, false);
    Protocol *self = engine;
    static const char line[] = "SSH-1.5-fuzz\n";
    engine->Start();
    engine->ProcessBytes(reinterpret_cast<const uint8_t *>(line), sizeof line - 1, self);
    // States 0 and 2 to 9, each with the step of the log-in sequence that
    // waits in it, so that the messages that step takes get past the
    // dispatcher's table: the first 0 as after the version line (the public
    // key is due), the last one with the session running.
    static const int states[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    static const int phases[] = {SSH1Phase::PublicKey,   SSH1Phase::SessionKeySent, SSH1Phase::RsaSent,
                                 SSH1Phase::RequestSent, SSH1Phase::RequestSent,    SSH1Phase::RequestSent,
                                 SSH1Phase::RequestSent, SSH1Phase::RequestSent,    SSH1Phase::Session,
                                 SSH1Phase::Session};
    engine->state = states[data[0] % 10];
    SSHFuzzAccess::SetPhase(*engine, phases[data[0] % 10]);
    // Both key halves equal: RC4 sends with one and receives with the other.
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = uint8_t(i % 16);
    static const int ciphers[] = {2, 3, 5, 6};
    SSH1Packets framer;
    if (data[0] & 0x10) {
        engine->Packets().SetCipher(ciphers[(data[0] >> 5) & 3], key);
        framer.SetCipher(ciphers[(data[0] >> 5) & 3], key);
    }
    if (data[0] & 0x80) {
        engine->Packets().StartCompression(6);
        framer.StartCompression(6);
    }
    size_t offset = 1;
    if (data[0] & 0x08) {
        while (offset + 2 <= size) {
            const size_t n = std::min<size_t>(size_t(data[offset]) << 8 | data[offset + 1], size - offset - 2);
            QByteArray payload(reinterpret_cast<const char *>(data + offset + 2), qsizetype(n));
            offset += n + 2;
            if (!payload.isEmpty() && payload[0] == '\x07' && payload.size() <= 33)
                payload = Challenge(payload);
            QByteArray wire;
            if (payload.isEmpty() || !framer.Build(payload, wire))
                continue;
            if (engine->ProcessBytes(reinterpret_cast<const uint8_t *>(wire.constData()), size_t(wire.size()),
                                     self) != 0)
                break;
        }
        offset = size;
    }
    while (offset < size) {
        const size_t n = std::min<size_t>(61, size - offset);
        if (engine->ProcessBytes(data + offset, n, self) != 0)
            break;
        offset += n;
    }
    engine->Finish();
    delete engine;
    return 0;
}
