// Socket events on the event loop, against real peers on the loopback
// interface: the order Winsock gives them, re-enabling after reads and
// writes, and error numbers.
#include "platform/Sockets.h"
#include "support/Peer.h"

#include "support/EventLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <functional>
#include <utility>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

using namespace platform;

using cvtest::WaitFor;

namespace {

// One delivered message, with lParam already split into its event and error halves.
struct Event {
    uint32_t message;
    SOCKET socket;
    uint32_t event;
    int error;
};

class Recorder : public SocketMessageSink {
public:
    std::vector<Event> events;
    std::function<void(const Event &)> onEvent;
    // The event is stored before the handler runs, so a Count inside the handler includes the
    // event being handled. The handler gets the local copy, because a handler that runs an event
    // loop can make the vector grow and move its elements.
    void SocketMessage(uint32_t message, SOCKET socket, uint32_t lParam) override
    {
        Event e{message, socket, WSAGetSelectEvent(lParam), WSAGetSelectError(lParam)};
        events.push_back(e);
        if (onEvent)
            onEvent(e);
    }
    int Count(uint32_t event) const
    {
        int n = 0;
        for (auto &e : events)
            n += e.event == event;
        return n;
    }
    ~Recorder() override = default;
};



// A plain blocking listener on the loopback interface (IPv4 or IPv6).
struct Listener {
    int fd = -1;
    // Stays 0 when bind or listen fails, which a test can check before it connects.
    uint16_t port = 0;
    explicit Listener(bool v6 = false)
    {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // The zeroed structure also leaves the port at 0, which lets the kernel pick a free one;
        // getsockname then tells which.
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        // With a backlog the kernel completes connections by itself, so a client can connect
        // before anyone calls Accept.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 && ::listen(fd, 4) == 0) {
            getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
            port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        }
    }
    ~Listener() { ::close(fd); }
    // Blocks until a connection is there, without running the event loop, so socket events wait
    // meanwhile.
    int Accept() { return ::accept(fd, nullptr, nullptr); }
};

// Takes the port in host byte order; 0 asks for any free port when the address is bound.
sockaddr_in Loopback4(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

constexpr uint32_t Msg = WM_APP + 0x191;
constexpr uint32_t All = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

// Registers the sink before connecting, so that the outcome of the connect is reported to it. The
// registration also makes the socket non-blocking, as in Winsock, which is why Connect must answer
// WSAEWOULDBLOCK even on loopback. The sink has to outlive the registration, and the caller closes
// the socket.
SOCKET ConnectTo(Recorder &sink, const sockaddr *address, socklen_t length, int family = AF_INET)
{
    SOCKET s = Socket(family, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(WSAAsyncSelect(s, &sink, Msg, All));
    EXPECT_EQ(Connect(s, address, length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    return s;
}

// A connected socket whose first FD_WRITE has come, and the server's end.
struct Connected {
    Listener server;
    Recorder sink;
    SOCKET s = INVALID_SOCKET;
    int peer = -1;
    // Leaves s and peer open for good: whoever uses this struct closes both, or calls Reset for
    // the peer.
    Connected()
    {
        const auto address = Loopback4(server.port);
        s = ConnectTo(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        peer = server.Accept();
        // FD_WRITE follows FD_CONNECT, so after this wait no event of the connect itself is still
        // to come.
        EXPECT_TRUE(WaitFor([&] { return sink.Count(FD_WRITE) == 1; }));
    }
    // The server's end goes with a reset instead of an orderly close.
    void Reset()
    {
        // Lingering switched on with a time of zero makes close drop the connection with a reset.
        linger hard{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(peer);
    }
};

// Proves that something did NOT happen: a connection of its own whose peer
// writes a byte after whatever could have caused it. Loopback delivers in
// order, so once that byte's FD_READ is in, the loop has looked at every
// socket that was ready before it, and a call posted then runs only after
// every event such a look posted.
struct Sentinel {
    Connected link;
    int reads = 0;
    Sentinel()
    {
        // The handler keeps a pointer to this object, so a Sentinel has to stay where it was
        // built.
        link.sink.onEvent = [this](const Event &e) {
            char buffer[8];
            if (e.event == FD_READ && Recv(link.s, buffer, sizeof buffer) > 0)
                ++reads;
        };
    }
    ~Sentinel()
    {
        CloseSocket(link.s);
        ::close(link.peer);
    }
    // Can be called repeatedly, since it waits for the read count to rise above its value at the
    // start. Returns false if the byte cannot be written or a wait runs out.
    bool Pass()
    {
        const int before = reads;
        if (::write(link.peer, "s", 1) != 1 || !WaitFor([&] { return reads > before; }))
            return false;
        bool flushed = false;
        // Qt runs calls queued for later in the order they were posted, so this one comes after
        // the events already in the queue.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { flushed = true; }, Qt::QueuedConnection);
        return WaitFor([&] { return flushed; });
    }
};

} // namespace

TEST(Sockets, ConnectThenWriteThenReadsThenCloseAfterLastByte)
{
    Listener server;
    ASSERT_NE(server.port, 0);
    Recorder sink;
    const auto address = Loopback4(server.port);
    SOCKET s = ConnectTo(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ASSERT_TRUE(WaitFor([&] { return sink.Count(FD_WRITE) == 1; }));
    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].event, FD_CONNECT);
    EXPECT_EQ(sink.events[0].error, 0);
    EXPECT_EQ(sink.events[0].message, Msg);
    EXPECT_EQ(sink.events[1].event, FD_WRITE);

    // The kernel finished this connection long before; Accept only picks it up.
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "abcdef", 6), 6);
    ::close(peer);

    // Read two bytes per FD_READ: each read re-enables the event, and the
    // close comes only when every byte has been read.
    QByteArray got;
    // The event loop has not run since the write above, so the first FD_READ still finds this
    // handler in place.
    sink.onEvent = [&](const Event &e) {
        if (e.event == FD_CLOSE) {
            EXPECT_EQ(got, "abcdef") << "FD_CLOSE before the last byte was read";
        }
        if (e.event == FD_READ) {
            // Six bytes in portions of two need at least three FD_READ events, two of which only a
            // preceding Recv can bring about.
            char buffer[2];
            const int n = Recv(s, buffer, 2);
            if (n > 0)
                got.append(buffer, n);
        }
    };
    ASSERT_TRUE(WaitFor([&] { return sink.Count(FD_CLOSE) == 1; }));
    EXPECT_EQ(got, "abcdef");
    EXPECT_EQ(sink.events.back().error, 0);
    Sentinel sentinel;
    ASSERT_TRUE(sentinel.Pass());
    EXPECT_EQ(sink.Count(FD_CLOSE), 1) << "FD_CLOSE comes once";
    EXPECT_EQ(sink.Count(FD_WRITE), 1) << "no FD_WRITE without a blocked send";
    CloseSocket(s);
}

TEST(Sockets, NoSecondReadEventWithoutRecv)
{
    // Building a Sentinel runs the event loop until its own connection stands, so it is made
    // before the socket under test has anything to report.
    Sentinel sentinel;
    Listener server;
    Recorder sink;
    const auto address = Loopback4(server.port);
    SOCKET s = ConnectTo(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int peer = server.Accept();
    ASSERT_EQ(::write(peer, "x", 1), 1);
    // The recorder has no handler here, so "x" stays unread and FD_READ is not re-enabled.
    ASSERT_TRUE(WaitFor([&] { return sink.Count(FD_READ) == 1; }));
    ASSERT_EQ(::write(peer, "y", 1), 1);
    ::close(peer);
    ASSERT_TRUE(sentinel.Pass());
    EXPECT_EQ(sink.Count(FD_READ), 1);
    EXPECT_EQ(sink.Count(FD_CLOSE), 0) << "unread data must come first";
    char buffer[8];
    // One call takes "x" and "y" together, as TCP keeps no boundaries between writes. With the
    // data gone, the held-back FD_CLOSE can come.
    EXPECT_EQ(Recv(s, buffer, sizeof buffer), 2);
    ASSERT_TRUE(WaitFor([&] { return sink.Count(FD_CLOSE) == 1; }));
    CloseSocket(s);
}

TEST(Sockets, ReadHandlerMayRunAnEventLoopOrCloseTheSocket)
{
    Sentinel sentinel;
    Listener server;
    Recorder sink;
    const auto address = Loopback4(server.port);
    SOCKET s = ConnectTo(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    // A handler that runs a loop of its own before it reads (a dialog) gets
    // no second FD_READ for the data lying there meanwhile.
    QByteArray got;
    // Stays -1 until the nested loop has returned, so that only the first FD_READ runs one.
    int readsDuringLoop = -1;
    sink.onEvent = [&](const Event &e) {
        if (e.event != FD_READ)
            return;
        if (readsDuringLoop < 0) {
            EXPECT_TRUE(sentinel.Pass());
            // Expected to be 1: the event being handled, which the recorder has already stored,
            // and no other.
            readsDuringLoop = sink.Count(FD_READ);
        }
        char buffer[16];
        const int n = Recv(s, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, n);
    };
    ASSERT_EQ(::write(peer, "ab", 2), 2);
    ASSERT_TRUE(WaitFor([&] { return got == "ab"; }));
    EXPECT_EQ(readsDuringLoop, 1);
    // One that closes the socket while handling it.
    bool closed = false;
    sink.onEvent = [&](const Event &e) {
        if (e.event == FD_READ && !closed) {
            // Set first, so that a further FD_READ could not close the socket a second time.
            closed = true;
            EXPECT_EQ(CloseSocket(s), 0);
        }
    };
    ASSERT_EQ(::write(peer, "c", 1), 1);
    ASSERT_TRUE(WaitFor([&] { return closed; }));
    // Closing the peer after this count gives the old connection something to report, which must
    // not reach the sink.
    const size_t seen = sink.events.size();
    ::close(peer);
    ASSERT_TRUE(sentinel.Pass());
    EXPECT_EQ(sink.events.size(), seen) << "nothing more for a closed socket";
}

TEST(Sockets, RefusedConnectReportsOnlyTheConnectError)
{
    Sentinel sentinel;
    // Nobody listens on this port, so loopback answers the connect with a refusal.
    const quint16 port = cvtest::FreePort();
    Recorder sink;
    const auto address = Loopback4(port);
    SOCKET s = ConnectTo(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ASSERT_TRUE(WaitFor([&] { return !sink.events.empty(); }));
    // Gives a stray FD_WRITE or FD_CLOSE time to arrive before the events are counted.
    ASSERT_TRUE(sentinel.Pass());
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].event, FD_CONNECT);
    EXPECT_EQ(sink.events[0].error, WSAECONNREFUSED);
    CloseSocket(s);
}

TEST(Sockets, ResetByPeerClosesWithResetError)
{
    Connected c;
    c.Reset();
    ASSERT_TRUE(WaitFor([&] { return c.sink.Count(FD_CLOSE) == 1; }));
    EXPECT_EQ(c.sink.events.back().error, WSAECONNRESET);
    CloseSocket(c.s);
}

// The connection is made and reset while it waits in the listener's queue, so the error is already
// there when the accepted socket is registered. FD_CLOSE has to come all the same, although
// nothing happens on the connection after the registration.
TEST(Sockets, AConnectionResetBeforeItIsAcceptedClosesWithResetError)
{
    SOCKET listener = Socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback4(0);
    ASSERT_EQ(Bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(Listen(listener, 4), 0);
    socklen_t len = sizeof a;
    // A SOCKET is used as a plain descriptor here, so the system's own call can read the port that
    // Bind with port 0 was given.
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // This blocking connect returns as soon as the kernel has queued the connection; no Accept is
    // needed for it.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);

    SOCKET accepted = Accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    Recorder channel;
    ASSERT_TRUE(WSAAsyncSelect(accepted, &channel, Msg, FD_READ | FD_WRITE | FD_CLOSE));
    channel.onEvent = [&](const Event &e) {
        char buffer[4];
        if (e.event == FD_READ)
            Recv(accepted, buffer, sizeof buffer);
    };
    ASSERT_TRUE(WaitFor([&] { return channel.Count(FD_CLOSE) == 1; }));
    // Looks for the close among all events, as the registration may report others around it.
    for (const Event &e : channel.events) {
        if (e.event == FD_CLOSE) {
            EXPECT_EQ(e.error, WSAECONNRESET);
        }
    }
    CloseSocket(accepted);
    CloseSocket(listener);
}

TEST(Sockets, ReadHandlerNeverSeesTheEndOnlyTheCloseEvent)
{
    // A handler that reads on every FD_READ learns of an orderly close or a
    // reset only from FD_CLOSE: none of its Recv calls gives the end or an
    // error, and the close comes once, after the data.
    const struct {
        bool reset;
        int error;
    } cases[] = {{false, 0}, {true, WSAECONNRESET}};
    // Serves both cases: each Pass counts from the reads seen so far.
    Sentinel sentinel;
    for (const auto &c : cases) {
        Connected link;
        Recorder &sink = link.sink;
        const SOCKET s = link.s;
        QByteArray got;
        // Keeps 0 for an end of stream and the error number for a failed call. WSAEWOULDBLOCK is
        // left out, since a read may find nothing waiting.
        std::vector<int> failures;
        sink.onEvent = [&](const Event &e) {
            if (e.event == FD_CLOSE) {
                // In the reset case the peer writes nothing, so no data may have arrived.
                EXPECT_EQ(got, c.reset ? "" : "abc") << "FD_CLOSE before the last byte was read";
            }
            if (e.event != FD_READ)
                return;
            char buffer[64];
            const int n = Recv(s, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, n);
            else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
                failures.push_back(n == 0 ? 0 : WSAGetLastError());
        };
        if (c.reset) {
            link.Reset();
        } else {
            ASSERT_EQ(::write(link.peer, "abc", 3), 3);
            ::close(link.peer);
        }
        ASSERT_TRUE(WaitFor([&] { return sink.Count(FD_CLOSE) == 1; })) << c.reset;
        // The last event recorded must be the close, with 0 after an orderly end and WSAECONNRESET
        // after a reset.
        EXPECT_EQ(sink.events.back().error, c.error) << c.reset;
        EXPECT_EQ(got, c.reset ? "" : "abc") << c.reset;
        EXPECT_EQ(failures, std::vector<int>{}) << c.reset << ": Recv results other than data or nothing waiting";
        ASSERT_TRUE(sentinel.Pass());
        EXPECT_EQ(sink.Count(FD_CLOSE), 1) << c.reset;
        CloseSocket(s);
    }
}

TEST(Sockets, WriteEventAgainAfterABlockedSend)
{
    Sentinel sentinel;
    Listener server;
    Recorder sink;
    const auto address = Loopback4(server.port);
    SOCKET s = ConnectTo(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int peer = server.Accept();
    ASSERT_TRUE(WaitFor([&] { return sink.Count(FD_WRITE) == 1; }));
    std::vector<char> chunk(65536, 'z');
    long sent = 0;
    // The peer reads nothing meanwhile, so the buffers of both ends fill up and a Send is bound to
    // fail in the end.
    for (;;) {
        const int n = Send(s, chunk.data(), static_cast<int>(chunk.size()));
        if (n == SOCKET_ERROR) {
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
        // Send may take only part of a chunk, so its result is added and not the chunk size.
        sent += n;
    }
    // While the peer leaves the data alone the socket stays full, and the count must remain at the
    // one FD_WRITE of the connect.
    ASSERT_TRUE(sentinel.Pass());
    EXPECT_EQ(sink.Count(FD_WRITE), 1);
    // The peer drains everything; the socket can take data again.
    std::vector<char> sinkBuffer(1 << 20);
    long drained = 0;
    // Stops at exactly the number of bytes sent, because a further blocking read would wait for
    // ever. The kernel passes on what is still buffered, so no event loop is needed here.
    while (drained < sent) {
        const ssize_t n = ::read(peer, sinkBuffer.data(), sinkBuffer.size());
        ASSERT_GT(n, 0);
        drained += n;
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Count(FD_WRITE) == 2; }));
    ::close(peer);
    CloseSocket(s);
}

TEST(Sockets, AcceptEventsAndIPv6Loopback)
{
    SOCKET listener = Socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is 0, so it cannot be taken; a failing bind is read as a machine without IPv6
    // loopback.
    if (Bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_EQ(Listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    Recorder server;
    ASSERT_TRUE(WSAAsyncSelect(listener, &server, WM_APP + 0x199, FD_ACCEPT));

    Recorder client;
    SOCKET c = ConnectTo(client, reinterpret_cast<sockaddr *>(&a), sizeof a, AF_INET6);
    // The client is connected and writable before anyone accepts, because the backlog completes
    // the connection.
    ASSERT_TRUE(WaitFor([&] { return server.Count(FD_ACCEPT) == 1 && client.Count(FD_WRITE) == 1; }));
    EXPECT_EQ(server.events[0].message, WM_APP + 0x199u);
    EXPECT_EQ(client.events[0].event, FD_CONNECT);
    EXPECT_EQ(client.events[0].error, 0);
    Sentinel sentinel;
    ASSERT_TRUE(sentinel.Pass());
    EXPECT_EQ(server.Count(FD_ACCEPT), 1) << "no second FD_ACCEPT without an Accept";

    // Accept re-enables FD_ACCEPT, but the queue is empty afterwards, so the count is still 1 at
    // the end of the test.
    SOCKET accepted = Accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    Recorder channel;
    ASSERT_TRUE(WSAAsyncSelect(accepted, &channel, WM_APP + 0x19A, FD_READ | FD_WRITE | FD_CLOSE));
    // A registration of a connected socket reports that it can be written.
    ASSERT_TRUE(WaitFor([&] { return channel.Count(FD_WRITE) == 1; }));
    EXPECT_EQ(Send(c, "hi", 2), 2);
    ASSERT_TRUE(WaitFor([&] { return channel.Count(FD_READ) == 1; }));
    char buffer[4];
    EXPECT_EQ(Recv(accepted, buffer, sizeof buffer), 2);
    // The two bytes have been read by now, so nothing holds back the FD_CLOSE at the accepted end.
    CloseSocket(c);
    ASSERT_TRUE(WaitFor([&] { return channel.Count(FD_CLOSE) == 1; }));
    ASSERT_TRUE(sentinel.Pass());
    EXPECT_EQ(server.Count(FD_ACCEPT), 1) << "none after it either";
    CloseSocket(accepted);
    CloseSocket(listener);
}

TEST(Sockets, EchoThroughSocatAndOrderlyClose)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/socat"));
    const quint16 port = cvtest::FreePort();
    cvtest::Peer peer("/usr/bin/socat");
    ASSERT_TRUE(
        peer.start({QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port), "EXEC:/bin/cat"}, port))
        << peer.output().toStdString();

    Recorder sink;
    const auto address = Loopback4(port);
    SOCKET s = ConnectTo(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    QByteArray echoed;
    sink.onEvent = [&](const Event &e) {
        if (e.event == FD_WRITE) {
            EXPECT_EQ(Send(s, "hello\n", 6), 6);
            // Ends only the sending direction. The cat behind socat sees the end of its input and
            // exits, while its echo can still come back; the close follows that.
            Shutdown(s, SHUT_WR);
        }
        if (e.event == FD_READ) {
            char buffer[64];
            const int n = Recv(s, buffer, sizeof buffer);
            if (n > 0)
                echoed.append(buffer, n);
        }
        if (e.event == FD_CLOSE) {
            EXPECT_EQ(echoed, "hello\n");
        }
    };
    // Gets a longer limit than the other waits because two outside programs take part.
    ASSERT_TRUE(WaitFor([&] { return sink.Count(FD_CLOSE) == 1; }, 10000)) << peer.output().toStdString();
    EXPECT_EQ(echoed, "hello\n");
    EXPECT_EQ(sink.events.back().error, 0);
    CloseSocket(s);
}

TEST(Sockets, MessagesOfAClosedSocketAreDropped)
{
    // Has to be built before the connect: its constructor runs the event loop, which would deliver
    // the very events that must still be queued when the filter goes in.
    Sentinel sentinel;
    Listener server;
    Recorder sink;
    const auto address = Loopback4(server.port);
    SOCKET s = ConnectTo(sink, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int peer = server.Accept();
    // The connect's events are posted; the socket is closed when the first
    // of them is about to be delivered, and a new socket gets its number.
    struct CloseFirst : QObject {
        std::function<void()> close;
        bool eventFilter(QObject *receiver, QEvent *event) override
        {
            // Queued calls arrive as MetaCall events, and a filter on the application sees them
            // before their receiver does. The parent check picks out objects owned by the
            // application, so this depends on how the socket code delivers its messages. Emptying
            // close before calling it makes it run once and also ends the wait below.
            if (close && event->type() == QEvent::MetaCall && receiver->parent() == QCoreApplication::instance())
                std::exchange(close, nullptr)();
            // The event goes on to its receiver, so dropping it is left to the socket code.
            return false;
        }
    } closer;
    size_t before = 0;
    SOCKET again = INVALID_SOCKET;
    closer.close = [&] {
        before = sink.events.size();
        CloseSocket(s);
        // The kernel hands out the lowest free descriptor, which is the one just closed.
        again = Socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(again, s);
        // The same sink and message are used again, so a check by socket number alone would let
        // the old events through.
        EXPECT_TRUE(WSAAsyncSelect(again, &sink, Msg, All));
    };
    QCoreApplication::instance()->installEventFilter(&closer);
    const bool closed = WaitFor([&] { return !closer.close; });
    QCoreApplication::instance()->removeEventFilter(&closer);
    ASSERT_TRUE(closed);
    // Shows that the filter acted before the first event of the connect was delivered.
    EXPECT_EQ(before, 0u);
    ASSERT_TRUE(sentinel.Pass());
    // The new socket is never connected, so an event found here would be left over from the closed
    // one.
    for (size_t i = before; i < sink.events.size(); ++i)
        ADD_FAILURE() << "event " << sink.events[i].event << " after close";
    ::close(peer);
    CloseSocket(again);
}

TEST(Sockets, ErrorNumbers)
{
    // The expected values are the Winsock numbers written out, so a wrong constant in the header
    // would not go unnoticed; EAGAIN, for one, becomes 10035, WSAEWOULDBLOCK.
    struct {
        int error;
        int wsa;
    } const errnos[] = {{ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060}, {EHOSTUNREACH, 10065},
                        {ENETUNREACH, 10051}, {ECONNABORTED, 10053}, {ENETDOWN, 10050}, {EAGAIN, 10035},
                        {0, 0}};
    for (auto &c : errnos)
        EXPECT_EQ(WSAErrorFromErrno(c.error), c.wsa) << c.error;
    EXPECT_EQ(WSAErrorFromGai(EAI_NONAME, 0), 11001);
    EXPECT_EQ(WSAErrorFromGai(EAI_AGAIN, 0), 11002);
    EXPECT_EQ(WSAErrorFromGai(EAI_FAIL, 0), 11003);
    // EAI_SYSTEM means that the cause is in errno, so here the second argument decides:
    // ECONNREFUSED gives 10061, as in the table above.
    EXPECT_EQ(WSAErrorFromGai(EAI_SYSTEM, ECONNREFUSED), 10061);
    // Nothing unknown lands on a number that a reason table names.
    EXPECT_EQ(WSAErrorFromErrno(ENODATA), 10107);
}
