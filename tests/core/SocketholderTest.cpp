// The socket holder with engines that connect to real listeners on the
// loopback interface: event dispatch, the end of a connection and what the
// owner is told and shown, stale lookups, engine replacement, and the rule
// that an engine is never deleted while one of its handlers runs.
#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Protocol.h"
#include "core/Socketholder.h"
#include "support/Peer.h"

#include "support/EventLoop.h"
#include "support/FakeInteractor.h"
#include "support/Threads.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace platform;

using cvtest::WaitFor;

namespace {



// A real TCP listener on 127.0.0.1. The port is left at zero for bind, so the kernel picks a free
// one and tests don't collide over a fixed number. The destructor closes the listening socket;
// accepted sockets belong to the caller.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), len);
        ::listen(fd, 4);
        // Bind was asked for port 0, so only the kernel knows the real port; it is read back here
        // in network byte order and converted for the engines.
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Blocks until a connection is queued, so tests first wait for the engine's connected_ count.
    // The caller must close the returned descriptor.
    int Accept() { return ::accept(fd, nullptr, nullptr); }
};

using cvtest::FakeInteractor;

// A Telnet-like engine: resolves, connects, reads whatever arrives.
class FakeEngine : public Protocol, public ForwardedSockets {
public:
    // Sets both "sent" flags from the start, so that the reconnect test can tell whether they were
    // cleared in the profile handed on. The pointer gone must outlive the engine, since the
    // destructor writes through it.
    FakeEngine(AppFormSocketHolder &holder, Interactor *asker, QByteArray host, uint16_t port, bool *gone = nullptr)
        : holder(holder), host(std::move(host)), port(port), gone(gone)
    {
        interactor = asker;
        profile = NewProfile(true);
        // The parameter host has been moved from by now, so the text has to come from the member.
        profile->host = QString::fromLatin1(this->host);
        profile->flags |= ProfileFlag::UserNameSent | ProfileFlag::PasswordSent;
    }
    ~FakeEngine() override
    {
        // Uses the holder again if a socket is still open, so an engine must not outlive its
        // holder while it has one. An engine whose sock is INVALID_SOCKET leaves the holder alone
        // here.
        CloseSockets();
        if (gone)
            *gone = true;
    }

    // Bytes are appended before onRead runs, so the handler finds the new data in received. An
    // empty or failed read adds nothing but still counts and still calls the handler. The handler
    // may point self at another engine, and its non-zero result is what the holder reports as an
    // error.
    int32_t OnReadable(Protocol *&self) override
    {
        ++reads;
        char buffer[256];
        const int n = Recv(sock, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, n);
        // A copy: the handler may replace itself or end this engine.
        if (auto handler = onRead)
            return handler(self);
        return 0;
    }
    void OnWritable() override { ++writables; }
    // Counts the call before looking at the list, so connects shows even a call with a null list.
    // Only the first address is tried.
    void Connect(const addrinfo *list) override
    {
        ++connects;
        if (!list)
            return;
        sock = Socket(list->ai_family, SOCK_STREAM, 0);
        // The socket is made known to the holder, then its events are selected, and only then does
        // the connect begin, so the outcome can't arrive before somebody is listening for it.
        holder.AddSocket(sock, this, false, false, ProtocolKind::Telnet);
        holder.AsyncSelect(sock, SocketType::TelnetMain, SocketEvents::Main);
        // The qualifier is needed: inside this class a plain Connect would find the member
        // function above.
        platform::Connect(sock, list->ai_addr, list->ai_addrlen);
    }
    void OnConnected() override { ++connected_; }
    // Keeps the id it passes along, as the holder matches answers to lookups by id. The last
    // argument is false for the engine's own connection; the forwarding test passes true and gets
    // its answer through OnForwardResolved.
    void Start() override
    {
        lookupId = holder.NextId();
        holder.LookupHost(this, ProtocolKind::Telnet, port, host, lookupId, false);
    }
    int32_t SendRaw(const uint8_t *bytes, int count) override { return Send(sock, bytes, count); }
    void Shutdown() override {}
    // May be called repeatedly: the socket is deselected and closed once, then marked invalid. The
    // counter sits outside that check, so closes counts calls, not closed sockets, and a value of
    // 1 proves that nobody asked twice.
    void CloseSockets() override
    {
        if (sock != INVALID_SOCKET) {
            holder.AsyncSelect(sock, SocketType::TelnetMain, 0);
            CloseSocket(sock);
            sock = INVALID_SOCKET;
        }
        state = ProtocolStateClosed;
        ++closes;
    }
    // The answer decides who deletes the engine. With true the holder does it; with false the
    // holder only forgets the engine, and the test has to delete it.
    bool Finish() override
    {
        ++finishes;
        CloseSockets();
        return agreeToDelete;
    }
    void SendKeepAlive() override {}
    bool IsReady() override { return true; }
    EndNote EndReason() const override { return note; }
    // Asked when the window leaves a live connection. False keeps the connection running without
    // an owner; true, after the socket is closed, lets the holder delete the engine.
    bool OwnerGone() override
    {
        ++ownerGoneCalls;
        if (!goodbyeSaid)
            return false;
        CloseSockets();
        return true;
    }
    void OnListenerAccept(int socket) override { accepted.push_back(socket); }
    void OnForwardResolved(int id, const addrinfo *, int error) override { forwardLookups.push_back({id, error}); }
    void OnForwardWritable(int) override {}
    void OnForwardReadable(int) override {}
    void OnForwardClosed(int, int) override {}
    void OnForwardConnected(int, int) override {}

    AppFormSocketHolder &holder;
    QByteArray host;
    uint16_t port;
    // Lets a test see the deletion without touching the engine, which may no longer exist.
    bool *gone;
    SOCKET sock = INVALID_SOCKET;
    int32_t lookupId = -1;
    QByteArray received;
    // Runs inside OnReadable after the data is stored. It may clear or replace itself, because
    // OnReadable calls a copy.
    std::function<int32_t(Protocol *&)> onRead;
    int reads = 0, writables = 0, connects = 0, connected_ = 0, closes = 0, finishes = 0;
    bool agreeToDelete = true;
    Protocol::EndNote note;
    bool goodbyeSaid = false;
    int ownerGoneCalls = 0;
    std::vector<int> accepted;
    std::vector<std::pair<int, int>> forwardLookups;
};

// A question to the user that runs its own loop, as a modal dialog does,
// until the holder closes it or its time is up.
class AskingInteractor : public FakeInteractor {
public:
    using FakeInteractor::FakeInteractor;
    // Returns 1 only if a question was open. Clearing the pointer at once makes a second call
    // return 0, so each question is counted as aborted at most once.
    int AbortDialog() override
    {
        if (!open)
            return 0;
        ++aborts;
        open->quit();
        open = nullptr;
        return 1;
    }
    // True when the holder closed it.
    bool Ask(int ms)
    {
        QEventLoop loop;
        open = &loop;
        // Both the timer and the holder end the loop through quit, so the loop's end alone doesn't
        // tell them apart. Only AbortDialog raises aborts, and comparing it with this earlier
        // value does.
        const int before = aborts;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
        // The loop is a local variable; after a timeout the pointer would otherwise dangle and a
        // later AbortDialog would use it.
        open = nullptr;
        return aborts > before;
    }
    QEventLoop *open = nullptr;
    int aborts = 0;
};

// A session window that records what the holder tells it. Each dialog is stored as
// "headline|reason", so one string comparison checks both parts, and dialogResult stands for the
// button pressed.
class FakeSessionWindow : public SessionSocketOwner {
public:
    QString WindowSwitchCaption() override { return caption; }
    void PostClose() override { ++closeRequests; }
    int ShowConnectionClosed(const QString &headline, const QString &reason) override
    {
        dialogs.push_back(headline + "|" + reason);
        // Runs while the dialog counts as open, after its text was recorded and before the result
        // is returned, so a test can make the window leave in the middle of it.
        if (onDialog)
            onDialog();
        return dialogResult;
    }
    void UpdateScrollBar() override {}
    void SetProtocol(Protocol *engine) override { protocols.push_back(engine); }
    void Connected() override { ++connectedCalls; }
    void ConnectionClosed() override { ++closedCalls; }

    QString caption;
    int closeRequests = 0, connectedCalls = 0, closedCalls = 0;
    QStringList dialogs;
    std::vector<Protocol *> protocols;
    int dialogResult = 1;
    std::function<void()> onDialog;
};

// A file manager as owner. The value of complete is its answer to ListingComplete, on which the
// holder's choice to show a dialog after a reset depends.
class FakeFileManager : public SCPFormSocketOwner {
public:
    void PostClose() override { ++closeRequests; }
    int ShowConnectionClosed(const QString &headline, const QString &reason) override
    {
        dialogs.push_back(headline + "|" + reason);
        return 1;
    }
    void ProtocolChanged(Protocol *, Protocol *) override {}
    bool ConnectionClosed(Protocol *, int) override { return true; }
    bool ListingComplete() override { return complete; }
    int closeRequests = 0;
    QStringList dialogs;
    bool complete = false;
};

// A transfer as owner: it gets the error code of the end itself, where 0 means an orderly close.
class FakeSCPHandler : public SCPHandlerSocketOwner {
public:
    void ProtocolReplaced(Protocol *, Protocol *) override {}
    void ConnectionClosed(Protocol *, int error) override { errors.push_back(error); }
    std::vector<int> errors;
};

// GlobalFlags is shared by the whole process, so each test starts with it cleared and the former
// value is put back afterwards, even when a test sets its own flags.
class SocketHolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Options::Get();
        savedFlags = GlobalFlags;
        GlobalFlags = 0;
    }
    void TearDown() override { GlobalFlags = savedFlags; }

    // A session whose engine is connected to the listener, with the peer's
    // end accepted.
    FakeEngine *ConnectedSession(AppFormSocketHolder &holder, FakeSessionWindow &window, Listener &server,
                                 int &peer, bool *gone = nullptr)
    {
        // Allocated on the heap because the Interactor of a session window is deleted along with
        // its engine.
        auto *asker = new FakeInteractor(&holder);
        auto *engine = new FakeEngine(holder, asker, "127.0.0.1", server.port, gone);
        holder.AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
        engine->Start();
        // EXPECT instead of ASSERT, because ASSERT can only leave a function that returns void.
        // Waiting first also keeps the blocking Accept below from hanging while no connection is
        // queued.
        EXPECT_TRUE(WaitFor([&] { return engine->connected_ == 1; }));
        peer = server.Accept();
        return engine;
    }

    uint32_t savedFlags = 0;
    // Passed to the holders as their constructor argument. As a fixture member it outlives the
    // holders that the test bodies create.
    QObject home;
};

// The headline for a window without a caption. With the caption "Work" the text names the
// connection instead, as the flags test checks.
const QString Closed = "The connection to the remote host has been closed for the following reason:";

} // namespace

// Follows one session from the lookup to the window's departure. The peer sends 7 bytes and closes
// at once, so the test also shows that waiting data is read before the end is reported.
TEST_F(SocketHolderTest, CleanCloseDispatchesInOrderAndShowsTheDialog)
{
    Listener server;
    AppFormSocketHolder holder(&home);
    FakeSessionWindow window;
    int peer = -1;
    bool gone = false;
    FakeEngine *engine = ConnectedSession(holder, window, server, peer, &gone);
    EXPECT_EQ(window.connectedCalls, 1);
    EXPECT_EQ(engine->connects, 1);
    ASSERT_TRUE(WaitFor([&] { return engine->writables == 1; }));

    ASSERT_EQ(::write(peer, "login: ", 7), 7);
    ::close(peer);
    ASSERT_TRUE(WaitFor([&] { return window.closedCalls == 1; }));
    EXPECT_EQ(engine->received, "login: ");
    EXPECT_EQ(engine->closes, 1);
    ASSERT_EQ(window.dialogs.size(), 1);
    EXPECT_EQ(window.dialogs[0], Closed + "|The remote host closed the connection normally.");
    EXPECT_EQ(window.closeRequests, 1);
    // The window owns it still: the engine lives until the window leaves.
    EXPECT_FALSE(gone);
    // Detaching is what finally deletes the engine and removes its entry; both are checked without
    // running the event loop again.
    holder.DetachWindow(&window);
    EXPECT_TRUE(gone);
    EXPECT_EQ(holder.EntryCount(), 0u);
}

// An orderly close obeys both flags: one suppresses the dialog, the other also keeps the window
// open. In the third row the connection is refused, and the dialog appears although the message
// flag is set.
TEST_F(SocketHolderTest, GlobalFlagsDecideDialogAndWindowClose)
{
    struct Case {
        uint32_t flags;
        bool refused;
        int dialogs;
        int closeRequests;
        const char *reason;
    } const cases[] = {
        {GlobalFlag::NoConnectionClosedMessage, false, 0, 1, nullptr},
        {GlobalFlag::NoConnectionClosedMessage | GlobalFlag::KeepSessionsOpen, false, 0, 0, nullptr},
        {GlobalFlag::NoConnectionClosedMessage, true, 1, 1, "The remote host refused the connection."},
    };
    for (const Case &c : cases) {
        GlobalFlags = c.flags;
        AppFormSocketHolder holder(&home);
        FakeSessionWindow window;
        window.caption = "Work";
        std::unique_ptr<Listener> server(new Listener);
        // For the refused case the port comes from FreePort instead of the listener, so the
        // connect meets a port where nobody listens.
        const uint16_t port = c.refused ? cvtest::FreePort() : server->port;
        auto *engine = new FakeEngine(holder, new FakeInteractor(&holder), "127.0.0.1", port);
        holder.AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
        engine->Start();
        int peer = -1;
        if (!c.refused) {
            ASSERT_TRUE(WaitFor([&] { return engine->connected_ == 1; }));
            peer = server->Accept();
            ::close(peer);
        }
        ASSERT_TRUE(WaitFor([&] { return window.closedCalls == 1; }));
        EXPECT_EQ(window.dialogs.size(), c.dialogs) << c.flags;
        EXPECT_EQ(window.closeRequests, c.closeRequests) << c.flags;
        if (c.reason) {
            ASSERT_FALSE(window.dialogs.isEmpty());
            EXPECT_EQ(window.dialogs[0], QString("The connection 'Work' has been closed for the following reason:|") +
                                             c.reason);
            // A refused connect must reach the window as an end without OnConnected having been
            // called first.
            EXPECT_EQ(engine->connected_, 0);
        }
        holder.DetachWindow(&window);
    }
}

// Both flags are set, and still the window gets one dialog and one close request, since a
// connection that never began leaves nothing to keep open. The top-level name "invalid" is
// reserved and doesn't resolve.
TEST_F(SocketHolderTest, FailedLookupClosesTheWindowEvenWhenKeptOpen)
{
    GlobalFlags = GlobalFlag::KeepSessionsOpen | GlobalFlag::NoConnectionClosedMessage;
    AppFormSocketHolder holder(&home);
    FakeSessionWindow window;
    auto *engine = new FakeEngine(holder, new FakeInteractor(&holder), "no-such-host.invalid", 22);
    holder.AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
    engine->Start();
    // Name servers can be slow to give up, hence the long limit. Which of the two messages comes
    // depends on how the local resolver fails, so both are accepted.
    ASSERT_TRUE(WaitFor([&] { return window.closedCalls == 1; }, 30000));
    ASSERT_EQ(window.dialogs.size(), 1);
    const QString reason = window.dialogs[0].section('|', 1);
    EXPECT_TRUE(reason == "Could not resolve 'no-such-host.invalid'." ||
                reason == "Temporarily could not resolve 'no-such-host.invalid'.  Trying again may succeed.")
        << reason.toStdString();
    EXPECT_EQ(window.closeRequests, 1);
    // The holder must deal with the failed lookup itself and not pass it to the engine's Connect.
    EXPECT_EQ(engine->connects, 0);
    holder.DetachWindow(&window);
}

TEST_F(SocketHolderTest, ReasonTables)
{
    EXPECT_EQ(AppFormSocketHolder::ConnectionClosedReason(10071), "The remote host refused the connection.");
    EXPECT_EQ(AppFormSocketHolder::ConnectionClosedReason(10054), "The remote host reset the connection.");
    EXPECT_EQ(AppFormSocketHolder::ConnectionClosedReason(12345), "An unknown error occurred.");
    // The host name contains "%s" on purpose: it must appear unchanged in the message and not be
    // taken for a format directive.
    EXPECT_EQ(AppFormSocketHolder::LookupFailedReason(10047, "h%sx"),
              "Resolved 'h%sx', but could not find an IP address.");
    EXPECT_EQ(AppFormSocketHolder::LookupFailedReason(11004, "box"), "Could not resolve 'box'.");
    EXPECT_EQ(AppFormSocketHolder::LookupFailedReason(11003, "box"), "An unknown error occurred.");
}

TEST_F(SocketHolderTest, StaleLookupAnswerIsIgnoredAndIdsStartAtZero)
{
    AppFormSocketHolder holder(&home);
    EXPECT_EQ(holder.NextId(), 0);
    EXPECT_EQ(holder.NextId(), 1);
    FakeSessionWindow window;
    auto *engine = new FakeEngine(holder, new FakeInteractor(&holder), "127.0.0.1", 1);
    holder.AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
    auto entry = holder.FindByProtocol(engine);
    // Sets the awaited id by hand, as if lookup 5 were under way, so no resolver is needed.
    entry->lookupId = 5;
    EXPECT_TRUE(entry->ConnectionClosed(holder, 0)) << "a session window closes";
    // The entry's lookup was renewed when the connection ended.
    holder.HostLookupDone(5, 0, nullptr);
    // FakeEngine counts Connect calls even with a null list, so an accepted answer would show up
    // here as 1.
    EXPECT_EQ(engine->connects, 0);
    holder.DetachWindow(&window);
}

TEST_F(SocketHolderTest, FileManagerAndTransferOwners)
{
    // A file manager whose listing was complete before the reset shows no
    // dialog; an SCP transfer never shows one.
    for (bool complete : {true, false}) {
        Listener server;
        AppFormSocketHolder holder(&home);
        // This Interactor lives on the stack, so with a file manager as owner the holder must not
        // delete it, unlike that of a session window.
        FakeInteractor asker(&holder);
        FakeFileManager manager;
        manager.complete = complete;
        auto *engine = new FakeEngine(holder, &asker, "127.0.0.1", server.port);
        holder.AttachSCPForm(engine, &manager);
        engine->Start();
        ASSERT_TRUE(WaitFor([&] { return engine->connected_ == 1; }));
        const int peer = server.Accept();
        // Lingering switched on with zero seconds makes close send a reset instead of an orderly
        // end, which the engine's side sees as an error.
        linger hard{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(peer);
        // The close request comes in both rounds; only the dialog depends on whether the listing
        // was complete.
        ASSERT_TRUE(WaitFor([&] { return manager.closeRequests == 1; }));
        EXPECT_EQ(manager.dialogs.size(), complete ? 0 : 1);
        if (!complete) {
            EXPECT_TRUE(manager.dialogs[0].endsWith("The remote host reset the connection."));
        }
        holder.DetachSCPForm(&manager);
    }
    Listener server;
    AppFormSocketHolder holder(&home);
    FakeSCPHandler transfer;
    FakeInteractor asker(&holder);
    auto *engine = new FakeEngine(holder, &asker, "127.0.0.1", server.port);
    holder.AttachSCPHandler(engine, &transfer);
    engine->Start();
    ASSERT_TRUE(WaitFor([&] { return engine->connected_ == 1; }));
    ::close(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return transfer.errors.size() == 1; }));
    // This peer closes without the linger option, so the transfer is told 0, an orderly end.
    EXPECT_EQ(transfer.errors[0], 0);
    holder.DetachWindow(&transfer);
}

TEST_F(SocketHolderTest, ReadFailureIsShownAndConnectionStays)
{
    Listener server;
    AppFormSocketHolder holder(&home);
    FakeSessionWindow window;
    int peer = -1;
    FakeEngine *engine = ConnectedSession(holder, window, server, peer);
    // Any non-zero result counts as a failed check. The holder shows the number through the
    // engine's Interactor, and the closes count of 0 below shows that it leaves the socket open.
    engine->onRead = [](Protocol *&) { return 455; };
    ASSERT_EQ(::write(peer, "x", 1), 1);
    auto *asker = static_cast<FakeInteractor *>(engine->interactor);
    ASSERT_TRUE(WaitFor([&] { return asker->boxes.size() == 1; }));
    EXPECT_EQ(asker->boxes[0].caption, "Check failed - Corvantel");
    EXPECT_EQ(asker->boxes[0].text, "Error 455 occurred");
    EXPECT_EQ(engine->closes, 0);
    ::close(peer);
    holder.DetachWindow(&window);
}

TEST_F(SocketHolderTest, ReconnectOpensACopyWithoutTheSentFlags)
{
    Listener server;
    AppFormSocketHolder holder(&home);
    // Starts with all bits set, so the flag check below fails if the callback never runs.
    uint32_t flagsSeen = 0xFFFFFFFF;
    QString hostSeen;
    // Runs when the dialog returns Retry. By then the engine is deleted, so the profile given here
    // can't depend on the engine still being there.
    holder.SetConnectProfile([&](_conprofile *p) {
        flagsSeen = p->flags;
        hostSeen = p->host;
    });
    FakeSessionWindow window;
    window.dialogResult = ID::Retry;
    int peer = -1;
    bool gone = false;
    ConnectedSession(holder, window, server, peer, &gone);
    // While the dialog is open the window goes away, and the engine with it.
    window.onDialog = [&] { holder.DetachWindow(&window); };
    ::close(peer);
    ASSERT_TRUE(WaitFor([&] { return window.dialogs.size() == 1; }));
    EXPECT_TRUE(gone);
    EXPECT_EQ(hostSeen, "127.0.0.1");
    EXPECT_EQ(flagsSeen & (ProfileFlag::UserNameSent | ProfileFlag::PasswordSent), 0u);
    EXPECT_EQ(window.closeRequests, 0) << "a window that already left is not closed again";
}

TEST_F(SocketHolderTest, EngineIsNotDeletedWhileItsHandlerRuns)
{
    // A transfer-like engine without owner: its end deletes it. The close
    // arrives while its read handler waits in a nested event loop (as under
    // a modal dialog).
    Listener server;
    AppFormSocketHolder holder(&home);
    int interactorDeletions = 0;
    bool gone = false;
    auto *engine =
        new FakeEngine(holder, new FakeInteractor(&holder, &interactorDeletions), "127.0.0.1", server.port, &gone);
    FakeSessionWindow window;
    holder.AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
    engine->Start();
    ASSERT_TRUE(WaitFor([&] { return engine->connected_ == 1; }));
    const int peer = server.Accept();
    // The engine has not said goodbye, so OwnerGone answers false and the entry stays with a live
    // connection but no owner.
    holder.DetachWindow(&window); // the window closed; the connection stays
    EXPECT_FALSE(gone);

    // Starts as true so that the test fails if the handler never gets to its check.
    bool goneInsideHandler = true;
    engine->onRead = [&](Protocol *&) {
        // Keeps a read event in the nested loop from running this handler a second time. The
        // running code survives the assignment because OnReadable called a copy.
        engine->onRead = nullptr;
        // The engine finds its connection broken while its handler waits in
        // a nested event loop (as under a modal dialog).
        holder.ConnectionFailed(engine, "broken");
        QEventLoop nested;
        // Gives a deletion that was merely queued the time to run. It must wait even so, until the
        // outer read handler has returned.
        QTimer::singleShot(300, &nested, &QEventLoop::quit);
        nested.exec();
        // The connection ended meanwhile, but this engine still exists.
        goneInsideHandler = gone;
        // Checked before the destructor runs, which calls CloseSockets once more and would raise
        // the count to 2.
        EXPECT_EQ(engine->closes, 1);
        EXPECT_EQ(engine->state, ProtocolStateClosed);
        return 0;
    };
    ASSERT_EQ(::write(peer, "?", 1), 1);
    ASSERT_TRUE(WaitFor([&] { return gone; }));
    EXPECT_FALSE(goneInsideHandler);
    EXPECT_EQ(interactorDeletions, 1) << "the window's Interactor goes with its engine";
    EXPECT_EQ(holder.EntryCount(), 1u) << "an entry without engine stays until a purge";
    // With the engine deleted, no socket identifies the entry any more; this call sweeps out what
    // is left.
    holder.PurgeClosed(INVALID_SOCKET);
    EXPECT_EQ(holder.EntryCount(), 0u);
    ::close(peer);
}

TEST_F(SocketHolderTest, ACloseDuringAQuestionWaitsForWhatCameBeforeItAndClosesTheQuestion)
{
    // The engine's read handler asks the user; meanwhile the server sends
    // its last words and closes. The question goes (it has no connection
    // behind it), and the end is told only once the handler has read what
    // came before the close: what the engine made of it is the reason.
    Listener server;
    AppFormSocketHolder holder(&home);
    FakeSessionWindow window;
    auto *asker = new AskingInteractor(&holder);
    auto *engine = new FakeEngine(holder, asker, "127.0.0.1", server.port);
    holder.AttachSessionWindow(engine, &window, ProtocolKind::Telnet);
    engine->Start();
    ASSERT_TRUE(WaitFor([&] { return engine->connected_ == 1; }));
    const int peer = server.Accept();
    bool closedByHolder = false;
    int closesDuringQuestion = -1;
    // Clearing onRead lets the nested loop read "bye" through OnReadable without asking again. The
    // received text grows from "?" to "?bye" before the question returns.
    engine->onRead = [&](Protocol *&) {
        engine->onRead = nullptr;
        EXPECT_EQ(::write(peer, "bye", 3), 3);
        ::close(peer);
        // The time limit is only a way out: if it expires, Ask returns false and closedByHolder
        // reports the failure. The wait outside allows 10 seconds, longer than these 5, so that a
        // timeout here is still seen.
        closedByHolder = asker->Ask(5000);
        closesDuringQuestion = engine->closes;
        // Written after the question but before the handler returns, so the dialog shows this text
        // only if the holder asks for the reason after that.
        engine->note = {"The server said " + QString::fromLatin1(engine->received), true};
        return 0;
    };
    ASSERT_EQ(::write(peer, "?", 1), 1);
    ASSERT_TRUE(WaitFor([&] { return window.closedCalls == 1; }, 10000));
    EXPECT_TRUE(closedByHolder);
    EXPECT_EQ(closesDuringQuestion, 0);
    // Comparing the whole list also proves that exactly one dialog was shown.
    EXPECT_EQ(window.dialogs, QStringList{Closed + "|The server said ?bye"});
    holder.DetachWindow(&window);
}

TEST_F(SocketHolderTest, AnEngineThatSaidGoodbyeGoesWithItsWindow)
{
    // Once the window has gone nobody sees what the connection brings: an
    // engine that has said its goodbye lets the socket go and is deleted;
    // one that has not keeps its connection (see above).
    Listener server;
    AppFormSocketHolder holder(&home);
    FakeSessionWindow window;
    int peer = -1;
    bool gone = false;
    FakeEngine *engine = ConnectedSession(holder, window, server, peer, &gone);
    // Makes OwnerGone close the socket and answer true, so DetachWindow deletes the engine within
    // the call and no event loop has to run before the checks.
    engine->goodbyeSaid = true;
    holder.DetachWindow(&window);
    EXPECT_TRUE(gone);
    EXPECT_EQ(holder.EntryCount(), 0u);
    EXPECT_TRUE(window.dialogs.isEmpty());
    ::close(peer);
}

TEST_F(SocketHolderTest, AnEngineNoteForAnOrderlyCloseGivesWayToTheSocketsError)
{
    for (const bool reset : {false, true}) {
        Listener server;
        AppFormSocketHolder holder(&home);
        FakeSessionWindow window;
        int peer = -1;
        FakeEngine *engine = ConnectedSession(holder, window, server, peer);
        // With both flags set the note explains an orderly close only. The first round shows
        // "Before the log-in"; in the second the reset is the better reason and replaces it.
        engine->note = {"Before the log-in", true, true};
        if (reset) {
            linger hard{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(peer);
        ASSERT_TRUE(WaitFor([&] { return window.closedCalls == 1; }));
        EXPECT_EQ(window.dialogs,
                  QStringList{Closed + (reset ? "|The remote host reset the connection." : "|Before the log-in")});
        holder.DetachWindow(&window);
    }
}

// An engine may hand its connection to a successor from within its own read handler. The holder
// must keep one entry with the same window and socket, and from then on deal with the new engine.
TEST_F(SocketHolderTest, ReplacementEngineTakesTheEntry)
{
    Listener server;
    AppFormSocketHolder holder(&home);
    FakeSessionWindow window;
    int peer = -1;
    bool oldGone = false;
    FakeEngine *first = ConnectedSession(holder, window, server, peer, &oldGone);
    bool newGone = false;
    FakeEngine *second = nullptr;
    first->onRead = [&](Protocol *&self) {
        // Hands the connection to a successor on the same socket and ends.
        second = new FakeEngine(holder, first->interactor, "127.0.0.1", server.port, &newGone);
        second->sock = first->sock;
        // Without this the destructor of the first engine would deselect and close the socket that
        // the successor now uses.
        first->sock = INVALID_SOCKET;
        // The successor registers the socket itself, as a new engine does.
        holder.AddSocket(second->sock, second, false, false, ProtocolKind::SSH2);
        // This reference is how the holder learns of the exchange; it must be set before
        // returning, as the old pointer is invalid after the delete. OnReadable touches no member
        // after the handler, so deleting its engine here works.
        self = second;
        delete first;
        return 0;
    };
    ASSERT_EQ(::write(peer, "SSH-2.0-x\r\n", 11), 11);
    ASSERT_TRUE(WaitFor([&] { return oldGone; }));
    auto entry = holder.FindBySocket(second->sock);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->protocol, second);
    EXPECT_EQ(entry->protocolKind, ProtocolKind::SSH2);
    EXPECT_EQ(entry->owner, &window);
    EXPECT_EQ(holder.EntryCount(), 1u);
    ASSERT_FALSE(window.protocols.empty());
    EXPECT_EQ(window.protocols.back(), second);
    ::close(peer);
    ASSERT_TRUE(WaitFor([&] { return window.closedCalls == 1; }));
    // The end of the connection reaches the successor, once, although the socket was opened by the
    // first engine.
    EXPECT_EQ(second->closes, 1);
    holder.DetachWindow(&window);
    EXPECT_TRUE(newGone);
}

TEST_F(SocketHolderTest, RefusingEngineIsForgottenAndReleasesItsInteractorLater)
{
    AppFormSocketHolder holder(&home);
    FakeSessionWindow window;
    int deletions = 0;
    auto *asker = new FakeInteractor(&holder, &deletions);
    auto *engine = new FakeEngine(holder, asker, "127.0.0.1", 1);
    // Finish will answer false, as an engine does that still has a dialog open. The holder then
    // drops the entry but must leave both engine and Interactor alive.
    engine->agreeToDelete = false;
    holder.AttachSessionWindow(engine, &window, ProtocolKind::SSH2);
    holder.DetachWindow(&window);
    EXPECT_EQ(engine->finishes, 1);
    EXPECT_FALSE(holder.FindByProtocol(engine));
    EXPECT_TRUE(asker->forgotWindow);
    EXPECT_EQ(deletions, 0);
    // The engine ends itself once its dialog has returned.
    holder.ReleaseInteractor(engine->interactor);
    delete engine;
    EXPECT_EQ(deletions, 1);
}

TEST_F(SocketHolderTest, ForwardedSocketsReachTheSSHOperations)
{
    AppFormSocketHolder holder(&home);
    FakeInteractor asker(&holder);
    auto *engine = new FakeEngine(holder, &asker, "127.0.0.1", 1);
    // Sockets hang on an engine's entry, and only attaching an owner creates one, so this call
    // must fail. The number 5 is not an open socket of this test.
    EXPECT_FALSE(holder.AddSocket(5, engine, true, true, ProtocolKind::SSH2)) << "no entry yet";
    FakeSCPHandler owner;
    holder.AttachSCPHandler(engine, &owner);

    SOCKET listener = Socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(Bind(listener, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_EQ(Listen(listener, 2), 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    ASSERT_TRUE(holder.AddSocket(listener, engine, true, true, ProtocolKind::KeepKind));
    ASSERT_TRUE(holder.AsyncSelect(listener, SocketType::SSH2Listening, SocketEvents::Listening));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes this connect as soon as it is queued on the listener, so it returns
    // although nobody has accepted yet.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&a), len), 0);
    ASSERT_TRUE(WaitFor([&] { return engine->accepted.size() == 1; }));
    // The engine is given the listening socket, not a new connection.
    EXPECT_EQ(engine->accepted[0], listener);

    const int32_t id = holder.NextId();
    // True as the last argument marks a lookup for a forwarded channel, so the answer goes to
    // OnForwardResolved and not to Connect.
    ASSERT_TRUE(holder.LookupHost(engine, ProtocolKind::KeepKind, 80, "127.0.0.1", id, true));
    ASSERT_TRUE(WaitFor([&] { return engine->forwardLookups.size() == 1; }));
    EXPECT_EQ(engine->forwardLookups[0], std::make_pair(id, 0));
    // Repeats the answer by hand with the same id. The first one used up the pending lookup, so
    // the engine must not hear of it again.
    holder.ChannelLookupDone(id, 0, nullptr);
    EXPECT_EQ(engine->forwardLookups.size(), 1u) << "an answered channel lookup is not answered twice";

    ::close(client);
    CloseSocket(listener);
    holder.DetachWindow(&owner);
}

TEST_F(SocketHolderTest, LookupAnswerAfterTheHolderWentIsDropped)
{
    // On the heap so that the test can end the holder while the lookup is still on its way and the
    // Interactor, declared later, still exists.
    auto holder = std::make_unique<AppFormSocketHolder>(&home);
    FakeInteractor asker(holder.get());
    auto *engine = new FakeEngine(*holder, &asker, "localhost", 22);
    const QSet<QString> before = cvtest::ThreadIds();
    engine->Start();
    // The threads that exist now but not before Start are the ones doing the lookup; the test has
    // to outlast them for a late answer to have its chance.
    const QSet<QString> resolver = cvtest::ThreadIds() - before;
    holder.reset(); // the holder deletes the engine it still holds
    // The lookup's answer still arrives; the address sanitizer fails the
    // test if it reaches the deleted holder or engine.
    ASSERT_TRUE(cvtest::WaitForThreadsToEnd(resolver));
}
