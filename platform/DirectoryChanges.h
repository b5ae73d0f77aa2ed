// Waiting for written files in a folder tree: inotify on the folder and on
// every subfolder, also those made while it waits.
#pragma once

#include <QString>
#include <QStringList>

#include <unordered_map>

namespace platform {

class DirectoryChanges {
public:
    explicit DirectoryChanges(const QString &root);
    ~DirectoryChanges();
    DirectoryChanges(const DirectoryChanges &) = delete;
    DirectoryChanges &operator=(const DirectoryChanges &) = delete;

    // False when the root could not be watched.
    bool IsValid() const { return valid; }

    // Blocks until files below the root were written and closed, or moved
    // in (editors save by rename), and gives their names relative to the
    // root ("sub/name"). A file still being written is not reported: only
    // its close is. False when the watch has ended: the root went away,
    // Wake() was called, or the wait failed. One thread waits at a time.
    bool Wait(QStringList &names);
    // Ends a Wait() from any thread; every later Wait() fails.
    void Wake();

private:
    void AddTree(const QString &relative);
    QString root;
    int notifyFd = -1;
    int wakeFd = -1;
    int rootWatch = -1;
    bool valid = false;
    std::unordered_map<int, QString> folders; // watch -> relative folder ("" for the root)
};

} // namespace platform
