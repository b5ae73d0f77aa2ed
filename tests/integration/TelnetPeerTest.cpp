// The Telnet engine against real peers on loopback: inetutils telnetd (with a
// test script as its log-in program), a plain socat echo service, and
// sessions through microsocks and Dante.
#include "support/Peer.h"
#include "support/Fixtures.h"
#include "support/TelnetRig.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace cvtest;

namespace {

// telnetd runs this instead of login: it shows what the terminal looks like
// from the server's side and plays a log-in with a non-echoing password.
const char *const LoginScript = R"SH(#!/bin/sh
# telnetd asks for the window size only after it has started this script.
sleep 1
echo "TERM=$TERM"
echo "SIZE=$(stty size)"
printf 'login: '
read user
stty -echo
printf 'Password: '
read pass
stty echo
echo
if [ "$pass" = "pw-$user" ]; then echo "WELCOME $user"; else echo "DENIED"; fi
printf 'ready> '
read line
echo "GOT=$line SIZE2=$(stty size)"
sleep 3
)SH";

class TelnetServer {
public:
    TelnetServer() : peer("/usr/bin/socat")
    {
        const QString script = peer.writeFile("login.sh", LoginScript);
        QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
        port = FreePort();
        // nofork: telnetd gets the TCP connection itself as its standard input.
        ok = peer.start({QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                         QString("EXEC:/usr/sbin/telnetd -E %1,nofork").arg(script)},
                        port);
    }
    Peer peer;
    quint16 port = 0;
    bool ok = false;
};

using SavedProxy = cvtest::ProxySetting;

_conprofile *LoginProfile(quint16 port, int type = 2)
{
    _conprofile *p = TelnetProfile(port, type);
    p->username = "alice";
    p->password = "pw-alice";
    return p;
}

// Runs a whole session to the test script's prompt.
void ExpectLoggedIn(TelnetRig &rig, const char *term)
{
    rig.engine->Start();
    ASSERT_TRUE(WaitUntil([&] { return rig.Screen().contains("ready>"); }, 15000))
        << rig.Screen().toStdString() << rig.ui->status.join('|').toStdString();
    const QString screen = rig.Screen();
    EXPECT_TRUE(screen.contains(QString("TERM=%1").arg(term))) << screen.toStdString();
    EXPECT_TRUE(screen.contains("WELCOME alice")) << screen.toStdString();
    EXPECT_FALSE(screen.contains("pw-alice")) << "the password never reaches the screen";
}

} // namespace

TEST(TelnetPeer, TelnetdNegotiatesAndLogsIn)
{
    ASSERT_TRUE(HaveProgram("/usr/sbin/telnetd"));
    Options::Get();
    TelnetServer server;
    ASSERT_TRUE(server.ok) << server.peer.output().toStdString();
    TelnetRig rig(LoginProfile(server.port));
    ExpectLoggedIn(rig, "xterm");
    Telnet &e = *rig.engine;
    EXPECT_TRUE(rig.Screen().contains("SIZE=24 80")) << rig.Screen().toStdString();
    EXPECT_TRUE(e.NegotiationSeen());
    EXPECT_TRUE(e.stateflags & TelnetFlag::WindowSizeAgreed);
    EXPECT_TRUE(e.stateflags & TelnetFlag::NoLocalEcho) << "telnetd echoes";
    EXPECT_TRUE(e.stateflags & TelnetFlag::SuppressGoAhead);
    EXPECT_EQ(*e.UserNameInUse(), "alice");

    // A keepalive is harmless to the session; a new window size arrives as NAWS.
    const uint64_t before = e.BytesSent();
    e.SendKeepAlive();
    EXPECT_EQ(e.BytesSent(), before + 2);
    e.SetTerminalSize(100 * 8, 30 * 16);
    e.SendString(u"go\r");
    ASSERT_TRUE(WaitUntil([&] { return rig.Screen().contains("SIZE2="); }, 10000)) << rig.Screen().toStdString();
    EXPECT_TRUE(rig.Screen().contains("GOT=go SIZE2=30 100")) << rig.Screen().toStdString();
}

TEST(TelnetPeer, CustomTerminalTypeForcesTheCycle)
{
    Options::Get();
    TelnetServer server;
    ASSERT_TRUE(server.ok) << server.peer.output().toStdString();
    _conprofile *p = LoginProfile(server.port);
    p->flags2 |= ProfileFlag2::CustomTermType;
    p->termtypestring = "corvantel-unknown";
    TelnetRig rig(p);
    // telnetd does not know the custom type and asks again: the next answer
    // is linux, and the screen goes on in a linux emulator of the same size.
    ExpectLoggedIn(rig, "linux");
    EXPECT_EQ(rig.engine->EmulatorType(), 0);
    EXPECT_TRUE(rig.Screen().contains("SIZE=24 80")) << rig.Screen().toStdString();
}

TEST(TelnetPeer, PlainTcpEchoSeesNoNegotiation)
{
    ASSERT_TRUE(HaveProgram("/usr/bin/socat"));
    Options::Get();
    Peer echo("/usr/bin/socat");
    const quint16 port = FreePort();
    ASSERT_TRUE(echo.start({QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port), "EXEC:/bin/cat"}, port))
        << echo.output().toStdString();
    TelnetRig rig(TelnetProfile(port));
    rig.engine->Start();
    ASSERT_TRUE(WaitUntil([&] { return rig.engine->IsReady(); }));
    rig.engine->SetTerminalSize(90 * 8, 20 * 16);
    rig.engine->SendKeepAlive();
    rig.engine->SendString(u"plain words\r\n");
    // Local echo and the peer's echo: two lines, and not a byte more.
    ASSERT_TRUE(WaitUntil([&] { return rig.engine->BytesReceived() >= 13; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.engine->BytesReceived(), 13u);
    EXPECT_EQ(rig.engine->BytesSent(), 13u);
    EXPECT_EQ(rig.Screen(), "plain words\nplain words");
    EXPECT_FALSE(rig.engine->NegotiationSeen());
    EXPECT_EQ(rig.engine->emulator->GetColumns(), 90);
}

TEST(TelnetPeer, ThroughMicrosocks)
{
    ASSERT_TRUE(HaveProgram("/usr/bin/microsocks"));
    TelnetServer server;
    ASSERT_TRUE(server.ok) << server.peer.output().toStdString();
    struct Case {
        const char *what;
        QStringList auth;
    } const cases[] = {{"no authentication", {}}, {"user name and password", {"-u", "proxyuser", "-P", "proxy pw"}}};
    for (const Case &c : cases) {
        Peer socks("/usr/bin/microsocks");
        const quint16 port = FreePort();
        ASSERT_TRUE(socks.start(QStringList{"-i", "127.0.0.1", "-p", QString::number(port)} + c.auth, port))
            << socks.output().toStdString();
        SavedProxy proxy(ProxyOptions::Socks5, port, "proxyuser", "proxy pw");
        TelnetRig rig(LoginProfile(server.port));
        ExpectLoggedIn(rig, "xterm");
        EXPECT_TRUE(rig.engine->IsConnected()) << c.what;
        const auto *peer = reinterpret_cast<const sockaddr_in *>(rig.engine->GetPeerAddress());
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(ntohs(peer->sin_port), server.port) << c.what;
    }

    // A wrong password is refused with the proxy's message.
    Peer socks("/usr/bin/microsocks");
    const quint16 port = FreePort();
    ASSERT_TRUE(socks.start({"-i", "127.0.0.1", "-p", QString::number(port), "-u", "proxyuser", "-P", "right"}, port));
    SavedProxy proxy(ProxyOptions::Socks5, port, "proxyuser", "wrong");
    TelnetRig rig(LoginProfile(server.port));
    rig.engine->Start();
    ASSERT_TRUE(WaitUntil([&] { return !rig.ui->boxes.empty(); }));
    EXPECT_EQ(rig.ui->boxes[0].second, "Invalid SOCKS username/password - Corvantel");
    EXPECT_FALSE(rig.engine->IsReady());
}

TEST(TelnetPeer, ThroughDante)
{
    ASSERT_TRUE(HaveProgram("/usr/sbin/danted"));
    TelnetServer server;
    ASSERT_TRUE(server.ok) << server.peer.output().toStdString();
    Peer dante("/usr/sbin/danted");
    const quint16 port = FreePort();
    // Only the telnetd port may be reached through the proxy.
    ASSERT_TRUE(cvtest::StartDante(dante, port, server.port)) << dante.output().toStdString();

    for (int32_t version : {ProxyOptions::Socks4, ProxyOptions::Socks5}) {
        SavedProxy proxy(version, port);
        TelnetRig rig(LoginProfile(server.port));
        ExpectLoggedIn(rig, "xterm");
    }

    // A target the rules forbid: each version's refusal.
    const quint16 closed = FreePort();
    struct Refusal {
        int32_t version;
        const char *caption;
    } const refusals[] = {{ProxyOptions::Socks4, "Corvantel - SOCKS request failed"},
                          {ProxyOptions::Socks5, "SOCKS connection forbidden - Corvantel"}};
    for (const Refusal &r : refusals) {
        SavedProxy proxy(r.version, port);
        TelnetRig rig(LoginProfile(closed));
        rig.engine->Start();
        ASSERT_TRUE(WaitUntil([&] { return !rig.ui->boxes.empty(); })) << dante.output().toStdString();
        EXPECT_EQ(rig.ui->boxes[0].second, r.caption);
        EXPECT_FALSE(rig.engine->IsReady());
    }
}
