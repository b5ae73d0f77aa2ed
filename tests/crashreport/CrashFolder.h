// A folder holding a copy of the crash-report library beside a stand-in for
// the report program that saves the report it is given (one file per report)
// and its arguments.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

namespace cvtest {

inline QString BuildPath(const QString &relative) { return QStringLiteral(CV_BINARY_DIR "/") + relative; }

inline QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class CrashFolder {
public:
    explicit CrashFolder(bool withReportProgram = true)
    {
        QFile::copy(BuildPath(QStringLiteral("libtrapwell.so")), Path(QStringLiteral("libtrapwell.so")));
        if (withReportProgram) {
            QFile script(Path(QStringLiteral("trapwell-report")));
            script.open(QIODevice::WriteOnly);
            script.write("#!/bin/sh\n"
                         "d=$(dirname \"$0\")\n"
                         "echo \"$@\" > \"$d/args.txt\"\n"
                         "cat > \"$d/part.$$\" && mv \"$d/part.$$\" \"$d/received.$$\"\n");
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    QString Path(const QString &name) const { return dir.filePath(name); }
    QByteArray Log() const { return ReadAll(Path(QStringLiteral("grabwell.log"))); }

    // The reports the stand-in has saved so far.
    QList<QByteArray> Received() const
    {
        QList<QByteArray> reports;
        for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("received.*")}, QDir::Files))
            reports << ReadAll(Path(name));
        return reports;
    }

    // Waits for the stand-in (a process of its own) to have saved `count`
    // reports.
    QList<QByteArray> WaitForReceived(int count) const
    {
        for (int i = 0; i < 1000 && Received().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Received();
    }

    QTemporaryDir dir;
};

} // namespace cvtest
