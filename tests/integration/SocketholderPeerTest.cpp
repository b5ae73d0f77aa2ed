// A connection through the socket holder to socat echo peers, over IPv4
// and IPv6: lookup, connect, write on FD_WRITE, the echo read back, an
// orderly close and the session-closed dialog's reason.
#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Protocol.h"
#include "core/Socketholder.h"
#include "session/forms/Interactorgui.h"
#include "support/Peer.h"

#include "support/EventLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <netdb.h>
#include <sys/socket.h>

using namespace platform;

using cvtest::Settle;
using cvtest::WaitFor;

namespace {


// Sends a line once it can, then ends its output side; keeps what comes back.
class EchoEngine : public Protocol {
public:
    EchoEngine(SocketHolder &holder, QByteArray host, uint16_t port) : holder(holder), host(host), port(port)
    {
        profile = NewProfile(true);
        profile->host = QString::fromLatin1(host);
    }
    ~EchoEngine() override
    {
        CloseSockets();
        if (gone)
            *gone = true;
    }
    int32_t OnReadable(Protocol *&) override
    {
        char buffer[256];
        const int n = Recv(sock, buffer, sizeof buffer);
        if (n > 0)
            echoed.append(buffer, n);
        if (auto handler = onRead)
            return handler();
        return 0;
    }
    void OnWritable() override
    {
        if (sent)
            return;
        sent = true;
        Send(sock, "ping over the holder\n", 21);
        platform::Shutdown(sock, SHUT_WR);
    }
    void Connect(const addrinfo *list) override
    {
        family = list->ai_family;
        sock = Socket(list->ai_family, SOCK_STREAM, 0);
        holder.AddSocket(sock, this, false, false, ProtocolKind::Telnet);
        holder.AsyncSelect(sock, SocketType::TelnetMain, SocketEvents::Main);
        platform::Connect(sock, list->ai_addr, list->ai_addrlen);
    }
    void OnConnected() override { connected = true; }
    void Start() override { holder.LookupHost(this, ProtocolKind::Telnet, port, host, holder.NextId(), false); }
    int32_t SendRaw(const uint8_t *, int) override { return 0; }
    void Shutdown() override {}
    void CloseSockets() override
    {
        if (sock != INVALID_SOCKET) {
            holder.AsyncSelect(sock, SocketType::TelnetMain, 0);
            CloseSocket(sock);
            sock = INVALID_SOCKET;
        }
        state = ProtocolStateClosed;
    }
    bool Finish() override
    {
        CloseSockets();
        // A question still open has no connection to answer for any more.
        if (interactor)
            interactor->AbortDialog();
        return true;
    }
    void SendKeepAlive() override {}
    bool IsReady() override { return connected; }

    SocketHolder &holder;
    QByteArray host;
    uint16_t port;
    SOCKET sock = INVALID_SOCKET;
    QByteArray echoed;
    bool sent = false;
    int family = 0;
    std::function<int32_t()> onRead;
    bool *gone = nullptr;
};

class Window : public SessionSocketOwner {
public:
    void PostClose() override { ++closeRequests; }
    int ShowConnectionClosed(const QString &, const QString &reason) override
    {
        reasons << reason;
        return 1;
    }
    void UpdateScrollBar() override {}
    void SetProtocol(Protocol *) override {}
    void Connected() override { ++connects; }
    void ConnectionClosed() override { ++closes; }
    int closeRequests = 0, connects = 0, closes = 0;
    QStringList reasons;
};

} // namespace

TEST(SocketholderPeer, EchoOverIPv4AndIPv6)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/socat"));
    Options::Get();
    const uint32_t saved = GlobalFlags;
    GlobalFlags = 0;
    struct Case {
        const char *listen;
        const char *host;
        int family;
    } const cases[] = {
        {"TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork", "127.0.0.1", AF_INET},
        {"TCP6-LISTEN:%1,bind=[::1],reuseaddr,fork", "::1", AF_INET6},
    };
    for (const Case &c : cases) {
        const quint16 port = cvtest::FreePort();
        cvtest::Peer peer("/usr/bin/socat");
        // The peer's start probes 127.0.0.1; the IPv6 one is probed on ::1
        // (the probe's own connection gets a cat of its own and ends).
        const bool v6 = c.family == AF_INET6;
        ASSERT_TRUE(peer.start({QString(c.listen).arg(port), "EXEC:/bin/cat"}, v6 ? 0 : port))
            << peer.output().toStdString();
        if (v6) {
            ASSERT_TRUE(cvtest::WaitForPort(port, 15000, true)) << peer.output().toStdString();
        }

        QObject home;
        AppFormSocketHolder holder(&home);
        Window window;
        auto *engine = new EchoEngine(holder, c.host, port);
        holder.AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
        engine->Start();
        ASSERT_TRUE(WaitFor([&] { return window.closes == 1; })) << c.host << peer.output().toStdString();
        EXPECT_EQ(window.connects, 1) << c.host;
        EXPECT_EQ(engine->family, c.family);
        EXPECT_EQ(engine->echoed, "ping over the holder\n") << c.host;
        EXPECT_EQ(window.reasons, QStringList{"The remote host closed the connection normally."});
        EXPECT_EQ(window.closeRequests, 1);
        holder.DetachWindow(&window);
        peer.stop();
    }
    GlobalFlags = saved;
}

TEST(SocketholderPeer, ConnectionEndsWhileTheEngineAsksTheUser)
{
    // An SCP-like engine without window asks for a password from its read
    // handler; while the modal dialog runs, the peer goes away. The holder
    // closes the question (it ends as aborted), ends the connection once the
    // handler has returned, having read what came before the close, and
    // deletes the engine only then.
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/socat"));
    Options::Get();
    const quint16 port = cvtest::FreePort();
    cvtest::Peer peer("/usr/bin/socat");
    ASSERT_TRUE(peer.start({QString("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                            "SYSTEM:echo 'Password:'; sleep 0.3"},
                           port))
        << peer.output().toStdString();

    QObject home;
    AppFormSocketHolder holder(&home);
    InteractorGUI asker(nullptr, &holder);
    bool gone = false;
    auto *engine = new EchoEngine(holder, "127.0.0.1", port);
    engine->interactor = &asker;
    engine->gone = &gone;
    engine->sent = true; // says nothing itself
    int answer = -1;
    bool goneDuringQuestion = true;
    engine->onRead = [&] {
        engine->onRead = nullptr;
        answer = asker.AskPassword("", "user", "127.0.0.1", nullptr);
        goneDuringQuestion = gone;
        EXPECT_NE(engine->state, ProtocolStateClosed);
        return 0;
    };
    engine->Start();
    ASSERT_TRUE(WaitFor([&] { return gone; })) << peer.output().toStdString();
    EXPECT_FALSE(goneDuringQuestion);
    EXPECT_EQ(answer, InteractorResult::Aborted);
}
