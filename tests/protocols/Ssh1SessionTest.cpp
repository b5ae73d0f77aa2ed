// The SSH-1 client against the scripted SSH-1 peer of the test suite
// (tests/support/ssh1peer.py, itself checked against plink -1 below): every
// cipher with and without compression, host keys, password and RSA log-in,
// command sessions moving data both ways, a shell on the emulator, and
// hostile servers.
// The random source is swapped for one that fails, through the library's
// older interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "platform/Registry.h"
#include "protocols/Ssh.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "session/TermVT100esque.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/Ssh1Server.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <deque>
#include <functional>
#include <memory>

namespace {

using cvtest::Python;
using cvtest::Ssh1Server;

bool WaitFor(const std::function<bool()> &done, int ms = 30000) { return cvtest::WaitFor(done, ms); }

QByteArray RunTool(const QString &program, const QStringList &args, const QString &home = QString(),
                   QByteArray *errors = nullptr)
{
    QProcess p;
    if (!home.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        p.setProcessEnvironment(env);
    }
    p.start(program, args);
    const bool ran = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (errors)
        *errors = p.readAllStandardError();
    if (!ran)
        return QByteArray();
    return p.readAllStandardOutput() + " ";
}

using cvtest::FakeInteractor;
using cvtest::Rig;
using cvtest::Ssh1Profile;

QByteArray Generated(int n)
{
    const QByteArray block = QCryptographicHash::hash("gen", QCryptographicHash::Sha256).repeated(1024);
    QByteArray out;
    while (out.size() < n)
        out += block.left(std::min<qsizetype>(block.size(), std::min<qsizetype>(n - out.size(), 16000)));
    return out;
}

TEST(Ssh1Session, EveryCipherWithAndWithoutCompression)
{
    struct Cipher {
        int number;
        const char *name;
    } const ciphers[] = {{3, "3DES"}, {6, "BF"}, {2, "DES"}, {5, "RC4"}};
    // Every cipher of the list may be chosen (RC4 is off by default).
    SSHOptions &options = SSHOptions::Instance();
    const auto saved = options.ssh1Ciphers;
    for (int i = 0; i < SSHOptions::SSH1CipherCount; ++i)
        options.ssh1Ciphers.enabled[i] = 1;
    for (const Cipher &c : ciphers) {
        for (const bool compression : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compression ? " compressed" : " plain"));
            Ssh1Server server;
            ASSERT_TRUE(server.Start({"--ciphers", QString::number(1 << c.number), "--compression"}))
                << server.peer.output().toStdString();
            Rig rig;
            _conprofile *profile = Ssh1Profile(server.port);
            profile->compresslevel = compression ? 6 : 0;
            // 1019 data bytes: the STDOUT_DATA payload is exactly 1024 bytes.
            SSH *engine = rig.OpenCommand(profile, "gen 1019");
            ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
            EXPECT_EQ(rig.received, Generated(1019)) << rig.ui.messages.join("|").toStdString();
            EXPECT_TRUE(rig.started);
            EXPECT_EQ(server.Event("session_key")["cipher"].toInt(), c.number);
            EXPECT_EQ(server.Event("compression").isEmpty(), !compression);
            EXPECT_FALSE(server.Event("exit_confirmation").isEmpty());
            EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
            EXPECT_EQ(rig.ui.loginsSucceeded, 1);
            (void)engine;
        }
    }
    options.ssh1Ciphers = saved;
}

TEST(Ssh1Session, HostKeyUnknownSavedChangedRefused)
{
    Ssh1Server server;
    ASSERT_TRUE(server.Start({}, 4));
    auto connect = [&](Rig &rig) {
        rig.OpenCommand(Ssh1Profile(server.port), "echo hello");
        return rig.Closed();
    };
    {
        Rig rig;
        rig.ui.unknownAnswer = HostKeyResult::ConnectAndSave;
        ASSERT_TRUE(connect(rig));
        EXPECT_EQ(rig.received, "hello\n");
        EXPECT_EQ(rig.ui.unknownAsked, 1);
        EXPECT_EQ(rig.ui.fingerprint.size(), 48);
    }
    {
        Rig rig; // saved: nothing asked
        ASSERT_TRUE(connect(rig));
        EXPECT_EQ(rig.received, "hello\n");
        EXPECT_EQ(rig.ui.unknownAsked + rig.ui.mismatchAsked, 0);
    }
    // Another host key under the same name: asked, refused, nothing sent.
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString key = QString(SSHRegistryKey) + "\\127.0.0.1:" + QString::number(server.port);
    QByteArray modulus = *store.ReadBinary(key, "Key");
    modulus[10] = char(modulus[10] ^ 1);
    store.WriteBinary(key, "Key", modulus);
    {
        Rig rig;
        ASSERT_TRUE(connect(rig));
        EXPECT_EQ(rig.ui.mismatchAsked, 1);
        EXPECT_TRUE(rig.received.isEmpty());
        EXPECT_EQ(server.Count("user"), 2); // only the first two got as far
        EXPECT_EQ(server.Count("session_key"), 2);
    }
    store.DeleteKey(key);
    {
        Rig rig;
        rig.ui.unknownAnswer = HostKeyResult::DontConnect;
        ASSERT_TRUE(connect(rig));
        EXPECT_TRUE(rig.received.isEmpty());
        EXPECT_EQ(server.Count("session_key"), 2);
        EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
    }
}

TEST(Ssh1Session, FingerprintMatchesPuttygen)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/puttygen"));
    QTemporaryDir dir;
    const QString key = dir.filePath("rsa1.key");
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {"-q", "-t", "rsa1", "-b", "1024", "-o", key, "--new-passphrase",
                                               "/dev/null"})
                     .isNull());
    const QList<QByteArray> pub = RunTool("/usr/bin/puttygen", {key, "-O", "public"}).simplified().split(' ');
    ASSERT_GE(pub.size(), 3);
    const QByteArray listed = RunTool("/usr/bin/puttygen", {"-l", key}).simplified();
    auto bytes = [](const QByteArray &decimal) {
        BIGNUM *bn = nullptr;
        BN_dec2bn(&bn, decimal.constData());
        QByteArray out(BN_num_bytes(bn), '\0');
        BN_bn2bin(bn, reinterpret_cast<uint8_t *>(out.data()));
        BN_free(bn);
        return out;
    };
    const QString ours = SSH::Fingerprint(bytes(pub[2]), bytes(pub[1]));
    EXPECT_EQ(ours.size(), 48);
    // puttygen -l: "1024 MD5:aa:bb:... comment" or "1024 aa:bb:..."
    const QString theirs = QString::fromLatin1(listed).toUpper().remove("MD5:");
    EXPECT_TRUE(theirs.contains(ours.trimmed().replace(' ', ':'))) << theirs.toStdString() << " / " << ours.toStdString();
}

TEST(Ssh1Session, PasswordHidesAmongIgnoreMessagesUnlessTheServerChokesOnThem)
{
    const QString password(40, 'p');
    struct Case {
        const char *version;
        int ignoresBefore;
    } const cases[] = {{"SSH-1.5-TestPeer", 40}, {"SSH-1.5-1.2.22", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        Ssh1Server server;
        ASSERT_TRUE(server.Start({"--version", c.version, "--password", password}));
        Rig rig;
        SSH *engine = rig.OpenCommand(Ssh1Profile(server.port, 3, password), "sha256");
        ASSERT_TRUE(WaitFor([&] { return rig.started; })) << server.peer.output().toStdString();
        const QJsonObject event = server.Event("password");
        EXPECT_TRUE(event["ok"].toBool());
        EXPECT_EQ(event["length"].toInt(), 40);
        EXPECT_EQ(event["ignores_before"].toInt(), c.ignoresBefore);
        // The keepalive is an IGNORE message, except for such servers.
        const uint64_t before = engine->BytesSent();
        engine->SendKeepAlive();
        EXPECT_EQ(engine->BytesSent() > before, c.ignoresBefore != 0);
        engine->Shutdown();
        ASSERT_TRUE(rig.Closed());
    }
}

TEST(Ssh1Session, RsaKeyWithPassPhraseAndRefusedKeyThenPassword)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/puttygen"));
    QTemporaryDir dir;
    const QString key = dir.filePath("id.key"), pub = dir.filePath("id.pub");
    QFile pass(dir.filePath("pass"));
    ASSERT_TRUE(pass.open(QIODevice::WriteOnly));
    pass.write("rsa1 pass phrase\n");
    pass.close();
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {"-q", "-t", "rsa1", "-b", "1024", "-o", key, "--new-passphrase",
                                               pass.fileName()})
                     .isNull());
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {key, "-O", "public", "-o", pub, "--old-passphrase",
                                               pass.fileName()})
                     .isNull());
    int id = 0;
    {
        FakeInteractor ui;
        ASSERT_EQ(AddKeypair(&ui, key, pub, false, true, nullptr, &id), 0);
    }
    ASSERT_NE(id, 0);
    for (const bool authorised : {true, false}) {
        SCOPED_TRACE(authorised ? "authorised key" : "refused key");
        Ssh1Server server;
        ASSERT_TRUE(server.Start(authorised ? QStringList{"--rsa-pub", pub} : QStringList{}));
        Rig rig;
        rig.ui.passphrase = "rsa1 pass phrase";
        rig.ui.passwords = {"secret"};
        _conprofile *profile = Ssh1Profile(server.port, 1, QString());
        profile->ssh1keyid = uint32_t(id);
        rig.OpenCommand(profile, "echo in");
        ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
        EXPECT_EQ(rig.received, "in\n") << rig.ui.messages.join("|").toStdString();
        EXPECT_EQ(server.Event("rsa_response")["ok"].toBool(), authorised);
        EXPECT_EQ(rig.ui.passwordPrompts, authorised ? 0 : 1);
        EXPECT_EQ(server.Event("password").isEmpty(), authorised);
    }
    DeleteKeypair(id);
}

TEST(Ssh1Session, CommandMovesEightMiBEachWay)
{
    const qsizetype size = qsizetype(8) << 20;
    QByteArray payload(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        payload[i] = char((i * 2654435761u) >> 13);
    Ssh1Server server;
    ASSERT_TRUE(server.Start({}, 2));
    {
        Rig rig;
        qsizetype offered = 0;
        rig.OpenCommand(Ssh1Profile(server.port), "sha256",
                    [&](SSHProtocol *, int &n, bool &end, bool &more, uint8_t *&buffer) {
                        const qsizetype take = std::min<qsizetype>(n, size - offered);
                        buffer = new uint8_t[size_t(std::max<qsizetype>(take, 1))];
                        std::memcpy(buffer, payload.constData() + offered, size_t(take));
                        offered += take;
                        n = int(take);
                        end = offered == size;
                        more = !end;
                    });
        ASSERT_TRUE(rig.Closed(120000));
        EXPECT_EQ(rig.received.trimmed(), QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(server.Event("eof")["length"].toInt(), size);
    }
    {
        Rig rig;
        rig.OpenCommand(Ssh1Profile(server.port), "gen " + QByteArray::number(size));
        ASSERT_TRUE(rig.Closed(120000));
        EXPECT_EQ(rig.received.size(), size);
        EXPECT_EQ(QCryptographicHash::hash(rig.received, QCryptographicHash::Sha256),
                  QCryptographicHash::hash(Generated(int(size)), QCryptographicHash::Sha256));
    }
}

TEST(Ssh1Session, ShellWithSizeChangeAndLogInScript)
{
    Ssh1Server server;
    ASSERT_TRUE(server.Start({"--prompt", "login: "}));
    Rig rig;
    _conprofile *profile = Ssh1Profile(server.port);
    profile->waitfor[0] = "login: ";
    profile->thensend[0] = "scripted";
    SSH *engine = rig.Open(profile, true);
    engine->Start();
    ASSERT_TRUE(WaitFor([&] { return engine->IsReady(); })) << server.peer.output().toStdString();
    const QJsonObject pty = [&] {
        WaitFor([&] { return !server.Event("pty").isEmpty(); });
        return server.Event("pty");
    }();
    EXPECT_EQ(pty["modes"].toInt(), 109);
    EXPECT_EQ(pty["rows"].toInt(), engine->emulator->GetRows());
    // The script answers the prompt, and the shell echoes it back.
    ASSERT_TRUE(WaitFor([&] { return !server.Event("stdin").isEmpty(); }));
    EXPECT_EQ(server.Event("stdin")["data"].toString(), "scripted");
    engine->SetTerminalSize(100 * engine->emulator->GetCellWidth(), 30 * engine->emulator->GetCellHeight());
    ASSERT_TRUE(WaitFor([&] { return !server.Event("window_size").isEmpty(); }));
    EXPECT_EQ(server.Event("window_size")["cols"].toInt(), 100);
    EXPECT_EQ(server.Event("window_size")["rows"].toInt(), engine->emulator->GetRows());
    engine->SendString(u"typed");
    ASSERT_TRUE(WaitFor([&] {
        for (int row = 0; row < engine->emulator->GetRows(); ++row)
            if (engine->emulator->GetScreenLineText(row).contains("typed"))
                return true;
        return false;
    }));
    engine->Shutdown();
    ASSERT_TRUE(rig.Closed());
}

TEST(Ssh1Session, AgentOpenIsRefused)
{
    Ssh1Server server;
    ASSERT_TRUE(server.Start({"--agent-open"}));
    Rig rig;
    rig.OpenCommand(Ssh1Profile(server.port), "echo x");
    ASSERT_TRUE(rig.Closed());
    EXPECT_EQ(server.Event("channel_open_failure")["channel"].toInt(), 7);
}

TEST(Ssh1Session, HostileServers)
{
    struct Case {
        const char *mode;
        const char *message; // start of the one message shown
        bool compression;
    } const cases[] = {
        {"len0", "Error 1000 occurred", false},
        {"len4", "Error 1000 occurred", false},
        {"len40001", "Error 1000 occurred", false},
        {"crc", "Connection data has become corrupted", false},
        {"bomb", "There was a problem decompressing", true},
        {"pubkey2", "The server sent its public key a second time", false},
        {"shortpubkey", "The server sent a message that is too short", false},
        {"wrongstate", "The server sent an RSA challenge that was not asked for", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Ssh1Server server;
        QStringList args{"--hostile", c.mode};
        if (c.compression)
            args << "--compression";
        ASSERT_TRUE(server.Start(args));
        Rig rig;
        _conprofile *profile = Ssh1Profile(server.port);
        profile->compresslevel = c.compression ? 6 : 0;
        rig.OpenCommand(profile, "echo x");
        ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
        EXPECT_TRUE(rig.received.isEmpty());
        ASSERT_EQ(rig.ui.messages.size(), 1) << rig.ui.messages.join("|").toStdString();
        EXPECT_TRUE(rig.ui.messages[0].startsWith(c.message)) << rig.ui.messages[0].toStdString();
    }
}

TEST(Ssh1Session, ShortRsaChallengeEndsWithAMessage)
{
    Ssh1Server server;
    ASSERT_TRUE(server.Start({"--hostile", "shortchallenge"}));
    QTemporaryDir dir;
    const QString key = dir.filePath("id.key"), pub = dir.filePath("id.pub");
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {"-q", "-t", "rsa1", "-b", "768", "-o", key, "--new-passphrase",
                                               "/dev/null"})
                     .isNull());
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {key, "-O", "public", "-o", pub}).isNull());
    int id = 0;
    {
        FakeInteractor ui;
        ASSERT_EQ(AddKeypair(&ui, key, pub, false, true, nullptr, &id), 0);
    }
    Rig rig;
    _conprofile *profile = Ssh1Profile(server.port, 1);
    profile->ssh1keyid = uint32_t(id);
    rig.OpenCommand(profile, "echo x");
    ASSERT_TRUE(rig.Closed());
    ASSERT_EQ(rig.ui.messages.size(), 1);
    EXPECT_TRUE(rig.ui.messages[0].startsWith("The server sent a message that is too short"));
    DeleteKeypair(id);
}

// Random numbers that run out after a number of draws.
struct FailingRandom {
    static inline int draws = 0;
    static inline int failFrom = 0;
    static int Bytes(unsigned char *out, int count)
    {
        if (++draws >= failFrom)
            return 0;
        return RAND_OpenSSL()->bytes(out, count);
    }
    static int Status() { return 1; }
    explicit FailingRandom(int from)
    {
        draws = 0;
        failFrom = from;
        method.bytes = Bytes;
        method.pseudorand = Bytes;
        method.status = Status;
        RAND_set_rand_method(&method);
    }
    ~FailingRandom() { RAND_set_rand_method(RAND_OpenSSL()); }
    RAND_METHOD method{};
};

TEST(Ssh1Session, NoRandomNumbersEndTheConnection)
{
    {
        SCOPED_TRACE("for the session key: no key goes out");
        Ssh1Server server;
        ASSERT_TRUE(server.Start({}));
        Rig rig;
        {
            FailingRandom failing(1);
            rig.OpenCommand(Ssh1Profile(server.port), "echo x");
            ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
        }
        EXPECT_EQ(rig.ui.messages, QStringList{"No random numbers could be had for the session key."});
        EXPECT_EQ(rig.owner.lastError, platform::WSAECONNABORTED);
        EXPECT_TRUE(server.Event("session_key").isEmpty());
    }
    {
        SCOPED_TRACE("for a packet's padding: the packet does not go out");
        Ssh1Server server;
        ASSERT_TRUE(server.Start({}));
        Rig rig;
        rig.OpenCommand(Ssh1Profile(server.port), "wait");
        ASSERT_TRUE(WaitFor([&] { return rig.started; })) << server.peer.output().toStdString();
        FailingRandom failing(1);
        dynamic_cast<SSH *>(rig.owner.current)->Shutdown();
        ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
        EXPECT_EQ(rig.ui.messages, QStringList{"No random numbers could be had for the packet padding."});
        EXPECT_EQ(rig.owner.lastError, platform::WSAECONNABORTED);
    }
}

TEST(Ssh1Session, KeyLayersFollowTheModuliNotTheDeclaredSizes)
{
    // The server key is the smaller one but is declared as the larger.
    Ssh1Server server;
    ASSERT_TRUE(server.Start({"--hostile", "swappedbits"}));
    Rig rig;
    rig.OpenCommand(Ssh1Profile(server.port), "echo layered");
    ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
    EXPECT_EQ(rig.received, "layered\n") << rig.ui.messages.join("|").toStdString();
    EXPECT_FALSE(server.Event("session_key").isEmpty());
}

// The peer itself against an independent client: plink -1 of putty-tools,
// with the host key seeded in its store.
TEST(Ssh1Peer, ValidatedAgainstPlink)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/plink"));
    QTemporaryDir home;
    const QString rsaKey = home.filePath("rsa1.key"), rsaPub = home.filePath("rsa1.pub");
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {"-q", "-t", "rsa1", "-b", "1024", "-o", rsaKey,
                                               "--new-passphrase", "/dev/null"})
                     .isNull());
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {rsaKey, "-O", "public", "-o", rsaPub}).isNull());
    struct Case {
        const char *cipher; // plink's name, in a saved session
        int number;
        bool rsa;
        bool compress;
    } const cases[] = {{"3des", 3, false, false}, {"blowfish", 6, false, true}, {"des", 2, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cipher);
        Ssh1Server server;
        QStringList args{"--compression"};
        if (c.rsa)
            args << "--rsa-pub" << rsaPub;
        ASSERT_TRUE(server.Start(args));
        ASSERT_TRUE(server.SeedPlink(home.path(), c.cipher));
        QStringList plink{"-load", "ssh1test", "-1", "-batch", "-P", QString::number(server.port), "-l", "user"};
        if (c.rsa)
            plink << "-i" << rsaKey;
        else
            plink << "-pw" << "secret";
        if (c.compress)
            plink << "-C";
        plink << "127.0.0.1" << "echo validated";
        QByteArray errors;
        EXPECT_EQ(RunTool("/usr/bin/plink", plink, home.path(), &errors).trimmed(), "validated")
            << errors.toStdString() << server.peer.output().toStdString();
        EXPECT_EQ(server.Event("session_key")["cipher"].toInt(), c.number);
        EXPECT_EQ(server.Event("compression").isEmpty(), !c.compress);
        EXPECT_EQ(server.Event("rsa_response")["ok"].toBool(), c.rsa);
    }
}

} // namespace
