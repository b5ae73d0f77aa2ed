// Throughput of a local port forward through a local sshd with aes128-ctr
// and hmac-sha2-256: this program's engine next to OpenSSH's `ssh -L` with
// the same algorithms and server. The forward's target is a socat echo
// server; a client thread pair sends Size bytes and reads the same bytes
// back, so the data crosses the tunnel once each way. Reports MiB/s per
// direction and, for OpenSSH, this program's figure as a ratio of its own.
#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"

#include "LoopbackSshd.h"

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <thread>

namespace {

using namespace benchsshd;

// Bytes each way; CV_FORWARD_BENCH_MIB sets another amount for a quick run.
const qint64 Size = [] {
    const qint64 mib = qEnvironmentVariableIntValue("CV_FORWARD_BENCH_MIB");
    return (mib > 0 ? mib : 512) << 20;
}();

class Owner : public SCPHandlerSocketOwner {
public:
    void ProtocolReplaced(Protocol *, Protocol *next) override { current = next; }
    void ConnectionClosed(Protocol *, int) override { closed = true; }
    Protocol *current = nullptr;
    bool closed = false;
};

struct Echo {
    QProcess socat;
    quint16 port = FreePort();
    Echo()
    {
        // One page of buffer: socat echoes through a pipe of its own, and a
        // larger blocking write into that pipe once the flow backs up hangs
        // socat for good (it alone could empty the pipe).
        socat.start("/usr/bin/socat",
                    {"-b", "4096", QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port), "PIPE"});
        for (int i = 0; i < 100 && !Accepts(port); ++i)
            QThread::msleep(50);
    }
    ~Echo()
    {
        socat.kill();
        socat.waitForFinished(5000);
    }
};

Setup &Server()
{
    static int argc = 1;
    static char name[] = "bench_Ssh2forward";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Setup setup;
    return setup;
}

quint16 EchoPort()
{
    Server();
    static Echo echo;
    return echo.port;
}

// Sends Size bytes to the port and reads them back on two threads; sets
// `done` when finished, with the count of bytes that came back, and wakes
// the main thread's event loop, which waits for events rather than polling.
void Client(quint16 port, std::atomic<bool> &done, std::atomic<qint64> &received)
{
    auto finish = [&done] {
        done = true;
        if (QAbstractEventDispatcher *dispatcher = QCoreApplication::eventDispatcher())
            dispatcher->wakeUp();
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        finish();
        return;
    }
    std::thread writer([fd] {
        static const QByteArray block(1 << 16, 'f');
        qint64 sent = 0;
        while (sent < Size) {
            const ssize_t n = ::send(fd, block.constData(), size_t(std::min<qint64>(block.size(), Size - sent)), 0);
            if (n <= 0)
                return;
            sent += n;
        }
    });
    static char buffer[1 << 16];
    qint64 got = 0;
    while (got < Size) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got += n;
    }
    writer.join();
    ::close(fd);
    received = got;
    finish();
}

// One run through this program's engine: the bytes that came back.
qint64 OwnForward()
{
    Setup &s = Server();
    Options::Get();
    QObject home;
    AppFormSocketHolder holder(&home);
    s.ui.holder = &holder;
    Owner owner;
    _conprofile *profile = LoopbackProfile(s);
    portforward forward;
    forward.local = FreePort();
    forward.remotehost = "127.0.0.1";
    forward.remote = EchoPort();
    profile->SetLocalForwards(&forward, 1);
    auto *engine = new SSH(&s.ui, false, profile);
    bool started = false;
    engine->SetCommand("sleep 600", [&](SSHProtocol *, const uint8_t *data, int, bool) { started |= !data; },
                       nullptr, false);
    holder.AttachSCPHandler(engine, &owner);
    engine->Start();
    while (!started && !owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::atomic<bool> done{false};
    std::atomic<qint64> received{0};
    std::thread client(Client, forward.local, std::ref(done), std::ref(received));
    // processEvents with a time limit never waits: it would spin beside the
    // engine for the whole run.
    while (!done && !owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    client.join();
    if (auto *ssh2 = dynamic_cast<SSH2 *>(owner.current); ssh2 && !owner.closed)
        ssh2->CloseConnection();
    while (!owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    holder.DetachWindow(&owner);
    return received;
}

// The same through `ssh -L`.
qint64 OpenSshForward()
{
    Setup &s = Server();
    const quint16 local = FreePort();
    QProcess ssh;
    ssh.start("/usr/bin/ssh", QStringList{"-N", "-p", QString::number(s.port), "-o", "Ciphers=aes128-ctr", "-o",
                                          "MACs=hmac-sha2-256", "-L",
                                          QString("127.0.0.1:%1:127.0.0.1:%2").arg(local).arg(EchoPort())} +
                                  OpenSshOptions(s) + QStringList{s.user + "@127.0.0.1"});
    for (int i = 0; i < 200 && !Accepts(local); ++i)
        QThread::msleep(50);
    std::atomic<bool> done{false};
    std::atomic<qint64> received{0};
    Client(local, done, received);
    ssh.kill();
    ssh.waitForFinished(5000);
    return received;
}

double ownMibPerSecond = 0;

void Forward(benchmark::State &state, bool own)
{
    if (!Server().ok) {
        state.SkipWithError("no usable sshd");
        return;
    }
    qint64 total = 0;
    qint64 elapsedNs = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        clock.start();
        const qint64 moved = own ? OwnForward() : OpenSshForward();
        elapsedNs += clock.nsecsElapsed();
        if (moved != Size) {
            state.SkipWithError("forward failed");
            return;
        }
        total += moved;
    }
    // Each byte went through the tunnel both ways in that time.
    const double mibPerSecond = double(total) / (1024.0 * 1024.0) / (double(elapsedNs) / 1e9);
    state.SetBytesProcessed(total * 2);
    state.counters["mib_per_s_each_way"] = mibPerSecond;
    if (own)
        ownMibPerSecond = mibPerSecond;
    else if (ownMibPerSecond > 0)
        state.counters["speed_ratio"] = ownMibPerSecond / mibPerSecond;
}

void CorvantelLocalForward(benchmark::State &state) { Forward(state, true); }
void OpenSshLocalForward(benchmark::State &state) { Forward(state, false); }
BENCHMARK(CorvantelLocalForward)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenSshLocalForward)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
