// Bulk throughput of a command session against a local sshd with
// aes128-ctr and hmac-sha2-256: this program's engine (through the socket
// holder and the event loop, as the SCP code drives it) next to OpenSSH's own
// ssh client moving the same bytes. Download: the server runs
// "head -c N /dev/zero"; upload: the server runs "cat > /dev/null".
#include "protocols/Ssh.h"

#include "LoopbackSshd.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>

#include <cstring>
#include <memory>

namespace {

using namespace benchsshd;

constexpr qsizetype Size = 64 << 20;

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
    while (!owner.closed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    holder.DetachWindow(&owner);
    return moved == Size ? moved : -1;
}

qint64 OpenSshSession(bool download)
{
    Setup &s = Server();
    QProcess ssh;
    QStringList args = QStringList{"-q", "-p", QString::number(s.port), "-o", "Ciphers=aes128-ctr", "-o",
                                   "MACs=hmac-sha2-256"} +
                       OpenSshOptions(s) + QStringList{s.user + "@127.0.0.1"};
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

void Bulk(benchmark::State &state, bool own, bool download)
{
    if (!Server().ok) {
        state.SkipWithError("no usable sshd");
        return;
    }
    qint64 total = 0;
    for (auto _ : state) {
        const qint64 moved = own ? OwnSession(download) : OpenSshSession(download);
        if (moved < 0) {
            state.SkipWithError("session failed");
            return;
        }
        total += moved;
    }
    state.SetBytesProcessed(total);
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
