#include "Peer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvtest {

quint16 FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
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

int OpenFdCount() { return int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size()); }

bool ConnectAndReset(quint16 port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    const linger reset{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(s);
    return connected;
}

Peer::Peer(QString program) : program(std::move(program)) {}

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
    if (process->state() != QProcess::NotRunning) {
        const pid_t pid = static_cast<pid_t>(process->processId());
        ::kill(-pid, SIGTERM);
        if (!process->waitForFinished(3000)) {
            ::kill(-pid, SIGKILL);
            process->waitForFinished(3000);
        }
    }
    captured += process->readAll();
    process.reset();
}

bool StartDante(Peer &dante, quint16 port, quint16 target)
{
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
