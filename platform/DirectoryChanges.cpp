/*
 * Reports files written in a folder tree, with one inotify watch for each folder it can watch.
 * AddTree sets the watch first and then walks the subfolders, filling the map from watch number to
 * relative folder. Wait turns events back into relative names through that map, and calls AddTree
 * again for folders that appear. It sleeps in poll on two descriptors: the inotify one and an
 * eventfd that Wake writes to. Once a Wait has set valid to false it stays false, so the object
 * cannot be restarted.
 */
#include "platform/DirectoryChanges.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Links are never followed: a link planted in the tree must not make us
// watch (and report) files elsewhere.
constexpr uint32_t FolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW;

QString Join(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

} // namespace

DirectoryChanges::DirectoryChanges(const QString &rootFolder) : root(rootFolder)
{
    notifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notifyFd < 0 || wakeFd < 0)
        return;
    AddTree(QString());
    // Only the root decides: a subfolder that cannot be watched is left out silently.
    valid = rootWatch >= 0;
}

DirectoryChanges::~DirectoryChanges()
{
    if (notifyFd >= 0)
        ::close(notifyFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void DirectoryChanges::AddTree(const QString &relative)
{
    const QString path = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
    const QByteArray native = QFile::encodeName(path);
    const int watch = inotify_add_watch(notifyFd, native.constData(), FolderMask);
    if (watch < 0)
        return;
    // inotify returns the same number for a folder it already watches, so a folder moved within
    // the tree gets its new relative name here.
    folders[watch] = relative;
    if (relative.isEmpty())
        rootWatch = watch;
    // Subfolders made before the watch was in place.
    DIR *dir = opendir(native.constData());
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        struct stat info {};
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            AddTree(Join(relative, name));
    }
    closedir(dir);
}

bool DirectoryChanges::Wait(QStringList &names)
{
    names.clear();
    if (!valid)
        return false;
    // Aligned because the bytes are read in place as inotify_event.
    alignas(inotify_event) char buffer[65536];
    // Events that yield no file name, such as a new folder, do not end the wait.
    while (names.isEmpty()) {
        pollfd fds[2] = {{notifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return valid = false;
        }
        // The eventfd is never read, so it stays readable and a Wake() made before this Wait()
        // counts too.
        if (fds[1].revents)
            return valid = false;
        const ssize_t got = read(notifyFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return valid = false;
        }
        bool rootGone = false;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Advanced before the checks below, so that each continue goes on to the next event.
            at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
            const auto folder = folders.find(event->wd);
            if (folder == folders.end())
                continue;
            // The kernel has dropped this watch, so its map entry goes as well.
            if (event->mask & IN_IGNORED) {
                rootGone = rootGone || event->wd == rootWatch;
                folders.erase(folder);
                continue;
            }
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && event->wd == rootWatch) {
                rootGone = true;
                continue;
            }
            if (!event->len)
                continue;
            const QString name = Join(folder->second, QFile::decodeName(event->name));
            // The iterator `folder` must not be used after AddTree, whose inserts may rehash the
            // map.
            if (event->mask & IN_ISDIR) {
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    AddTree(name);
            } else if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                if (!names.contains(name))
                    names << name;
            }
        }
        // Names from this last batch are still delivered; the next Wait() then returns false.
        if (rootGone) {
            valid = false;
            return !names.isEmpty();
        }
    }
    return true;
}

void DirectoryChanges::Wake()
{
    const uint64_t one = 1;
    if (wakeFd >= 0)
        (void)!write(wakeFd, &one, sizeof one);
}

} // namespace platform
