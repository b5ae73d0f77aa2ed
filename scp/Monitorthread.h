// The program's temporary folder, where files opened from a remote host are
// downloaded to, and the thread that watches it: a file saved there is
// uploaded back to where it came from.
#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

class SCPHandler;
struct scptransfer;
namespace platform {
class DirectoryChanges;
}

// The temporary folder: the application-data folder (else $TMP, else $TEMP)
// plus "/corvantel", made with its missing parents. Only a real folder of
// this user that no one else may open serves; else none (empty).
QString FindTempFolder();
// Makes a new subfolder "TMPn.$$$" of the temporary folder, n counting on
// from `counter`; a name that exists is skipped, never shared with another
// run. Its name, or empty when none could be made.
QString MakeTempSubfolder(const QString &temp, int &counter);

class MonitorThread : public QThread {
public:
    // Made on the GUI thread; `engine` gets the uploads.
    MonitorThread(const QString &folder, SCPHandler *engine);
    // Wakes the thread and waits for it to end; drops its references.
    ~MonitorThread() override;

    // An open-after download that has finished: its local file is watched
    // from now on, in place of an earlier download of the same file.
    void Watch(scptransfer *transfer);
    // The watch list, handed over to a new watcher.
    std::vector<scptransfer *> TakeWatchList();
    void SetWatchList(std::vector<scptransfer *> list);
    // Whether the folder is still the one being watched (not gone, not
    // made anew under the same name).
    bool Watching() const;

    const QString &Folder() const { return folder; }

    // The GUI thread's part: queues the upload of the watched file that the
    // name (relative to the folder) belongs to.
    void SyncStartTransfers(const QString &name);

protected:
    void run() override; // Execute

private:
    const QString folder;
    SCPHandler *engine;
    std::unique_ptr<platform::DirectoryChanges> changes;
    QMutex lock;
    std::vector<scptransfer *> watchList;
    // Lives on the GUI thread: the names are handed over through it, and
    // calls still queued when the watcher goes are dropped with it.
    QObject receiver;
    std::atomic<bool> ended{false};
    uint64_t device = 0, inode = 0;
};
