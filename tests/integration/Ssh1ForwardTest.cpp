// Forwarding over SSH-1 against the scripted SSH-1 server of the test suite
// (itself checked against plink -1 -L/-R at the end): local forwards to socat targets
// with and without the originator text, both close orders, refusals, slow
// peers on either side, remote forwards, and X11 to Xvfb with the display's
// real cookie.
#include "core/Profile.h"
#include "protocols/Ssh.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/Ssh1Server.h"
#include "support/SshRig.h"
#include "support/XServer.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <QDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

using cvtest::Rig;
using cvtest::Ssh1Server;

// Fixes this suite's default wait at 20 seconds; the big transfers below pass 60000 or 120000
// instead. The condition is evaluated again and again until it holds, so a lambda given here may
// also do work on each pass, as those that drain a socket or record a peak do.
bool WaitFor(const std::function<bool()> &done, int ms = 20000) { return cvtest::WaitFor(done, ms); }

// The generator has a fixed seed, so the same size gives the same bytes in every run and a failure
// can be reproduced. It fills whole 32-bit words: 200000 bytes are 50000 words, while a size that
// is not a multiple of 4 would leave its last one to three bytes zero.
QByteArray RandomBytes(int size)
{
    QByteArray data(size, '\0');
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

// This process's resident memory in KiB (VmRSS), for the figures printed.
long long ResidentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // Dropping the six characters of the label and trimming leaves a number and its unit, so the
    // first field after the split is the figure. A missing line gives 0, which is harmless because
    // the result is only printed and no check depends on it.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// A socat target on a free port: `what` is socat's second address. One-page
// buffers: an echo through socat's own pipe can otherwise block on that pipe.
struct Target {
    cvtest::Peer peer{"/usr/bin/socat"};
    // Chosen at construction, not in Start, so the port is known even for a target that is never
    // started. The refused case relies on this: it forwards to a port where nothing was made to
    // listen.
    quint16 port = cvtest::FreePort();
    bool Start(const QString &what)
    {
        // The fork option keeps socat listening after its first connection. That matters because
        // start is given the port to probe, and the probe already uses up one connection before
        // the test makes its own.
        return peer.start({"-b", "4096", QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port), what}, port);
    }
};

portforward Forward(quint16 local, quint16 remote)
{
    portforward forward;
    forward.local = local;
    forward.remotehost = "127.0.0.1";
    forward.remote = remote;
    return forward;
}

// Null when the rig has no current engine or it is not an SSH one. Conditions polled while a
// session is starting or ending must allow for that before they use the result.
SSH *Engine(const Rig &rig) { return dynamic_cast<SSH *>(rig.owner.current); }

// A connection to the forward's listening port, read as it arrives.
struct Client {
    QTcpSocket socket;
    QByteArray received;
    // Connected at some point: a refused target can close the connection
    // before the loop looks at its state.
    bool Connect(quint16 port)
    {
        bool connected = false;
        QObject::connect(&socket, &QTcpSocket::connected, [&] { connected = true; });
        socket.connectToHost("127.0.0.1", port);
        const bool ok = WaitFor([&] { return connected; });
        // The slot captures a local variable by reference and has no context object, so it has to
        // be removed before this method returns. A later signal would otherwise write to a dead
        // stack slot.
        QObject::disconnect(&socket, &QTcpSocket::connected, nullptr, nullptr);
        return ok;
    }
    bool ReadUntil(qsizetype size)
    {
        // Takes whatever has arrived, so `received` may grow past `size`. Callers then compare the
        // whole array with what they expect, which makes surplus bytes fail the test as well as
        // missing ones.
        return WaitFor([&] {
            received += socket.readAll();
            return received.size() >= size;
        });
    }
    // The far end closed, after everything it sent was read.
    bool Closed()
    {
        // Each pass drains the socket before it looks at the state, so the pass that sees the
        // disconnect has already collected the last bytes.
        return WaitFor([&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
    }
};

// Ends the session: end of input, the server's exit, the close.
void Stop(Rig &rig)
{
    // Shutdown is requested only while the session is still open. If it has already ended, the
    // wait below succeeds at once, so a test may call this whichever side finished first.
    if (SSH *engine = Engine(rig); engine && rig.owner.closes == 0)
        engine->Shutdown();
    EXPECT_TRUE(WaitFor([&] { return rig.owner.closes > 0; }));
}

// Each case runs a whole session of its own: start the target and the server, occupy one local
// port, connect through the other, end the connection from the side the case names, then compare
// the channel record here with the events the server logged.
TEST(Ssh1Forward, LocalForwardsOpenCarryDataAndCloseInEitherOrder)
{
    struct Case {
        const char *name;
        int serverFlags; // 2: the server wants the originator text
        const char *target;
        enum { ClientCloses, TargetCloses, Refused } end;
    } const cases[] = {
        {"echo, client closes", 0, "PIPE", Case::ClientCloses},
        {"echo with originator, client closes", 2, "PIPE", Case::ClientCloses},
        {"target says bye and closes", 2, "SYSTEM:echo bye", Case::TargetCloses},
        {"nothing listens at the target", 0, nullptr, Case::Refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Target target;
        if (c.target) {
            ASSERT_TRUE(target.Start(c.target)) << target.peer.output().toStdString();
        }
        Ssh1Server server;
        ASSERT_TRUE(server.Start({"--protocol-flags", QString::number(c.serverFlags)}));
        // The first local port is taken: only the second listens.
        QTcpServer busy;
        // The listener stays alive for the whole case, so the engine's attempt to bind the first
        // forward's port fails. One failed forward must not stop the other: one listener remains
        // and the status text names just the port that was lost.
        ASSERT_TRUE(busy.listen(QHostAddress("127.0.0.1")));
        const portforward forwards[] = {Forward(busy.serverPort(), target.port),
                                        Forward(cvtest::FreePort(), target.port)};
        _conprofile *profile = cvtest::Ssh1Profile(server.port);
        profile->SetLocalForwards(forwards, 2);
        Rig rig;
        rig.OpenCommand(profile, "wait");
        ASSERT_TRUE(WaitFor([&] { return rig.started; })) << server.peer.output().toStdString();
        SSH *engine = Engine(rig);
        EXPECT_EQ(engine->ListenerCount(), 1u);
        EXPECT_EQ(rig.ui.status, QString("The following local port(s) could not be forwarded:  %1")
                                     .arg(busy.serverPort()));

        Client client;
        ASSERT_TRUE(client.Connect(forwards[1].local));
        if (c.end == Case::ClientCloses) {
            // Large enough to need many packets: at up to 16000 bytes in each packet from the
            // server, the echo takes at least 13. A lost, repeated or reordered piece shows in the
            // comparison.
            const QByteArray data = RandomBytes(200000);
            client.socket.write(data);
            ASSERT_TRUE(client.ReadUntil(data.size())) << client.received.size();
            EXPECT_EQ(client.received, data);
            client.socket.close();
        } else {
            // The far side ends the connection: what it sent arrives first.
            ASSERT_TRUE(client.Closed());
            EXPECT_EQ(client.received, c.end == Case::TargetCloses ? "bye\n" : "");
            client.socket.close();
        }
        // Both sides closed: the record goes, once.
        ASSERT_TRUE(WaitFor([&] { return engine->ChannelCount() == 0 && server.Count("port_open") == 1; }));
        const QJsonObject open = server.Event("port_open");
        EXPECT_EQ(open["port"].toInt(), target.port);
        EXPECT_EQ(open["originator"].toString(), c.serverFlags & 2 ? "127.0.0.1" : "");
        if (c.end == Case::Refused) {
            // A refused target is reported to the user once. The server never had an open channel
            // in this case, so the wait for channel_done belongs to the other branch, where a
            // message would be an error.
            EXPECT_EQ(rig.ui.messages.size(), 1);
        } else {
            EXPECT_TRUE(WaitFor([&] { return server.Count("channel_done") == 1; }));
            EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
        }
        Stop(rig);
    }
}

// The client resets its connection straight after connecting, so the engine is left with an
// accepted socket whose peer is gone while the channel is still being opened. Such a record must
// be closed on both sides and its descriptor released.
TEST(Ssh1Forward, ConnectionsResetBeforeTheServerAnswersAreClosed)
{
    Target target;
    ASSERT_TRUE(target.Start("PIPE")) << target.peer.output().toStdString();
    Ssh1Server server;
    ASSERT_TRUE(server.Start({}));
    const portforward forward = Forward(cvtest::FreePort(), target.port);
    _conprofile *profile = cvtest::Ssh1Profile(server.port);
    profile->SetLocalForwards(&forward, 1);
    Rig rig;
    rig.OpenCommand(profile, "wait");
    ASSERT_TRUE(WaitFor([&] { return rig.started; })) << server.peer.output().toStdString();
    SSH *engine = Engine(rig);
    // Counted once the command runs, so the session's own socket and the listener are part of the
    // baseline. What remains above it at the end would be a descriptor kept from one of the
    // resets.
    const int fdsBefore = cvtest::OpenFdCount();
    constexpr int Resets = 5;
    for (int i = 1; i <= Resets; ++i) {
        ASSERT_TRUE(cvtest::ConnectAndReset(forward.local)) << i;
        // Waiting for the i-th PORT_OPEN before the next reset proves that every reset connection
        // was really accepted and announced. Without it, the final counts could be met before the
        // engine had handled all five.
        ASSERT_TRUE(WaitFor([&] { return server.Count("port_open") == i; })) << i;
    }
    EXPECT_TRUE(WaitFor([&] { return engine->ChannelCount() == 0 && cvtest::OpenFdCount() == fdsBefore; }))
        << engine->ChannelCount() << " channels, " << cvtest::OpenFdCount() << " descriptors (" << fdsBefore << " before)";
    EXPECT_TRUE(WaitFor([&] { return server.Count("channel_done") == Resets; })) << server.Count("channel_done");
    Stop(rig);
}

TEST(Ssh1Forward, ConnectionAcceptedBeforeTheSessionIsOpenedOnceItRuns)
{
    // Listeners start before the terminal request; the server answers it
    // late, and a client connects meanwhile. Channels belong to the
    // session: its PORT_OPEN follows the shell.
    Target target;
    ASSERT_TRUE(target.Start("PIPE")) << target.peer.output().toStdString();
    Ssh1Server server;
    ASSERT_TRUE(server.Start({"--inject", "REQUEST_PTY:32", "--inject-delay", "2"}));
    const portforward forward = Forward(cvtest::FreePort(), target.port);
    _conprofile *profile = cvtest::Ssh1Profile(server.port);
    profile->SetLocalForwards(&forward, 1);
    Rig rig;
    rig.Open(profile, false)->Start();
    // The injected event shows that the server has received the terminal request and is holding
    // its answer. By then the listeners are up, and the connection below falls into the gap before
    // the session runs.
    ASSERT_TRUE(WaitFor([&] { return server.Count("injected") > 0; }))
        << server.peer.output().toStdString();
    Client client;
    ASSERT_TRUE(client.Connect(forward.local));
    // Guards the premise of the test: had the session become ready already, the connection would
    // be an ordinary one and the order checked below would prove nothing.
    ASSERT_FALSE(Engine(rig)->IsReady());
    // Written before any channel can exist, so these six bytes have to be kept until PORT_OPEN is
    // confirmed. Getting them back through the echo shows that they were not dropped.
    client.socket.write("early\n");
    ASSERT_TRUE(client.ReadUntil(6)) << server.peer.output().toStdString();
    EXPECT_EQ(client.received, "early\n");
    // Keeps just the two kinds of event of interest, in log order. The joined string checks the
    // order and the counts together: a second port_open would give "shell,port_open,port_open" and
    // fail.
    QStringList order;
    for (const QJsonObject &event : server.Log())
        if (event["event"] == "shell" || event["event"] == "port_open")
            order << event["event"].toString();
    EXPECT_EQ(order.join(","), "shell,port_open");
    EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
    client.socket.close();
    EXPECT_TRUE(WaitFor([&] { return Engine(rig)->ChannelCount() == 0; }));
    Stop(rig);
}

TEST(Ssh1Forward, RemoteForwardsConnectFromHereAndRefusalsAreAnswered)
{
    Target echo;
    ASSERT_TRUE(echo.Start("PIPE")) << echo.peer.output().toStdString();
    // A port with no listener. It is the target of the second forward, so the server can be
    // granted that forward and the connection from here still fails when a client arrives.
    const quint16 dead = cvtest::FreePort();
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "server refuses the forward" : "server grants both forwards");
        Ssh1Server server;
        ASSERT_TRUE(server.Start(refused ? QStringList{"--refuse-remote"}
                                         : QStringList{"--ungranted-open", "--protocol-flags", "2"}));
        const portforward forwards[] = {Forward(cvtest::FreePort(), echo.port), Forward(cvtest::FreePort(), dead)};
        _conprofile *profile = cvtest::Ssh1Profile(server.port);
        profile->SetRemoteForwards(forwards, 2);
        Rig rig;
        rig.Open(profile, false)->Start();
        ASSERT_TRUE(WaitFor([&] { return Engine(rig) && Engine(rig)->IsReady(); }))
            << server.peer.output().toStdString();
        if (refused) {
            // The rest is not asked for, and the shell still starts.
            EXPECT_EQ(server.Count("port_forward_request"), 1);
            // Two forwards were configured but one message is expected, naming the first one's
            // port: the engine stops asking after the first refusal, so the second is never
            // requested and never reported.
            ASSERT_EQ(rig.ui.messages.size(), 1);
            EXPECT_EQ(rig.ui.messages[0], QString("The remote host refused to forward connections to its port %1 "
                                                  "to Corvantel.")
                                              .arg(forwards[0].local));
            Stop(rig);
            continue;
        }
        EXPECT_EQ(server.Count("port_forward_request"), 2);
        // A PORT_OPEN for a target that was never granted is refused.
        EXPECT_TRUE(WaitFor([&] { return server.Count("channel_open_failure") == 2; }));
        Client client;
        ASSERT_TRUE(client.Connect(forwards[0].local));
        const QByteArray data = RandomBytes(100000);
        client.socket.write(data);
        ASSERT_TRUE(client.ReadUntil(data.size()));
        EXPECT_EQ(client.received, data);
        // Nothing listens at the second target: refused, and the server's
        // side of it goes.
        Client refusedClient;
        ASSERT_TRUE(refusedClient.Connect(forwards[1].local));
        EXPECT_TRUE(refusedClient.Closed());
        // Two failures were already counted before any client connected, for the opens that were
        // never granted. The third is the answer to the open whose target could not be reached
        // from here.
        EXPECT_TRUE(WaitFor([&] { return server.Count("channel_open_failure") == 3; }));
        client.socket.close();
        EXPECT_TRUE(WaitFor([&] { return Engine(rig)->ChannelCount() == 0; }));
        // Failures of channels that the server opens are answered on the wire only. Unlike a
        // refused local forward, they must not put a message in front of the user.
        EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
        Stop(rig);
    }
}

// A command session that waits for the end of its input, with one local
// forward; true once the command runs.
bool StartWithLocalForward(Rig &rig, quint16 serverPort, const portforward &forward)
{
    _conprofile *profile = cvtest::Ssh1Profile(serverPort);
    profile->SetLocalForwards(&forward, 1);
    rig.OpenCommand(profile, "wait");
    return WaitFor([&] { return rig.started; });
}

// Looks the channel up afresh on every call. Tests should not keep the pointer across a wait,
// since the record goes away when the channel ends, and they test for null because there may be no
// channel yet or any more.
const SSH1Channel *FirstChannel(const Rig &rig) { return Engine(rig) ? Engine(rig)->Channel(0) : nullptr; }

TEST(Ssh1Forward, ClientGoneBeforeTheServerAnswersIsClosedOnTheServer)
{
    // The server answers PORT_OPEN only once the client has left: a
    // confirmation is followed by the close of the channel it opened, a
    // refusal frees the record. The socket holder watches a forwarded socket
    // from the confirmation on, so it reports the close after it; the slot
    // may also be told before, as a holder watching from the accept would.
    Target target;
    ASSERT_TRUE(target.Start("PIPE")) << target.peer.output().toStdString();
    struct Case {
        const char *name;
        bool refused;
        bool closeToldEarly;
    } const cases[] = {
        {"confirmed, close seen after it", false, false},
        {"confirmed, close told before it", false, true},
        {"refused, close seen after it", true, false},
        {"refused, close told before it", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ssh1Server server;
        // The server holds its answers to PORT_OPEN until a file appears at this path. The test
        // thereby decides the order of the client's close and the server's answer without
        // depending on timing.
        const QString release = server.peer.path("release");
        ASSERT_TRUE(server.Start({"--hold-opens", release}));
        const portforward forward = Forward(cvtest::FreePort(), c.refused ? cvtest::FreePort() : target.port);
        Rig rig;
        ASSERT_TRUE(StartWithLocalForward(rig, server.port, forward)) << server.peer.output().toStdString();
        SSH *engine = Engine(rig);
        {
            // The block ends the client's life before the answer is released, so its socket is
            // closed and destroyed by then and cannot take part in what follows.
            Client client;
            ASSERT_TRUE(client.Connect(forward.local));
            ASSERT_TRUE(WaitFor([&] { return server.Count("open_answer_held") == 1; }))
                << server.peer.output().toStdString();
            client.socket.close();
        }
        if (c.closeToldEarly) {
            ASSERT_NE(FirstChannel(rig), nullptr);
            // Calls the engine's slot directly with the channel's own socket and no error,
            // standing in for a holder that reports early. The record has to survive this, because
            // the server's answer still has to be matched to it; the count of 1 checks that.
            engine->OnForwardClosed(int(FirstChannel(rig)->socket), 0);
            ASSERT_EQ(engine->ChannelCount(), 1u) << "the server has not answered yet";
        }
        // Creating the empty file is the whole signal. The temporary object closes it again at the
        // end of the statement.
        QFile(release).open(QIODevice::WriteOnly);
        ASSERT_TRUE(WaitFor([&] { return server.Count("open_answers_sent") == 1; }));
        EXPECT_TRUE(WaitFor([&] { return engine->ChannelCount() == 0; })) << engine->ChannelCount();
        if (c.refused) {
            EXPECT_EQ(rig.ui.messages.size(), 1);
            // A refusal opens nothing on the server, so there is no channel to close there. After
            // a confirmation exactly one close is due, even where the client's end was reported
            // both early and by the holder.
            EXPECT_EQ(server.Count("channel_close"), 0);
        } else {
            EXPECT_TRUE(WaitFor([&] { return server.Count("channel_done") == 1; }))
                << server.Count("channel_close") << " closes";
            EXPECT_EQ(server.Count("channel_close"), 1);
            EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
        }
        Stop(rig);
    }
}

TEST(Ssh1Forward, SlowServerHoldsBackReadingAndSlowClientGetsEverythingBeforeTheClose)
{
    const QByteArray data = RandomBytes(8 << 20);
    // Large payloads are compared by digest, so that a mismatch prints 32 bytes for each side
    // instead of megabytes. The size is waited for or checked separately, which tells a short
    // transfer from a damaged one.
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    {
        SCOPED_TRACE("the server stops reading for a while");
        Target sink;
        const QString file = sink.peer.path("sink");
        ASSERT_TRUE(sink.Start(QString("SYSTEM:cat >>%1").arg(file)));
        Ssh1Server server;
        const QString resume = server.peer.path("resume");
        // The server stops reading after 1 MiB of the 8 MiB, so about 7 MiB are left to back up.
        // Once the kernel's socket buffers are full, the engine's send queue grows until it pauses
        // reading from the client.
        ASSERT_TRUE(server.Start({"--pause-after", QString::number(1 << 20), "--resume-file", resume}));
        const portforward forward = Forward(cvtest::FreePort(), sink.port);
        Rig rig;
        ASSERT_TRUE(StartWithLocalForward(rig, server.port, forward));
        QFile(file).remove(); // the start-up probe's connection may have made it
        Client client;
        ASSERT_TRUE(client.Connect(forward.local));
        client.socket.write(data);
        qsizetype peak = 0;
        // The queue length is sampled on every pass and the loop ends when the channel reports
        // that reading is paused. If pausing never happened, the wait would time out and print the
        // peak and the bytes written so far.
        ASSERT_TRUE(WaitFor([&] {
            peak = std::max(peak, Engine(rig)->SendQueueLength());
            return FirstChannel(rig) && FirstChannel(rig)->readingPaused;
        })) << "queue peak " << peak << ", written " << QFileInfo(file).size();
        EXPECT_GT(peak, 0);
        EXPECT_LE(Engine(rig)->SendQueueLength(), SSH::ForwardReadLimit + 2048);
        QFile(resume).open(QIODevice::WriteOnly);
        ASSERT_TRUE(WaitFor([&] {
            peak = std::max(peak, Engine(rig)->SendQueueLength());
            return QFileInfo(file).size() >= data.size();
        }, 60000)) << QFileInfo(file).size();
        // The peak also covers the time after the server resumed, so the ceiling must hold while
        // the queue drains and reading starts again, not just at the first pause.
        EXPECT_LE(peak, SSH::ForwardReadLimit + 2048);
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(QCryptographicHash::hash(written.readAll(), QCryptographicHash::Sha256), digest);
        client.socket.close();
        EXPECT_TRUE(WaitFor([&] { return Engine(rig)->ChannelCount() == 0; }));
        Stop(rig);
    }
    {
        SCOPED_TRACE("the client stops reading: the server's socket is not read until it catches up");
        // SSH-1 has no windows: only not reading the server holds it back.
        const QByteArray big = RandomBytes(64 << 20);
        // This peer is never started. It only lends its working directory for the 64 MiB file, so
        // the program named here does not matter.
        cvtest::Peer files("/bin/true");
        const QString file = files.writeFile("big", big);
        Target source;
        ASSERT_TRUE(source.Start(QString("SYSTEM:cat %1").arg(file)));
        Ssh1Server server;
        ASSERT_TRUE(server.Start({}));
        const portforward forward = Forward(cvtest::FreePort(), source.port);
        Rig rig;
        ASSERT_TRUE(StartWithLocalForward(rig, server.port, forward));
        Client client;
        // With a bounded read buffer, Qt stops taking data from the kernel once 4096 bytes are
        // waiting. Without it, the event loop that runs the engine would also keep emptying this
        // socket, and the client would never appear slow.
        client.socket.setReadBufferSize(4096);
        ASSERT_TRUE(client.Connect(forward.local));
        // What one read of the server's socket can add beyond the limit:
        // the packets it completes (the server sends 16000 bytes a packet).
        const qsizetype bound = SSH::ForwardReadLimit + 64 * 1024;
        qsizetype peak = 0;
        const long long residentBefore = ResidentKiB();
        // The channel is looked up on each sample and may be missing, before the open or after the
        // end of the connection; the last peak then stands.
        auto note = [&] {
            if (const SSH1Channel *channel = FirstChannel(rig))
                peak = std::max(peak, channel->queued.size());
        };
        // Ends as soon as the engine holds back the server, or early when the queue passes the
        // bound, so runaway growth fails promptly at the next check instead of filling memory
        // until the timeout.
        ASSERT_TRUE(WaitFor([&] {
            note();
            return Engine(rig)->ServerReadingHeld() || peak > bound;
        }, 60000)) << "queue peak " << peak;
        EXPECT_LE(peak, bound);
        // What the process grew by while the client read nothing.
        const long long residentHeld = ResidentKiB() - residentBefore;
        // Zero means no limit in Qt. The readAll calls in the next loop empty the full buffer,
        // which lets the socket take data again; the channel queue then drains and the engine can
        // resume reading the server.
        client.socket.setReadBufferSize(0);
        ASSERT_TRUE(WaitFor([&] {
            note();
            client.received += client.socket.readAll();
            return client.socket.state() == QAbstractSocket::UnconnectedState;
        }, 120000)) << client.received.size();
        client.received += client.socket.readAll();
        EXPECT_LE(peak, bound);
        std::printf("SSH-1 forward, client not reading 64 MiB: peak channel queue %lld bytes, resident +%lld KiB "
                    "while held\n",
                    static_cast<long long>(peak), residentHeld);
        EXPECT_EQ(client.received.size(), big.size());
        EXPECT_EQ(QCryptographicHash::hash(client.received, QCryptographicHash::Sha256),
                  QCryptographicHash::hash(big, QCryptographicHash::Sha256));
        client.socket.close();
        EXPECT_TRUE(WaitFor([&] { return Engine(rig)->ChannelCount() == 0; }));
        Stop(rig);
    }
}

// xdpyinfo on the server's X11 display with `cookie` in its authority file;
// its output, or a null string when it fails.
QByteArray RunXClient(Ssh1Server &server, const QByteArray &cookie)
{
    if (!WaitFor([&] { return server.Event("x11_request").contains("display"); }))
        return QByteArray();
    const QString display = QString("127.0.0.1:%1").arg(server.Event("x11_request")["display"].toInt());
    const QString authority = server.peer.path("client.auth");
    QFile::remove(authority);
    // The old authority file is removed first, so the new one holds only this cookie. The single
    // dot is xauth's shorthand for MIT-MAGIC-COOKIE-1, and the key is passed in hexadecimal.
    if (cvtest::RunTool("/usr/bin/xauth", {"-f", authority, "add", display, ".", cookie.toHex()}).isNull())
        return QByteArray();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("XAUTHORITY", authority);
    p.setProcessEnvironment(env);
    // Started without a blocking wait: the engine that must relay this client's traffic runs in
    // the event loop of this same process, so blocking here would leave xdpyinfo waiting for an
    // answer that cannot come.
    p.start("/usr/bin/xdpyinfo", {});
    // The engine serves the connection meanwhile.
    if (!WaitFor([&] { return p.state() == QProcess::NotRunning; }, 30000) || p.exitCode() != 0)
        return QByteArray();
    return p.readAllStandardOutput() + "";
}

// A shell session that asks for X11 forwarding.
void OpenX11Shell(Rig &rig, quint16 serverPort)
{
    _conprofile *profile = cvtest::Ssh1Profile(serverPort);
    profile->flags |= ProfileFlag::X11Forward;
    rig.Open(profile, false)->Start();
}

TEST(Ssh1Forward, X11ReachesXvfbWithItsRealCookieAndAWrongCookieNothing)
{
    if (!cvtest::HaveProgram("/usr/bin/xdpyinfo"))
        GTEST_SKIP() << "needs xdpyinfo";
    cvtest::XServer x;
    if (!x.Start())
        GTEST_SKIP() << "Xvfb does not start here: " << x.peer.output().toStdString();
    {
        SCOPED_TRACE("the fake cookie");
        // Declared before the server and the rig, so it is destroyed after them and the display
        // settings stay in force for the whole session.
        cvtest::DisplayEnvironment env(QString(":%1").arg(x.display).toUtf8(), x.authority);
        Ssh1Server server;
        ASSERT_TRUE(server.Start({"--x11"}));
        Rig rig;
        OpenX11Shell(rig, server.port);
        ASSERT_TRUE(WaitFor([&] { return server.Event("x11_request").contains("display"); }))
            << server.peer.output().toStdString();
        EXPECT_EQ(server.Event("x11_request")["proto"].toString(), "MIT-MAGIC-COOKIE-1");
        const QByteArray fake = QByteArray::fromHex(server.Event("x11_request")["cookie"].toString().toLatin1());
        ASSERT_EQ(fake.size(), 16);
        // The client presents the cookie that the engine gave the server, not the one Xvfb knows.
        // Real screen data in the output therefore shows that the engine exchanged it for the
        // accepted cookie on the way.
        EXPECT_TRUE(RunXClient(server, fake).contains("1234x567 pixels"));
        Stop(rig);
    }
    {
        SCOPED_TRACE("another cookie");
        // A recording stand-in for the X server on TCP display n.
        const quint16 port = cvtest::FreePort();
        // The display number is the port minus 6000, for example 36012 gives display 30012, so a
        // port of 6000 or below could not be expressed as a usable display here.
        ASSERT_GT(port, 6000);
        cvtest::Peer recorder("/usr/bin/socat");
        const QString record = recorder.path("received");
        ASSERT_TRUE(recorder.start({QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                                    QString("OPEN:%1,creat,append").arg(record)},
                                   port));
        // The start-up probe may already have made the file. Removing it means that whatever is
        // found there at the end came from the forwarded connection.
        QFile::remove(record);
        cvtest::DisplayEnvironment env(QString("127.0.0.1:%1").arg(port - 6000).toUtf8(), recorder.path("none"));
        Ssh1Server server;
        ASSERT_TRUE(server.Start({"--x11"}));
        Rig rig;
        OpenX11Shell(rig, server.port);
        EXPECT_TRUE(RunXClient(server, QByteArray::fromHex("0123456789abcdef0123456789abcdef")).isNull());
        EXPECT_TRUE(WaitFor([&] { return server.Count("channel_close") == 1 && Engine(rig)->ChannelCount() == 0; }));
        QFile file(record);
        // A missing file and an empty one are both accepted, since socat creates the file on
        // connection even if no byte follows. What counts is that nothing the client sent got past
        // the cookie check.
        EXPECT_TRUE(!file.exists() || file.size() == 0);
        Stop(rig);
    }
}

// The peer's forwarding against plink -1: -L opens PORT_OPEN channels that
// the peer connects, -R has the peer listen and open channels that plink
// connects, both to a socat echo.
TEST(Ssh1Peer, ForwardsValidatedAgainstPlink)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/plink"));
    cvtest::Peer echo("/usr/bin/socat");
    const quint16 echoPort = cvtest::FreePort();
    ASSERT_TRUE(echo.start({"-b", "4096", QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(echoPort), "PIPE"}, echoPort));
    Ssh1Server server;
    ASSERT_TRUE(server.Start({}));
    QTemporaryDir home;
    ASSERT_TRUE(server.SeedPlink(home.path(), "3des"));
    const quint16 local = cvtest::FreePort(), remote = cvtest::FreePort();
    QProcess plink;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points plink at the temporary home prepared above, so the stored session loaded by name
    // comes from there and the settings of the account running the tests neither help nor suffer.
    env.insert("HOME", home.path());
    plink.setProcessEnvironment(env);
    plink.start("/usr/bin/plink", {"-load", "ssh1test", "-1", "-batch", "-P", QString::number(server.port), "-l",
                                   "user", "-pw", "secret", "-L", QString("%1:127.0.0.1:%2").arg(local).arg(echoPort),
                                   "-R", QString("%1:127.0.0.1:%2").arg(remote).arg(echoPort), "127.0.0.1", "wait"});
    ASSERT_TRUE(plink.waitForStarted());
    for (const quint16 port : {local, remote}) {
        SCOPED_TRACE(port == local ? "-L" : "-R");
        ASSERT_TRUE(cvtest::WaitForPort(port, 20000)) << server.peer.output().toStdString();
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", port);
        // Blocking waits are fine in this test: plink, the server and the echo target are all
        // separate processes, and nothing here depends on an engine in this process's event loop.
        ASSERT_TRUE(socket.waitForConnected(5000));
        const QByteArray line = "through port " + QByteArray::number(port) + "\n";
        socket.write(line);
        QByteArray back;
        // Leaves the loop on the full line or when nothing arrives for ten seconds. A partial echo
        // is then shown by the comparison instead of hanging the test.
        while (back.size() < line.size() && socket.waitForReadyRead(10000))
            back += socket.readAll();
        EXPECT_EQ(back, line);
    }
    // End of input is what the "wait" command waits for, so closing plink's standard input lets
    // the command finish and plink exit by itself.
    plink.closeWriteChannel();
    EXPECT_TRUE(plink.waitForFinished(20000)) << plink.readAllStandardError().toStdString();
    const QJsonObject request = server.Event("port_forward_request");
    EXPECT_EQ(request["server_port"].toInt(), remote);
    EXPECT_EQ(request["port"].toInt(), echoPort);
    EXPECT_EQ(server.Event("port_open")["port"].toInt(), echoPort);
    // Lower bounds, because the port probes above make connections through the forwards too, and
    // those can add channels of their own to the counts.
    EXPECT_GE(server.Count("confirmed"), 1);
    EXPECT_GE(server.Count("channel_close"), 1);
}

} // namespace
