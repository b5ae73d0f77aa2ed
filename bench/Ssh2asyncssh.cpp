// Bulk throughput of a command session against asyncssh (Debian's
// python3-asyncssh, started from the tests' peer script) re-keying after
// every MiB it sends: this program's engine next to OpenSSH's own ssh
// client moving the same bytes through the same server. Download: the
// server's "source N"; upload: its "sink". asyncssh itself (Python) is the
// slower end here, so the figures say whether the client keeps up with a
// server that re-keys all through, not what the engine can do at most (that
// is bench_Ssh2bulk's). Besides MiB/s each benchmark reports the number of
// re-keys the server logged per run.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "tests/support/QuietInteractor.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>

namespace {

// Times whole sessions that move a fixed 128 MiB, one client per benchmark, against a single peer
// process shared by them all. TheServer starts that peer on first use, and Bulk asks for it before
// any clock runs. Bulk then times OwnSession or OpenSshSession, each of which returns Size or -1,
// so a partial transfer never enters the figures. The re-key counter comes from the peer's log,
// which grows over the process's life, so Bulk works with the difference between two readings.
constexpr qsizetype Size = qsizetype(128) << 20;
constexpr const char *User = "cvbench";
// Goes unquoted into the echo line of the askpass script, so it must stay free of spaces and
// characters special to the shell.
constexpr const char *Password = "Bench-Pw-1";

struct Server {
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    bool ok = false;

    Server()
    {
        const QString portFile = dir.filePath("port");
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("/usr/bin/python3", {CV_SOURCE_DIR "/tests/support/asyncsshpeer.py", "--port-file", portFile,
                                           "--log", dir.filePath("log"), "--hostkey", dir.filePath("host.pem"),
                                           "--user", User, "--password", Password, "--rekey-bytes", "1M"});
        // The port file's appearance is the sign that the peer is up. The wait ends after 600
        // rounds of 100 ms, about a minute; with no file, or no number in it, port stays 0 and ok
        // becomes false.
        for (int i = 0; i < 600 && !QFile::exists(portFile); ++i)
            QThread::msleep(100);
        QFile f(portFile);
        port = f.open(QIODevice::ReadOnly) ? quint16(f.readAll().toUInt()) : 0;
        ok = port != 0;
        // OpenSSH's client takes the password from a helper.
        QFile ask(dir.filePath("askpass"));
        ok = ok && ask.open(QIODevice::WriteOnly) && ask.write(QByteArray("#!/bin/sh\necho ") + Password + "\n") > 0;
        // Closing flushes the script to disk before ssh has to run it.
        ask.close();
        QFile::setPermissions(ask.fileName(), QFile::ReadOwner | QFile::ExeOwner);
    }
    ~Server()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // Counts over the peer's whole life, not per session: callers subtract an earlier reading. An
    // unreadable log counts as 0.
    int Exchanges() const
    {
        QFile f(dir.filePath("log"));
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count("Completed key exchange")) : 0;
    }
};

Server &TheServer()
{
    static int argc = 1;
    static char name[] = "bench_Ssh2asyncssh";
    static char *argv[] = {name, nullptr};
    // Built before the server, whose QProcess needs it, and so destroyed after it. argc and argv
    // are static because QCoreApplication keeps referring to them.
    static QCoreApplication app(argc, argv);
    static Server server;
    return server;
}

class Owner : public SCPHandlerSocketOwner {
public:
    void ProtocolReplaced(Protocol *, Protocol *) override {}
    // Runs from within processEvents and ends the wait loop in OwnSession.
    void ConnectionClosed(Protocol *, int) override { closed = true; }
    bool closed = false;
};

// One session of this program's engine; the bytes moved, or -1.
qint64 OwnSession(bool download)
{
    Server &s = TheServer();
    Options::Get();
    SSHOptions::Instance().SetDefaults();
    QObject home;
    AppFormSocketHolder holder(&home);
    cvtest::QuietInteractor ui;
    ui.holder = &holder;
    Owner owner;
    _conprofile *profile = NewProfile(true);
    profile->host = "127.0.0.1";
    profile->port = s.port;
    profile->username = User;
    profile->password = Password;
    profile->authtype = 3;
    // No compression, to match Compression=no on the ssh side; the payload is one repeated byte
    // and would shrink to almost nothing.
    profile->compresslevel = 0;
    auto *engine = new SSH(&ui, false, profile);
    holder.AttachSCPHandler(engine, &owner);
    qint64 moved = 0;
    qsizetype offered = 0;
    static const QByteArray block(1 << 20, 'u');
    SSHWriteCallback write;
    if (!download)
        write = [&](SSHProtocol *, int &size, bool &end, bool &more, uint8_t *&buffer) {
            // size comes in as the engine's limit and goes out as the count supplied. The smallest
            // of that limit, the bytes still due and the 1 MiB block wins, so an upload takes at
            // least 128 calls.
            const int n = int(std::min<qsizetype>({qsizetype(size), Size - offered, block.size()}));
            buffer = new uint8_t[size_t(std::max(n, 1))];
            std::memcpy(buffer, block.constData(), size_t(n));
            size = n;
            offered += n;
            // Set in the same call that hands over the last byte, not in an extra empty one.
            end = offered == Size;
            more = !end;
        };
    QByteArray answer;
    engine->SetCommand(download ? QByteArray("source ") + QByteArray::number(Size) : QByteArray("sink"),
                       [&](SSHProtocol *, const uint8_t *data, int length, bool) {
                           if (download)
                               moved += length;
                           else if (data)
                               answer.append(reinterpret_cast<const char *>(data), length);
                       },
                       write, false);
    engine->Start();
    while (!owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // owner is declared after holder and so destroyed first; it is detached while both still
    // exist.
    holder.DetachWindow(&owner);
    // Having offered all the bytes proves nothing about their arrival, so an upload counts only if
    // the sink's reply starts with "134217728 ". The space keeps a longer number from matching.
    if (!download && answer.startsWith(QByteArray::number(Size) + ' '))
        moved = Size;
    return moved == Size ? moved : -1;
}

qint64 OpenSshSession(bool download)
{
    Server &s = TheServer();
    QProcess ssh;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SSH_ASKPASS", s.dir.filePath("askpass"));
    // Makes ssh use the helper even when it has a terminal to prompt on.
    env.insert("SSH_ASKPASS_REQUIRE", "force");
    ssh.setProcessEnvironment(env);
    QStringList args{"-q", "-p", QString::number(s.port), "-o", "StrictHostKeyChecking=no", "-o",
                     "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "-o", "Compression=no",
                     QString(User) + "@127.0.0.1"};
    if (download) {
        args << QString("source %1").arg(Size);
        // The data is discarded outside this process, so QProcess does not have to buffer it; a
        // download is therefore judged by ssh's exit code alone.
        ssh.setStandardOutputFile(QProcess::nullDevice());
    } else {
        static QString source;
        // Written by the first upload and reused by later ones; it lies in the server's temporary
        // directory and is removed with it.
        if (source.isEmpty()) {
            source = s.dir.filePath("upload");
            QFile f(source);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(Size, 'u'));
        }
        args << "sink";
        ssh.setStandardInputFile(source);
    }
    ssh.start("/usr/bin/ssh", args);
    // Fails after five minutes, or at once if ssh cannot be started.
    if (!ssh.waitForFinished(300000) || ssh.exitCode() != 0)
        return -1;
    if (!download && !ssh.readAllStandardOutput().startsWith(QByteArray::number(Size) + ' '))
        return -1;
    return Size;
}

void Bulk(benchmark::State &state, bool own, bool download)
{
    Server &s = TheServer();
    if (!s.ok) {
        state.SkipWithError("asyncssh does not start");
        return;
    }
    qint64 total = 0;
    qint64 elapsedNs = 0;
    const int exchangesBefore = s.Exchanges();
    int runs = 0;
    QElapsedTimer clock;
    for (auto _ : state) {
        // Restarted for each run, so the time covers connecting, log-in and closing as well as the
        // transfer.
        clock.start();
        const qint64 moved = own ? OwnSession(download) : OpenSshSession(download);
        elapsedNs += clock.nsecsElapsed();
        if (moved < 0) {
            state.SkipWithError("session failed");
            return;
        }
        total += moved;
        ++runs;
    }
    state.SetBytesProcessed(total);
    state.counters["mib_per_s"] = double(total) / (1024.0 * 1024.0) / (double(elapsedNs) / 1e9);
    // Each run's own first exchange is no re-key.
    state.counters["rekeys_per_run"] = runs ? double(s.Exchanges() - exchangesBefore - runs) / runs : 0;
}

void CorvantelDownload(benchmark::State &state) { Bulk(state, true, true); }
void OpenSshDownload(benchmark::State &state) { Bulk(state, false, true); }
void CorvantelUpload(benchmark::State &state) { Bulk(state, true, false); }
void OpenSshUpload(benchmark::State &state) { Bulk(state, false, false); }
// Wall-clock time is used because ssh and the peer work in other processes, whose CPU time the
// library would not see.
BENCHMARK(CorvantelDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenSshDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(CorvantelUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenSshUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
