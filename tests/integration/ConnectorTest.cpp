// The connector of the Telnet engine and the SSH front end: through
// microsocks and Dante with each SOCKS version, and the proxy choice of a
// connection kept while the options change under it.
#include "support/EventLoop.h"
#include "support/Fixtures.h"
#include "support/Peer.h"
#include "support/SshRig.h"
#include "support/TelnetRig.h"

#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Connector.h"
#include "protocols/Sshpubkey.h"
#include "protocols/Telnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

using cvtest::FakeServer;
using cvtest::Peer;
using cvtest::ProxySetting;
using cvtest::StartDante;
using cvtest::WaitFor;

namespace {

// The least an engine does with a connector: connect, hand the proxy's
// bytes to the connector until it says the target is there, say hello and
// keep what comes back.
class Dialer : public Protocol {
public:
    // The connector sends its side of the proxy's protocol through this callback, so those bytes
    // and the engine's own leave by the same socket.
    Dialer(Interactor *asker, _conprofile *copy)
        : connector(*this, {ProtocolKind::Telnet, SocketType::TelnetMain, false, SocksClient::Socks4OnlyIPv4Text}, [this](const QByteArray &bytes) {
              SendBytes(bytes);
          })
    {
        interactor = asker;
        profile = copy;
    }
    ~Dialer() override { CloseSockets(); }

    int32_t OnReadable(Protocol *&self) override
    {
        self = this;
        char buffer[512];
        const int n = platform::Recv(sock, buffer, sizeof buffer);
        if (n <= 0)
            return 0;
        // Exchange moves this past the bytes that belong to the proxy. If 15 bytes arrive and it
        // stops at 10, the last 5 are already the target's and go to received; without a proxy it
        // stays 0 and the whole read does.
        size_t at = 0;
        if (IsSocksState(state)) {
            outcomes.push_back(connector.Exchange(state, reinterpret_cast<const uint8_t *>(buffer), size_t(n), at));
            if (outcomes.back() != Connector::Through::Connected)
                return 0;
            // With a SOCKS state still set, the next read would be handed to Exchange again
            // instead of to received.
            state = 0; // its own state after the proxy's part
            Through();
        }
        received.append(buffer + at, qsizetype(size_t(n) - at));
        return 0;
    }
    void OnWritable() override {}
    void Connect(const addrinfo *addresses) override
    {
        // A second call while a socket is open does nothing, as a new one would overwrite and leak
        // the first.
        if (sock == platform::INVALID_SOCKET)
            sock = connector.Connect(addresses);
    }
    void OnConnected() override
    {
        // Without a proxy the target is there at once. Otherwise OnReadable calls Through, after
        // Exchange has reported Connected.
        if (connector.OnConnected(state) == Connector::Opened::Direct)
            Through();
    }
    void Start() override { connector.Start(); }
    int32_t SendRaw(const uint8_t *bytes, int count) override { return platform::Send(sock, bytes, count); }
    void Shutdown() override {}
    void CloseSockets() override
    {
        // Both Finish and the destructor come here; the second call finds INVALID_SOCKET and
        // leaves, so the descriptor is closed once and a number reused by another socket is not
        // touched.
        if (sock == platform::INVALID_SOCKET)
            return;
        // The notifications end before the close, while sock still names this connection. There
        // may be no holder to tell, hence the test.
        if (SocketHolder *holder = interactor->GetSocketDispatcher())
            holder->AsyncSelect(sock, SocketType::TelnetMain, 0);
        platform::CloseSocket(sock);
        sock = platform::INVALID_SOCKET;
    }
    bool Finish() override
    {
        CloseSockets();
        return true;
    }
    void SendKeepAlive() override {}
    bool IsReady() override { return through; }
    const sockaddr_storage *GetPeerAddress() override { return connector.Peer(); }

    Connector connector;
    QByteArray received;
    std::vector<Connector::Through> outcomes;

private:
    void Through()
    {
        through = true;
        SendBytes("hello\n");
    }
    void SendBytes(const QByteArray &bytes)
    {
        if (!bytes.isEmpty())
            SendRaw(reinterpret_cast<const uint8_t *>(bytes.constData()), int(bytes.size()));
    }

    platform::SOCKET sock = platform::INVALID_SOCKET;
    bool through = false;
};

// Gives 0, which no listening target has, for a missing address or one that is not IPv4, so a
// comparison fails instead of reading through null.
quint16 PeerPort(const sockaddr_storage *address)
{
    return address && address->ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port)
                                                    : 0;
}

_conprofile *TargetProfile(quint16 port)
{
    _conprofile *p = NewProfile(true);
    p->host = QStringLiteral("127.0.0.1");
    p->port = port;
    return p;
}

const char *const ProxyUser = "proxyuser";
const char *const ProxyPassword = "proxy pw";

} // namespace

TEST(Connector, ReachesTheTargetThroughMicrosocksAndDante)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/microsocks"));
    ASSERT_TRUE(cvtest::HaveProgram("/usr/sbin/danted"));
    FakeServer target;
    Peer open("/usr/bin/microsocks"), withPassword("/usr/bin/microsocks"), dante("/usr/sbin/danted");
    // Each port is asked for after the proxy before it is up and holds its own, so that no two
    // proxies are given the same one.
    const quint16 openPort = cvtest::FreePort();
    ASSERT_TRUE(open.start({"-i", "127.0.0.1", "-p", QString::number(openPort)}, openPort)) << open.output().toStdString();
    const quint16 passwordPort = cvtest::FreePort();
    ASSERT_TRUE(withPassword.start(
        {"-i", "127.0.0.1", "-p", QString::number(passwordPort), "-u", ProxyUser, "-P", ProxyPassword}, passwordPort));
    const quint16 dantePort = cvtest::FreePort();
    ASSERT_TRUE(StartDante(dante, dantePort, target.port)) << dante.output().toStdString();

    // Dante lets its clients reach the target's port only.
    const quint16 blocked = cvtest::FreePort();

    // A row that leaves out port gets 0 and aims at the target, as six of the eight do. The row
    // with the wrong password is among them: it is refused at the login, before the target
    // matters.
    struct Case {
        const char *what;
        int32_t option;
        quint16 proxyPort;
        const char *password;
        const char *refusedCaption; // null: the target is reached
        quint16 port = 0;           // the target's port, when not the listening target
    } const cases[] = {
        {"direct", ProxyOptions::None, 0, "", nullptr},
        {"microsocks, SOCKS 5", ProxyOptions::Socks5, openPort, "", nullptr},
        {"microsocks, SOCKS 5 with password", ProxyOptions::Socks5, passwordPort, ProxyPassword, nullptr},
        {"microsocks, wrong password", ProxyOptions::Socks5, passwordPort, "wrong",
         "Invalid SOCKS username/password - Corvantel"},
        {"Dante, SOCKS 4", ProxyOptions::Socks4, dantePort, "", nullptr},
        {"Dante, SOCKS 5", ProxyOptions::Socks5, dantePort, "", nullptr},
        {"Dante, SOCKS 4, refused", ProxyOptions::Socks4, dantePort, "", "Corvantel - SOCKS request failed", blocked},
        {"Dante, SOCKS 5, refused", ProxyOptions::Socks5, dantePort, "", "SOCKS connection forbidden - Corvantel",
         blocked},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProxySetting proxy(c.option, c.proxyPort, ProxyUser, c.password);
        // Locals go in reverse order: the holder is destroyed first, while the window and the
        // object it was given still exist.
        QObject home;
        cvtest::RecordingWindow window;
        auto holder = std::make_unique<AppFormSocketHolder>(&home);
        auto *ui = new cvtest::EngineInteractor(holder.get());
        auto *engine = new Dialer(ui, TargetProfile(c.port ? c.port : target.port));
        holder->AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
        engine->Start();
        if (c.refusedCaption) {
            // Shown once, by the connector, with the exclamation icon; the
            // engine never gets to its own protocol.
            ASSERT_TRUE(WaitFor([&] { return !ui->boxes.empty(); }));
            ASSERT_EQ(ui->boxes.size(), 1u);
            EXPECT_EQ(ui->boxes[0].second, c.refusedCaption);
            EXPECT_EQ(ui->boxFlags[0], MB::IconWarning);
            // The proxy's replies may take several reads; the last says refused.
            ASSERT_FALSE(engine->outcomes.empty());
            EXPECT_EQ(engine->outcomes.back(), Connector::Through::Refused);
            // A count of one also shows that no read after the refusal was handed to the connector
            // and refused again.
            EXPECT_EQ(std::count(engine->outcomes.begin(), engine->outcomes.end(), Connector::Through::Refused), 1);
            EXPECT_FALSE(engine->IsReady());
        } else {
            ASSERT_TRUE(WaitFor([&] { return target.TryAccept(); }));
            EXPECT_EQ(target.Read(5000, 6), "hello\n");
            target.Write("back\n");
            // Compared whole: a byte of the proxy's reply that ended up in received would keep the
            // two from ever being equal.
            ASSERT_TRUE(WaitFor([&] { return engine->received == "back\n"; })) << engine->received.toStdString();
            // Through a proxy too, the connection is reported as one to the target.
            EXPECT_EQ(PeerPort(engine->GetPeerAddress()), target.port);
            EXPECT_TRUE(ui->boxes.empty());
        }
        // The one target serves every case that gets through, so this connection is given up
        // before the next is accepted.
        target.CloseClient();
        holder->DetachWindow(&window);
    }
}

// Both engines leave the proxy's part to the connector: a refusal is shown
// once, with the exclamation icon, and the session ends with the proxy's
// close without the engine's own protocol having started.
TEST(Connector, EnginesShowAProxyRefusalOnceWithTheExclamationIcon)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/sbin/danted"));
    Peer dante("/usr/sbin/danted");
    const quint16 dantePort = cvtest::FreePort();
    // Dante passes one port only; the sessions ask for another.
    ASSERT_TRUE(StartDante(dante, dantePort, cvtest::FreePort())) << dante.output().toStdString();
    const quint16 blocked = cvtest::FreePort();
    for (const int32_t option : {ProxyOptions::Socks4, ProxyOptions::Socks5}) {
        SCOPED_TRACE(option);
        ProxySetting proxy(option, dantePort, "", "");
        const char *caption = option == ProxyOptions::Socks4 ? "Corvantel - SOCKS request failed"
                                                             : "SOCKS connection forbidden - Corvantel";
        {
            cvtest::TelnetRig rig(TargetProfile(blocked));
            rig.engine->Start();
            // Waits for the close and not for the box, so that a second box shown up to the end of
            // the session would be counted too.
            ASSERT_TRUE(WaitFor([&] { return rig.window.closes > 0; }, 15000));
            ASSERT_EQ(rig.ui->boxes.size(), 1u);
            EXPECT_EQ(rig.ui->boxes[0].second, caption);
            EXPECT_EQ(rig.ui->boxFlags[0], MB::IconWarning);
            EXPECT_FALSE(rig.engine->IsReady());
        }
        {
            cvtest::Rig rig;
            rig.OpenCommand(cvtest::Rig::Profile(blocked, cvtest::CurrentUser(), 1), "true");
            ASSERT_TRUE(rig.Closed(15000));
            // This rig keeps a box as one record of text, caption and flags; the Telnet one has
            // pairs of text and caption, with the flags in a list of their own.
            ASSERT_EQ(rig.ui.boxes.size(), 1u);
            EXPECT_EQ(rig.ui.boxes[0].caption, caption);
            EXPECT_EQ(rig.ui.boxes[0].flags, MB::IconWarning);
            EXPECT_FALSE(rig.started);
        }
    }
}

// A SOCKS 4 proxy cannot reach an IPv6 host: each engine says so in its own
// words, and the proxy gets nothing; the session ends with its close.
TEST(Connector, EnginesRefuseAnIPv6HostForSocks4InTheirOwnWords)
{
    // The text has no full stop at its end, since the SSH wording carries on from it with one.
    // Both are compared whole, double spaces included.
    const QString telnetText = "You've chosen to use a SOCKS proxy which supports SOCKS 4.  The host you are "
                               "attempting to connect to has an IPv6 address.  SOCKS 4 only supports IPv4 addresses";
    const QString sshText = telnetText + ".  Contact your network administrator to resolve this issue.";
    const QString caption = "Host cannot be used with proxy - Corvantel";
    // The proxy sees the connection end without a byte, and ends it too.
    const auto proxyGetsNothing = [](FakeServer &proxy) {
        // A failing ASSERT leaves only this lambda, not the test that calls it. The wait is for
        // the connection itself, which is made even though nothing is sent over it.
        ASSERT_TRUE(WaitFor([&] { return proxy.TryAccept(); }));
        EXPECT_EQ(proxy.Read(2000), QByteArray());
        proxy.CloseClient();
    };
    {
        FakeServer proxy;
        ProxySetting setting(ProxyOptions::Socks4, proxy.port, "", "");
        // Nothing needs to listen on port 23 of ::1: the connection goes to the fake proxy, and
        // the host is turned down before the proxy is asked for it.
        _conprofile *profile = TargetProfile(23);
        profile->host = QStringLiteral("::1");
        cvtest::TelnetRig rig(profile);
        rig.engine->Start();
        ASSERT_TRUE(WaitFor([&] { return !rig.ui->boxes.empty(); }));
        ASSERT_EQ(rig.ui->boxes.size(), 1u);
        EXPECT_EQ(rig.ui->boxes[0].first, telnetText);
        EXPECT_EQ(rig.ui->boxes[0].second, caption);
        EXPECT_EQ(rig.ui->boxFlags[0], MB::IconError);
        proxyGetsNothing(proxy);
        EXPECT_FALSE(rig.engine->IsReady());
    }
    {
        FakeServer proxy;
        ProxySetting setting(ProxyOptions::Socks4, proxy.port, "", "");
        cvtest::Rig rig;
        _conprofile *profile = cvtest::Rig::Profile(22, cvtest::CurrentUser(), 1);
        profile->host = QStringLiteral("::1");
        rig.OpenCommand(profile, "true");
        ASSERT_TRUE(WaitFor([&] { return !rig.ui.boxes.empty(); }));
        ASSERT_EQ(rig.ui.boxes.size(), 1u);
        EXPECT_EQ(rig.ui.boxes[0].text, sshText);
        EXPECT_EQ(rig.ui.boxes[0].caption, caption);
        EXPECT_EQ(rig.ui.boxes[0].flags, MB::IconError);
        proxyGetsNothing(proxy);
        // Waiting for this ahead of proxyGetsNothing would hang on a close that only that helper
        // brings about.
        EXPECT_TRUE(rig.Closed(15000));
        EXPECT_FALSE(rig.started);
    }
}

// The options are saved while a connection is being made: the connection
// goes on through the proxy, port and credentials it started with.
TEST(Connector, OptionsSavedMidConnectDoNotChangeTheConnectionsProxy)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/microsocks"));
    Peer socks("/usr/bin/microsocks");
    const quint16 socksPort = cvtest::FreePort();
    ASSERT_TRUE(socks.start({"-i", "127.0.0.1", "-p", QString::number(socksPort), "-u", ProxyUser, "-P", ProxyPassword},
                            socksPort));
    const quint16 nothing = cvtest::FreePort();
    const auto saveOtherOptions = [nothing] {
        // None of the four values could bring a connection through: the wrong SOCKS version, a
        // port where nothing listens, and strange credentials. A connector that read the options
        // again after the start would therefore fail to connect or to log in.
        Options &o = Options::Get();
        o.ProxyOption = ProxyOptions::Socks4;
        o.SocksPort = nothing;
        o.SocksUsername = QStringLiteral("someone else");
        o.SocksPassword = QStringLiteral("another");
    };
    // The moments the options change at, by the status text then shown.
    const char *const moments[] = {"Resolving host '127.0.0.1'", "Connecting to"};

    cvtest::Sshd sshd;
    ASSERT_TRUE(sshd.Start()) << (sshd.peer ? sshd.peer->output().toStdString() : std::string());
    const QString key = sshd.peer->path("id_connector");
    ASSERT_FALSE(cvtest::KeygenPem(key, "rsa", "").isNull());
    sshd.Authorize(key + ".pub");
    // Filled in by AddKeypair; the SSH profiles below name the key by it, and DeleteKeypair needs
    // it at the end.
    int keyId = 0;
    {
        cvtest::FakeInteractor ui;
        ASSERT_EQ(AddKeypair(&ui, key, key + ".pub", true, false, &keyId, nullptr), 0);
    }

    for (const char *moment : moments) {
        SCOPED_TRACE(moment);
        // Telnet: the target accepts and the engine is ready.
        {
            // Set up anew for every run, because the run before has left the other values in the
            // global Options.
            ProxySetting proxy(ProxyOptions::Socks5, socksPort, ProxyUser, ProxyPassword);
            FakeServer target;
            cvtest::TelnetRig rig(TargetProfile(target.port));
            bool changed = false;
            rig.ui->onStatus = [&](const QString &text) {
                // Only the first matching text counts. startsWith lets "Connecting to" match
                // whatever follows it, and the change happens from within the status report,
                // between two steps of the connection.
                if (!changed && text.startsWith(moment)) {
                    changed = true;
                    saveOtherOptions();
                }
            };
            rig.engine->Start();
            // A box ends the wait as well, so that a refused connection fails at once with its
            // text rather than by running out of time.
            ASSERT_TRUE(WaitFor([&] { return rig.engine->IsReady() || !rig.ui->boxes.empty(); }))
                << rig.ui->status.join('|').toStdString();
            // Without this the test would pass even if the text had never come up and the options
            // had stayed as they were.
            EXPECT_TRUE(changed);
            EXPECT_TRUE(rig.ui->boxes.empty()) << rig.ui->boxes.front().first.toStdString();
            // No wait is needed: the engine is ready only once the proxy has reported its
            // connection to the target.
            EXPECT_TRUE(target.TryAccept());
            EXPECT_EQ(PeerPort(rig.engine->GetPeerAddress()), target.port);
        }
        // SSH: a command runs on the server.
        {
            ProxySetting proxy(ProxyOptions::Socks5, socksPort, ProxyUser, ProxyPassword);
            cvtest::Rig rig;
            bool changed = false;
            rig.ui.onStatus = [&](const QString &text) {
                if (!changed && text.startsWith(moment)) {
                    changed = true;
                    saveOtherOptions();
                }
            };
            _conprofile *profile = cvtest::Rig::Profile(sshd.port, cvtest::CurrentUser(), 1);
            profile->ssh2keyid = uint32_t(keyId);
            rig.OpenCommand(profile, "echo through-proxy");
            ASSERT_TRUE(rig.Closed()) << rig.ui.messages.join('|').toStdString();
            EXPECT_TRUE(changed);
            // The output can only come back if the proxy's login and the SSH login with the key
            // both went through; the newline is echo's.
            EXPECT_EQ(rig.received, "through-proxy\n") << rig.ui.messages.join('|').toStdString();
        }
    }
    // Takes the stored key out again; both rounds of the loop have used the same one.
    DeleteKeypair(keyId);
}
