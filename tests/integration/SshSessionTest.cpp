// Whole SSH connections through the socket holder against real servers on
// loopback: the front end connects, reads the version line and hands over
// to the SSH-2 engine, which logs in (public key, password, "none",
// keyboard-interactive) and runs a shell on the emulator or a command with
// its data and write callbacks. OpenSSH's sshd with its default algorithms
// and dropbear serve; DSA key pairs log in to an sshd that turns the old
// algorithms back on.
#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "platform/Registry.h"
#include "protocols/Keygen.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "session/TermVT100esque.h"
#include "support/EventLoop.h"
#include "support/Fixtures.h"
#include "support/Peer.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>

namespace {

using cvtest::CurrentUser;
using cvtest::EmptyUser;
using cvtest::EnsureUser;
using cvtest::FakeInteractor;
using cvtest::KeygenPem;
using cvtest::PasswordUser;
using cvtest::PasswordUserPassword;
using cvtest::Rig;
using cvtest::RunTool;
using cvtest::Sshd;

// Bulk transfers under the sanitizers take a while: a longer default wait.
bool WaitFor(const std::function<bool()> &done, int ms = 20000) { return cvtest::WaitFor(done, ms); }

// The sshd that the SshSessionTest cases share. It is null until the suite's set-up has started
// it, and null again if the start failed, which is the sign for SetUp to skip. Tests also keep
// their key files in its directory, so each picks file names of its own.
Sshd *server = nullptr;
QString keyDir;

class SshSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Re-keys every MiB in either direction: the bulk test below re-keys
        // all through.
        server = new Sshd;
        // A server that fails to start is deleted and the pointer cleared, because the suite's
        // set-up only records the failure; the skipping is left to SetUp, which looks at the
        // pointer before each test.
        if (!server->Start("UsePAM no\nRekeyLimit 1M\n")) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        // Also right when the start failed: deleting a null pointer does nothing.
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and googletest then leaves out the test body. That is why
        // the tests below use the server without checking it for null.
        if (!server)
            GTEST_SKIP() << "no usable /usr/sbin/sshd";
        Options::Get();
        // The options are one instance for the whole process and the registry key outlives a test,
        // so both are put back before each test. Otherwise what an earlier test left there could
        // change how this one logs in.
        SSHOptions::Instance().SetDefaults();
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    }
};

// Logs in with key pairs made by ssh-keygen, each case's pass phrase
// answered once.
void PublicKeyLogIns(Sshd *sshd, const std::vector<std::pair<const char *, const char *>> &cases)
{
    // An ASSERT in here returns from this function alone, which must therefore return void. A
    // failed case ends the remaining cases, but the calling test would carry on with whatever
    // follows the call.
    for (const auto &[type, pass] : cases) {
        SCOPED_TRACE(std::string(type) + (*pass ? " with pass phrase" : " plain"));
        // The case's type and the presence of a pass phrase make the name: {"rsa", ""} gives
        // id_rsa_plain and {"rsa", "rsa pass phrase"} gives id_rsa_enc. Two cases alike in both
        // would share one file.
        const QString key = sshd->peer->path(QString("id_%1_%2").arg(type).arg(*pass ? "enc" : "plain"));
        ASSERT_FALSE(KeygenPem(key, type, pass).isNull());
        sshd->Authorize(key + ".pub");
        Rig rig;
        int id = 0;
        // Adding the pair yields the id by which the profile refers to it below. The pair stays
        // registered until DeleteKeypair, so each case removes its own at the end.
        ASSERT_EQ(AddKeypair(&rig.ui, key, key + ".pub", true, false, &id, nullptr), 0);
        ASSERT_NE(id, 0);
        // Set only after the pair was added, so adding cannot have used it. The same interactor
        // serves the adding and the log-in, so the count of one prompt checked below covers both
        // together.
        rig.ui.passphrase = pass;
        _conprofile *profile = Rig::Profile(sshd->port, CurrentUser(), 1);
        profile->ssh2keyid = uint32_t(id);
        // The server's shell runs id, so the reply names the account that was really logged in to
        // and not merely the one that was asked for.
        rig.OpenCommand(profile, "echo signed-in-as-$(id -un)");
        ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; })) << sshd->peer->output().right(3000).toStdString();
        EXPECT_EQ(rig.received, "signed-in-as-" + CurrentUser().toUtf8() + "\n")
            << rig.ui.messages.join("|").toStdString();
        EXPECT_TRUE(rig.started);
        EXPECT_EQ(rig.ui.passphrasePrompts, *pass ? 1 : 0);
        // No password prompt of either kind may appear: a log-in that fell back to a password
        // would otherwise look like a success of the key.
        EXPECT_EQ(rig.ui.namePasswordPrompts + rig.ui.passwordPrompts, 0);
        EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
        DeleteKeypair(id);
    }
}

// RSA key pairs sign with SHA-2: the server's defaults refuse "ssh-rsa".
TEST_F(SshSessionTest, PublicKeyWithRsaKeyPairs)
{
    PublicKeyLogIns(server, {{"rsa", ""}, {"rsa", "rsa pass phrase"}});
}

// Takes a key through the program's own path: GenerateKey makes it, Keypair writes it to files,
// AddKeypair reads those files back, and the log-in signs with the result. The tests above start
// from files of ssh-keygen instead.
TEST_F(SshSessionTest, PublicKeyWithAKeyPairOfTheKeyManagersGeneration)
{
    EVP_PKEY *generated = GenerateKey(KeyKind::Ssh2Rsa, 2048, {});
    ASSERT_TRUE(generated);
    const QString path = server->peer->path("id_generated");
    {
        // The block destroys the writing object before the files are read, so the log-in below
        // rests on what reached the disk.
        Keypair made(nullptr, generated, path + ".pub", path, 2048, "generated", KeyFileFormat::Pem,
                     KeypairType::Ssh2Rsa);
        Rig writer;
        ASSERT_EQ(made.Write(&writer.ui, true, QString()), 0);
        // The server gets a line built from the public blob in the one-line form of
        // authorized_keys, key type and then base64, and not the .pub file that Write produced.
        server->Authorize(server->peer->writeFile("id_generated.line", "ssh-rsa " + made.publicBlob.toBase64() + "\n"));
    }
    Rig rig;
    int id = 0;
    ASSERT_EQ(AddKeypair(&rig.ui, path, path + ".pub", true, false, &id, nullptr), 0);
    _conprofile *profile = Rig::Profile(server->port, CurrentUser(), 1);
    profile->ssh2keyid = uint32_t(id);
    rig.OpenCommand(profile, "echo generated-key-ok");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; })) << server->peer->output().right(3000).toStdString();
    EXPECT_EQ(rig.received, "generated-key-ok\n") << rig.ui.messages.join("|").toStdString();
    EXPECT_EQ(rig.ui.namePasswordPrompts + rig.ui.passwordPrompts, 0);
    DeleteKeypair(id);
}

// A second server, kept apart from the one above so that the old algorithms are on for the DSA
// tests alone and the other tests still meet sshd's defaults. Null has the same meaning: not
// started, so skip.
Sshd *legacyServer = nullptr;

// The old algorithms: DSA key pairs against a server that turns them back
// on.
class SshLegacyLogInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        legacyServer = new Sshd;
        // Has to come before Start, so that the server is launched with the old algorithms.
        legacyServer->legacy = true;
        if (!legacyServer->Start()) {
            delete legacyServer;
            legacyServer = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete legacyServer;
        legacyServer = nullptr;
    }
    void SetUp() override
    {
        if (!legacyServer)
            GTEST_SKIP() << "no usable /usr/sbin/sshd";
        Options::Get();
        SSHOptions::Instance().SetDefaults();
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    }
};

TEST_F(SshLegacyLogInTest, PublicKeyWithDsaKeyPairs)
{
    PublicKeyLogIns(legacyServer, {{"dsa", ""}, {"dsa", "Dsa-Pass"}});
}

// The key pair is valid but never passed to Authorize, so the server refuses it. The user is told
// so in one message box, and the password from the prompt then completes the log-in.
TEST_F(SshSessionTest, PublicKeyNotAuthorizedFallsBackToPasswordWhenAccepted)
{
    if (!EnsureUser(PasswordUser, PasswordUserPassword))
        GTEST_SKIP() << "needs the user cvtest with a known password (run as root to create it)";
    const QString key = server->peer->path("id_unlisted");
    ASSERT_FALSE(KeygenPem(key, "rsa", "").isNull());
    Rig rig;
    int id = 0;
    ASSERT_EQ(AddKeypair(&rig.ui, key, key + ".pub", true, false, &id, nullptr), 0);
    rig.ui.passwords = {PasswordUserPassword};
    _conprofile *profile = Rig::Profile(server->port, PasswordUser, 1);
    profile->ssh2keyid = uint32_t(id);
    rig.OpenCommand(profile, "echo fell-back");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }));
    EXPECT_EQ(rig.received, "fell-back\n");
    // An ASSERT and not an EXPECT, since the next line reads the first message and would run past
    // the end of an empty list.
    ASSERT_EQ(rig.ui.messages.size(), 1);
    EXPECT_TRUE(rig.ui.messages[0].startsWith("You've chosen to use public-key authentication"));
    DeleteKeypair(id);
}

TEST_F(SshSessionTest, StoredWrongPasswordThenTheRightOneAtThePrompt)
{
    if (!EnsureUser(PasswordUser, PasswordUserPassword))
        GTEST_SKIP() << "needs the user cvtest with a known password (run as root to create it)";
    Rig rig;
    _conprofile *profile = Rig::Profile(server->port, PasswordUser, 3);
    profile->password = "not the password";
    rig.ui.passwords = {PasswordUserPassword};
    rig.OpenCommand(profile, "echo password-ok");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; })) << server->peer->output().right(2000).toStdString();
    EXPECT_EQ(rig.received, "password-ok\n");
    EXPECT_EQ(rig.ui.loginsSucceeded, 1);
    // The stored one went out without a prompt; after the refusal OpenSSH
    // is asked for the password alone.
    EXPECT_EQ(rig.ui.passwordPrompts, 1);
    EXPECT_EQ(rig.ui.namePasswordPrompts, 0);
}

// No password is stored in the profile and none is given to the interactor, so the prompt for name
// and password is shown once and gets no answer. The connection must then end without a log-in and
// before the command starts.
TEST_F(SshSessionTest, CancelledPasswordPromptEndsTheConnection)
{
    if (!EnsureUser(PasswordUser, PasswordUserPassword))
        GTEST_SKIP() << "needs the user cvtest with a known password (run as root to create it)";
    Rig rig;
    _conprofile *profile = Rig::Profile(server->port, PasswordUser, 2);
    rig.OpenCommand(profile, "echo never");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }));
    EXPECT_EQ(rig.ui.namePasswordPrompts, 1);
    EXPECT_EQ(rig.ui.loginsSucceeded, 0);
    EXPECT_TRUE(rig.received.isEmpty());
    EXPECT_FALSE(rig.started);
}

// The profile has the same log-in type as in the cancelled case above, also without a stored
// password. Here no prompt appears at all, which shows that the "none" request is tried and
// accepted before the user would be asked.
TEST_F(SshSessionTest, NoneIsAcceptedForAnAccountWithoutPassword)
{
    if (!EnsureUser(EmptyUser, ""))
        GTEST_SKIP() << "needs the user cvtestempty without password (run as root to create it)";
    Rig rig;
    _conprofile *profile = Rig::Profile(server->port, EmptyUser, 2);
    rig.OpenCommand(profile, "echo none-ok");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; })) << server->peer->output().right(2000).toStdString();
    EXPECT_EQ(rig.received, "none-ok\n");
    EXPECT_EQ(rig.ui.passwordPrompts + rig.ui.namePasswordPrompts, 0);
}

TEST_F(SshSessionTest, KeyboardInteractiveAnswersPasswordPromptFromProfileOnce)
{
    if (!EnsureUser(PasswordUser, PasswordUserPassword))
        GTEST_SKIP() << "needs the user cvtest with a known password (run as root to create it)";
    // A server of its own, because the shared one runs with UsePAM no. Password authentication is
    // off here, so a password can only get in as the answer to a keyboard-interactive question.
    Sshd pam;
    if (!pam.Start("UsePAM yes\nKbdInteractiveAuthentication yes\nPasswordAuthentication no\n"))
        GTEST_SKIP() << "sshd with PAM does not start here";
    struct Case {
        const char *stored;
        int prompts;
    } const cases[] = {{PasswordUserPassword, 0}, {"wrong one", 1}};
    // The stored password answers the server's question once. With the right one no prompt is left
    // for the user (0); with the wrong one the server asks again and the user is prompted (1),
    // since repeating the stored answer would only fail again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        Rig rig;
        _conprofile *profile = Rig::Profile(pam.port, PasswordUser, 4);
        profile->password = c.stored;
        rig.ui.passwords = {PasswordUserPassword};
        rig.OpenCommand(profile, "echo kbd-ok");
        // Waits for the log-in and not for the command to end: the prompt count is final as soon
        // as the engine is authenticated.
        ASSERT_TRUE(WaitFor([&] { return rig.Engine() && rig.Engine()->IsAuthenticated(); }, 30000))
            << pam.peer->output().right(2000).toStdString();
        EXPECT_EQ(rig.ui.keyboardPrompts, c.prompts);
    }
}

TEST_F(SshSessionTest, ShellOnTheEmulatorWithWindowChangeAndExit)
{
    const QString key = server->peer->path("id_shell");
    ASSERT_FALSE(KeygenPem(key, "rsa", "").isNull());
    server->Authorize(key + ".pub");
    Rig rig;
    int id = 0;
    ASSERT_EQ(AddKeypair(&rig.ui, key, key + ".pub", true, false, &id, nullptr), 0);
    _conprofile *profile = Rig::Profile(server->port, CurrentUser(), 1);
    profile->ssh2keyid = uint32_t(id);
    profile->flags |= ProfileFlag::IgnoreBanner;
    // The log-in script answers once the first command's output is seen.
    profile->waitfor[0] = "shell-42";
    // The shell works out the sum, so the output reads script-2 while the echo of the typed line
    // still reads script-$((1+1)). Finding script-2 on the screen thus proves that the command ran
    // and was not just typed.
    profile->thensend[0] = "echo script-$((1+1))";
    SSH *front = rig.Open(profile, true);
    front->Start();
    // Looks at one screen row at a time, so a text wrapped over two rows is not found. Without an
    // engine or emulator it answers false, which lets WaitFor go on polling.
    auto screenHas = [&](const QString &text) {
        SSH2 *engine = rig.Engine();
        if (!engine || !engine->emulator)
            return false;
        for (int row = 0; row < engine->emulator->GetRows(); ++row)
            if (engine->emulator->GetScreenLineText(row).contains(text))
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return rig.Engine() && rig.Engine()->IsReady() && (rig.Engine()->stateflags & 0x2); }))
        << server->peer->output().right(2000).toStdString();
    // Fetched only after the wait, since the SSH-2 engine exists once the front end has handed
    // over. It is not touched again after the session has closed.
    SSH2 *engine = rig.Engine();
    // Again a sum, 6*7 = 42, so that the echo of this line cannot match shell-42. If it could, the
    // log-in script would fire before the command had given its output.
    engine->SendString(u"echo shell-$((6*7))\r");
    ASSERT_TRUE(WaitFor([&] { return screenHas("shell-42"); }));
    ASSERT_TRUE(WaitFor([&] { return screenHas("script-2"); }));
    // The script has one step, which has been used up by now.
    EXPECT_EQ(engine->ScriptPosition(), 1);

    // 100 x 30 cells.
    const int cellWidth = engine->emulator->GetCellWidth();
    const int cellHeight = engine->emulator->GetCellHeight();
    // The size is given in pixels, hence the multiplication: with cells of 8 x 16, for example, it
    // would be 800 x 480.
    engine->SetTerminalSize(100 * cellWidth, 30 * cellHeight);
    // stty size prints rows before columns, and tr turns the blank between them into a dash, so 30
    // rows and 100 columns come back as size-30-100. Taking the numbers from the emulator checks
    // that both ends agree on the size.
    const QString expected = QString("size-%1-%2").arg(engine->emulator->GetRows()).arg(engine->emulator->GetColumns());
    EXPECT_EQ(engine->emulator->GetColumns(), 100);
    engine->SendString(u"echo size-$(stty size | tr ' ' -)\r");
    ASSERT_TRUE(WaitFor([&] { return screenHas(expected); })) << expected.toStdString();

    engine->SendString(u"exit\r");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }));
    EXPECT_EQ(rig.owner.lastError, 0);
    DeleteKeypair(id);
}

TEST_F(SshSessionTest, CommandMovesDataBothWaysWithMatchingChecksums)
{
    const QString key = server->peer->path("id_bulk");
    ASSERT_FALSE(KeygenPem(key, "rsa", "").isNull());
    server->Authorize(key + ".pub");
    int id = 0;
    {
        // The interactor is needed only while the pair is added. Both cases below find the pair by
        // its id after this object is gone.
        FakeInteractor ui;
        ASSERT_EQ(AddKeypair(&ui, key, key + ".pub", true, false, &id, nullptr), 0);
    }
    // 64 MiB plain, and 4 MiB with the compression that starts after the
    // log-in (zlib@openssh.com); the server re-keys after every MiB.
    struct Case {
        qsizetype size;
        int compresslevel;
    } const cases[] = {{qsizetype(64) << 20, 0}, {qsizetype(4) << 20, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.compresslevel);
        const qsizetype size = c.size;
        QByteArray payload(size, '\0');
        // A fixed pattern, the same on every run, so a failure can be repeated. The product stays
        // below 2^58 for 64 MiB and cannot overflow the 64-bit index; byte 1, for example, is
        // 2654435761 >> 13 = 324027, whose low byte is 187.
        for (qsizetype i = 0; i < size; ++i)
            payload[i] = char((i * 2654435761u) >> 13);
        const QString file = server->peer->writeFile("payload", payload);
        const QByteArray digest = QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex();

        Rig rig;
        _conprofile *profile = Rig::Profile(server->port, CurrentUser(), 1);
        profile->ssh2keyid = uint32_t(id);
        profile->compresslevel = c.compresslevel;
        qsizetype offered = 0;
        int compression = -1;
        // sha256sum reads until the end of its input, so the digest line appears only after the
        // whole upload and its end have arrived. Only then does cat send the file back, which
        // makes the two directions run one after the other.
        rig.OpenCommand(profile, ("sha256sum && cat " + file).toUtf8(),
                        [&](SSHProtocol *engine, int &n, bool &end, bool &more, uint8_t *&buffer) {
                            compression = static_cast<SSH2 *>(engine)->Active().compressionSend;
                            const qsizetype take = std::min<qsizetype>(n, size - offered);
                            // The callback allocates the buffer and does not free it: it is handed
                            // to the engine. At least one byte is allocated, even when nothing is
                            // left to send.
                            buffer = new uint8_t[size_t(std::max<qsizetype>(take, 1))];
                            std::memcpy(buffer, payload.constData() + offered, size_t(take));
                            offered += take;
                            n = int(take);
                            // The end is reported together with the last bytes. If n were 32768,
                            // the 4 MiB case would take 128 calls and the 128th would set end and
                            // clear more.
                            end = offered == size;
                            more = !end;
                        });
        int exchanges = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                if (rig.owner.closes > 0)
                    return true;
                // The count is sampled on each poll while the engine is there, and the last value
                // is kept for the check below. The close is tested first, so the engine is not
                // asked any more once the connection has ended.
                if (SSH2 *engine = rig.Engine())
                    exchanges = engine->KeyExchangeCount();
                return false;
            },
            120000))
            << rig.received.size() << " " << server->peer->output().right(2000).toStdString();
        // 64 MiB go up and 64 MiB come down, so about 128 exchanges are due at one per MiB. The
        // bound is well below that because the last sample may miss the final ones.
        if (!c.compresslevel) {
            // The upload's re-keys and the download's.
            EXPECT_GT(exchanges, 64) << rig.ui.messages.join("|").toStdString() << " "
                                     << server->peer->output().right(2000).toStdString();
        }
        EXPECT_EQ(offered, size);
        // Read inside the write callback, so it shows the state after the log-in, when the delayed
        // compression is in force. A value of -1 would mean that the callback never ran.
        EXPECT_EQ(compression, c.compresslevel ? 1 : 2);
        // Only the first newline separates the digest line from the file, whose bytes may contain
        // more of them. The line has 64 hex digits, two blanks and the dash that sha256sum prints
        // for standard input, so it ends at position 67.
        const qsizetype lineEnd = rig.received.indexOf('\n');
        ASSERT_GT(lineEnd, 0);
        EXPECT_EQ(rig.received.left(lineEnd), digest + "  -");
        const QByteArray back = rig.received.mid(lineEnd + 1);
        EXPECT_EQ(back.size(), size);
        EXPECT_EQ(QCryptographicHash::hash(back, QCryptographicHash::Sha256).toHex(), digest);
    }
    DeleteKeypair(id);
}

using cvtest::ProxySetting;

TEST_F(SshSessionTest, ThroughMicrosocksAndDante)
{
    const QString key = server->peer->path("id_socks");
    ASSERT_FALSE(KeygenPem(key, "rsa", "").isNull());
    server->Authorize(key + ".pub");
    int id = 0;
    {
        FakeInteractor ui;
        ASSERT_EQ(AddKeypair(&ui, key, key + ".pub", true, false, &id, nullptr), 0);
    }
    // Runs one log-in through whichever proxy setting is in force at the call. An ASSERT here
    // leaves only the lambda, so the key pair is still deleted at the end of the test.
    auto run = [&](const char *what) {
        SCOPED_TRACE(what);
        Rig rig;
        _conprofile *profile = Rig::Profile(server->port, CurrentUser(), 1);
        profile->ssh2keyid = uint32_t(id);
        rig.OpenCommand(profile, "echo through-proxy");
        ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; })) << rig.ui.messages.join("|").toStdString();
        EXPECT_EQ(rig.received, "through-proxy\n");
        EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
    };

    if (cvtest::HaveProgram("/usr/bin/microsocks")) {
        cvtest::Peer socks("/usr/bin/microsocks");
        const quint16 port = cvtest::FreePort();
        ASSERT_TRUE(socks.start({"-i", "127.0.0.1", "-p", QString::number(port), "-u", "proxyuser", "-P", "proxy pw"},
                                port));
        // Has to be alive while run is called, as the profile itself says nothing of a proxy.
        ProxySetting proxy(ProxyOptions::Socks5, port, "proxyuser", "proxy pw");
        run("microsocks, SOCKS 5 with user name and password");
    }
    if (cvtest::HaveProgram("/usr/sbin/danted")) {
        cvtest::Peer dante("/usr/sbin/danted");
        const quint16 port = cvtest::FreePort();
        ASSERT_TRUE(cvtest::StartDante(dante, port, server->port)) << dante.output().toStdString();
        {
            // The inner blocks end the SOCKS 4 setting before the SOCKS 5 one is made, while the
            // same Dante process serves both.
            ProxySetting proxy(ProxyOptions::Socks4, port);
            run("Dante, SOCKS 4");
        }
        {
            ProxySetting proxy(ProxyOptions::Socks5, port);
            run("Dante, SOCKS 5");
        }
    }
    DeleteKeypair(id);
}

TEST(SshFrontEnd, ServerLinesThatAreNotSsh2)
{
    // socat is required here: without it the test fails and is not skipped.
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/socat"));
    Options::Get();
    struct Case {
        const char *line;
        int sshver;
        const char *message;
    } const cases[] = {
        {"HTTP/1.0_400_Bad_Request", 0, SSH::NotSshText},
        {"SSH-2", 0, SSH::NotSshText},
        {"SSH-1.5-OldServer", 2, "This server only supports SSH version 1"},
        {"SSH-2.0-Two", 1, "This server only supports SSH version 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const quint16 port = cvtest::FreePort();
        cvtest::Peer peer("/usr/bin/socat");
        // The sleep keeps the connection open after the line, so the message must come from the
        // line itself and not from the server hanging up. With fork, socat goes on listening after
        // the first connection.
        ASSERT_TRUE(peer.start({QString("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                                QString("SYSTEM:echo %1; sleep 5").arg(c.line)},
                               port));
        Rig rig;
        // Declines whatever the front end offers on a version mismatch, so nothing is handed over
        // and Engine() stays null.
        rig.ui.yesNoAnswer = ID::No;
        _conprofile *profile = Rig::Profile(port, "someone", 2);
        profile->sshver = c.sshver;
        SSH *engine = rig.Open(profile, false);
        engine->Start();
        ASSERT_TRUE(WaitFor([&] { return !rig.ui.messages.isEmpty(); }, 10000));
        EXPECT_TRUE(rig.ui.messages[0].startsWith(c.message)) << rig.ui.messages[0].toStdString();
        EXPECT_EQ(rig.Engine(), nullptr);
    }
}

TEST(SshFrontEnd, BytesBehindTheVersionLineGoToTheTransport)
{
    // The line and what follows it leave the server in one write, as
    // dropbear sends its KEXINIT; here the follower is no valid packet, and
    // the SSH-2 engine that took it over says so. The second server sends
    // its line in two pieces.
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/socat"));
    Options::Get();
    // The first four bytes of an SSH-2 packet are its length. Four letters g read as 0x67676767,
    // which is 1734829927, far beyond what a packet may have.
    const QByteArray garbage(40, 'g');
    const QByteArray scripts[] = {
        "printf 'SSH-2.0-Fast\\r\\n" + garbage + "'; sleep 5\n",
        "printf 'SSH-2.0-Sl'; sleep 0.3; printf 'ow\\r\\n" + garbage + "'; sleep 5\n",
    };
    for (const QByteArray &text : scripts) {
        SCOPED_TRACE(text.toStdString());
        const quint16 port = cvtest::FreePort();
        cvtest::Peer peer("/usr/bin/socat");
        // The script goes into a file and socat only gets its path, so the quotes and backslashes
        // need not survive socat's own address syntax.
        const QString script = peer.writeFile("server.sh", text);
        ASSERT_TRUE(peer.start({QString("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                                QString("SYSTEM:sh %1").arg(script)},
                               port));
        Rig rig;
        SSH *engine = rig.Open(Rig::Profile(port, "someone", 2), false);
        engine->Start();
        ASSERT_TRUE(WaitFor([&] { return !rig.ui.messages.isEmpty(); }, 10000));
        EXPECT_EQ(rig.ui.messages[0], "The packet length is invalid.");
        // An engine must exist here, unlike in the test before: the line was accepted, and it is
        // the transport that rejects the bytes behind it.
        ASSERT_NE(rig.Engine(), nullptr);
        EXPECT_TRUE(rig.Engine()->IsClosing());
    }
}

TEST(SshFrontEnd, VersionLineLongerThan255BytesIsRefused)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/socat"));
    const quint16 port = cvtest::FreePort();
    cvtest::Peer peer("/usr/bin/socat");
    // Sends 8 + 300 = 308 bytes and no line end, so the refusal has to come from the length
    // already received; waiting for the end of the line would never bring it.
    ASSERT_TRUE(peer.start({QString("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                            QString("SYSTEM:printf 'SSH-2.0-%1'; sleep 5").arg(QString(300, 'x'))},
                           port));
    Rig rig;
    SSH *engine = rig.Open(Rig::Profile(port, "someone", 2), false);
    engine->Start();
    ASSERT_TRUE(WaitFor([&] { return !rig.ui.messages.isEmpty(); }, 10000));
    EXPECT_EQ(rig.ui.messages[0], SSH::NotSshText);
}

TEST(SshDropbear, PasswordLogInAndCommand)
{
    if (!cvtest::HaveProgram("/usr/sbin/dropbear") || !cvtest::HaveProgram("/usr/bin/dropbearkey"))
        GTEST_SKIP() << "no dropbear";
    if (!EnsureUser(PasswordUser, PasswordUserPassword))
        GTEST_SKIP() << "needs the user cvtest with a known password (run as root to create it)";
    // This test has no fixture, so it sets the defaults itself.
    Options::Get();
    SSHOptions::Instance().SetDefaults();
    cvtest::Peer peer("/usr/sbin/dropbear");
    const QString hostKey = peer.path("host_rsa");
    ASSERT_FALSE(RunTool("/usr/bin/dropbearkey", {"-t", "rsa", "-s", "2048", "-f", hostKey}).isNull());
    const quint16 port = cvtest::FreePort();
    // -F keeps dropbear in the foreground, as a child the peer can hold on to, and -E sends its
    // log to standard error, where it can be shown when a check fails.
    ASSERT_TRUE(peer.start({"-F", "-E", "-p", QString("127.0.0.1:%1").arg(port), "-r", hostKey}, port))
        << peer.output().toStdString();
    // Both log-in types must use the stored password without a prompt. Type 2 asks for name and
    // password in the cancelled case above, where the profile holds no password.
    for (int authtype : {3, 2}) {
        SCOPED_TRACE(authtype);
        Rig rig;
        _conprofile *profile = Rig::Profile(port, PasswordUser, authtype);
        profile->password = PasswordUserPassword;
        rig.OpenCommand(profile, "echo dropbear-ok");
        ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; })) << peer.output().right(2000).toStdString();
        EXPECT_EQ(rig.received, "dropbear-ok\n") << rig.ui.messages.join("|").toStdString();
        EXPECT_EQ(rig.ui.passwordPrompts + rig.ui.namePasswordPrompts, 0);
    }
}

} // namespace
