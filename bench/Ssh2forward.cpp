// Throughput and CPU cost of a local port forward through a local sshd with
// aes256-ctr and hmac-sha2-256: this program's engine next to OpenSSH's
// `ssh -L` with the same algorithms and server, one after the other in the
// same run, both directions, with compression off and then on at both ends.
//
// Neither end of the tunnel limits it: a generator thread writes a fixed
// pseudo-random pattern straight from memory, and a sink thread reads it,
// counts it and checks every byte. For a download the generator sits behind
// the forward's target and the sink connects to the forwarded port; for an
// upload the other way round. Only the transfer is timed, from the connect to
// the sink's last byte. The client's CPU is taken over the same span: for
// this program the process's own CPU less what the generator and sink
// threads used, for ssh its user and system time from the kernel.
//
// Reports per client MiB/s and CPU seconds per GiB (`cpu_s_per_gib`), and on
// OpenSSH's line this program's figures as ratios of its own.
#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"

#include "LoopbackSshd.h"

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace benchsshd;

// Bytes per transfer; CV_FORWARD_BENCH_MIB sets another amount for a quick run.
const qint64 Size = [] {
    const qint64 mib = qEnvironmentVariableIntValue("CV_FORWARD_BENCH_MIB");
    return (mib > 0 ? mib : 1024) << 20;
}();

// The data: a pseudo-random block repeated. A mebibyte is far beyond the
// compressor's window, so compression finds nothing to take out.
constexpr size_t PatternSize = 1 << 20;
const std::vector<char> &Pattern()
{
    static const std::vector<char> pattern = [] {
        std::vector<char> p(PatternSize);
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < PatternSize; i += 8) {
            const uint64_t v = rng();
            std::memcpy(p.data() + i, &v, 8);
        }
        return p;
    }();
    return pattern;
}

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

// Another process's user and system time so far, as its rusage counts them.
double ChildCpuSeconds(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

// Writes Size bytes of the pattern, then ends the sending side.
void Generate(int fd)
{
    const std::vector<char> &pattern = Pattern();
    qint64 sent = 0;
    while (sent < Size) {
        const size_t at = size_t(sent % qint64(PatternSize));
        const size_t n = size_t(std::min<qint64>(qint64(PatternSize - at), Size - sent));
        const ssize_t w = ::send(fd, pattern.data() + at, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        sent += w;
    }
    ::shutdown(fd, SHUT_WR);
}

// Reads until Size bytes have come or the stream ends; returns how many of
// them matched the pattern in place (a mismatch stops the count).
qint64 Sink(int fd)
{
    const std::vector<char> &pattern = Pattern();
    static thread_local std::vector<char> buffer(1 << 18);
    qint64 got = 0;
    while (got < Size) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t checked = 0;
        while (checked < size_t(n)) {
            const size_t at = size_t((got + qint64(checked)) % qint64(PatternSize));
            const size_t k = std::min(size_t(n) - checked, PatternSize - at);
            if (std::memcmp(buffer.data() + checked, pattern.data() + at, k) != 0)
                return -1;
            checked += k;
        }
        got += n;
    }
    return got;
}

// The forward's target: a listening socket on a free port of 127.0.0.1.
struct Target {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    quint16 port = 0;
    Target()
    {
        sockaddr_in a = Loopback(0);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Target() { ::close(fd); }
};

// Whether something listens on the port: a bind to it fails. (A test
// connection would reach the target through the forward.)
bool Listening(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// What one transfer moved, how long it took and what the generator and the
// sink cost in CPU (to be taken off the process's own).
struct Moved {
    qint64 bytes = 0;
    qint64 nanoseconds = 0;
    double helperCpu = 0;
};

// Runs the generator and the sink across the forward at `local` whose target
// is `target`; sets `done` when finished and wakes the main thread's event
// loop, which waits for events rather than polling.
void Transfer(quint16 local, Target &target, bool download, std::atomic<bool> &done, Moved &moved)
{
    auto finish = [&done] {
        done = true;
        if (QAbstractEventDispatcher *dispatcher = QCoreApplication::eventDispatcher())
            dispatcher->wakeUp();
    };
    std::atomic<qint64> sunk{0};
    std::atomic<double> farCpu{0};
    QElapsedTimer clock;
    clock.start();
    std::thread far([&] {
        // A forward that never reaches the target (its connect failed)
        // must not leave this thread waiting for good.
        pollfd ready{target.fd, POLLIN, 0};
        const int fd = ::poll(&ready, 1, 60000) == 1 ? ::accept(target.fd, nullptr, nullptr) : -1;
        if (fd >= 0) {
            if (download)
                Generate(fd);
            else
                sunk = Sink(fd);
            ::close(fd);
        }
        farCpu = ThreadCpuSeconds();
    });
    const double cpu0 = ThreadCpuSeconds();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(local);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
        if (download)
            sunk = Sink(fd);
        else
            Generate(fd);
    }
    // The upload's sink is on the far thread: its last byte ends the time.
    if (download)
        moved.nanoseconds = clock.nsecsElapsed();
    ::close(fd);
    far.join();
    if (!download)
        moved.nanoseconds = clock.nsecsElapsed();
    moved.bytes = sunk;
    moved.helperCpu = ThreadCpuSeconds() - cpu0 + farCpu;
    finish();
}

class Owner : public SCPHandlerSocketOwner {
public:
    void ProtocolReplaced(Protocol *, Protocol *next) override { current = next; }
    void ConnectionClosed(Protocol *, int) override { closed = true; }
    Protocol *current = nullptr;
    bool closed = false;
};

Setup &Server()
{
    static int argc = 1;
    static char name[] = "bench_Ssh2forward";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Setup setup;
    static const bool aes256 = [] {
        SSHOptions &o = SSHOptions::Instance();
        for (int i = 0; i < SSHOptions::SSH2CipherCount; ++i)
            o.ssh2Ciphers.enabled[i] = QByteArray(SSH2::CipherNames()[i]) == "aes256-ctr";
        return true;
    }();
    (void)aes256;
    return setup;
}

// A client's figures for one transfer.
struct Figures {
    qint64 bytes = 0;
    double seconds = 0;
    double cpu = 0;
};

// One transfer through this program's engine.
Figures OwnForward(bool download, bool compression)
{
    Setup &s = Server();
    Options::Get();
    Target target;
    QObject home;
    AppFormSocketHolder holder(&home);
    s.ui.holder = &holder;
    Owner owner;
    _conprofile *profile = LoopbackProfile(s);
    profile->compresslevel = compression ? 6 : 0;
    portforward forward;
    forward.local = FreePort();
    forward.remotehost = "127.0.0.1";
    forward.remote = target.port;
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
    for (int i = 0; i < 3000 && !owner.closed && !Listening(forward.local); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::atomic<bool> done{false};
    Moved moved;
    const double cpu0 = ProcessCpuSeconds();
    std::thread client(Transfer, forward.local, std::ref(target), download, std::ref(done), std::ref(moved));
    // processEvents with a time limit never waits: it would spin beside the
    // engine for the whole run.
    while (!done && !owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    client.join();
    const double cpu = ProcessCpuSeconds() - cpu0 - moved.helperCpu;
    if (owner.current && !owner.closed)
        owner.current->Shutdown();
    while (!owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    holder.DetachWindow(&owner);
    return {moved.bytes, double(moved.nanoseconds) / 1e9, cpu};
}

// The same through `ssh -L`.
Figures OpenSshForward(bool download, bool compression)
{
    Setup &s = Server();
    Target target;
    const quint16 local = FreePort();
    QProcess ssh;
    ssh.start("/usr/bin/ssh", QStringList{"-N", "-p", QString::number(s.port), "-o", "Ciphers=aes256-ctr", "-o",
                                          "MACs=hmac-sha2-256", "-L",
                                          QString("127.0.0.1:%1:127.0.0.1:%2").arg(local).arg(target.port)} +
                                  OpenSshOptions(s, compression) + QStringList{s.user + "@127.0.0.1"});
    for (int i = 0; i < 1200 && !Listening(local); ++i)
        QThread::msleep(25);
    std::atomic<bool> done{false};
    Moved moved;
    const double cpu0 = ChildCpuSeconds(ssh.processId());
    Transfer(local, target, download, done, moved);
    const double cpu = ChildCpuSeconds(ssh.processId()) - cpu0;
    ssh.kill();
    ssh.waitForFinished(5000);
    return {moved.bytes, double(moved.nanoseconds) / 1e9, cpu};
}

Figures own;

void Forward(benchmark::State &state, bool mine, bool download, bool compression)
{
    if (!Server().ok) {
        state.SkipWithError("no usable sshd");
        return;
    }
    Figures total;
    for (auto _ : state) {
        const Figures f = mine ? OwnForward(download, compression) : OpenSshForward(download, compression);
        if (f.bytes != Size) {
            state.SkipWithError(f.bytes < 0 ? "data arrived changed" : "forward failed");
            return;
        }
        state.SetIterationTime(f.seconds);
        total.bytes += f.bytes;
        total.seconds += f.seconds;
        total.cpu += f.cpu;
    }
    const double mib = double(total.bytes) / (1024.0 * 1024.0);
    state.SetBytesProcessed(total.bytes);
    state.counters["mib_per_s"] = mib / total.seconds;
    state.counters["cpu_s_per_gib"] = total.cpu / (mib / 1024.0);
    if (mine) {
        own = total;
    } else if (own.bytes > 0) {
        const double ownMib = double(own.bytes) / (1024.0 * 1024.0);
        state.counters["speed_ratio"] = (ownMib / own.seconds) / (mib / total.seconds);
        state.counters["cpu_ratio"] = (own.cpu / ownMib) / (total.cpu / mib);
        own = {};
    }
}

void Register()
{
    for (const bool compression : {false, true}) {
        for (const bool download : {true, false}) {
            for (const bool mine : {true, false}) {
                const std::string name = std::string("Forward/") + (download ? "download" : "upload") +
                                         (compression ? "/zlib/" : "/plain/") + (mine ? "Corvantel" : "OpenSSH");
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) {
                    Forward(state, mine, download, compression);
                })->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
            }
        }
    }
}

[[maybe_unused]] const bool registered = (Register(), true);

} // namespace
