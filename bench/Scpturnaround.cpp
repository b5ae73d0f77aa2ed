// Where an SCP download waits on the other side rather than on bytes: this
// program's transfer engine next to OpenSSH's scp in SCP mode ("-O"), both
// against the same local sshd in the same run, with the same algorithms
// (curve25519-sha256, what both pick from a default server, unless
// CV_BENCH_KEX names another method,
// aes128-ctr, hmac-sha2-256, no compression).
// - Rekeying: 200 MiB of random data from a server with "RekeyLimit 1M", so
//   about two hundred key exchanges happen under way (OpenSSH's client
//   re-keys at the same limit by itself).
// - SmallFiles: a folder of 20,000 files of 0 to 4 KiB, downloaded whole
//   ("scp -O -r"): two turns of the exchange per file and almost no data.
// Every copy is compared with its source; the summary at the end gives the
// seconds of each and the ratios.
#include "scp/Scphandler.h"

#include "LoopbackSshd.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

namespace {

using namespace benchsshd;

constexpr qint64 LargeSize = qint64(200) << 20;
constexpr int SmallCount = 20000;
constexpr int SmallMax = 4096;
// Forced on the server, so that both clients run the same exchange at every
// re-key; CV_BENCH_KEX names another method.
const char *KexMethod()
{
    const char *named = std::getenv("CV_BENCH_KEX");
    return named && *named ? named : "curve25519-sha256";
}

struct Files {
    QString root = QStringLiteral("/dev/shm/cv-scp-turns-%1").arg(getpid());
    QString large = root + "/source/large";
    QString small = root + "/source/small";
    QByteArray largeHash;
    QByteArray smallHash;
    std::map<QString, double> seconds; // per copy, by benchmark
    std::map<QString, bool> matches;

    Files()
    {
        QDir().mkpath(small);
        // Incompressible, and the same in every run.
        std::mt19937_64 random(20261217);
        QFile f(large);
        if (!f.open(QIODevice::WriteOnly))
            return;
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 done = 0; done < LargeSize; done += block.size()) {
            auto *words = reinterpret_cast<uint64_t *>(block.data());
            for (size_t i = 0; i < size_t(block.size()) / 8; ++i)
                words[i] = random();
            f.write(block);
        }
        f.close();
        largeHash = HashOfFile(large);
        for (int i = 0; i < SmallCount; ++i) {
            QFile one(small + QStringLiteral("/f%1").arg(i, 5, 10, QLatin1Char('0')));
            if (!one.open(QIODevice::WriteOnly))
                return;
            const qsizetype n = qsizetype(random() % (SmallMax + 1));
            QByteArray bytes(n, Qt::Uninitialized);
            for (qsizetype k = 0; k < n; ++k)
                bytes[k] = char(random());
            one.write(bytes);
        }
        smallHash = HashOfTree(small);
    }
    ~Files()
    {
        QDir(root).removeRecursively();
        if (seconds.empty())
            return;
        std::printf("\nSCP downloads over loopback sshd (%s, aes128-ctr, hmac-sha2-256):\n", KexMethod());
        for (const auto &[name, s] : seconds)
            std::printf("  %-24s %8.3f s per copy  %s\n", qPrintable(name), s, matches[name] ? "match" : "MISMATCH");
        for (const char *what : {"Rekeying", "SmallFiles"}) {
            const double own = seconds[QStringLiteral("Corvantel") + what],
                         theirs = seconds[QStringLiteral("OpenSsh") + what];
            if (own > 0 && theirs > 0)
                std::printf("  %-10s time Corvantel / scp -O = %.2f\n", what, own / theirs);
        }
    }

    static QByteArray HashOfFile(const QString &path)
    {
        QFile f(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
            return QByteArray();
        return hash.result();
    }
    // Names and contents of a flat folder, in name order.
    static QByteArray HashOfTree(const QString &path)
    {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const QStringList names = QDir(path).entryList(QDir::Files, QDir::Name);
        for (const QString &name : names) {
            hash.addData(name.toUtf8());
            hash.addData(HashOfFile(path + "/" + name));
        }
        return names.size() == SmallCount ? hash.result() : QByteArray();
    }
};

Setup &Server()
{
    static int argc = 1;
    static char name[] = "bench_Scpturnaround";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Setup setup;
    static const bool restarted = [] {
        setup.ok = setup.ok && setup.Start(QByteArray("RekeyLimit 1M\nKexAlgorithms ") + KexMethod() + "\n");
        return setup.ok;
    }();
    (void)restarted;
    return setup;
}

Files &Data()
{
    static Files files;
    return files;
}

QString Fresh(const QString &name)
{
    const QString path = Data().root + "/" + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

bool OwnDownload(const QString &source, const QString &into)
{
    Setup &s = Server();
    QObject home;
    AppFormSocketHolder holder(&home);
    auto handler = std::make_unique<SCPHandler>();
    handler->NewInteractor = [&holder]() -> Interactor * {
        auto *asker = new QuietInteractor;
        asker->holder = &holder;
        return asker;
    };
    handler->GetSocketHolder = [&holder]() -> SocketHolder * { return &holder; };
    _conprofile *profile = LoopbackProfile(s);
    handler->AddTransfer(SCPRequest::Download(profile, source, into));
    FreeProfiles(profile);
    handler->StartTransfers();
    const scptransfer *t = handler->Queue(false).front();
    // Blocks between events as the program's own loop does (the overload
    // with a time limit never waits: its spinning would take the cores the
    // server and scp run on).
    while (!(IsFinalState(t->state) && !t->protocol))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const bool finished = t->state == SCPState::Finished;
    handler.reset();
    QCoreApplication::processEvents();
    return finished;
}

bool OpenSshDownload(const QString &source, const QString &into, bool folder)
{
    Setup &s = Server();
    QStringList args = QStringList{"-q", "-O", "-c", "aes128-ctr", "-o", "MACs=hmac-sha2-256", "-o",
                                   QStringLiteral("KexAlgorithms=") + KexMethod(), "-P", QString::number(s.port)} +
                       OpenSshOptions(s);
    if (folder)
        args << "-r";
    args << s.user + "@127.0.0.1:" + source << into;
    QProcess scp;
    scp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    scp.start("/usr/bin/scp", args);
    return scp.waitForFinished(-1) && scp.exitStatus() == QProcess::NormalExit && scp.exitCode() == 0;
}

void Copy(benchmark::State &state, bool own, bool folder)
{
    Files &data = Data();
    const QByteArray &sourceHash = folder ? data.smallHash : data.largeHash;
    if (!Server().ok || sourceHash.isEmpty()) {
        state.SkipWithError("no usable sshd or tmpfs");
        return;
    }
    const QString name = QString::fromLatin1(own ? "Corvantel" : "OpenSsh") + (folder ? "SmallFiles" : "Rekeying");
    const QString source = folder ? data.small : data.large;
    bool match = true;
    double seconds = 0;
    int64_t copies = 0;
    for (auto _ : state) {
        const QString into = Fresh(name);
        QElapsedTimer timer;
        timer.start();
        const bool ok = own ? OwnDownload(source, into) : OpenSshDownload(source, into, folder);
        const double took = double(timer.nsecsElapsed()) / 1e9;
        seconds += took;
        state.SetIterationTime(took);
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
        match = match && (folder ? Files::HashOfTree(into + "/small") : Files::HashOfFile(into + "/large")) ==
                             sourceHash;
        QDir(into).removeRecursively();
        ++copies;
    }
    if (folder)
        state.SetItemsProcessed(copies * SmallCount);
    else
        state.SetBytesProcessed(copies * LargeSize);
    state.counters["match"] = match ? 1 : 0;
    data.seconds[name] = copies ? seconds / double(copies) : 0;
    data.matches[name] = match;
}

void CorvantelRekeying(benchmark::State &state) { Copy(state, true, false); }
void OpenSshRekeying(benchmark::State &state) { Copy(state, false, false); }
void CorvantelSmallFiles(benchmark::State &state) { Copy(state, true, true); }
void OpenSshSmallFiles(benchmark::State &state) { Copy(state, false, true); }
BENCHMARK(CorvantelRekeying)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(OpenSshRekeying)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(CorvantelSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(OpenSshSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace
