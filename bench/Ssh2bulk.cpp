// Bulk throughput of a command session against a local sshd with
// aes128-ctr and hmac-sha2-256: this program's engine (through the socket
// holder and the event loop, as the SCP code drives it) next to OpenSSH's own
// ssh client moving the same bytes. Download: the server runs
// "head -c N /dev/zero"; upload: the server runs "cat > /dev/null".
// Besides MiB/s each benchmark reports the client's CPU seconds per GiB
// moved (this process's own for the engine, the child's for ssh); the
// OpenSSH benchmarks also give this program's figures as ratios of theirs.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "protocols/Sshpubkey.h"
#include "session/Interactor.h"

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

// Large enough that the connection set-up does not hide the transfer.
constexpr qsizetype Size = qsizetype(512) << 20;
constexpr double GiB = 1024.0 * 1024.0 * 1024.0;

double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class QuietInteractor : public Interactor {
public:
    SocketHolder *holder = nullptr;
    int AskUserName(const QString &, const QString &, _conprofile *) override { return 2; }
    int AskPassword(const QString &, const QString &, const QString &, _conprofile *) override { return 2; }
    int AskUserNameAndPassword(const QString &, const QString &, const QString &, _conprofile *) override
    {
        return 2;
    }
    int MessageBox(const QString &, const QString &, uint32_t) override { return ID::No; }
    void SetStatusText(const QString &) override {}
    int AskKeyboardInteractive(const QByteArray &, const QString &, std::vector<QByteArray> &,
                               const std::vector<uint8_t> &, const QByteArray &, QStringList &) override
    {
        return 2;
    }
    int AskProfilesPassword(QString &) override { return 2; }
    SocketHolder *GetSocketDispatcher() override { return holder; }
    int AskHostKeyMismatch(const QString &, const QString &, int, const QString &) override { return 2; }
    int AskHostKeyUnknown(const QString &, const QString &, int, const QString &) override
    {
        return HostKeyResult::ConnectOnce;
    }
    int AskKeyPassphrase(const QString &, const QString &, QString &) override { return 2; }
    void CloseSessionWindow() override {}
};

class Owner : public SCPHandlerSocketOwner {
public:
    void ProtocolReplaced(Protocol *, Protocol *) override {}
    void ConnectionClosed(Protocol *, int) override { closed = true; }
    bool closed = false;
};

bool Run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

sockaddr_in Loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

quint16 FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool Accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The local server and the key, made once.
struct Setup {
    QTemporaryDir dir;
    QProcess sshd;
    quint16 port = 0;
    QString key;
    QString user;
    int keyId = 0;
    QuietInteractor ui;
    bool ok = false;

    Setup()
    {
        // The key list and the host key store go to the temporary folder.
        setenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit().constData(), 1);
        setenv("XDG_DATA_HOME", dir.path().toLocal8Bit().constData(), 1);
        const passwd *pw = getpwuid(geteuid());
        user = pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
        mkdir("/run/sshd", 0755);
        key = dir.filePath("id_rsa");
        if (!Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", dir.filePath("host")}) ||
            !Run("/usr/bin/ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", key}))
            return;
        QFile::copy(key + ".pub", dir.filePath("authorized_keys"));
        port = FreePort();
        QFile config(dir.filePath("sshd_config"));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(QString("Port %1\nListenAddress 127.0.0.1\nHostKey %2/host\nPidFile %2/sshd.pid\n"
                             "StrictModes no\nPermitRootLogin yes\nUsePAM no\nAuthorizedKeysFile %2/authorized_keys\n"
                             "HostKeyAlgorithms +ssh-rsa\nPubkeyAcceptedAlgorithms +ssh-rsa\n"
                             "KexAlgorithms +diffie-hellman-group14-sha1\nCiphers aes128-ctr\nMACs hmac-sha2-256\n"
                             "LogLevel ERROR\n")
                         .arg(port)
                         .arg(dir.path())
                         .toUtf8());
        config.close();
        sshd.start("/usr/sbin/sshd", {"-D", "-e", "-f", config.fileName()});
        for (int i = 0; i < 200 && !ok; ++i) {
            ok = Accepts(port);
            if (!ok)
                QThread::msleep(50);
        }
        if (ok)
            ok = AddKeypair(&ui, key, key + ".pub", true, false, &keyId, nullptr) == 0;
        SSHOptions &o = SSHOptions::Instance();
        o.SetDefaults();
        for (int i = 0; i < SSHOptions::SSH2CipherCount; ++i)
            o.ssh2Ciphers.enabled[i] = QByteArray(SSH2::CipherNames()[i]) == "aes128-ctr";
        for (int i = 0; i < SSHOptions::SSH2MACCount; ++i)
            o.ssh2MACs.enabled[i] = QByteArray(SSH2::MacNames()[i]) == "hmac-sha2-256";
    }
    ~Setup()
    {
        sshd.kill();
        sshd.waitForFinished(5000);
    }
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
    _conprofile *profile = NewProfile(true);
    profile->host = "127.0.0.1";
    profile->port = s.port;
    profile->username = s.user;
    profile->authtype = 1;
    profile->ssh2keyid = uint32_t(s.keyId);
    profile->compresslevel = 0;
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
                       [&](SSHProtocol *, const uint8_t *, int length) {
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
    double cpu = 0;
    QElapsedTimer clock;
    qint64 elapsedNs = 0;
    for (auto _ : state) {
        const int who = own ? RUSAGE_SELF : RUSAGE_CHILDREN;
        const double before = CpuSeconds(who);
        clock.start();
        const qint64 moved = own ? OwnSession(download) : OpenSshSession(download);
        elapsedNs += clock.nsecsElapsed();
        cpu += CpuSeconds(who) - before;
        if (moved < 0) {
            state.SkipWithError("session failed");
            return;
        }
        total += moved;
    }
    state.SetBytesProcessed(total);
    Figures figures;
    figures.cpuPerGib = cpu / (double(total) / GiB);
    figures.mibPerSecond = double(total) / (1024.0 * 1024.0) / (double(elapsedNs) / 1e9);
    state.counters["cpu_s_per_gib"] = figures.cpuPerGib;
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
