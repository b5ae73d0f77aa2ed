// The file manager's listing of a 100,000-entry folder on tmpfs over a local
// sshd: into the window (command, parse, list) next to OpenSSH's
// `ssh host 'cd folder; ls -laF' >/dev/null` against the same server in the
// same run, and the ls parser alone in entries per second. The summary at the
// end gives the ratio.
#include "scp/Scpremote.h"
#include "scp/forms/frmSCP.h"

#include "LoopbackSshd.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include <fcntl.h>

#include <cstdio>
#include <map>

namespace {

using namespace benchsshd;

// Compares the window filling its list from sshd, OpenSSH's client running ls with its output
// thrown away, and the parser fed from memory. The first two share one server and one folder, made
// when a benchmark first asks for them and kept for later ones. Each of these two leaves its mean
// time in the folder object, whose destructor removes the files and prints the figures when the
// process exits.
constexpr int Entries = 100000;

struct Folder {
    QString path = QStringLiteral("/dev/shm/cv-scpfm-bench-%1").arg(getpid());
    // Mean seconds by benchmark name; a benchmark that was skipped or failed early has no entry
    // and so no line in the summary.
    std::map<QString, double> seconds;
    bool ok = false;

    Folder()
    {
        ok = QDir().mkpath(path);
        const QByteArray base = QFile::encodeName(path) + "/entry ";
        // Stops at the first file that cannot be created; ok then stays false and the benchmarks
        // skip themselves.
        for (int i = 0; ok && i < Entries; ++i) {
            const int fd = ::open((base + QByteArray::number(i)).constData(), O_CREAT | O_WRONLY, 0644);
            ok = fd >= 0;
            if (fd >= 0)
                ::close(fd);
        }
    }
    ~Folder()
    {
        QDir(path).removeRecursively();
        if (seconds.empty())
            return;
        std::printf("\nListing %d entries over loopback sshd (mean seconds per listing):\n", Entries);
        for (const auto &[name, s] : seconds)
            std::printf("  %-22s %8.3f s\n", qPrintable(name), s);
        // Indexing the map yields 0 for a benchmark that did not run, and the ratio is then left
        // out.
        const double own = seconds["WindowListing"], theirs = seconds["OpenSshLsLaF"];
        if (own > 0 && theirs > 0)
            std::printf("  window / ssh ls -laF = %.2f\n", own / theirs);
        std::fflush(stdout);
    }
};

Setup &Server()
{
    // QApplication keeps references to argc and argv, so both must last as long as it does.
    static int argc = 1;
    static char name[] = "bench_Scpfilemanager";
    static char *argv[] = {name, nullptr};
    // Must come before the QApplication, which reads the variable when it is made. The 0 keeps a
    // platform the caller has already set.
    static bool platform = (setenv("QT_QPA_PLATFORM", "offscreen", 0), true);
    // Never destroyed: its exit-time clean-up would run after the
    // toolkit's own globals are gone.
    static QApplication *app = new QApplication(argc, argv);
    (void)app;
    // Made after the application object; its destructor stops sshd at exit.
    static Setup setup;
    (void)platform;
    return setup;
}

Folder &Data()
{
    static Folder folder;
    return folder;
}

void WindowListing(benchmark::State &state)
{
    Setup &s = Server();
    // The server is checked first, so the 100,000 files are not created when there is no sshd to
    // list them.
    if (!s.ok || !Data().ok) {
        state.SkipWithError("no usable sshd or tmpfs");
        return;
    }
    QObject home;
    AppFormSocketHolder holder(&home);
    TSCPForm::Seams &seams = TSCPForm::GetSeams();
    // The seams are shared by all windows, and the replacements below refer to the local holder.
    // They must be put back before this function returns.
    const TSCPForm::Seams saved = seams;
    seams.GetSocketHolder = [&holder]() -> SocketHolder * { return &holder; };
    seams.NewInteractor = [&holder]() -> Interactor * {
        auto *asker = new QuietInteractor;
        asker->holder = &holder;
        return asker;
    };
    seams.UpdateStoredProfile = nullptr;
    double total = 0;
    int64_t runs = 0;
    size_t listed = 0;
    for (auto _ : state) {
        auto *window = new TSCPForm;
        window->show();
        _conprofile *profile = LoopbackProfile(s);
        profile->scprempath = Data().path;
        QElapsedTimer timer;
        timer.start();
        window->Connect(profile);
        // The window drops its connection when the listing is over, which ends the timing. The
        // time covers connecting, logging in, the command and filling the list, but not creating
        // or showing the window.
        while (window->CurrentConnection())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        const double took = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(took);
        total += took;
        ++runs;
        // Read before the window, which owns the list, is deleted; the count of the last run is
        // the one checked below.
        listed = window->RemoteItems().size();
        delete window;
        QCoreApplication::processEvents();
    }
    // The ended connections are handed back to the holder before it goes.
    for (int i = 0; i < 20 && holder.EntryCount() > 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    seams = saved;
    if (listed != size_t(Entries))
        state.SkipWithError("not every entry was listed");
    state.counters["entries"] = double(listed);
    Data().seconds["WindowListing"] = runs ? total / double(runs) : 0;
}

void OpenSshLsLaF(benchmark::State &state)
{
    Setup &s = Server();
    if (!s.ok || !Data().ok) {
        state.SkipWithError("no usable sshd or tmpfs");
        return;
    }
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        QProcess ssh;
        ssh.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        ssh.start("/usr/bin/ssh", OpenSshOptions(s) + QStringList{"-c", "aes128-ctr", "-m", "hmac-sha2-256", "-p",
                                                                  QString::number(s.port), s.user + "@127.0.0.1",
                                                                  "cd '" + Data().path + "'; ls -laF"});
        // Waits without a time limit. The measured time includes starting the ssh process and
        // logging in, as the window's time includes its own log-in.
        const bool ok = ssh.waitForFinished(-1) && ssh.exitCode() == 0;
        const double took = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(took);
        if (!ok) {
            state.SkipWithError("ssh failed");
            return;
        }
        total += took;
        ++runs;
    }
    Data().seconds["OpenSshLsLaF"] = runs ? total / double(runs) : 0;
}

// The same folder's ls -laF output as a pty delivers it, parsed in 16 KiB pieces.
void ParserAlone(benchmark::State &state)
{
    // The folder line answers the CurrentDirectory state the parser begins in, and the total line
    // follows as in real ls output. Neither may be counted as an entry, or the check at the end
    // fails.
    QByteArray output = "/dev/shm/folder\r\ntotal 0\r\n";
    for (int i = 0; i < Entries; ++i)
        output += "-rw-r--r-- 1 root root 0 Dec 16 14:20 entry " + QByteArray::number(i) + "\r\n";
    _conprofile *profile = NewProfile(true);
    size_t parsed = 0;
    for (auto _ : state) {
        SCPListingParser parser(profile);
        parser.serverType = SCPServer::Unix;
        parser.Begin(SCPParseState::CurrentDirectory, false, false);
        parsed = 0;
        // Pieces end at fixed offsets, mostly in the middle of a line, so the parser has to carry
        // an unfinished line over to the next Feed.
        for (qsizetype at = 0; at < output.size(); at += 16384) {
            const qsizetype n = std::min<qsizetype>(16384, output.size() - at);
            parser.Feed(reinterpret_cast<const uint8_t *>(output.constData() + at), size_t(n));
            parsed += parser.added.size();
            // Emptied after each piece, so that parsed adds up only new entries.
            parser.added.clear();
        }
        benchmark::DoNotOptimize(parsed);
    }
    FreeProfiles(profile);
    state.SetItemsProcessed(int64_t(state.iterations()) * Entries);
    if (parsed != size_t(Entries))
        state.SkipWithError("not every entry was parsed");
}

// Manual time takes the seconds given to SetIterationTime, which leaves out the set-up and
// clean-up inside the loop.
BENCHMARK(WindowListing)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(OpenSshLsLaF)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(ParserAlone)->Unit(benchmark::kMillisecond);

} // namespace
