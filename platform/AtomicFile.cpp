/*
 * Writes the bytes to a temporary file in the target's own folder, flushes it and renames it over
 * the target, since rename swaps a file in one step only within one file system.
 */
#include "platform/AtomicFile.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool WriteAll(int fd, const char *data, size_t size)
{
    // write may take only part of the data, so the loop moves on by what was taken and retries
    // after a signal.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

bool WriteFileAtomically(const QString &path, const QByteArray &bytes, mode_t mode)
{
    const int slash = int(path.lastIndexOf(u'/'));
    const QString folder = slash < 0 ? QStringLiteral(".") : path.left(slash + 1);
    const QString name = path.mid(slash + 1);
    // A hidden name of our own beside the target; an existing one is never
    // reused.
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = QFile::encodeName(folder + u'.' + name + QStringLiteral(".%1-%2.new").arg(getpid()).arg(attempt));
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, bytes.constData(), size_t(bytes.size())) && ::fsync(fd) == 0;
    // close comes first in the test, so the descriptor is released even when writing failed;
    // rename is reached only once both have succeeded.
    if (::close(fd) != 0 || !written ||
        std::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

} // namespace platform
