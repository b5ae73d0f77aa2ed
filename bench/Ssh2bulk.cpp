// Bulk throughput of a command session against a local sshd with
// aes128-ctr and hmac-sha2-256: this program's engine (through the socket
// holder and the event loop, as the SCP code drives it) next to OpenSSH's own
// ssh client moving the same bytes. Download: the server runs
// "head -c N /dev/zero"; upload: the server runs "cat > /dev/null".
// Besides MiB/s each benchmark reports the client's CPU seconds per GiB
// moved (this process's own for the engine, the child's for ssh); the
// OpenSSH benchmarks also give this program's figures as ratios of theirs.
#include "core/Interactor.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"

#include "LoopbackSshd.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

using namespace benchsshd;

// Large enough that the connection set-up does not hide the transfer.
constexpr qsizetype Size = qsizetype(512) << 20;
constexpr double GiB = 1024.0 * 1024.0 * 1024.0;

// User and system CPU seconds; the system part (socket calls and wake-ups)
// is reported on its own as well.
struct Cpu {
    double user = 0;
    double system = 0;
};

Cpu CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return {double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6,
            double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6};
}

class Owner : public SCPHandlerSocketOwner {
public:
    void ProtocolReplaced(Protocol *, Protocol *) override {}
    void ConnectionClosed(Protocol *, int) override { closed = true; }
    bool closed = false;
};

Setup &Server()
{
    static int argc = 1;
    static char name[] = "bench_Ssh2bulk";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Setup setup;
    return setup;
}

// One session of this program's engine; the bytes moved, or -1.
qint64 OwnSession(bool download)
{
    Setup &s = Server();
    Options::Get();
    QObject home;
    AppFormSocketHolder holder(&home);
    s.ui.holder = &holder;
    Owner owner;
    _conprofile *profile = LoopbackProfile(s);
    auto *engine = new SSH(&s.ui, false, profile);
    holder.AttachSCPHandler(engine, &owner);
    qint64 moved = 0;
    qsizetype offered = 0;
    static const QByteArray block(1 << 20, 'u');
    SSHWriteCallback write;
    if (!download)
        write = [&](SSHProtocol *, int &size, bool &end, bool &more, uint8_t *&buffer) {
            const int n = int(std::min<qsizetype>({qsizetype(size), Size - offered, block.size()}));
            buffer = new uint8_t[size_t(std::max(n, 1))];
            std::memcpy(buffer, block.constData(), size_t(n));
            size = n;
            offered += n;
            moved += n;
            end = offered == Size;
            more = !end;
        };
    engine->SetCommand(download ? QByteArray("head -c ") + QByteArray::number(Size) + " /dev/zero"
                                : QByteArray("cat > /dev/null"),
                       [&](SSHProtocol *, const uint8_t *, int length, bool) {
                           if (download)
                               moved += length;
                       },
                       write, false);
    engine->Start();
    // Blocks between events as the program's own loop does (the overload
    // with a time limit never waits, and its spinning would be counted as
    // the engine's CPU time).
    while (!owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    holder.DetachWindow(&owner);
    return moved == Size ? moved : -1;
}

qint64 OpenSshSession(bool download)
{
    Setup &s = Server();
    QProcess ssh;
    QStringList args{"-q", "-i", s.key, "-p", QString::number(s.port), "-o", "Ciphers=aes128-ctr", "-o",
                     "MACs=hmac-sha2-256", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                     "-o", "BatchMode=yes", "-o", "Compression=no", s.user + "@127.0.0.1"};
    if (download) {
        args << QString("head -c %1 /dev/zero").arg(Size);
        ssh.setStandardOutputFile(QProcess::nullDevice());
    } else {
        static QString source;
        if (source.isEmpty()) {
            source = s.dir.filePath("upload");
            QFile f(source);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(Size, 'u'));
        }
        args << "cat > /dev/null";
        ssh.setStandardInputFile(source);
    }
    ssh.start("/usr/bin/ssh", args);
    if (!ssh.waitForFinished(120000) || ssh.exitCode() != 0)
        return -1;
    return Size;
}

// MiB/s and CPU seconds per GiB of the last run of each benchmark, for
// the ratios.
struct Figures {
    double mibPerSecond = 0;
    double cpuPerGib = 0;
};
Figures ownFigures[2];

void Bulk(benchmark::State &state, bool own, bool download)
{
    if (!Server().ok) {
        state.SkipWithError("no usable sshd");
        return;
    }
    qint64 total = 0;
    Cpu cpu;
    QElapsedTimer clock;
    qint64 elapsedNs = 0;
    for (auto _ : state) {
        const int who = own ? RUSAGE_SELF : RUSAGE_CHILDREN;
        const Cpu before = CpuSeconds(who);
        clock.start();
        const qint64 moved = own ? OwnSession(download) : OpenSshSession(download);
        elapsedNs += clock.nsecsElapsed();
        const Cpu after = CpuSeconds(who);
        cpu.user += after.user - before.user;
        cpu.system += after.system - before.system;
        if (moved < 0) {
            state.SkipWithError("session failed");
            return;
        }
        total += moved;
    }
    state.SetBytesProcessed(total);
    Figures figures;
    const double gib = double(total) / GiB;
    figures.cpuPerGib = (cpu.user + cpu.system) / gib;
    figures.mibPerSecond = double(total) / (1024.0 * 1024.0) / (double(elapsedNs) / 1e9);
    state.counters["cpu_s_per_gib"] = figures.cpuPerGib;
    state.counters["sys_s_per_gib"] = cpu.system / gib;
    state.counters["mib_per_s"] = figures.mibPerSecond;
    const Figures &ours = ownFigures[download ? 0 : 1];
    if (own) {
        ownFigures[download ? 0 : 1] = figures;
    } else if (ours.mibPerSecond > 0) {
        // This program against OpenSSH: above 1 is faster, below 1 is less CPU.
        state.counters["speed_ratio"] = ours.mibPerSecond / figures.mibPerSecond;
        state.counters["cpu_ratio"] = ours.cpuPerGib / figures.cpuPerGib;
    }
}

void CorvantelDownload(benchmark::State &state) { Bulk(state, true, true); }
void OpenSshDownload(benchmark::State &state) { Bulk(state, false, true); }
void CorvantelUpload(benchmark::State &state) { Bulk(state, true, false); }
void OpenSshUpload(benchmark::State &state) { Bulk(state, false, false); }
BENCHMARK(CorvantelDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenSshDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(CorvantelUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenSshUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
