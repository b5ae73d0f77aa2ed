// SSH-2 server bytes into the client engine. The first byte picks how far
// the connection has got, so that a fuzzer need not guess what it cannot:
//   mode 0: raw stream bytes before any keys (framing, dispatch);
//   mode 1: our version line and KEXINIT are out; the rest is messages
//           (two length bytes, then the payload) framed here in plain text:
//           negotiation, the key exchange reply (Curve25519 or DH), host
//           key parsing and checking (a signature that parses passes: fuzz
//           builds only), NEWKEYS, the server's extensions; once the engine
//           takes a NEWKEYS, the messages are sealed with the keys it took,
//           as a server holding them would, so that what follows a key
//           exchange (a right one or a forged one) is reached too;
//   mode 2: keys active with neither cipher nor MAC, optionally with zlib
//           (messages deflated here as a server would); the service request
//           or keyboard-interactive authentication is under way, and what
//           follows the log-in reaches the connection layer: the session
//           channel's data into an xterm emulator, channels the server opens
//           (agent and X11 forwarding are on) and global requests;
//   mode 3: raw bytes with AES-CTR, HMAC-SHA1 and zlib active (the MAC check
//           must turn everything down).
// Bit 2 compresses, bit 3 sends the messages as raw bytes instead of framing
// them (mode 2; in mode 1 it runs a command without terminal in place of the
// shell, its input pulled as the connection takes it as an SCP upload's is,
// with agent forwarding on: what a re-key holds back of a command's input and
// of a forwarded channel is reached from a recorded exchange), bits 4-5 pick
// the interactor's answers and the profile's password,
// bits 6-7 what the settings store knows of the host's key before the run
// (mode 1: nothing, as the last run left it, another key, the key under the
// older host-only name) or how keyboard-interactive prompts end (mode 2).
// In mode 2 with the service request, bits 6-7 both set pick public-key
// log-in instead, with the RSA key pair the run puts in the key pair list.
// In the framed forms a length with its top bit set sends the payload as it
// is, not deflated, so that the inflater sees damaged streams too.
//
// The oracle: whenever the engine counts itself authenticated or has a
// channel open, a host key must have been verified by its signature and
// accepted in this connection. Anything else is a way round the key
// exchange, and aborts the run.
#include "FuzzSupport.h"

#include "core/Profile.h"
#include "platform/Registry.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "session/TermVT100esque.h"
#include "session/Termengine.h"
#include "tests/support/QuietInteractor.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Starts authentication where a server's answers go next.
struct SSH2FuzzAccess {
    static void RequestService(SSH2 &engine) { engine.auth.SendServiceRequest(); }
    static void StartKeyboardInteractive(SSH2 &engine)
    {
        // As after the service was accepted.
        engine.phase = SSH2Phase::UserAuth;
        engine.auth.serviceAccepted = true;
        engine.auth.SendAuthKeyboardInteractive();
    }
    static uint32_t ReceiveSequence(const SSH2 &engine) { return engine.transport.ReceiveSequence(); }
};

namespace {

class FuzzInteractor : public cvtest::QuietInteractor {
public:
    FuzzInteractor(int choice, int extra) : choice(choice), extra(extra)
    {
        boxAnswer = (choice & 1) ? ID::Yes : ID::No;
    }
    int choice;
    int extra;
    int AskKeyboardInteractive(const QByteArray &, const QString &, std::vector<QByteArray> &prompts,
                               const std::vector<uint8_t> &, const QByteArray &, QStringList &answers) override
    {
        if (extra == 1)
            return InteractorResult::Cancelled;
        if (extra == 2)
            return InteractorResult::Aborted;
        if (extra == 3)
            return prompts.empty() ? InteractorResult::Answered : InteractorResult::Cancelled;
        for (size_t i = 0; i + (choice & 1) < prompts.size(); ++i)
            answers << QStringLiteral("answer");
        return InteractorResult::Answered;
    }
    int AskHostKeyMismatch(const QString &, const QString &, int, const QString &, const QString &) override
    {
        return choice == 2 ? HostKeyResult::Aborted : HostKeyResult::ConnectAndSave;
    }
    int AskHostKeyUnknown(const QString &, const QString &, int, const QString &, const QString &) override
    {
        static const int answers[] = {HostKeyResult::ConnectOnce, HostKeyResult::ConnectAndSave,
                                      HostKeyResult::Aborted, 99};
        return answers[choice];
    }
};

// What the settings store holds for host "fuzz" port 22 before a key
// exchange.
void StoredHostKey(int extra)
{
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString base = QString::fromLatin1(SSHRegistryKey) + QStringLiteral("\\fuzz");
    const QString key = base + QStringLiteral(":22");
    static const QByteArray other = QByteArray::fromHex("000000010100000003010001");
    // Written only when it differs: a write of the store costs a file.
    switch (extra) {
    case 0:
        if (store.KeyExists(key))
            store.DeleteKey(key);
        if (store.KeyExists(base))
            store.DeleteKey(base);
        break;
    case 2:
        if (store.ReadBinary(key, QStringLiteral("ssh-rsa")) != other ||
            store.ReadBinary(key, QStringLiteral("ssh-dss")) != other)
            store.Apply([&] {
                store.WriteBinary(key, QStringLiteral("ssh-rsa"), other);
                store.WriteBinary(key, QStringLiteral("ssh-dss"), other);
            });
        break;
    case 3:
        if (store.KeyExists(key) || !store.KeyExists(base))
            store.Apply([&] {
                store.DeleteKey(key);
                store.WriteBinary(base, QStringLiteral("ssh-rsa"), other);
                store.WriteDWord(base, QStringLiteral("Flags"), 1);
                store.WriteString(base, QStringLiteral("Note"), QStringLiteral("older form"));
            });
        break;
    default:
        break;
    }
}

// Seals framed messages with the receive keys of the engine's last NEWKEYS.
class Sealer {
public:
    // Takes the keys when the engine has taken new ones.
    void Follow(const SSH2 &engine)
    {
        if (taken == cvFuzzReceiveKeysTaken)
            return;
        taken = cvFuzzReceiveKeysTaken;
        SSH2Algorithms &keys = *cvFuzzReceiveKeys;
        std::memcpy(iv, keys.ivReceive, sizeof iv);
        if (!cipher.Init(keys.cipherReceive, true, keys.keyReceive, iv) ||
            !mac.Init(keys.macReceive, keys.macKeyReceive, engine.Compatibility()))
            std::abort();
        active = true;
    }
    // The packet as the engine's receive side expects it next.
    QByteArray Seal(const SSH2 &engine, const QByteArray &payload)
    {
        const int block = std::max(8, cipher.BlockSize());
        int padding = block - int((5 + payload.size()) % block);
        if (padding < 4)
            padding += block;
        QByteArray packet(5, '\0');
        const uint32_t length = uint32_t(1 + payload.size() + padding);
        for (int i = 0; i < 4; ++i)
            packet[i] = char(length >> (24 - 8 * i));
        packet[4] = char(padding);
        packet += payload + QByteArray(padding, '\0');
        uint8_t tag[64];
        const int tagLength = mac.Length();
        if (tagLength &&
            !mac.Compute(SSH2FuzzAccess::ReceiveSequence(engine), reinterpret_cast<const uint8_t *>(packet.constData()),
                         size_t(packet.size()), tag))
            std::abort();
        cipher.Crypt(reinterpret_cast<uint8_t *>(packet.data()), size_t(packet.size()));
        return packet + QByteArray(reinterpret_cast<const char *>(tag), tagLength);
    }
    bool active = false;

private:
    int taken = cvFuzzReceiveKeysTaken;
    SSH2Cipher cipher;
    SSH2Mac mac;
    uint8_t iv[64] = {};
};

// Authenticated, or a channel open, only behind a verified host key.
void CheckOracle(const SSH2 &engine)
{
    bool open = false;
    for (int slot = 0; slot < engine.ChannelCount(); ++slot)
        if (const SSH2Channel *channel = engine.Channel(slot))
            open = open || channel->state >= SSH2ChannelState::Open;
    if ((engine.IsAuthenticated() || open) && !engine.HostKeyVerified()) {
        std::fprintf(stderr, "oracle: %s without a verified host key\n",
                     engine.IsAuthenticated() ? "authenticated" : "a channel open");
        std::abort();
    }
}

struct FuzzWindow : TermWindow {
    void Bell() override {}
    void SetStatusMessage(const QString &) override {}
    void ResizeForCells(int, int, int) override {}
};

// The key pair list holds one unencrypted RSA key (id 1) for public-key
// log-in and the agent forward.
void MakeKeypair()
{
    const QString path = cvfuzz::TempFolder() + QStringLiteral("/id_rsa");
    EVP_PKEY *key = EVP_RSA_gen(1024);
    BIO *file = key ? BIO_new_file(path.toLocal8Bit().constData(), "w") : nullptr;
    if (!file || !PEM_write_bio_PrivateKey_traditional(file, key, nullptr, nullptr, 0, nullptr, nullptr))
        std::abort();
    BIO_free(file);
    EVP_PKEY_free(key);
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString list = QString::fromLatin1(platform::ProductKey) + QStringLiteral("\\KeyPairs");
    store.Apply([&] {
        store.WriteDWord(list, QStringLiteral("MaxID"), 1);
        store.WriteString(list + QStringLiteral("\\0001"), QStringLiteral("Path"), path);
        store.WriteString(list + QStringLiteral("\\0001"), QStringLiteral("Comment"), QStringLiteral("fuzz"));
        store.WriteDWord(list + QStringLiteral("\\0001"), QStringLiteral("Type"), KeypairType::Ssh2Rsa);
        store.WriteDWord(list + QStringLiteral("\\0001"), QStringLiteral("Bits"), 1024);
    });
    LoadKeypairs(nullptr);
    if (GetKeypairCount() != 1)
        std::abort();
    std::atexit([] { FreeKeypairs(); });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    cvfuzz::PrivateSettings();
    static SSH2Algorithms receiveKeys;
    cvFuzzReceiveKeys = &receiveKeys;
    // X11 channels the server opens go to a display no one serves.
    setenv("DISPLAY", "unix:59123", 1);
    MakeKeypair();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0] & 3;
    const bool compress = data[0] & 4;
    const bool command = mode == 1 && (data[0] & 8);
    const bool raw = mode == 0 || mode == 3 || (mode == 2 && (data[0] & 8));
    const int choice = (data[0] >> 4) & 3;
    const int extra = data[0] >> 6;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    FuzzInteractor ui(choice, extra);
    auto *profile = new _conprofile;
    profile->host = "fuzz";
    profile->port = 22;
    profile->username = "user";
    if (choice & 2)
        profile->password = "secret";
    profile->compresslevel = compress ? 6 : 0;
    const bool publicKey = mode == 2 && (choice & 1) && extra == 3;
    if (publicKey) {
        profile->authtype = 1;
        profile->ssh2keyid = 1;
    }
    if (mode == 2)
        profile->flags |= ProfileFlag::AgentForward | ProfileFlag::X11Forward;
    if (command)
        profile->flags |= ProfileFlag::AgentForward;
    // The session channel's data goes to a terminal, as in a session window.
    static FuzzWindow window;
    vt100base *emulator = nullptr;
    if (mode == 2) {
        emulator = MakeEmulator(2, &window, profile);
        emulator->Start(TermStart{.scrollback = 2, .lastRow = 23, .lastColumn = 79});
    }
    auto *engine = new SSH2(fds[0], nullptr, &ui, emulator, profile);
    cvFuzzAcceptSignatures = true;
    if (command) {
        // A megabyte of upload, pulled in pieces as the window allows.
        int pulled = 0;
        engine->SetCommand(
            "scp -t /upload", [](SSHProtocol *, const uint8_t *, int, bool) {},
            [pulled](SSHProtocol *, int &n, bool &end, bool &more, uint8_t *&buffer) mutable {
                n = std::clamp(n, 0, 8192);
                buffer = new uint8_t[size_t(std::max(n, 1))];
                std::memset(buffer, 'u', size_t(std::max(n, 1)));
                pulled += n;
                end = pulled >= (1 << 20);
                more = !end;
            },
            false);
    }
    if (mode == 1) {
        StoredHostKey(extra);
        engine->StartTransport("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
    } else if (mode >= 2) {
        engine->FuzzActivate(mode == 2 ? -1 : 13, mode == 2 ? -1 : 0, compress ? 0 : 2);
        if (mode == 2) {
            if (choice & 1)
                SSH2FuzzAccess::RequestService(*engine);
            else
                SSH2FuzzAccess::StartKeyboardInteractive(*engine);
        }
    }
    size_t offset = 1;
    if (!raw) {
        cvfuzz::Ssh2Framer framer(compress && mode == 2);
        Sealer sealer;
        while (offset + 2 <= size) {
            const bool asIs = data[offset] & 0x80;
            const size_t n = std::min<size_t>(size_t(data[offset] & 0x7F) << 8 | data[offset + 1], size - offset - 2);
            offset += 2;
            const QByteArray payload(reinterpret_cast<const char *>(data + offset), qsizetype(n));
            offset += n;
            if (mode == 1)
                sealer.Follow(*engine);
            const QByteArray wire =
                sealer.active && !payload.isEmpty() ? sealer.Seal(*engine, payload) : framer.Frame(payload, asIs);
            const int32_t result =
                engine->ReceiveBytes(reinterpret_cast<const uint8_t *>(wire.constData()), size_t(wire.size()));
            CheckOracle(*engine);
            if (result != 0)
                break;
        }
    } else {
        // Fed in pieces so that partial packets are exercised too.
        const size_t step = 1 + (data[0] >> 4) * 37;
        while (offset < size) {
            const size_t n = std::min(step, size - offset);
            const int32_t result = engine->ReceiveBytes(data + offset, n);
            CheckOracle(*engine);
            if (result != 0)
                break;
            offset += n;
        }
    }
    engine->Finish();
    delete engine;
    close(fds[0]);
    close(fds[1]);
    return 0;
}
