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

// Runs the SSH engine against a scripted SSH-1 peer. A test starts the server with switches that
// shape its behaviour, opens a session through a Rig on a profile for the server's port, and waits
// for an event or the close. It then compares what the session received and which messages the
// user saw with the events the peer reported. The cipher list, the stored host keys and key pairs,
// and the random source outlive a single session, so tests that change them also undo the change.
bool WaitFor(const std::function<bool()> &done, int ms = 30000) { return cvtest::WaitFor(done, ms); }

// Runs a program to its end and returns its standard output, or a null array if it failed. When
// home is given it replaces HOME for the child alone. errors is filled in whether or not the run
// succeeded.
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
    // Success takes all three: finished within 60 seconds, not crashed, and exit code 0.
    const bool ran = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (errors)
        *errors = p.readAllStandardError();
    if (!ran)
        return QByteArray();
    // The added space keeps a successful run that printed nothing, such as puttygen -q, from
    // looking like the null array of a failure. Callers that read the text trim it.
    return p.readAllStandardOutput() + " ";
}

using cvtest::FakeInteractor;
using cvtest::Rig;
using cvtest::Ssh1Profile;

// The bytes expected from the peer's "gen" command. The block is a 32-byte digest repeated 1024
// times, taken at most 16000 bytes at a time from its start. As 16000 is exactly 500 digests, the
// pieces join without a break and the result is the digest repeated and cut to n bytes.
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
    // The options object is shared by the whole process, so the list is put back at the end for
    // the tests that follow.
    const auto saved = options.ssh1Ciphers;
    for (int i = 0; i < SSHOptions::SSH1CipherCount; ++i)
        options.ssh1Ciphers.enabled[i] = 1;
    for (const Cipher &c : ciphers) {
        for (const bool compression : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compression ? " compressed" : " plain"));
            Ssh1Server server;
            // The mask has one bit per cipher number, for example 1 << 3 = 8 for 3DES. With a
            // single bit set the client has no other cipher to fall back on.
            ASSERT_TRUE(server.Start({"--ciphers", QString::number(1 << c.number), "--compression"}))
                << server.peer.output().toStdString();
            Rig rig;
            _conprofile *profile = Ssh1Profile(server.port);
            // The server offers compression in both runs; the profile's level alone decides
            // whether the client asks for it.
            profile->compresslevel = compression ? 6 : 0;
            // 1019 data bytes: the STDOUT_DATA payload is exactly 1024 bytes.
            SSH *engine = rig.OpenCommand(profile, "gen 1019");
            ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
            EXPECT_EQ(rig.received, Generated(1019)) << rig.ui.messages.join("|").toStdString();
            EXPECT_TRUE(rig.started);
            EXPECT_EQ(server.Event("session_key")["cipher"].toInt(), c.number);
            // An event the peer never reported reads as an empty object, so this wants the
            // compression event exactly when the profile asked for it.
            EXPECT_EQ(server.Event("compression").isEmpty(), !compression);
            // The client has to acknowledge the command's exit status before the connection ends.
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
    // The four rigs below use this one server, so the port, which is part of the name the host key
    // is stored under, stays the same.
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
        // An MD5 fingerprint has 16 bytes, each shown as two hex digits and a separator: 16 * 3 =
        // 48.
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
    // The value exists because the first rig answered ConnectAndSave. Flipping one bit inside it
    // keeps the length and makes the server's real key look changed.
    QByteArray modulus = *store.ReadBinary(key, "Key");
    modulus[10] = char(modulus[10] ^ 1);
    store.WriteBinary(key, "Key", modulus);
    {
        Rig rig;
        ASSERT_TRUE(connect(rig));
        EXPECT_EQ(rig.ui.mismatchAsked, 1);
        EXPECT_TRUE(rig.received.isEmpty());
        // The counts cover the server's whole life, so 2 here means that the third connection
        // stopped before sending a session key or a user name.
        EXPECT_EQ(server.Count("user"), 2); // only the first two got as far
        EXPECT_EQ(server.Count("session_key"), 2);
    }
    // With the altered entry gone the host is unknown again, which the next rig needs in order to
    // be asked.
    store.DeleteKey(key);
    {
        Rig rig;
        rig.ui.unknownAnswer = HostKeyResult::DontConnect;
        ASSERT_TRUE(connect(rig));
        EXPECT_TRUE(rig.received.isEmpty());
        EXPECT_EQ(server.Count("session_key"), 2);
        // Declining is the user's own choice, so it ends the connection without an error message.
        EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
    }
}

TEST(Ssh1Session, FingerprintMatchesPuttygen)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/puttygen"));
    QTemporaryDir dir;
    const QString key = dir.filePath("rsa1.key");
    // An empty file as the new passphrase leaves the key unencrypted and keeps puttygen from
    // prompting.
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {"-q", "-t", "rsa1", "-b", "1024", "-o", key, "--new-passphrase",
                                               "/dev/null"})
                     .isNull());
    // The public form of an RSA1 key is one line: bits, exponent, modulus, comment. Index 1 is
    // therefore the exponent and index 2 the modulus, both in decimal.
    const QList<QByteArray> pub = RunTool("/usr/bin/puttygen", {key, "-O", "public"}).simplified().split(' ');
    ASSERT_GE(pub.size(), 3);
    const QByteArray listed = RunTool("/usr/bin/puttygen", {"-l", key}).simplified();
    // Turns a decimal number into big-endian bytes without leading zeros. BN_dec2bn allocates the
    // number because bn starts out null, so it is freed here.
    auto bytes = [](const QByteArray &decimal) {
        BIGNUM *bn = nullptr;
        BN_dec2bn(&bn, decimal.constData());
        QByteArray out(BN_num_bytes(bn), '\0');
        BN_bn2bin(bn, reinterpret_cast<uint8_t *>(out.data()));
        BN_free(bn);
        return out;
    };
    // The modulus goes first, the reverse of the order in puttygen's line.
    const QString ours = SSH::Fingerprint(bytes(pub[2]), bytes(pub[1]));
    EXPECT_EQ(ours.size(), 48);
    // puttygen -l: "1024 MD5:aa:bb:... comment" or "1024 aa:bb:..."
    const QString theirs = QString::fromLatin1(listed).toUpper().remove("MD5:");
    // The engine separates bytes with spaces and ends with one. Trimming that before the
    // replacement avoids a trailing colon that puttygen does not print.
    EXPECT_TRUE(theirs.contains(ours.trimmed().replace(' ', ':'))) << theirs.toStdString() << " / " << ours.toStdString();
}

TEST(Ssh1Session, PasswordHidesAmongIgnoreMessagesUnlessTheServerChokesOnThem)
{
    const QString password(40, 'p');
    // ignoresBefore is the number of IGNORE messages the peer must have counted ahead of the
    // password. The client goes by the version string, and for the second one it must send none.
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
        // The password itself arrives at its true length in both cases; only the traffic in front
        // of it differs.
        EXPECT_EQ(event["length"].toInt(), 40);
        EXPECT_EQ(event["ignores_before"].toInt(), c.ignoresBefore);
        // The keepalive is an IGNORE message, except for such servers.
        const uint64_t before = engine->BytesSent();
        engine->SendKeepAlive();
        // For a server that cannot take IGNORE messages the keepalive must send nothing at all, so
        // the byte count has to stay where it was.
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
    // The newline ends the passphrase in the file and is not part of it, so the prompt further
    // down is answered without one.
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
        // AddKeypair returns 0 on success and writes the new pair's id, by which the profile
        // refers to it later.
        ASSERT_EQ(AddKeypair(&ui, key, pub, false, true, nullptr, &id), 0);
    }
    ASSERT_NE(id, 0);
    for (const bool authorised : {true, false}) {
        SCOPED_TRACE(authorised ? "authorised key" : "refused key");
        Ssh1Server server;
        // Without --rsa-pub the server knows no key and turns the offered one down, so the client
        // must go on to the password.
        ASSERT_TRUE(server.Start(authorised ? QStringList{"--rsa-pub", pub} : QStringList{}));
        Rig rig;
        rig.ui.passphrase = "rsa1 pass phrase";
        rig.ui.passwords = {"secret"};
        // Log-in type 1 uses the RSA key. The profile holds no password, so a fallback has to show
        // up as a prompt.
        _conprofile *profile = Ssh1Profile(server.port, 1, QString());
        profile->ssh1keyid = uint32_t(id);
        rig.OpenCommand(profile, "echo in");
        ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
        EXPECT_EQ(rig.received, "in\n") << rig.ui.messages.join("|").toStdString();
        // A missing event gives false here too, so the refused key passes whether the peer
        // reported a failed answer or none.
        EXPECT_EQ(server.Event("rsa_response")["ok"].toBool(), authorised);
        EXPECT_EQ(rig.ui.passwordPrompts, authorised ? 0 : 1);
        EXPECT_EQ(server.Event("password").isEmpty(), authorised);
    }
    DeleteKeypair(id);
}

TEST(Ssh1Session, CommandMovesEightMiBEachWay)
{
    // 8 << 20 is 8,388,608 bytes.
    const qsizetype size = qsizetype(8) << 20;
    QByteArray payload(size, '\0');
    // A fixed, varied pattern: every run sends the same data, and a lost or swapped piece changes
    // the digest.
    for (qsizetype i = 0; i < size; ++i)
        payload[i] = char((i * 2654435761u) >> 13);
    Ssh1Server server;
    ASSERT_TRUE(server.Start({}, 2));
    {
        Rig rig;
        qsizetype offered = 0;
        rig.OpenCommand(Ssh1Profile(server.port), "sha256", cvtest::Offer(payload, offered));
        ASSERT_TRUE(rig.Closed(120000));
        // The peer hashes what it received, so a matching digest shows that the upload arrived
        // whole and in order.
        EXPECT_EQ(rig.received.trimmed(), QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(server.Event("eof")["length"].toInt(), size);
    }
    {
        Rig rig;
        rig.OpenCommand(Ssh1Profile(server.port), "gen " + QByteArray::number(size));
        ASSERT_TRUE(rig.Closed(120000));
        // The size is compared separately, so that a cut-off transfer can be told from one with
        // altered bytes.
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
    // The script works in pairs of the same index: once waitfor[0] appears in the output,
    // thensend[0] is sent.
    profile->waitfor[0] = "login: ";
    profile->thensend[0] = "scripted";
    SSH *engine = rig.Open(profile, true);
    // A session made with Open has to be started by the test; the tests that use OpenCommand make
    // no such call.
    engine->Start();
    ASSERT_TRUE(WaitFor([&] { return engine->IsReady(); })) << server.peer.output().toStdString();
    // The client can be ready before the peer's report has been read, hence the wait. If it never
    // comes, the object is empty and the row check fails on 0.
    const QJsonObject pty = [&] {
        WaitFor([&] { return !server.Event("pty").isEmpty(); });
        return server.Event("pty");
    }();
    EXPECT_EQ(pty["modes"].toInt(), 109);
    EXPECT_EQ(pty["rows"].toInt(), engine->emulator->GetRows());
    // The script answers the prompt, and the shell echoes it back.
    ASSERT_TRUE(WaitFor([&] { return !server.Event("stdin").isEmpty(); }));
    EXPECT_EQ(server.Event("stdin")["data"].toString(), "scripted");
    // The size is given as cells times cell size, so 100 cell widths must come out as 100 columns
    // whatever the font measures.
    engine->SetTerminalSize(100 * engine->emulator->GetCellWidth(), 30 * engine->emulator->GetCellHeight());
    ASSERT_TRUE(WaitFor([&] { return !server.Event("window_size").isEmpty(); }));
    EXPECT_EQ(server.Event("window_size")["cols"].toInt(), 100);
    // Rows are compared with the emulator's own count, as what counts is that both ends agree
    // after the change.
    EXPECT_EQ(server.Event("window_size")["rows"].toInt(), engine->emulator->GetRows());
    engine->SendString(u"typed");
    // Every row is searched because the prompt and the scripted answer have already moved the
    // cursor down the screen.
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
    // Granted agent forwarding, but no agent is offered over SSH-1.
    Ssh1Server server;
    ASSERT_TRUE(server.Start({"--agent-open"}));
    Rig rig;
    _conprofile *profile = Ssh1Profile(server.port);
    profile->flags |= ProfileFlag::AgentForward;
    SSH *engine = rig.Open(profile, true);
    engine->Start();
    ASSERT_TRUE(WaitFor([&] { return engine->IsReady(); })) << server.peer.output().toStdString();
    engine->Shutdown();
    ASSERT_TRUE(rig.Closed());
    EXPECT_EQ(server.Count("agent_request"), 1);
    // The failure message must carry the channel number from the peer's open, so that the peer can
    // tell which request was turned down.
    EXPECT_EQ(server.Event("channel_open_failure")["channel"].toInt(), 7);
    // Turning the channel down is routine: the session goes on and the user is told nothing.
    EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
}

TEST(Ssh1Session, HostileServers)
{
    struct Case {
        const char *mode;
        const char *message; // start of the one message shown
        // The decompression case needs a compressed stream, so it has to be switched on at both
        // the server and the profile.
        bool compression;
    } const cases[] = {
        {"len0", "Error 1000 occurred", false},
        {"len4", "Error 1000 occurred", false},
        {"len40001", "Error 1000 occurred", false},
        {"crc", "Connection data has become corrupted", false},
        {"bomb", "There was a problem decompressing", true},
        {"pubkey2", "The server sent a message out of order (2 before the session key was accepted)", false},
        {"shortpubkey", "The server sent a message that is too short", false},
        {"wrongstate", "The server sent a message out of order (7 before the user name was answered)", false},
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
        // Exactly one message: the first fault closes the connection, and the close must not add a
        // second complaint. The size is asserted because the next line reads element 0.
        ASSERT_EQ(rig.ui.messages.size(), 1) << rig.ui.messages.join("|").toStdString();
        EXPECT_TRUE(rig.ui.messages[0].startsWith(c.message)) << rig.ui.messages[0].toStdString();
    }
}

TEST(Ssh1Session, ShortRsaChallengeEndsWithAMessage)
{
    Ssh1Server server;
    // The server's fault lies in the RSA challenge, so the client needs a real key pair and log-in
    // type 1 to get that far.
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

// Each server message only where the log-in sequence expects it: the peer
// sends one message at a chosen step, and one that the step does not allow
// ends the connection at once, with the message named, before anything of it
// reaches the session (no output, no channel, no answer to it). DISCONNECT,
// IGNORE and DEBUG may come anywhere.
TEST(Ssh1Session, MessagesOutOfOrderEndTheConnection)
{
    // Command and Rsa both run a command and differ in the log-in type, 3 or 1. Shell opens a
    // terminal session, which the test must start and, where it survives, shut down itself.
    enum Kind { Command, Shell, Rsa };
    struct Case {
        // A plus sign puts the message one step later. PORT_FORWARD_REQUEST:29 arrives in place of
        // the answer to that request, while PORT_FORWARD_REQUEST+:29 arrives once it is answered
        // and the terminal request is pending.
        const char *inject; // the peer's --inject WHEN:TYPE
        const char *refusal; // what the message says in its brackets; null: the session runs
        Kind kind;
        uint32_t flags; // profile flags
        bool remoteForward;
        int compression;
    } const cases[] = {
        {"start:14", "14 before the server's public key", Command, 0, false, 0},
        {"start:17", "17 before the server's public key", Command, 0, false, 0},
        // While the host key is put to the user.
        {"PUBLIC_KEY+:14", "14 before the session key was sent", Command, 0, false, 0},
        {"SESSION_KEY:15", "15 before the session key was accepted", Command, 0, false, 0},
        {"SESSION_KEY:2", "2 before the session key was accepted", Command, 0, false, 0},
        {"SESSION_KEY:17", "17 before the session key was accepted", Command, 0, false, 0},
        {"USER:7", "7 before the user name was answered", Command, 0, false, 0},
        {"USER:20", "20 before the user name was answered", Command, 0, false, 0},
        {"AUTH_RSA:14", "14 before the RSA key was answered", Rsa, 0, false, 0},
        {"AUTH_PASSWORD:27", "27 before the log-in attempt was answered", Command, 0, false, 0},
        {"AUTH_PASSWORD:23", "23 before the log-in attempt was answered", Command, 0, false, 0},
        {"REQUEST_COMPRESSION:17", "17 before the compression request was answered", Command, 0, false, 6},
        {"PORT_FORWARD_REQUEST:29", "29 before the port forwarding request was answered", Shell, 0, true, 0},
        {"PORT_FORWARD_REQUEST+:29", "29 before the terminal request was answered", Shell, 0, true, 0},
        {"X11_REQUEST_FORWARDING:27", "27 before the X11 forwarding request was answered", Shell,
         ProfileFlag::X11Forward, false, 0},
        {"AGENT_REQUEST_FORWARDING:26", "26 before the agent forwarding request was answered", Shell,
         ProfileFlag::AgentForward, false, 0},
        {"REQUEST_PTY:17", "17 before the terminal request was answered", Shell, 0, false, 0},
        {"REQUEST_PTY:20", "20 before the terminal request was answered", Shell, 0, false, 0},
        {"EXEC_CMD:14", "14 during the session", Command, 0, false, 0},
        {"EXEC_CMD:7", "7 during the session", Command, 0, false, 0},
        {"EXEC_CMD:2", "2 during the session", Command, 0, false, 0},
        {"EXEC_CMD:16", "16 during the session", Command, 0, false, 0},
        {"EXEC_CMD:0", "0 during the session", Command, 0, false, 0},
        {"EXEC_CMD:27", "27 during the session, with no X11 forwarding granted", Command, 0, false, 0},
        {"EXEC_SHELL:27", "27 during the session, with no X11 forwarding granted", Shell, ProfileFlag::X11Forward,
         false, 0},
        {"EXEC_CMD:26", "26 during the session, with no agent forwarding granted", Command, 0, false, 0},
        {"EXEC_CMD:29", "29 during the session, with no remote port forwarded", Command, 0, false, 0},
        {"EXEC_CMD:21", "21 during the session, with no forward being opened", Command, 0, false, 0},
        {"EXEC_CMD:22", "22 during the session, with no forward being opened", Command, 0, false, 0},
        {"EXEC_CMD:23", "23 during the session, with nothing forwarded", Command, 0, false, 0},
        {"EXEC_CMD:24", "24 during the session, with nothing forwarded", Command, 0, false, 0},
        // Allowed anywhere: the session runs to its end.
        {"start:32", nullptr, Command, 0, false, 0},
        {"SESSION_KEY:36", nullptr, Command, 0, false, 0},
        {"AUTH_PASSWORD:32", nullptr, Command, 0, false, 6},
        {"REQUEST_COMPRESSION:36", nullptr, Command, 0, false, 6},
        {"REQUEST_PTY:32", nullptr, Shell, 0, false, 0},
        {"EXEC_CMD:36", nullptr, Command, 0, false, 0},
    };
    // An RSA key pair for the log-in that a SUCCESS must not skip.
    QTemporaryDir dir;
    const QString key = dir.filePath("id.key"), pub = dir.filePath("id.pub");
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {"-q", "-t", "rsa1", "-b", "1024", "-o", key, "--new-passphrase",
                                               "/dev/null"})
                     .isNull());
    ASSERT_FALSE(RunTool("/usr/bin/puttygen", {key, "-O", "public", "-o", pub}).isNull());
    int keyId = 0;
    {
        FakeInteractor ui;
        ASSERT_EQ(AddKeypair(&ui, key, pub, false, true, nullptr, &keyId), 0);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inject);
        Ssh1Server server;
        const bool duringHostKey = QByteArray(c.inject).startsWith("PUBLIC_KEY+");
        // Compression is offered in every case but requested only where the profile's level is not
        // zero, so the other cases skip that step.
        QStringList args{"--inject", c.inject, "--compression"};
        // The delay gives the client time to put up its host key question before the message
        // arrives.
        if (duringHostKey)
            args << "--inject-delay" << "0.3";
        if (c.kind == Rsa)
            args << "--rsa-pub" << pub;
        ASSERT_TRUE(server.Start(args));
        Rig rig;
        // Holds the question open until the refusal has been shown, for 10 seconds at most, so the
        // message is handled while the user is still being asked.
        if (duringHostKey)
            rig.ui.duringDialog = [&] { WaitFor([&] { return !rig.ui.messages.isEmpty(); }, 10000); };
        _conprofile *profile = Ssh1Profile(server.port, c.kind == Rsa ? 1 : 3);
        profile->flags |= c.flags;
        profile->compresslevel = c.compression;
        // Set for every kind, though it matters only with log-in type 1.
        profile->ssh1keyid = uint32_t(keyId);
        portforward forward;
        // The forward is filled in each time but given to the profile only when the case asks for
        // it. No channel may be opened, so nothing should reach the target port.
        forward.local = cvtest::FreePort();
        forward.remotehost = "127.0.0.1";
        forward.remote = 9;
        if (c.remoteForward)
            profile->SetRemoteForwards(&forward, 1);
        SSH *engine = nullptr;
        if (c.kind == Shell) {
            engine = rig.Open(profile, true);
            engine->Start();
        } else {
            engine = rig.OpenCommand(profile, "echo x");
        }
        if (!c.refusal) {
            if (c.kind == Shell) {
                // Waiting for the peer's shell event as well makes sure that start-up is complete.
                // A shutdown before that could hide a message handled wrongly late in the log-in.
                ASSERT_TRUE(WaitFor([&] { return engine->IsReady() && !server.Event("shell").isEmpty(); }))
                    << server.peer.output().toStdString();
                // The echo command ends by itself, but a shell stays open until it is closed.
                engine->Shutdown();
            }
            ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
            // Shows that the peer really sent its extra message; without this the case would pass
            // having tested nothing.
            EXPECT_EQ(server.Count("injected"), 1);
            EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
            if (c.kind != Shell) {
                EXPECT_EQ(rig.received, "x\n");
            }
            continue;
        }
        ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
        // Without this count, a connection that closed for some other reason could be mistaken for
        // the refusal.
        EXPECT_EQ(server.Count("injected"), 1);
        // Closed at once, as for a broken stream.
        EXPECT_EQ(rig.owner.lastError, platform::WSAECONNABORTED);
        // The refusal text replaces %1, giving for example "The server sent a message out of order
        // (14 during the session). The connection was closed."
        const QString expected =
            QString("The server sent a message out of order (%1). The connection was closed.").arg(c.refusal);
        ASSERT_FALSE(rig.ui.messages.isEmpty());
        // The refusal has to be the last message, though others may come before it. The next check
        // makes sure it is reported once.
        EXPECT_EQ(rig.ui.messages.last(), expected) << rig.ui.messages.join("|").toStdString();
        EXPECT_EQ(rig.ui.messages.filter("out of order").size(), 1);
        // Nothing of it reached the session, and nothing answered it.
        EXPECT_TRUE(rig.received.isEmpty());
        // The stage reached is read from the refusal's wording, so changing those texts also
        // changes what the checks below expect.
        const bool inSession = QString(c.refusal).contains("during the session");
        // The rig reports a start for commands only, so a shell refused during its session still
        // expects false.
        EXPECT_EQ(rig.started, inSession && c.kind == Command);
        EXPECT_EQ(engine->ChannelCount(), 0u);
        // Compression, forwarding and terminal requests come after the log-in. "17 before the
        // compression request was answered" therefore expects one successful log-in, and "23
        // before the log-in attempt was answered" none.
        EXPECT_EQ(rig.ui.loginsSucceeded, inSession || QString(c.refusal).contains("request was answered") ? 1 : 0);
        // A command session may have no emulator, and the test in the loop condition then skips
        // the search.
        for (int row = 0; engine->emulator && row < engine->emulator->GetRows(); ++row) {
            EXPECT_FALSE(engine->emulator->GetScreenLineText(row).contains("INJECTED"));
        }
        if (duringHostKey) {
            EXPECT_EQ(rig.ui.unknownAsked, 1);
            // The answer to the host key question comes after the connection has ended, and it
            // must not lead to a session key being sent.
            EXPECT_TRUE(server.Event("session_key").isEmpty());
        }
        // Each of these events would mean that the client had acted on the injected message
        // instead of just closing.
        for (const char *answer : {"channel_open_failure", "confirmed", "debug", "exit_confirmation", "rsa_response"})
            EXPECT_EQ(server.Count(answer), 0) << answer;
    }
    DeleteKeypair(keyId);
}

// Random numbers that run out after a number of draws.
struct FailingRandom {
    // OpenSSL calls plain functions without an object pointer, so the counters are static and one
    // instance at a time can be in use.
    static inline int draws = 0;
    static inline int failFrom = 0;
    static int Bytes(unsigned char *out, int count)
    {
        // The counter goes up before the comparison: failFrom 1 fails the very first draw, 3 would
        // let two through. Returning 0 is how a random method reports failure.
        if (++draws >= failFrom)
            return 0;
        // Calls the built-in generator directly. RAND_bytes would lead back into this function.
        return RAND_OpenSSL()->bytes(out, count);
    }
    // Claims to be seeded, so that the failure appears at the draw itself and not in an earlier
    // status check.
    static int Status() { return 1; }
    // Starts the count afresh and installs the method. OpenSSL keeps the pointer it is given, so
    // the object must live as long as its method is installed.
    explicit FailingRandom(int from)
    {
        draws = 0;
        failFrom = from;
        method.bytes = Bytes;
        // Both entry points lead to the same counter, so a draw made through the older
        // pseudo-random call fails as well.
        method.pseudorand = Bytes;
        method.status = Status;
        RAND_set_rand_method(&method);
    }
    // Gives the process its normal generator back, which is why the tests limit the object to a
    // scope.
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
            // Installed before the connection opens and kept until it has closed, so the client's
            // first draw already fails.
            FailingRandom failing(1);
            rig.OpenCommand(Ssh1Profile(server.port), "echo x");
            ASSERT_TRUE(rig.Closed()) << server.peer.output().toStdString();
        }
        EXPECT_EQ(rig.ui.messages, QStringList{"No random numbers could be had for the session key."});
        EXPECT_EQ(rig.owner.lastError, platform::WSAECONNABORTED);
        // The client must give up before sending the message, not send a key made from unfilled
        // bytes.
        EXPECT_TRUE(server.Event("session_key").isEmpty());
    }
    {
        SCOPED_TRACE("for a packet's padding: the packet does not go out");
        Ssh1Server server;
        ASSERT_TRUE(server.Start({}));
        Rig rig;
        // This session logs in with working random numbers and then stays open, as the command
        // does not finish by itself.
        rig.OpenCommand(Ssh1Profile(server.port), "wait");
        ASSERT_TRUE(WaitFor([&] { return rig.started; })) << server.peer.output().toStdString();
        // Put in place once the session runs, so the first draw to fail is the one for the packet
        // that Shutdown sends. Being declared last, it is destroyed first, and the normal
        // generator is back before the rig and server are torn down.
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
    // SSH-1 encrypts the session key twice, first under the smaller modulus so that the result
    // fits the larger. Following the declared sizes would swap the layers and the peer could not
    // recover the key, so the echoed word proves the order.
    EXPECT_EQ(rig.received, "layered\n") << rig.ui.messages.join("|").toStdString();
    EXPECT_FALSE(server.Event("session_key").isEmpty());
}

// The peer itself against an independent client: plink -1 of putty-tools,
// with the host key seeded in its store.
TEST(Ssh1Peer, ValidatedAgainstPlink)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/plink"));
    // Serves as HOME for plink too, so its host keys and saved session stay apart from those of
    // whoever runs the tests.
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
        // Must come before plink runs: it stores the host key and the session that -load names,
        // through which the cipher is chosen.
        ASSERT_TRUE(server.SeedPlink(home.path(), c.cipher));
        // -batch makes plink fail instead of asking, so a host key it does not recognise cannot
        // hang the test.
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
        // In the password cases the peer reports no RSA answer, and a missing event reads as
        // false.
        EXPECT_EQ(server.Event("rsa_response")["ok"].toBool(), c.rsa);
    }
}

} // namespace
