/*
 * Signals presence through flock: a holder keeps a shared lock on its descriptor until
 * destruction, and a probe asks for an exclusive one without waiting. The lock belongs to the open
 * file, so a probe's own open conflicts even with a holder in the same process. The kernel drops
 * the lock when a process dies, so a leftover file alone means nothing.
 */
#include "platform/SessionPresence.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

QString SessionPresence::PathFor(const QString &name)
{
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir(folder).exists()) {
        folder = QDir::tempPath() + QStringLiteral("/corvantel-") + QString::number(::getuid());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
        struct stat st {};
        // Someone else's folder of that name is not ours to use.
        if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
            return QString();
    }
    return folder + QLatin1Char('/') + name + QStringLiteral(".lock");
}

SessionPresence::SessionPresence(const QString &name)
{
    const QString path = PathFor(name);
    if (path.isEmpty())
        return;
    fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    int r;
    // This may wait briefly while a probe in Exists has the exclusive lock.
    do
        r = ::flock(fd, LOCK_SH);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        ::close(fd);
        fd = -1;
    }
}

SessionPresence::~SessionPresence()
{
    if (fd >= 0)
        ::close(fd);
}

bool SessionPresence::Exists(const QString &name)
{
    const QString path = PathFor(name);
    if (path.isEmpty())
        return false;
    // Without O_CREAT a missing file simply means that there is no holder.
    const int probe = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (probe < 0)
        return false;
    // If the exclusive lock is granted, nobody holds the file, and the close below releases it.
    const bool held = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(probe);
    return held;
}

} // namespace platform
