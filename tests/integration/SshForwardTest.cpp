// Forwarding over SSH-2 against OpenSSH's sshd on loopback: local and remote
// port forwards to socat, an FTP control connection through a forward to
// pyftpdlib, X11 to Xvfb with the display's real cookie, and the built-in
// agent answering ssh-add and ssh on the far side.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Util.h"
#include "platform/Registry.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/SshForwarding.h"
#include "support/SshRig.h"
#include "support/XServer.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using cvtest::CurrentUser;
using cvtest::KeygenPem;
using cvtest::Rig;
using cvtest::RunTool;
using cvtest::Sshd;

bool WaitFor(const std::function<bool()> &done, int ms = 20000) { return cvtest::WaitFor(done, ms); }

using SshForwardTest = cvtest::SshForwardingTest;

// A socat echo server on a free port. Its buffer is one page: socat echoes
// through a pipe of its own and writes it blocking once poll says there is
// room, which is one free page. A larger buffer into a pipe that its reader
// has filled (the reader does not read while its peer is slow) blocks socat
// for good: it is the only one who could empty that pipe.
struct Echo {
    cvtest::Peer peer{"/usr/bin/socat"};
    quint16 port = cvtest::FreePort();
    bool Start()
    {
        return peer.start({"-b", "4096", QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port), "PIPE"},
                          port);
    }
};

QByteArray RandomBytes(int size)
{
    QByteArray data(size, '\0');
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

QByteArray Sha256(const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256); }

// Whether some forwarded channel of the engine holds bytes back from its socket.
bool AnySocketFull(const SSH2 *engine)
{
    for (int i = 0; engine && i < engine->ChannelCount(); ++i)
        if (const SSH2Channel *channel = engine->Channel(i); channel && channel->type == 1 && channel->socketFull)
            return true;
    return false;
}

TEST_F(SshForwardTest, LocalThroughRemoteForwardEchoesBothWaysWithSlowReaderAndHalfClose)
{
    Echo echo;
    ASSERT_TRUE(echo.Start()) << echo.peer.output().toStdString();
    QTcpServer busy;
    ASSERT_TRUE(busy.listen(QHostAddress("127.0.0.1")));
    const quint16 local = cvtest::FreePort(), remote = cvtest::FreePort();
    // Local forward -> sshd -> its remote-forward listener -> back through
    // this engine -> socat: both kinds of forward in one path.
    portforward locals[2];
    locals[0].local = local;
    locals[0].remotehost = "127.0.0.1";
    locals[0].remote = remote;
    locals[1].local = busy.serverPort();
    locals[1].remotehost = "127.0.0.1";
    locals[1].remote = echo.port;
    portforward remotes[1];
    remotes[0].local = remote;
    remotes[0].remotehost = "127.0.0.1";
    remotes[0].remote = echo.port;
    _conprofile *profile = Profile();
    profile->SetLocalForwards(locals, 2);
    profile->SetRemoteForwards(remotes, 1);
    Start(profile, "sleep 60");
    EXPECT_EQ(rig.ui.status,
              QString("The following port(s) could not be forwarded:  %1").arg(busy.serverPort()));
    // The remote listener is up once a connection through it is echoed.
    QTcpSocket client;
    client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    ASSERT_TRUE(WaitFor([&] {
        client.abort();
        client.connectToHost("127.0.0.1", local);
        if (!WaitFor([&] { return client.state() != QAbstractSocket::ConnectingState; }, 5000))
            return false;
        client.write("ping\n");
        return WaitFor([&] { return client.bytesAvailable() >= 5 || client.state() != QAbstractSocket::ConnectedState; },
                       5000) &&
               client.readAll() == "ping\n";
    }));
    // Nothing is read while the data flows: the engine stops granting
    // window to the server once the socket holds bytes back. How much the
    // path buffers before that depends on the kernel, so the same block
    // goes out until it happens.
    const QByteArray block = RandomBytes(1 << 20);
    QByteArray sent;
    client.setReadBufferSize(64 * 1024);
    auto writeMore = [&] {
        if (client.bytesToWrite() < block.size() && sent.size() < (64 << 20)) {
            client.write(block);
            sent += block;
        }
    };
    ASSERT_TRUE(WaitFor([&] {
        writeMore();
        return AnySocketFull(rig.Engine());
    }, 60000)) << sent.size();
    // Reading again: everything comes back, and the window flows again.
    client.setReadBufferSize(0);
    QByteArray back;
    ASSERT_TRUE(WaitFor([&] {
        back += client.readAll();
        return back.size() >= sent.size();
    }, 60000)) << back.size() << " of " << sent.size();
    EXPECT_EQ(Sha256(back), Sha256(sent));
    EXPECT_FALSE(AnySocketFull(rig.Engine()));

    // A half-close: the echo still comes back, then the end.
    QTcpSocket half;
    half.connectToHost("127.0.0.1", local);
    ASSERT_TRUE(half.waitForConnected(5000));
    half.write("last words\n");
    ASSERT_TRUE(WaitFor([&] { return half.bytesToWrite() == 0; }));
    ::shutdown(int(half.socketDescriptor()), SHUT_WR);
    QByteArray tail;
    ASSERT_TRUE(WaitFor([&] {
        tail += half.readAll();
        return half.state() == QAbstractSocket::UnconnectedState;
    }));
    tail += half.readAll();
    EXPECT_EQ(tail, "last words\n");

    // The listeners take connections from this machine only.
    QTcpSocket other;
    other.connectToHost("127.0.0.2", local);
    EXPECT_FALSE(other.waitForConnected(5000));
    Stop();
}

// An echo target that, like many servers, keeps a connection open after
// the client's EOF. Told by a file, it tries every connection it holds and
// says how many the far end has closed (a write to a closed socket is
// answered with a reset, which the next write finds).
struct HoldingEcho {
    cvtest::Peer peer{"/usr/bin/python3"};
    quint16 port = cvtest::FreePort();

    bool Start()
    {
        const QString script = peer.writeFile("holding.py", R"(import os, socket, sys, threading, time
port, folder = int(sys.argv[1]), sys.argv[2]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(64)
held, lock = [], threading.Lock()
def serve(c):
    try:
        while True:
            data = c.recv(4096)
            if not data:
                return
            c.sendall(data)
    except OSError:
        return
def accept():
    while True:
        c, _ = server.accept()
        with lock:
            held.append(c)
            print("accepted", len(held), flush=True)
        threading.Thread(target=serve, args=(c,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
probe = os.path.join(folder, "probe")
while True:
    time.sleep(0.1)
    if os.path.exists(probe):
        os.unlink(probe)
        with lock:
            conns = list(held)
        closed = 0
        for c in conns:
            try:
                c.send(b"?")
                time.sleep(0.05)
                c.send(b"?")
            except OSError:
                closed += 1
        print("closed", closed, "of", len(conns), flush=True)
)");
        return peer.start({script, QString::number(port), peer.dir()}, port);
    }
    int Accepted()
    {
        const auto matches = QRegularExpression(R"(accepted (\d+))").globalMatch(peer.output());
        int last = 0;
        for (const auto &m : matches)
            last = m.captured(1).toInt();
        return last;
    }
    // "closed C of N" once the connections have been tried.
    QString Probe()
    {
        QFile(peer.path("probe")).open(QIODevice::WriteOnly);
        QString line;
        WaitFor([&] {
            const auto m = QRegularExpression(R"(closed \d+ of \d+)").match(peer.output());
            line = m.captured(0);
            return m.hasMatch();
        }, 20000);
        return line;
    }
};

int LiveChannels(const SSH2 *engine)
{
    int live = 0;
    for (int i = 0; engine && i < engine->ChannelCount(); ++i)
        live += engine->Channel(i) != nullptr;
    return live;
}

TEST_F(SshForwardTest, ConnectionsResetByTheirClientFreeTheirSocketAndChannel)
{
    HoldingEcho target;
    ASSERT_TRUE(target.Start()) << target.peer.output().toStdString();
    // The second forward leads where nothing listens: the server refuses
    // each of its channels.
    portforward forwards[2];
    portforward &forward = forwards[0];
    forward.local = cvtest::FreePort();
    forward.remotehost = "127.0.0.1";
    forward.remote = target.port;
    forwards[1].local = cvtest::FreePort();
    forwards[1].remotehost = "127.0.0.1";
    forwards[1].remote = cvtest::FreePort();
    _conprofile *profile = Profile();
    profile->SetLocalForwards(forwards, 2);
    Start(profile, "sleep 600");
    auto echoes = [&] {
        QTcpSocket client;
        client.connectToHost("127.0.0.1", forward.local);
        if (!client.waitForConnected(5000))
            return false;
        client.write("ping\n");
        QByteArray back;
        WaitFor([&] {
            back += client.readAll();
            return back.size() >= 5 || client.state() != QAbstractSocket::ConnectedState;
        }, 5000);
        const linger reset{1, 0};
        ::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        client.abort();
        return back == "ping\n";
    };
    ASSERT_TRUE(WaitFor(echoes));
    const int baseChannels = 1; // the session
    ASSERT_TRUE(WaitFor([&] { return LiveChannels(rig.Engine()) == baseChannels; }, 10000));
    const int fdsBefore = cvtest::OpenFdCount();
    const int acceptedBefore = target.Accepted();

    // Each reset before the server has confirmed the channel: the engine
    // accepts the connection only once it is already reset.
    constexpr int Resets = 20;
    for (int i = 1; i <= Resets; ++i) {
        ASSERT_TRUE(cvtest::ConnectAndReset(forward.local)) << i;
        ASSERT_TRUE(WaitFor([&] { return target.Accepted() >= acceptedBefore + i; }, 10000)) << i;
    }
    EXPECT_TRUE(WaitFor([&] { return cvtest::OpenFdCount() == fdsBefore && LiveChannels(rig.Engine()) == baseChannels; },
                        15000))
        << cvtest::OpenFdCount() << " descriptors (" << fdsBefore << " before), " << LiveChannels(rig.Engine())
        << " channels";

    // The forward still serves, and the server has closed every connection
    // it made to the target.
    EXPECT_TRUE(echoes());
    EXPECT_TRUE(WaitFor([&] { return LiveChannels(rig.Engine()) == baseChannels; }, 10000));
    const int accepted = target.Accepted();
    EXPECT_EQ(accepted, acceptedBefore + Resets + 1);
    EXPECT_EQ(target.Probe(), QString("closed %1 of %1").arg(accepted));

    // A channel the server refuses lets its client go and keeps nothing.
    for (int i = 0; i < 3; ++i) {
        QTcpSocket refused;
        refused.connectToHost("127.0.0.1", forwards[1].local);
        ASSERT_TRUE(refused.waitForConnected(5000));
        EXPECT_TRUE(WaitFor([&] { return refused.state() == QAbstractSocket::UnconnectedState; }, 10000)) << i;
    }
    EXPECT_TRUE(WaitFor([&] { return cvtest::OpenFdCount() == fdsBefore && LiveChannels(rig.Engine()) == baseChannels; },
                        10000))
        << cvtest::OpenFdCount() << " descriptors (" << fdsBefore << " before)";
    Stop();
}

TEST_F(SshForwardTest, AgentListsSignsAndRefusesWhatItCannotDo)
{
    // The far side's signatures are the old ones: a second server that
    // turns them back on, reached from the far side.
    Sshd legacy;
    legacy.legacy = true;
    ASSERT_TRUE(legacy.Start()) << legacy.peer->output().toStdString();
    legacy.Authorize(server->peer->path("id_forward.pub"));
    // A DSA key pair as well: both key types are offered.
    const QString dsa = server->peer->path("id_agent_dsa");
    ASSERT_FALSE(KeygenPem(dsa, "dsa", "").isNull());
    int dsaId = 0;
    ASSERT_EQ(AddKeypair(&rig.ui, dsa, dsa + ".pub", true, false, &dsaId, nullptr), 0);
    legacy.Authorize(dsa + ".pub");
    const QString rsaPrint = RunTool("/usr/bin/ssh-keygen", {"-lf", server->peer->path("id_forward.pub")}).split(' ')[1];
    const QString dsaPrint = RunTool("/usr/bin/ssh-keygen", {"-lf", dsa + ".pub"}).split(' ')[1];
    _conprofile *profile = Profile();
    profile->flags |= ProfileFlag::AgentForward;
    const QString ssh = QString("ssh -n -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                "-o IdentitiesOnly=no -o IdentityFile=/nonexistent -p %1 %2@127.0.0.1")
                            .arg(legacy.port)
                            .arg(CurrentUser());
    const QString command = QString("ssh-add -l; "
                                    "%1 -o PubkeyAcceptedAlgorithms=ssh-rsa echo via-rsa; "
                                    "%1 -o PubkeyAcceptedAlgorithms=ssh-dss echo via-dss; "
                                    "ssh-add -D; echo delete=$?")
                                .arg(ssh);
    rig.OpenCommand(profile, command.toUtf8());
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }, 60000))
        << server->peer->output().right(3000).toStdString();
    const QString out = QString::fromUtf8(rig.received);
    EXPECT_TRUE(out.contains(rsaPrint)) << out.toStdString();
    EXPECT_TRUE(out.contains(dsaPrint)) << out.toStdString();
    EXPECT_TRUE(out.contains("via-rsa\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("via-dss\n")) << out.toStdString() << legacy.peer->output().right(2000).toStdString();
    EXPECT_TRUE(out.contains("delete=1\n")) << out.toStdString();
    DeleteKeypair(dsaId);
}

TEST_F(SshForwardTest, AgentSignsWithTheSha2TheFarSideAsksForWithAKeyAddedAloneAndReloaded)
{
    // A second server that takes only the new key, reached from the far side.
    Sshd second;
    ASSERT_TRUE(second.Start()) << second.peer->output().toStdString();
    const QString key = second.peer->path("id_alone");
    ASSERT_FALSE(KeygenPem(key, "rsa", "").isNull());
    second.Authorize(key + ".pub");
    // Chosen as the key manager's "Add key" does: the private file alone;
    // then the list is read again as at the next start.
    int aloneId = 0;
    ASSERT_EQ(AddKeypair(&rig.ui, key, QString(), false, false, &aloneId, nullptr), 0);
    FreeKeypairs();
    LoadKeypairs(&rig.ui);
    ASSERT_NE(GetKeypairListPosition(aloneId, false), 0);
    const QString print = RunTool("/usr/bin/ssh-keygen", {"-lf", key + ".pub"}).split(' ')[1];

    _conprofile *profile = Profile();
    profile->flags |= ProfileFlag::AgentForward;
    // OpenSSH 9.2's ssh asks the agent for SHA-2 RSA signatures by the
    // request's flags; each algorithm alone, then its default choice.
    const QString ssh = QString("ssh -n -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                "-o IdentitiesOnly=no -o IdentityFile=/nonexistent -p %1 %2@127.0.0.1")
                            .arg(second.port)
                            .arg(CurrentUser());
    const QString command = QString("ssh-add -l; "
                                    "%1 -o PubkeyAcceptedAlgorithms=rsa-sha2-256 echo ok-256; "
                                    "%1 -o PubkeyAcceptedAlgorithms=rsa-sha2-512 echo ok-512; "
                                    "%1 echo ok-default 2>&1")
                                .arg(ssh);
    rig.OpenCommand(profile, command.toUtf8());
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }, 60000))
        << server->peer->output().right(3000).toStdString();
    const QString out = QString::fromUtf8(rig.received);
    EXPECT_TRUE(out.contains(print)) << out.toStdString();
    EXPECT_TRUE(out.contains("ok-256\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("ok-512\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("ok-default\n")) << out.toStdString() << second.peer->output().toStdString();
    DeleteKeypair(aloneId);
}

using cvtest::DisplayEnvironment;
using cvtest::XServer;

TEST_F(SshForwardTest, X11ReachesXvfbWithItsRealCookie)
{
    XServer x;
    if (!x.Start())
        GTEST_SKIP() << "Xvfb does not start here: " << x.peer.output().toStdString();
    DisplayEnvironment env(QString(":%1").arg(x.display).toUtf8(), x.authority);
    _conprofile *profile = Profile();
    profile->flags |= ProfileFlag::X11Forward;
    rig.OpenCommand(profile, "xdpyinfo | grep dimensions");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }, 30000))
        << server->peer->output().right(3000).toStdString();
    EXPECT_TRUE(rig.received.contains("1234x567 pixels")) << rig.received.toStdString();
}

TEST_F(SshForwardTest, X11WithAWrongCookieIsClosedBeforeAnyByteReachesTheServer)
{
    // A recording stand-in for the X server on TCP display n.
    const quint16 port = cvtest::FreePort();
    if (port <= 6000)
        GTEST_SKIP() << "no free port above 6000";
    cvtest::Peer recorder("/usr/bin/socat");
    const QString record = recorder.path("received");
    ASSERT_TRUE(recorder.start({QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                                QString("OPEN:%1,creat,append").arg(record)},
                               port));
    DisplayEnvironment env(QString("127.0.0.1:%1").arg(port - 6000).toUtf8(), recorder.path("none"));
    _conprofile *profile = Profile();
    profile->flags |= ProfileFlag::X11Forward;
    // The far side's authority file holds another cookie for its display.
    rig.OpenCommand(profile, "xauth -f wrong.auth add $DISPLAY . 0123456789abcdef0123456789abcdef && "
                             "XAUTHORITY=wrong.auth xdpyinfo >/dev/null 2>&1; echo rc=$?; rm -f wrong.auth");
    ASSERT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }, 30000))
        << server->peer->output().right(3000).toStdString();
    EXPECT_TRUE(rig.received.contains("rc=1")) << rig.received.toStdString();
    QFile file(record);
    EXPECT_TRUE(!file.exists() || file.size() == 0);
}

// Runs a program while the event loop keeps serving the engine; its
// standard output, or a null string when it fails.
QByteArray RunAlongside(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!WaitFor([&] { return p.state() == QProcess::NotRunning; }, 30000) || p.exitCode() != 0)
        return QByteArray();
    return p.readAllStandardOutput() + "";
}

// pyftpdlib serving one file to anonymous users on 127.0.0.2, logging every
// command it receives.
struct FtpServer {
    cvtest::Peer peer{"/usr/bin/python3"};
    quint16 port = cvtest::FreePort();
    QByteArray content = RandomBytes(1 << 20);

    static bool Available()
    {
        return cvtest::HaveProgram("/usr/bin/curl") &&
               !RunTool("/usr/bin/python3", {"-c", "import pyftpdlib"}).isNull();
    }
    bool Start()
    {
        const QString root = peer.path("root");
        QDir().mkpath(root);
        QFile f(root + "/file.bin");
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return false;
        f.close();
        const QString script = peer.writeFile("ftpd.py", R"(import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.DEBUG)
authorizer = DummyAuthorizer()
authorizer.add_anonymous(sys.argv[2], perm="elr")
FTPHandler.authorizer = authorizer
FTPHandler.permit_foreign_addresses = True
FTPServer(("127.0.0.2", int(sys.argv[1])), FTPHandler).serve_forever()
)");
        return peer.start({script, QString::number(port), root}, 0) && WaitFor([&] {
                   QTcpSocket probe;
                   probe.connectToHost("127.0.0.2", port);
                   return probe.waitForConnected(200);
               });
    }
    // A local forward of protocol 1 to it.
    portforward Forward() const
    {
        portforward forward;
        forward.local = cvtest::FreePort();
        forward.remotehost = "127.0.0.2";
        forward.remote = port;
        forward.protocol = 1;
        return forward;
    }
};

// A client's FTP control connection, as a program that speaks FTP would
// hold it; `lines` gathers every reply so far.
struct FtpControl {
    QTcpSocket socket;
    QByteArray lines;

    // True once a reply with `code` has come.
    bool ReadUntil(const QByteArray &code)
    {
        return WaitFor([&] {
            lines += socket.readAll();
            return lines.contains("\n" + code) || lines.startsWith(code);
        }, 10000);
    }
    // Connects to `port` and logs in as anonymous.
    bool LogIn(quint16 port)
    {
        socket.connectToHost("127.0.0.1", port);
        if (!socket.waitForConnected(5000) || !ReadUntil("220"))
            return false;
        socket.write("USER anonymous\r\nPASS x\r\n");
        return ReadUntil("230");
    }
};

TEST_F(SshForwardTest, FtpThroughAForwardPassiveAndActive)
{
    if (!FtpServer::Available())
        GTEST_SKIP() << "needs curl and python3-pyftpdlib";
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start()) << ftp.peer.output().toStdString();
    const QByteArray &content = ftp.content;

    const portforward forward = ftp.Forward();
    _conprofile *profile = Profile();
    profile->SetLocalForwards(&forward, 1);
    Start(profile, "sleep 60");
    const QString url = QString("ftp://127.0.0.1:%1/file.bin").arg(forward.local);

    // What a client reads: the program's own passive reply.
    FtpControl raw;
    ASSERT_TRUE(raw.LogIn(forward.local)) << raw.lines.toStdString();
    raw.socket.write("PASV\r\n");
    ASSERT_TRUE(raw.ReadUntil("227")) << raw.lines.toStdString();
    EXPECT_TRUE(raw.lines.contains("\r\n227 Entering Passive Mode (127,0,0,1,")) << raw.lines.toStdString();
    // Commands are case-insensitive: lower-case ones are rewritten too.
    raw.lines.clear();
    raw.socket.write("pasv\r\n");
    ASSERT_TRUE(raw.ReadUntil("227")) << raw.lines.toStdString();
    EXPECT_TRUE(raw.lines.startsWith("227 Entering Passive Mode (127,0,0,1,")) << raw.lines.toStdString();
    QTcpServer activeClient;
    ASSERT_TRUE(activeClient.listen(QHostAddress("127.0.0.1")));
    const quint16 clientPort = activeClient.serverPort();
    raw.socket.write(QString("port 127,0,0,1,%1,%2\r\n").arg(clientPort >> 8).arg(clientPort & 0xFF).toLatin1());
    ASSERT_TRUE(raw.ReadUntil("200")) << raw.lines.toStdString();
    // The engine's own PORT (upper-case, naming the server's listener)
    // reaches the FTP server in place of the client's line.
    EXPECT_TRUE(WaitFor([&] { return ftp.peer.output().contains("<- PORT 127,0,0,1,"); }, 5000))
        << ftp.peer.output().toStdString();
    EXPECT_FALSE(ftp.peer.output().contains("<- port")) << ftp.peer.output().toStdString();
    raw.socket.abort();

    EXPECT_EQ(RunAlongside("/usr/bin/curl", {"-sS", "--disable-epsv", url}), content);
    // Active: curl's own port is taken on this machine, so the engine asks
    // the server for the next one (OpenSSH wants the client's port).
    EXPECT_EQ(RunAlongside("/usr/bin/curl", {"-sS", "--disable-eprt", "--ftp-port", "127.0.0.1", url}), content);
    const QString log = ftp.peer.output();
    EXPECT_TRUE(log.contains(QRegularExpression(R"(PORT 127,0,0,1,\d+,\d+)"))) << log.toStdString();
    Stop();
}

// A PORT whose data forward the server will not make (this one allows no
// remote forwards) is answered with an FTP error and never reaches the FTP
// server, which would otherwise connect to the client outside the tunnel;
// the control connection goes on.
TEST_F(SshForwardTest, FtpPortTheServerCannotListenForIsRefusedAndNotPassedOn)
{
    if (!FtpServer::Available())
        GTEST_SKIP() << "needs curl and python3-pyftpdlib";
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start()) << ftp.peer.output().toStdString();
    Sshd localOnly;
    ASSERT_TRUE(localOnly.Start("UsePAM no\nAllowTcpForwarding local\n"))
        << (localOnly.peer ? localOnly.peer->output().toStdString() : std::string());
    localOnly.Authorize(server->peer->path("id_forward") + ".pub");
    const portforward forward = ftp.Forward();
    _conprofile *profile = Rig::Profile(localOnly.port, CurrentUser(), 1);
    profile->ssh2keyid = uint32_t(keyId);
    profile->SetLocalForwards(&forward, 1);
    Start(profile, "sleep 60");

    FtpControl raw;
    ASSERT_TRUE(raw.LogIn(forward.local)) << raw.lines.toStdString();
    raw.lines.clear();
    QTcpServer client;
    ASSERT_TRUE(client.listen(QHostAddress("127.0.0.1")));
    const quint16 clientPort = client.serverPort();
    raw.socket.write(
        QString("PORT 127,0,0,1,%1,%2\r\nNOOP\r\n").arg(clientPort >> 8).arg(clientPort & 0xFF).toLatin1());
    ASSERT_TRUE(raw.ReadUntil("200")) << raw.lines.toStdString();
    EXPECT_TRUE(raw.lines.startsWith("425 ")) << raw.lines.toStdString();
    EXPECT_TRUE(WaitFor([&] { return ftp.peer.output().contains("<- NOOP"); }, 5000))
        << ftp.peer.output().toStdString();
    EXPECT_FALSE(ftp.peer.output().contains("PORT")) << ftp.peer.output().toStdString();
    EXPECT_FALSE(client.hasPendingConnections());
    EXPECT_EQ(rig.Engine()->FirstFailure(), 0);
    Stop();
}

// Whether nothing accepts connections on the port of this machine, over
// IPv4 or IPv6 (sshd binds its forward listeners on each loopback address
// it can).
bool NothingListens(quint16 port)
{
    for (const char *address : {"127.0.0.1", "::1"}) {
        QTcpSocket probe;
        probe.connectToHost(address, port);
        if (probe.waitForConnected(2000))
            return false;
    }
    return true;
}

TEST_F(SshForwardTest, FtpDataForwardsServeOneConnectionAndEpsvEprtStayInTheTunnel)
{
    if (!FtpServer::Available())
        GTEST_SKIP() << "needs curl and python3-pyftpdlib";
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start()) << ftp.peer.output().toStdString();
    const portforward forward = ftp.Forward();
    _conprofile *profile = Profile();
    profile->SetLocalForwards(&forward, 1);
    Start(profile, "sleep 600");
    const QString url = QString("ftp://127.0.0.1:%1/file.bin").arg(forward.local);
    const int listenersBefore = rig.Engine()->ListenerCount();

    // curl as it comes: EPSV, and with --ftp-port EPRT, first.
    // CV_FTP_TRANSFERS sets another count for a longer run.
    const int Transfers = qEnvironmentVariableIntValue("CV_FTP_TRANSFERS") > 2
                              ? qEnvironmentVariableIntValue("CV_FTP_TRANSFERS")
                              : 40;
    int fdsBefore = 0;
    for (int i = 0; i < Transfers; ++i) {
        ASSERT_EQ(RunAlongside("/usr/bin/curl", {"-sS", url}), ftp.content) << i;
        ASSERT_EQ(RunAlongside("/usr/bin/curl", {"-sS", "--ftp-port", "127.0.0.1", url}), ftp.content) << i;
        if (i == 1)
            fdsBefore = cvtest::OpenFdCount();
    }
    const int fdsAfter = cvtest::OpenFdCount();
    std::printf("FTP through a forward: %d open fds after 2 x 2 transfers, %d after 2 x %d; listeners %d -> %d\n",
                fdsBefore, fdsAfter, Transfers, listenersBefore, rig.Engine()->ListenerCount());
    EXPECT_EQ(rig.Engine()->ListenerCount(), listenersBefore);
    EXPECT_LT(fdsAfter - fdsBefore, 8);

    // Every command reached the FTP server through the tunnel, and the
    // server's listeners for the active transfers are gone.
    const QString log = ftp.peer.output();
    EXPECT_FALSE(log.contains("EPSV")) << log.right(3000).toStdString();
    EXPECT_FALSE(log.contains("EPRT")) << log.right(3000).toStdString();
    QList<quint16> serverPorts;
    for (const auto &m : QRegularExpression(R"(PORT 127,0,0,1,(\d+),(\d+))").globalMatch(log))
        serverPorts << quint16(m.captured(1).toInt() * 256 + m.captured(2).toInt());
    ASSERT_EQ(serverPorts.size(), Transfers) << log.right(3000).toStdString();
    for (quint16 port : serverPorts)
        EXPECT_TRUE(WaitFor([&] { return NothingListens(port); }, 10000)) << "sshd still listens on " << port;

    // A control connection that ends with a PASV and a PORT unused takes
    // their listeners along.
    FtpControl raw;
    ASSERT_TRUE(raw.LogIn(forward.local)) << raw.lines.toStdString();
    raw.socket.write("epsv\r\n");
    ASSERT_TRUE(raw.ReadUntil("500")) << raw.lines.toStdString();
    QTcpServer client;
    ASSERT_TRUE(client.listen(QHostAddress("127.0.0.1")));
    const quint16 clientPort = client.serverPort();
    raw.socket.write(
        QString("PASV\r\nPORT 127,0,0,1,%1,%2\r\n").arg(clientPort >> 8).arg(clientPort & 0xFF).toLatin1());
    ASSERT_TRUE(raw.ReadUntil("200")) << raw.lines.toStdString();
    EXPECT_EQ(rig.Engine()->ListenerCount(), listenersBefore + 1);
    // The server logs a command after it answers it: the new PORT is the one
    // past the transfers'.
    QList<quint16> allPorts;
    ASSERT_TRUE(WaitFor([&] {
        allPorts.clear();
        for (const auto &m : QRegularExpression(R"(PORT 127,0,0,1,(\d+),(\d+))").globalMatch(ftp.peer.output()))
            allPorts << quint16(m.captured(1).toInt() * 256 + m.captured(2).toInt());
        return allPorts.size() > Transfers;
    }, 10000)) << ftp.peer.output().right(3000).toStdString();
    const quint16 unusedPort = allPorts.last();
    raw.socket.abort();
    client.close();
    EXPECT_TRUE(WaitFor([&] { return rig.Engine()->ListenerCount() == listenersBefore; }));
    EXPECT_TRUE(WaitFor([&] { return NothingListens(unusedPort); }, 10000)) << "sshd still listens on " << unusedPort;
    Stop();
}

} // namespace
