#include "scp/Monitorthread.h"

#include "platform/ConfigDir.h"
#include "platform/DirectoryChanges.h"
#include "scp/Scphandler.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

QString FindTempFolder()
{
    QString base = platform::AppDataDir();
    if (!base.isEmpty() && !platform::EnsureDir(base))
        base.clear();
    if (base.isEmpty())
        base = qEnvironmentVariable("TMP");
    if (base.isEmpty())
        base = qEnvironmentVariable("TEMP");
    if (base.isEmpty() || !QDir::isAbsolutePath(base) || !platform::EnsureDir(base))
        return QString();
    const QString folder = base + QStringLiteral("/corvantel");
    const QByteArray native = QFile::encodeName(folder);
    ::mkdir(native.constData(), 0700);
    // With TMP=/tmp the folder's name is known to everyone: one that another
    // user made, or that others may enter, would let them read the opened
    // files or plant edits that we upload.
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0)
        return QString();
    return folder;
}

QString MakeTempSubfolder(const QString &temp, int &counter)
{
    // Every instance counts from 1: a name another instance holds must be
    // skipped, or its open file would be overwritten by our download.
    for (int tries = 0; tries < 100000; ++tries) {
        const QString name = QStringLiteral("TMP%1.$$$").arg(++counter);
        if (::mkdir(QFile::encodeName(temp + QLatin1Char('/') + name).constData(), 0700) == 0)
            return name;
        if (errno != EEXIST)
            break;
    }
    return QString();
}

MonitorThread::MonitorThread(const QString &watched, SCPHandler *owner)
    : folder(watched), engine(owner), changes(std::make_unique<platform::DirectoryChanges>(watched))
{
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) == 0) {
        device = uint64_t(info.st_dev);
        inode = uint64_t(info.st_ino);
    }
    start();
}

bool MonitorThread::Watching() const
{
    struct stat info {};
    return isRunning() && !ended && ::stat(QFile::encodeName(folder).constData(), &info) == 0 &&
           uint64_t(info.st_dev) == device && uint64_t(info.st_ino) == inode;
}

MonitorThread::~MonitorThread()
{
    changes->Wake();
    wait();
    for (scptransfer *transfer : watchList)
        ReleaseTransfer(transfer);
}

void MonitorThread::Watch(scptransfer *transfer)
{
    QMutexLocker locker(&lock);
    ++transfer->refcount;
    for (scptransfer *&entry : watchList)
        if (entry->localfile == transfer->localfile) {
            ReleaseTransfer(entry);
            entry = transfer;
            return;
        }
    watchList.push_back(transfer);
}

std::vector<scptransfer *> MonitorThread::TakeWatchList()
{
    QMutexLocker locker(&lock);
    return std::exchange(watchList, {});
}

void MonitorThread::SetWatchList(std::vector<scptransfer *> list)
{
    QMutexLocker locker(&lock);
    watchList = std::move(list);
}

void MonitorThread::run()
{
    QStringList names;
    while (changes->Wait(names))
        for (const QString &name : names)
            // The worker needs no answer: it goes back to waiting at once.
            QMetaObject::invokeMethod(
                &receiver, [this, name] { SyncStartTransfers(name); }, Qt::QueuedConnection);
    ended = true;
}

void MonitorThread::SyncStartTransfers(const QString &name)
{
    _conprofile *profile = nullptr;
    QString localfile, remotename;
    const void *icon = nullptr;
    {
        QMutexLocker locker(&lock);
        for (scptransfer *entry : watchList) {
            if (entry->watchname != name && !entry->watchname.startsWith(name + QLatin1Char('/')))
                continue;
            // The program's own writes (a restarted download of the file,
            // a cancelled one) are no edits of the user.
            if (engine->WrittenByDownload(entry))
                return;
            profile = entry->profile;
            localfile = entry->localfile;
            remotename = entry->remotename;
            icon = entry->icon;
            break;
        }
    }
    if (!profile)
        return;
    // The saved file goes back where it came from, as one file, read while
    // the editor may still hold it.
    SCPRequest upload = SCPRequest::Upload(profile, localfile, remotename);
    upload.size = 0;
    upload.sharesource = true;
    upload.icon = icon;
    engine->AddTransfer(upload);
    engine->StartTransfers();
}
