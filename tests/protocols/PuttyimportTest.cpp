// PuTTY's saved sessions: names, the mapping of each value onto a profile,
// and key files.
#include "core/Profile.h"
#include "protocols/Puttyimport.h"
#include "protocols/Sshpubkey.h"
#include "support/EventLoop.h"
#include "support/Peer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Owns one imported profile for a test block, so a failed ASSERT that returns early still frees
// it. Two of these on one profile would free it twice.
struct Owned {
    _conprofile *p;
    explicit Owned(_conprofile *p) : p(p) {}
    ~Owned() { FreeProfiles(p); }
    _conprofile *operator->() const { return p; }
};

TEST(PuttyImport, SessionNames)
{
    // Escapes are decoded once, with hex digits in either case: %2541 gives %41, not A. An escape
    // that is cut short (end%4), has no hex digits (50%zz) or stands for NUL (a%00b) stays as
    // written. Bytes that form UTF-8 are read as such, so C3 A9 is one é; a lone E9 is not valid
    // UTF-8 and is read as Latin-1, which also gives é.
    const struct {
        const char *file, *name;
    } cases[] = {
        {"my%20host", "my host"}, {"%4A%4a%41", "JJA"},      {"50%zz", "50%zz"},     {"%2541", "%41"},
        {"a%00b", "a%00b"},       {"caf%C3%A9", "café"},     {"caf%E9", "café"},     {"end%4", "end%4"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DecodePuttySessionName(QString::fromLatin1(c.file)), QString::fromUtf8(c.name)) << c.file;
}

_conprofile *Import(std::initializer_list<std::pair<const char *, const char *>> values,
                    const _conprofile *folder = nullptr)
{
    PuttySession session;
    for (const auto &[key, value] : values)
        session.Set(QString::fromLatin1(key), QString::fromUtf8(value));
    // Used as the folder when the caller gives none, and freed on return; the profile handed back
    // belongs to the caller.
    std::unique_ptr<_conprofile, void (*)(_conprofile *)> made(NewProfile(true), FreeProfiles);
    return ImportPuttySession(session, QStringLiteral("s"), folder ? folder : made.get(), nullptr, 96);
}

TEST(PuttyImport, ValuesOntoTheProfile)
{
    {
        // The user in HostName wins over UserName, and port 0 falls back to SSH's 22.
        Owned p(Import({{"HostName", "bob@example.org"}, {"UserName", "alice"}, {"Protocol", "ssh"},
                        {"PortNumber", "0"}, {"TerminalType", "vt220"}, {"Answerback", "PuTTY"}}));
        EXPECT_EQ(p->username, "bob");
        EXPECT_EQ(p->host, "example.org");
        EXPECT_EQ(p->protocol, 1);
        EXPECT_EQ(p->port, 22u);
        EXPECT_EQ(p->terminaltype, 1);
        EXPECT_TRUE(p->flags2 & ProfileFlag2::CustomTermType);
        EXPECT_EQ(p->termtypestring, "vt220");
        EXPECT_TRUE(p->answerback.isNull());
        EXPECT_EQ(p->authtype, 2);
        EXPECT_EQ(p->flags, 0x40000000u); // Backspace unreadable: sends 8
    }
    {
        Owned p(Import({{"HostName", "h"}, {"UserName", "alice"}, {"Protocol", "telnet"}, {"PortNumber", "70000"},
                        {"TerminalType", "xterm-256color"}, {"TermWidth", "132"}, {"TermHeight", "50"},
                        {"BackspaceIsDelete", "1"}, {"TCPNoDelay", "1"}, {"LinuxFunctionKeys", "4"},
                        {"BlinkCur", "0"}, {"ProxyType", "0"}, {"Beep", "3"}, {"LogType", "2"},
                        {"LineCodePage", "UTF-8"}, {"X11Forward", "1"}, {"AgentFwd", "1"}, {"Compression", "1"},
                        {"SshProt", "3"}, {"PingIntervalSecs", "30"}, {"WinTitle", "t"}}));
        EXPECT_EQ(p->username, "alice");
        EXPECT_EQ(p->port, 23u); // 70000 is no port: Telnet's
        EXPECT_EQ(p->terminaltype, 2);
        EXPECT_EQ(p->termtypestring, "xterm-256color");
        // Compared whole, so a bit set by mistake fails as surely as one left out; together these
        // make 0x8E2A224.
        EXPECT_EQ(p->flags, 0x4u | 0x20 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x200000 | 0x400000 | 0x800000 |
                                0x8000000);
        EXPECT_EQ(p->initx, 132u);
        EXPECT_EQ(p->inity, 50u);
        EXPECT_EQ(p->compresslevel, 6);
        EXPECT_EQ(p->sshver, 2);
        EXPECT_EQ(p->keepalives, 30u);
        EXPECT_EQ(p->windowtitle, "t");
    }
    {
        Owned p(Import({{"HostName", "h"}, {"TerminalType", "linux"}, {"Beep", "0"}, {"SshProt", "0"},
                        {"PortForwardings",
                         "L8080=web:80,R2222=127.0.0.1:22,D1080,4L3000=a:30,L127.0.0.1:9=b:9,L70000=c:1,Rx=d:1"}}));
        EXPECT_EQ(p->terminaltype, 0);
        EXPECT_FALSE(p->flags2 & ProfileFlag2::CustomTermType);
        EXPECT_TRUE(p->flags & 0x4000);
        EXPECT_EQ(p->sshver, 1);
        ASSERT_EQ(p->localforwardcount, 2u);
        EXPECT_EQ(p->localforward[0].local, 8080);
        EXPECT_EQ(p->localforward[0].remotehost, "web");
        EXPECT_EQ(p->localforward[0].remote, 80);
        EXPECT_EQ(p->localforward[1].local, 3000);
        ASSERT_EQ(p->remoteforwardcount, 1u);
        EXPECT_EQ(p->remoteforward[0].local, 2222);
        EXPECT_EQ(p->remoteforward[0].remotehost, "127.0.0.1");
        EXPECT_EQ(p->remoteforward[0].protocol, 0u);
        EXPECT_TRUE(p->remoteforward[0].comment.isEmpty());
    }
    {
        Owned p(Import({{"HostName", "h"}, {"Font", "Courier New"}, {"FontHeight", "10"}, {"FontIsBold", "1"},
                        {"FontCharSet", "0"}}));
        // 10 points at the 96 dpi that Import passes are 10 * 96 / 72 = 13.33 pixels, rounded to
        // 13; the minus sign marks a character height rather than a cell height.
        EXPECT_EQ(p->font.height, -13);
        EXPECT_EQ(p->font.weight, 700);
        EXPECT_EQ(QString::fromUtf16(p->font.faceName.data()), "Courier New");
    }
    // A font that cannot be read whole keeps the session out.
    EXPECT_EQ(Import({{"HostName", "h"}, {"Font", "Courier New"}, {"FontHeight", "ten"}}), nullptr);
}

// Two PuTTY key files, neither with a public key file of its own, give two
// key pairs (an empty public path matches no other key).
TEST(PuttyImport, KeyFilesBecomeKeyPairs)
{
    QTemporaryDir dir;
    // An empty pass-phrase file lets puttygen write unencrypted keys without asking.
    QFile empty(dir.filePath("empty"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QStringList keys;
    for (const char *name : {"one.ppk", "two.ppk"}) {
        const QString path = dir.filePath(name);
        QProcess gen;
        gen.start("puttygen", {"-t", "rsa", "-b", "1024", "--ppk-param", "version=2", "--new-passphrase",
                               empty.fileName(), "-o", path});
        ASSERT_TRUE(gen.waitForFinished(60000));
        ASSERT_EQ(gen.exitCode(), 0) << gen.readAllStandardError().constData();
        keys << path;
    }
    // The key pair list outlives a single import, so only its growth is checked: a second key
    // taken for the first would give before + 1.
    const int before = GetKeypairCount();
    // The toUtf8() temporaries live until the end of this whole declaration, so the pointers stay
    // valid while Import copies the text.
    Owned a(Import({{"HostName", "h"}, {"Protocol", "ssh"}, {"PublicKeyFile", keys[0].toUtf8().constData()}}));
    Owned b(Import({{"HostName", "h"}, {"Protocol", "ssh"}, {"PublicKeyFile", keys[1].toUtf8().constData()}}));
    EXPECT_EQ(GetKeypairCount(), before + 2);
    EXPECT_EQ(a->authtype, 1);
    EXPECT_NE(a->ssh2keyid, 0u);
    EXPECT_NE(b->ssh2keyid, 0u);
    EXPECT_NE(a->ssh2keyid, b->ssh2keyid);
    FreeKeypairs();
}


// Sessions as PuTTY saves them on Linux, each read by plink (its home
// pointing at them): it reaches a listener on the port the file names and
// speaks the protocol the file names, so the files are in PuTTY's own
// format. Imported, each gives the profile plink connected with.
TEST(PuttyImport, FixturesPlinkReadsImportAsPlinkConnects)
{
    if (!cvtest::HaveProgram("/usr/bin/plink") || !cvtest::HaveProgram("/usr/bin/socat"))
        GTEST_SKIP() << "needs plink (putty-tools) and socat";
    // session is the name plink is given, file the escaped name on disk. greeting is what the
    // first bytes on the wire must be: an SSH version string, or 0xFF, the byte that opens a
    // Telnet command. local and remote count the forwardings kept: in the first session L8080 and
    // 4L3000, then R2222 and 6R9, with D1080 left out.
    const struct {
        const char *session, *file, *content; // "@PORT@": the listener's port
        const char *greeting, *user;
        int protocol;
        uint32_t local, remote;
    } cases[] = {
        {"plain", "plain",
         "HostName=127.0.0.1\nLogType=0\nProtocol=ssh\nPortNumber=@PORT@\nUserName=alice\nTerminalType=xterm\n"
         "PortForwardings=L8080=web:80,R2222=127.0.0.1:22,D1080,4L3000=a:30,6R9=b:9\n",
         "SSH-2.0-", "alice", 1, 2, 2},
        {"my café %41", "my%20caf%C3%A9%20%2541",
         "HostName=bob@127.0.0.1\nProtocol=ssh\nPortNumber=@PORT@\nUserName=alice\nSshProt=3\n", "SSH-2.0-", "bob",
         1, 0, 0},
        {"telnet: here", "telnet%3A%20here", "HostName=127.0.0.1\nProtocol=telnet\nPortNumber=@PORT@\n", "\xff", "",
         0, 0, 0},
    };
    QTemporaryDir home;
    const QString sessions = home.filePath(".putty/sessions");
    ASSERT_TRUE(QDir().mkpath(sessions));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.session);
        const quint16 port = cvtest::FreePort();
        const QString path = sessions + "/" + c.file;
        {
            // The block closes the file, and so flushes it, before plink and the import read it.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(c.content).replace("@PORT@", QByteArray::number(port)));
        }
        // Every connection's bytes go to one file.
        cvtest::Peer listener("/usr/bin/socat");
        const QString seen = listener.path("seen");
        // -u copies one way, from the socket to the file, so plink gets no answer. fork keeps the
        // listener up after its first connection.
        ASSERT_TRUE(listener.start({QString("-u"), QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                                    "OPEN:" + seen + ",creat,append"},
                                   port))
            << listener.output().toStdString();
        QProcess plink;
        plink.setProcessEnvironment(env);
        plink.setStandardInputFile(QProcess::nullDevice());
        plink.setProcessChannelMode(QProcess::MergedChannels);
        plink.start("/usr/bin/plink", {"-batch", "-load", QString::fromUtf8(c.session)});
        QByteArray got;
        // Reads the whole file anew at each try, since it may not exist yet or may hold only part
        // of the greeting; either case just waits on, for up to 10 seconds.
        const bool reached = cvtest::WaitFor(
            [&] {
                QFile f(seen);
                got = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                return got.startsWith(c.greeting);
            },
            10000);
        // plink may still be waiting for a reply that won't come, so it has to be stopped; waiting
        // for its end then lets readAll() below collect its output.
        plink.kill();
        plink.waitForFinished(5000);
        EXPECT_TRUE(reached) << got.toStdString() << "\nplink: " << plink.readAll().toStdString();

        PuttySession session;
        ASSERT_TRUE(session.Read(path));
        std::unique_ptr<_conprofile, void (*)(_conprofile *)> folder(NewProfile(true), FreeProfiles);
        // The import is given the escaped file name and must decode it itself:
        // my%20caf%C3%A9%20%2541 becomes the session name plink was given.
        Owned p(ImportPuttySession(session, QFileInfo(path).fileName(), folder.get(), nullptr, 96));
        ASSERT_NE(p.p, nullptr);
        EXPECT_EQ(p->name, QString::fromUtf8(c.session));
        EXPECT_EQ(p->host, "127.0.0.1");
        EXPECT_EQ(p->port, port);
        EXPECT_EQ(p->protocol, c.protocol);
        EXPECT_EQ(p->username, c.user);
        EXPECT_EQ(p->localforwardcount, c.local);
        EXPECT_EQ(p->remoteforwardcount, c.remote);
    }
}

} // namespace
