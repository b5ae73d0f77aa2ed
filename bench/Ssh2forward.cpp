// Throughput of a local port forward through a local sshd with aes128-ctr
// and hmac-sha2-256: this program's engine next to OpenSSH's `ssh -L` with
// the same algorithms and server. The forward's target is a socat echo
// server; a client thread pair sends Size bytes and reads the same bytes
// back, so the data crosses the tunnel once each way. Only the transfer is
// timed, from the client's connect to its last byte. Reports MiB/s per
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

// What one run moved and how long the moving took (log-in and start-up not
// counted, on either side).
struct Moved {
    qint64 bytes = 0;
    qint64 nanoseconds = 0;
};

// Sends Size bytes to the port and reads them back on two threads; sets
// `done` when finished, with the count of bytes that came back and the time
// from connecting to the last byte, and wakes the main thread's event loop,
// which waits for events rather than polling.
void Client(quint16 port, std::atomic<bool> &done, Moved &moved)
{
    QElapsedTimer clock;
    clock.start();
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
    moved.nanoseconds = clock.nsecsElapsed();
    ::close(fd);
    moved.bytes = got;
    finish();
}

// One run through this program's engine.
Moved OwnForward()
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
    // The far side's shell start-up (the user's start-up files) is over
    // before the data flows; `ssh -N` starts none.
    bool started = false;
    const auto onData = [&](SSHProtocol *, const uint8_t *data, int length, bool extended) {
        started |= data && !extended &&
                   QByteArray::fromRawData(reinterpret_cast<const char *>(data), length).contains("ready");
    };
    engine->SetCommand("echo ready; exec sleep 600", onData, nullptr, false);
    holder.AttachSCPHandler(engine, &owner);
    engine->Start();
    while (!started && !owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::atomic<bool> done{false};
    Moved moved;
    std::thread client(Client, forward.local, std::ref(done), std::ref(moved));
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
    return moved;
}

// The same through `ssh -L`.
Moved OpenSshForward()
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
    Moved moved;
    Client(local, done, moved);
    ssh.kill();
    ssh.waitForFinished(5000);
    return moved;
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
    for (auto _ : state) {
        const Moved moved = own ? OwnForward() : OpenSshForward();
        if (moved.bytes != Size) {
            state.SkipWithError("forward failed");
            return;
        }
        state.SetIterationTime(double(moved.nanoseconds) / 1e9);
        elapsedNs += moved.nanoseconds;
        total += moved.bytes;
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
BENCHMARK(CorvantelLocalForward)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(OpenSshLocalForward)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace
