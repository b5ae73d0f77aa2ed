// SCP transfers of 1 GiB of random data between tmpfs folders over a local
// sshd (aes128-ctr, hmac-sha2-256): this program's transfer engine, download
// and upload, next to OpenSSH's scp in SCP mode ("-O"; its MAC is chosen with
// "-o MACs=", scp has no "-m") with the same algorithms against the same
// server in the same run, first without compression on either side (the
// profile's compression level 0, scp's "Compression=no"), then with zlib on
// both (level 6, OpenSSH's own). Each copy's SHA-256 is compared with the
// source's; the summary at the end gives MiB/s and the ratios.
#include "scp/Scphandler.h"

#include "LoopbackSshd.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <map>
#include <random>

namespace {

using namespace benchsshd;

// Every benchmark here goes through Copy, which makes an empty destination, times one transfer by
// either the program's handler or the scp command, then compares hashes outside the timed part.
// Server and source file are made once, on first use, and shared. Both ends of a transfer are
// folders on this machine, so a download and an upload read the same source and differ only in
// which side sshd plays. Rates and hash results collect in the Files object, which prints them
// when it is destroyed at exit.
constexpr qint64 Size = qint64(1) << 30;

struct Files {
    QString root = QStringLiteral("/dev/shm/cv-scp-bench-%1").arg(getpid());
    // Built from root, which must therefore stay declared above it.
    QString source = root + "/source/data";
    QByteArray sourceHash;
    std::map<QString, double> rates; // MiB/s by benchmark
    std::map<QString, bool> matches;

    Files()
    {
        QDir().mkpath(root + "/source");
        QFile f(source);
        // On failure sourceHash stays empty, which Copy takes as a sign that there is nothing to
        // transfer.
        if (!f.open(QIODevice::WriteOnly))
            return;
        // Incompressible, and the same in every run.
        std::mt19937_64 random(20261216);
        // One block is 1 MiB, so 1024 rounds make the 1 GiB; each round refills all 131072 words,
        // and the hash is taken along the way instead of reading the file again.
        QByteArray block(1 << 20, Qt::Uninitialized);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (qint64 done = 0; done < Size; done += block.size()) {
            auto *words = reinterpret_cast<uint64_t *>(block.data());
            for (size_t i = 0; i < size_t(block.size()) / 8; ++i)
                words[i] = random();
            f.write(block);
            hash.addData(block);
        }
        sourceHash = hash.result();
    }
    ~Files()
    {
        QDir(root).removeRecursively();
        if (rates.empty())
            return;
        std::printf("\nSCP 1 GiB of random data over loopback sshd (aes128-ctr, hmac-sha2-256):\n");
        for (const auto &[name, rate] : rates)
            std::printf("  %-32s %8.1f MiB/s  sha256 %s\n", qPrintable(name), rate,
                        matches[name] ? "match" : "MISMATCH");
        for (const char *mode : {"", "Compressed"})
            for (const char *way : {"Download", "Upload"}) {
                // The key is put together just as Copy builds its name, for example
                // CorvantelDownloadCompressed. A benchmark without a result gives 0, and its ratio
                // is not printed.
                const double own = rates[QStringLiteral("Corvantel") + way + mode],
                             theirs = rates[QStringLiteral("OpenSsh") + way + mode];
                if (own > 0 && theirs > 0)
                    std::printf("  %-8s %-12s Corvantel / scp -O = %.2f\n", way,
                                *mode ? "compressed" : "uncompressed", own / theirs);
            }
    }
};

Setup &Server()
{
    static int argc = 1;
    static char name[] = "bench_Scptransfer";
    static char *argv[] = {name, nullptr};
    // Declared before the server set-up, so at exit the server is stopped while the application
    // object still exists.
    static QCoreApplication app(argc, argv);
    static Setup setup;
    return setup;
}

Files &Data()
{
    static Files files;
    return files;
}

// Returns an empty array when the file cannot be opened or read. That never equals the source's
// hash, since Copy refuses to run with an empty one.
QByteArray HashOf(const QString &path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return QByteArray();
    return hash.result();
}

// A fresh destination folder for one copy.
QString Fresh(const QString &name)
{
    const QString path = Data().root + "/" + name;
    // Removes what an earlier run left, so an old copy cannot pass the hash check in place of a
    // new one.
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

// zlib's level for both sides when compressed: OpenSSH always uses 6.
constexpr int CompressionLevel = 6;

bool OwnTransfer(bool download, bool compressed, const QString &into)
{
    Setup &s = Server();
    QObject home;
    // The handler and its interactors use this holder, so it is declared first and the handler is
    // reset before it goes out of scope.
    AppFormSocketHolder holder(&home);
    auto handler = std::make_unique<SCPHandler>();
    handler->NewInteractor = [&holder]() -> Interactor * {
        auto *asker = new QuietInteractor;
        asker->holder = &holder;
        return asker;
    };
    handler->GetSocketHolder = [&holder]() -> SocketHolder * { return &holder; };
    _conprofile *profile = LoopbackProfile(s);
    profile->compresslevel = compressed ? CompressionLevel : 0;
    handler->AddTransfer(download ? SCPRequest::Download(profile, Data().source, into)
                                  : SCPRequest::Upload(profile, Data().source, into));
    // Freed before the transfer starts; the pointer must not be used below.
    FreeProfiles(profile);
    handler->StartTransfers();
    // The argument picks the upload queue when true. The queue holds just the one request added
    // above, so front() is valid.
    const scptransfer *t = handler->Queue(!download).front();
    // A final state alone is not enough: the loop also waits until the transfer has let go of its
    // protocol object, so the handler is not destroyed with a connection still attached.
    while (!(IsFinalState(t->state) && !t->protocol))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // Read before the reset, because t points into the handler's queue.
    const bool finished = t->state == SCPState::Finished;
    handler.reset();
    // Lets events posted during the teardown run while the holder still exists.
    QCoreApplication::processEvents();
    return finished;
}

bool OpenSshTransfer(bool download, bool compressed, const QString &into)
{
    Setup &s = Server();
    const QString remote = s.user + "@127.0.0.1:";
    QStringList args = QStringList{"-q", "-O", "-c", "aes128-ctr", "-o", "MACs=hmac-sha2-256", "-P",
                                   QString::number(s.port)} +
                       OpenSshOptions(s);
    // The first value given wins over the shared "Compression=no".
    if (compressed)
        args = QStringList{"-o", "Compression=yes"} + args;
    args << (download ? remote + Data().source : Data().source) << (download ? into : remote + into);
    QProcess scp;
    scp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    scp.start("/usr/bin/scp", args);
    return scp.waitForFinished(-1) && scp.exitStatus() == QProcess::NormalExit && scp.exitCode() == 0;
}

void Copy(benchmark::State &state, bool own, bool download, bool compressed = false)
{
    if (!Server().ok || Data().sourceHash.isEmpty()) {
        state.SkipWithError("no usable sshd or tmpfs");
        return;
    }
    // Serves as the destination folder's name and as the key for the summary.
    const QString name = QString::fromLatin1(own ? "Corvantel" : "OpenSsh") + (download ? "Download" : "Upload") +
                         (compressed ? "Compressed" : "");
    bool match = true;
    double seconds = 0;
    int64_t copies = 0;
    for (auto _ : state) {
        const QString into = Fresh(name);
        QElapsedTimer timer;
        // Runs around the transfer alone. Log-in counts for both sides, and for scp also the start
        // of its process.
        timer.start();
        const bool ok = own ? OwnTransfer(download, compressed, into) : OpenSshTransfer(download, compressed, into);
        const double took = timer.nsecsElapsed() / 1e9;
        seconds += took;
        state.SetIterationTime(took);
        // Returns before a rate is stored, so a failed benchmark does not show up in the summary.
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
        // One differing copy makes the whole benchmark a mismatch; later good copies do not clear
        // it.
        match = match && HashOf(into + "/data") == Data().sourceHash;
        // Frees the space at once, so tmpfs needs room for the source and one copy, 2 GiB, not for
        // every iteration.
        QDir(into).removeRecursively();
        ++copies;
    }
    state.SetBytesProcessed(copies * Size);
    state.counters["sha256_match"] = match ? 1 : 0;
    // Two copies in 4 seconds give 2048 MiB / 4 = 512 MiB/s.
    Data().rates[name] = seconds > 0 ? double(copies * Size) / double(1 << 20) / seconds : 0;
    Data().matches[name] = match;
}

// The flags are own, download and compressed, the last one false by default.
void CorvantelDownload(benchmark::State &state) { Copy(state, true, true); }
void OpenSshDownload(benchmark::State &state) { Copy(state, false, true); }
void CorvantelUpload(benchmark::State &state) { Copy(state, true, false); }
void OpenSshUpload(benchmark::State &state) { Copy(state, false, false); }
// Each of the program's benchmarks is registered next to its scp counterpart, so the two sides of
// a ratio run one after the other.
BENCHMARK(CorvantelDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(OpenSshDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(CorvantelUpload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(OpenSshUpload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
void CorvantelDownloadCompressed(benchmark::State &state) { Copy(state, true, true, true); }
void OpenSshDownloadCompressed(benchmark::State &state) { Copy(state, false, true, true); }
void CorvantelUploadCompressed(benchmark::State &state) { Copy(state, true, false, true); }
void OpenSshUploadCompressed(benchmark::State &state) { Copy(state, false, false, true); }
BENCHMARK(CorvantelDownloadCompressed)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(OpenSshDownloadCompressed)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(CorvantelUploadCompressed)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(OpenSshUploadCompressed)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

} // namespace
