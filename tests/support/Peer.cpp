/*
 * Runs server programs as child processes for tests and provides the loopback socket helpers they
 * need. A test takes a port from FreePort, writes the configuration into the peer's temporary
 * folder, and calls start, which polls the port with WaitForPort until the server accepts.
 * Stopping signals the child's whole process group and keeps its remaining output, so the text can
 * still be read afterwards. StartDante shows the full path for a SOCKS server.
 */
#include "Peer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvtest {

namespace {

// Whether 127.0.0.1:port (and ::1:port where there is IPv6) can be bound.
bool CanBind(quint16 port)
{
    // Only a probe: the socket is bound but never listens, and closing it gives the port back for
    // the peer to bind.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); free && fd6 >= 0) {
        const int only = 1;
        ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 sa6{};
        sa6.sin6_family = AF_INET6;
        sa6.sin6_addr = in6addr_loopback;
        sa6.sin6_port = htons(port);
        // EADDRNOTAVAIL means that the host has IPv6 sockets but no ::1 address, so nothing can
        // hold the port there and it counts as free.
        free = ::bind(fd6, reinterpret_cast<sockaddr *>(&sa6), sizeof sa6) == 0 || errno == EADDRNOTAVAIL;
        ::close(fd6);
    }
    return free;
}

// The lowest port the kernel hands out for outgoing connections.
int EphemeralLow()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (!range.open(QIODevice::ReadOnly))
        return 0;
    // The file holds two numbers separated by white space, which simplified() turns into single
    // spaces: "32768 60999" gives 32768. Unreadable text gives 0, like a file that does not open.
    return range.readAll().simplified().split(' ').value(0).toInt();
}

} // namespace

// Ports come from below the kernel's range for outgoing connections, so that
// no connection of a suite running beside this one takes a port between
// this call and the peer's bind. A lock file per port, held until this
// process ends, keeps two suites from being handed the same one.
quint16 FreePort()
{
    static const int low = 10000;
    static const int high = EphemeralLow() - 1;
    static const QString locks = [] {
        const QString dir = QDir::tempPath() + QStringLiteral("/corvantel-test-ports");
        QDir().mkpath(dir);
        return dir;
    }();
    // Needs at least 1001 ports to choose from. If the kernel's range is unknown, `high` is -1 and
    // the search is skipped.
    if (high - low >= 1000) {
        const int span = high - low + 1;
        const int first = int(QRandomGenerator::global()->bounded(span));
        for (int i = 0; i < span; ++i) {
            // Starts at a random offset and wraps, so each port is tried at most once. With `high`
            // 32767 the span is 22768; offset 22767 gives port 32767 and the next try is 10000.
            const quint16 port = quint16(low + (first + i) % span);
            const QByteArray name = QFile::encodeName(locks + QStringLiteral("/%1").arg(port));
            // Close-on-exec keeps the lock out of the programs started later; a descriptor
            // inherited by one of them would hold the lock after this process ends.
            const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                break;
            // The lock comes first, so only its holder probes the port. flock belongs to the open
            // file, not the process, so a second call in this process is refused a port it already
            // got.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && CanBind(port))
                return port; // the descriptor stays open: the lock lasts as long as this process
            ::close(fd);
        }
    }
    // No room below the kernel's range: one the kernel picks.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose; getsockname then reads the choice back. A failure returns
    // 0.
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

bool HaveProgram(const QString &path)
{
    const QFileInfo fi(path);
    return fi.exists() && fi.isExecutable();
}

bool WaitForPort(quint16 port, int timeoutMs, bool v6)
{
    // A timeout of 0 has already expired, so it returns false without a single try.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Each try uses a new socket, because one whose connect failed is not reliably usable
        // again.
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        bool ok;
        if (v6) {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_addr = in6addr_loopback;
            sa.sin6_port = htons(port);
            ok = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(port);
            ok = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        }
        ::close(fd);
        if (ok)
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Sockets and pipes are links to no file on disk, so System is needed to list them. Each port
// locked by FreePort adds one descriptor for good, which matters when counts are compared.
int OpenFdCount() { return int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size()); }

bool ConnectAndReset(quint16 port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    // Lingering switched on with a time of 0 makes close() send a reset instead of the normal end
    // of connection.
    const linger reset{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(s);
    return connected;
}

Peer::Peer(QString program) : program(std::move(program)) {}

// Runs before the members are destroyed, so the program is stopped before its folder is removed.
Peer::~Peer() { stop(); }

QString Peer::writeFile(const QString &name, const QByteArray &content)
{
    const QString file = folder.filePath(name);
    QFile f(file);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(content);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    return file;
}

bool Peer::start(const QStringList &args, quint16 port, int timeoutMs)
{
    // Ends an earlier run, so a Peer can be started again; `captured` is not cleared and keeps
    // that run's output.
    stop();
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setWorkingDirectory(folder.path());
    // Own process group, so that stop() reaches the peer's children too.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->start(program, args);
    if (!process->waitForStarted(timeoutMs))
        return false;
    if (port == 0)
        return true;
    // The port wait gets a deadline of its own after the start wait, so a call can take about
    // twice `timeoutMs`.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (process->state() != QProcess::Running)
            return false;
        if (WaitForPort(port, 100))
            return true;
    }
    return false;
}

bool Peer::running() const { return process && process->state() == QProcess::Running; }

QString Peer::output()
{
    if (process)
        captured += process->readAll();
    return QString::fromLocal8Bit(captured);
}

void Peer::stop()
{
    if (!process)
        return;
    // Once the process has ended its id reads as 0, and a signal to -0 would hit the test's own
    // process group.
    if (process->state() != QProcess::NotRunning) {
        const pid_t pid = static_cast<pid_t>(process->processId());
        ::kill(-pid, SIGTERM);
        if (!process->waitForFinished(3000)) {
            ::kill(-pid, SIGKILL);
            process->waitForFinished(3000);
        }
    }
    // Must come before the reset, which discards whatever QProcess still buffers.
    captured += process->readAll();
    process.reset();
}

bool StartDante(Peer &dante, quint16 port, quint16 target)
{
    // %1 is the port Dante listens on and %2 the one port clients may reach; the block rule after
    // it refuses other targets. Logging to stderr puts its messages into output().
    const QString config = dante.writeFile(
        "danted.conf", QString("logoutput: stderr\n"
                               "internal: 127.0.0.1 port = %1\n"
                               "external: 127.0.0.1\n"
                               "clientmethod: none\n"
                               "socksmethod: none\n"
                               "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                               "socks pass { from: 127.0.0.1/32 to: 127.0.0.1/32 port = %2 }\n"
                               "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n")
                           .arg(port)
                           .arg(target)
                           .toUtf8());
    return dante.start({"-f", config, "-p", dante.path("danted.pid")}, port);
}

} // namespace cvtest
