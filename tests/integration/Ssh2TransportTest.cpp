// The SSH-2 transport against a real OpenSSH server: version exchange here,
// then the engine runs key exchange with each cipher and MAC the server
// still speaks, checks the host key and reaches the service accept of
// "ssh-userauth". The shared server keeps OpenSSH's default key exchanges
// and host key algorithms; the old ones have a suite and a server of their
// own.
#include "core/Interactor.h"
#include "core/Socketholder.h"
#include "platform/Registry.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "support/EventLoop.h"
#include "support/FakeInteractor.h"
#include "support/HeldConnection.h"
#include "support/Peer.h"
#include "support/SshRig.h"

#include "core/Profile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace {

using cvtest::FakeInteractor;

using cvtest::RunTool;
using cvtest::Sshd;

// A server that also offers the old ciphers and MACs, and compression.
bool StartServer(Sshd &server, bool legacy = false, const QByteArray &kex = QByteArray(),
                 const QByteArray &hostKeyAlgorithms = QByteArray())
{
    // These three fields are filled in before Start, which launches the server. The "+" in the
    // Ciphers and MACs lines adds to sshd's own defaults instead of replacing them, so the ctr
    // ciphers and SHA-2 MACs stay on offer beside the old ones.
    server.legacy = legacy;
    server.kex = kex;
    server.hostKeyAlgorithms = hostKeyAlgorithms;
    return server.Start("UsePAM no\n"
                        "Ciphers +3des-cbc,aes128-cbc,aes192-cbc,aes256-cbc\n"
                        "MACs +hmac-sha1,hmac-sha1-96,hmac-md5,hmac-md5-96\n"
                        "Compression yes\n");
}

// Each pointer is set up once per suite and shared by its tests. Null means that sshd did not
// start, and SetUp then skips the test instead of failing it.
Sshd *server = nullptr;
Sshd *legacyServer = nullptr;

// Tests follow one pattern: adjust SSHOptions, Open a Connection, Run it, then look at the engine
// and at what the FakeInteractor was asked. The FakeInteractor is declared before the Connection
// so that the engine, which holds a pointer to it, is destroyed first.
class Ssh2TransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new Sshd;
        if (!StartServer(*server)) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        if (!server)
            GTEST_SKIP() << "no usable /usr/sbin/sshd";
        // Options and registry are shared by the whole process. Without this reset a cipher choice
        // made by Only, or a host key saved by an earlier test, would change what the next one
        // negotiates or is asked.
        SSHOptions::Instance().SetDefaults();
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    }

    // Connects and reads the server's identification line (the front end's
    // part), then hands the socket to a new engine.
    struct Connection {
        SSH2 *engine = nullptr;
        int sock = -1;
        // The engine is finished and deleted while its descriptor is still open; only then is the
        // socket closed. A test that gives both away must set engine to null and sock to -1, or
        // they would be released twice.
        ~Connection()
        {
            if (engine) {
                engine->Finish();
                delete engine;
            }
            if (sock >= 0)
                ::close(sock);
        }
    };

    bool Open(Connection &c, FakeInteractor &ui, int compresslevel = 0, Sshd *to = nullptr)
    {
        // The local name hides the suite's pointer, so the fallback has to be written ::server; a
        // plain "server" here would refer to the variable being initialised.
        Sshd *const server = to ? to : ::server;
        c.sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return false;
        // One byte is read at a time so that nothing after the newline is taken: the server may
        // send its first packet straight behind its identification, and the engine must find that
        // in the socket. Lines before the identification are allowed and dropped, so "hello\r\n"
        // is cleared and "SSH-2.0-x\r\n" ends the loop with its line ending kept. The socket must
        // still block here, since a non-blocking recv would return -1 and end the loop early.
        QByteArray line;
        char ch = 0;
        while (::recv(c.sock, &ch, 1, 0) == 1) {
            line.append(ch);
            if (ch == '\n') {
                if (line.startsWith("SSH-"))
                    break;
                line.clear();
            }
        }
        if (!line.startsWith("SSH-2.0-"))
            return false;
        ::fcntl(c.sock, F_SETFL, ::fcntl(c.sock, F_GETFL) | O_NONBLOCK);
        auto *profile = new _conprofile;
        profile->host = "127.0.0.1";
        profile->port = server->port;
        profile->compresslevel = compresslevel;
        sockaddr_storage peer{};
        std::memcpy(&peer, &addr, sizeof addr);
        // The engine is stored in c before StartTransport runs, so the destructor cleans it up
        // even when this returns false. Likewise c.sock is closed there after any earlier failure.
        c.engine = new SSH2(c.sock, &peer, &ui, nullptr, profile);
        return c.engine->StartTransport(line);
    }

    // Runs the engine until the service is accepted, it fails, or the
    // server closes; returns the read handler's last result.
    static int32_t Run(Connection &c, int timeoutMs = 20000)
    {
        // The result is 0 when the service was accepted or the engine is closing, -1 when the
        // server closed, -2 on timeout, and otherwise the engine's failure number, such as 261.
        // Since a refused host key can also end in 0, callers check ServiceAccepted as well.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // The poll below watches for input only, so pending output is pushed on each turn. Its
            // 100 ms limit brings the loop back here even when the server is silent because it
            // waits for our data.
            c.engine->OnWritable();
            pollfd p{c.sock, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char probe;
            // A readable socket that yields 0 bytes has been closed by the other side. MSG_PEEK
            // leaves a real byte in the queue, so the engine still reads the packet from its
            // start.
            if (::recv(c.sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                return -1; // closed by the server
            Protocol *self = c.engine;
            const int32_t result = c.engine->OnReadable(self);
            if (result)
                return result;
            if (c.engine->ServiceAccepted() || c.engine->IsClosing())
                return 0;
        }
        return -2;
    }

    // Offers only the given cipher and MAC (table positions).
    static void Only(int cipher, int mac)
    {
        // Each slot is written, so the given one is the only one left on. An index of -1, which
        // IndexOf returns for an unknown name, matches no slot and turns the whole table off.
        SSHOptions &o = SSHOptions::Instance();
        for (int i = 0; i < SSHOptions::SSH2CipherCount; ++i)
            o.ssh2Ciphers.enabled[i] = i == cipher;
        for (int i = 0; i < SSHOptions::SSH2MACCount; ++i)
            o.ssh2MACs.enabled[i] = i == mac;
    }
};

int IndexOf(const char *const *names, const char *name)
{
    // The table ends with a null pointer. Wrapping the entry in a QByteArray compares the text;
    // two char pointers would compare addresses.
    for (int i = 0; names[i]; ++i)
        if (QByteArray(names[i]) == name)
            return i;
    return -1;
}

TEST_F(Ssh2TransportTest, EveryServerCipherReachesServiceAccept)
{
    const char *ciphers[] = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc",
                             "aes192-cbc", "aes256-cbc", "3des-cbc"};
    const char *macs[] = {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha1", "hmac-sha1-96", "hmac-md5", "hmac-md5-96"};
    int m = 0;
    for (const char *cipher : ciphers) {
        // The MACs are dealt out in turn: "aes128-ctr" gets "hmac-sha2-256", "aes256-cbc" as the
        // sixth gets "hmac-md5-96", and "3des-cbc" wraps round (6 % 6 = 0) to "hmac-sha2-256"
        // again. The divisor must match the length of macs.
        const char *mac = macs[m++ % 6];
        SCOPED_TRACE(std::string(cipher) + " " + mac);
        Only(IndexOf(SSH2::CipherNames(), cipher), IndexOf(SSH2::MacNames(), mac));
        FakeInteractor ui;
        Connection c;
        ASSERT_TRUE(Open(c, ui));
        EXPECT_EQ(Run(c), 0) << server->peer->output().right(2000).toStdString();
        EXPECT_TRUE(c.engine->ServiceAccepted());
        EXPECT_EQ(c.engine->FirstFailure(), 0);
        EXPECT_EQ(c.engine->Compatibility(), 0xD8u);
        EXPECT_EQ(c.engine->Active().kex, 3);     // Curve25519
        EXPECT_EQ(c.engine->Active().hostKey, 3); // "rsa-sha2-512" of the RSA key, not the Ed25519 one
        EXPECT_TRUE(c.engine->StrictKex());
    }
}

TEST_F(Ssh2TransportTest, EveryServerMacReachesServiceAccept)
{
    const char *macs[] = {"hmac-sha1", "hmac-sha1-96", "hmac-md5", "hmac-md5-96", "hmac-sha2-256", "hmac-sha2-512"};
    for (const char *mac : macs) {
        SCOPED_TRACE(mac);
        // The cipher stays fixed, so a failure points at the MAC named in the trace.
        Only(IndexOf(SSH2::CipherNames(), "aes128-cbc"), IndexOf(SSH2::MacNames(), mac));
        FakeInteractor ui;
        Connection c;
        ASSERT_TRUE(Open(c, ui));
        EXPECT_EQ(Run(c), 0);
        EXPECT_TRUE(c.engine->ServiceAccepted());
    }
}

TEST_F(Ssh2TransportTest, RsaKeyStoredBeforeTheSha2SignaturesStillMatches)
{
    // What the versions that signed with SHA-1 alone stored: the key blob
    // after its type string, under "ssh-rsa".
    QFile pub(server->peer->path("host_rsa.pub"));
    ASSERT_TRUE(pub.open(QIODevice::ReadOnly));
    // The public key file holds "ssh-rsa", the base64 blob and a comment, split by spaces; field 1
    // is the blob.
    const QByteArray blob = QByteArray::fromBase64(pub.readAll().split(' ').value(1));
    // The prefix is a four-byte big-endian length of 7 followed by the seven letters, 11 bytes in
    // all. The size is given explicitly because the text starts with zero bytes, which would
    // otherwise end it at once.
    ASSERT_TRUE(blob.startsWith(QByteArray("\0\0\0\x07ssh-rsa", 11)));
    const QByteArray stored = blob.mid(11);
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString key = QString(SSHRegistryKey) + "\\127.0.0.1:" + QString::number(server->port);
    ASSERT_TRUE(store.WriteBinary(key, "ssh-rsa", stored));

    FakeInteractor ui;
    Connection c;
    ASSERT_TRUE(Open(c, ui));
    EXPECT_EQ(Run(c), 0);
    EXPECT_TRUE(c.engine->ServiceAccepted());
    // The signature used is "rsa-sha2-512", yet the key is looked up under "ssh-rsa": the value is
    // named after the key type, not the signature algorithm.
    EXPECT_EQ(c.engine->Active().hostKey, 3);
    EXPECT_EQ(ui.unknownAsked + ui.mismatchAsked, 0);
    EXPECT_EQ(store.ReadBinary(key, "ssh-rsa"), stored);
    // No second value may appear beside the old one, for instance one named after the new
    // signature algorithm.
    EXPECT_EQ(store.ValueNames(key), QStringList{"ssh-rsa"});

    // A new key is stored in the same form, with the same fingerprint as
    // ssh-keygen's MD5 one.
    ASSERT_TRUE(store.DeleteKey(key));
    FakeInteractor asked;
    asked.unknownAnswer = HostKeyResult::ConnectAndSave;
    Connection again;
    ASSERT_TRUE(Open(again, asked));
    EXPECT_EQ(Run(again), 0);
    EXPECT_EQ(store.ReadBinary(key, "ssh-rsa"), stored);
    const QString md5 = RunTool("/usr/bin/ssh-keygen", {"-l", "-E", "md5", "-f", server->peer->path("host_rsa.pub")});
    // The fingerprint ends in a space, which ssh-keygen does not print, so it is trimmed before
    // the search.
    EXPECT_TRUE(md5.contains("MD5:" + asked.fingerprint.trimmed())) << md5.toStdString();
}

TEST_F(Ssh2TransportTest, ChangedKeyIsAskedAndRefusalDisconnects)
{
    platform::Registry &store = platform::Registry::CurrentUser();
    const QString key = QString(SSHRegistryKey) + "\\127.0.0.1:" + QString::number(server->port);
    ASSERT_TRUE(store.WriteBinary(key, "ssh-rsa", QByteArray("not the server's key")));
    // Position 1 is "ssh-dss"; with it off only the RSA signature forms are offered, so the key
    // compared is the one stored under "ssh-rsa". The three blocks below depend on their order:
    // the wrong key has to survive the first two before the third replaces it.
    SSHOptions::Instance().ssh2Pubkeys.enabled[1] = 0;

    {
        FakeInteractor ui; // refuses
        Connection c;
        ASSERT_TRUE(Open(c, ui));
        Run(c);
        EXPECT_EQ(ui.mismatchAsked, 1);
        EXPECT_FALSE(c.engine->ServiceAccepted());
        EXPECT_TRUE(c.engine->IsClosing());
        // A refusal by the user closes the connection without being recorded as a failure number.
        EXPECT_EQ(c.engine->FirstFailure(), 0);
    }
    {
        FakeInteractor ui;
        ui.mismatchAnswer = HostKeyResult::ConnectAndSave;
        // Saving over a mismatching key takes a further yes/no question. Answering No must both
        // stop the connection and leave the stored key as it was.
        ui.yesNoAnswer = ID::No; // second thoughts
        Connection c;
        ASSERT_TRUE(Open(c, ui));
        Run(c);
        EXPECT_FALSE(c.engine->ServiceAccepted());
        EXPECT_EQ(store.ReadBinary(key, "ssh-rsa"), QByteArray("not the server's key"));
    }
    {
        FakeInteractor ui;
        ui.mismatchAnswer = HostKeyResult::ConnectAndSave;
        Connection c;
        ASSERT_TRUE(Open(c, ui));
        EXPECT_EQ(Run(c), 0);
        EXPECT_TRUE(c.engine->ServiceAccepted());
        EXPECT_NE(store.ReadBinary(key, "ssh-rsa"), QByteArray("not the server's key"));
    }
}

TEST_F(Ssh2TransportTest, OldHostOnlyKeyIsMovedThenCompared)
{
    platform::Registry &store = platform::Registry::CurrentUser();
    SSHOptions::Instance().ssh2Pubkeys.enabled[1] = 0;
    const QString key = QString(SSHRegistryKey) + "\\127.0.0.1:" + QString::number(server->port);
    {
        FakeInteractor ui;
        ui.unknownAnswer = HostKeyResult::ConnectAndSave;
        Connection c;
        ASSERT_TRUE(Open(c, ui));
        ASSERT_EQ(Run(c), 0);
    }
    // The first connection serves only to get the key in the form the engine itself stores. It is
    // then put back under the host name without a port, and the entry with the port is deleted, so
    // the old entry is the only one to be found.
    const QByteArray saved = *store.ReadBinary(key, "ssh-rsa");
    ASSERT_TRUE(store.DeleteKey(key));
    const QString old = QString(SSHRegistryKey) + "\\127.0.0.1";
    ASSERT_TRUE(store.WriteBinary(old, "ssh-rsa", saved));

    FakeInteractor ui;
    Connection c;
    ASSERT_TRUE(Open(c, ui));
    EXPECT_EQ(Run(c), 0);
    // No question means the old entry was taken over before the comparison; otherwise the host
    // would have counted as unknown.
    EXPECT_EQ(ui.unknownAsked + ui.mismatchAsked, 0);
    EXPECT_FALSE(store.KeyExists(old));
    EXPECT_EQ(store.ReadBinary(key, "ssh-rsa"), saved);
}

TEST_F(Ssh2TransportTest, NoCommonAlgorithmFailsWith261)
{
    // The engine has this cipher in its table but OpenSSH does not implement it, so the two lists
    // share nothing. The failure comes during negotiation, before a host key is seen, hence no
    // question.
    Only(IndexOf(SSH2::CipherNames(), "twofish256-cbc"), IndexOf(SSH2::MacNames(), "hmac-sha1"));
    FakeInteractor ui;
    Connection c;
    ASSERT_TRUE(Open(c, ui));
    EXPECT_EQ(Run(c), 261);
    EXPECT_EQ(ui.unknownAsked, 0);
}

TEST_F(Ssh2TransportTest, OnlyAnEd25519HostKeyNamesTheHostKeyListAndBothOffers)
{
    Sshd ed25519;
    // The engine offers RSA and DSA host keys only, so a server with nothing but an Ed25519 key
    // leaves no common algorithm. A holder drives this engine in place of Run, because the reason
    // text is delivered to the holder's owner.
    ed25519.hostKeyTypes = {"ed25519"};
    ASSERT_TRUE(StartServer(ed25519)) << (ed25519.peer ? ed25519.peer->output().toStdString() : "");
    FakeInteractor ui;
    cvtest::HeldConnection held;
    ui.holder = held.holder.get();
    const cvtest::ReasonOwner &owner = held.owner;
    Connection c;
    ASSERT_TRUE(Open(c, ui, 0, &ed25519));
    ASSERT_TRUE(held.Attach(c.sock, c.engine));
    // The holder owns the engine and its socket from here.
    c.engine = nullptr;
    c.sock = -1;
    ASSERT_TRUE(cvtest::WaitFor([&] { return owner.closes > 0; }, 20000));
    // The failure number's box, then why, instead of a normal end.
    EXPECT_EQ(ui.messages.value(0), "Error 261 occurred");
    ASSERT_EQ(owner.reasons.size(), 1);
    EXPECT_EQ(owner.reasons[0], "No matching host key algorithm was found: the server and Corvantel have none in "
                                "common.\nThe server offers: ssh-ed25519\n"
                                "Corvantel offers: rsa-sha2-512, rsa-sha2-256, ssh-rsa, ssh-dss");
    EXPECT_EQ(ui.unknownAsked, 0);
}

TEST_F(Ssh2TransportTest, CompressionIsNegotiatedWhenAsked)
{
    FakeInteractor ui;
    Connection c;
    ASSERT_TRUE(Open(c, ui, 6));
    EXPECT_EQ(Run(c), 0);
    EXPECT_TRUE(c.engine->ServiceAccepted());
    // The server offers only the delayed form, which starts after log-in.
    EXPECT_EQ(c.engine->Active().compressionSend, 1);
    EXPECT_EQ(c.engine->Active().compressionReceive, 1);
}

TEST_F(Ssh2TransportTest, EachKexMethodAndRsaSignatureIsPicked)
{
    struct Case {
        const char *kex;
        const char *hostKeyAlgorithms;
        int kexCode;
        int hostKeyCode;
    };
    // Each server offers a single key exchange, so only one outcome is possible. The two
    // curve25519 names are one method and share code 3. In the third case only "ssh-rsa" is left
    // for the host key, so its code 0 is expected although the engine also offers the SHA-2 forms.
    const Case cases[] = {
        {"curve25519-sha256", "", 3, 3},
        {"curve25519-sha256@libssh.org", "rsa-sha2-256", 3, 2},
        {"diffie-hellman-group14-sha256", "ssh-rsa", 2, 0},
        {"diffie-hellman-group14-sha1", "", 1, 3},
        {"diffie-hellman-group1-sha1", "", 0, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.kex) + " " + k.hostKeyAlgorithms);
        Sshd forced;
        ASSERT_TRUE(StartServer(forced, false, k.kex, k.hostKeyAlgorithms));
        FakeInteractor ui;
        Connection c;
        ASSERT_TRUE(Open(c, ui, 0, &forced));
        EXPECT_EQ(Run(c), 0) << forced.peer->output().right(2000).toStdString();
        EXPECT_TRUE(c.engine->ServiceAccepted());
        EXPECT_EQ(c.engine->Active().kex, k.kexCode);
        EXPECT_EQ(c.engine->Active().hostKey, k.hostKeyCode);
    }
}

// The old algorithms against a server that turns them back on.
class Ssh2LegacyTest : public Ssh2TransportTest {
protected:
    // This hides the base class's function, so for this suite googletest starts legacyServer only.
    // Tests here must pass a server to Open, whose default would be the null ::server.
    static void SetUpTestSuite()
    {
        legacyServer = new Sshd;
        if (!StartServer(*legacyServer, true)) {
            delete legacyServer;
            legacyServer = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete legacyServer;
        legacyServer = nullptr;
    }
    // The base SetUp is not called: it would see the null ::server and skip each test. Its resets
    // are repeated here instead.
    void SetUp() override
    {
        if (!legacyServer)
            GTEST_SKIP() << "no usable /usr/sbin/sshd";
        SSHOptions::Instance().SetDefaults();
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    }
};

TEST_F(Ssh2LegacyTest, SshRsaAndDssHostKeysAndKnownHostStore)
{
    // Only "ssh-rsa", then only "ssh-dss" offered.
    SSHOptions &o = SSHOptions::Instance();
    // The loop variable is at once the position in ssh2Pubkeys and the code expected from
    // Active().hostKey: 0 for "ssh-rsa", 1 for "ssh-dss". The registry is not cleared between the
    // passes; the RSA key saved by the first has its own value name, so the DSA key still counts
    // as unknown.
    for (int type = 0; type < 2; ++type) {
        SCOPED_TRACE(type);
        for (int i = 0; i < SSHOptions::SSH2PubkeyCount; ++i)
            o.ssh2Pubkeys.enabled[i] = i == type;
        // Unknown: asked once and saved.
        {
            FakeInteractor ui;
            ui.unknownAnswer = HostKeyResult::ConnectAndSave;
            Connection c;
            ASSERT_TRUE(Open(c, ui, 0, legacyServer));
            EXPECT_EQ(Run(c), 0);
            EXPECT_TRUE(c.engine->ServiceAccepted());
            EXPECT_EQ(c.engine->Active().hostKey, type);
            EXPECT_EQ(ui.unknownAsked, 1);
            EXPECT_EQ(ui.keyKind, type == 0 ? "SSH2 RSA key" : "SSH2 DSA key");
            EXPECT_EQ(ui.keyBits, type == 0 ? 2048 : 1024);
            // An MD5 fingerprint has 16 bytes, each shown as two hex digits and a separator: 16 *
            // 3 = 48, the last separator being the space checked next.
            EXPECT_EQ(ui.fingerprint.size(), 48);
            EXPECT_TRUE(ui.fingerprint.endsWith(' '));
        }
        const QString key = QString(SSHRegistryKey) + "\\127.0.0.1:" + QString::number(legacyServer->port);
        ASSERT_TRUE(platform::Registry::CurrentUser()
                        .ReadBinary(key, type == 0 ? "ssh-rsa" : "ssh-dss")
                        .has_value());
        // Known: no question.
        {
            // A fresh interactor starts its counters at zero, so the sum covers this second
            // connection alone.
            FakeInteractor ui;
            Connection c;
            ASSERT_TRUE(Open(c, ui, 0, legacyServer));
            EXPECT_EQ(Run(c), 0);
            EXPECT_TRUE(c.engine->ServiceAccepted());
            EXPECT_EQ(ui.unknownAsked + ui.mismatchAsked, 0);
        }
    }
}

TEST_F(Ssh2LegacyTest, BothSha1GroupsOfferedGetGroup14)
{
    Sshd sha1Only;
    // The server lists group1 first, but in SSH the first entry of the client's list that the
    // server also has wins. Code 1 is group14 with SHA-1; a 0 would mean that the server's order,
    // or the weaker group, had been preferred.
    ASSERT_TRUE(StartServer(sha1Only, true, "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1"));
    FakeInteractor ui;
    Connection c;
    ASSERT_TRUE(Open(c, ui, 0, &sha1Only));
    EXPECT_EQ(Run(c), 0) << sha1Only.peer->output().right(2000).toStdString();
    EXPECT_TRUE(c.engine->ServiceAccepted());
    EXPECT_EQ(c.engine->Active().kex, 1);
}

} // namespace
