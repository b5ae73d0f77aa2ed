/*
 * Checks the file's header, then hands the path to the first installed player as a child process.
 * That process is remembered, so a call made while it runs starts no other.
 */
#include "platform/Sound.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

namespace platform {

namespace {

// The player of the last sound, while it runs.
QPointer<QProcess> &Playing()
{
    // QPointer turns null when deleteLater destroys the finished process, so a later call never
    // tests a dangling pointer.
    static QPointer<QProcess> playing;
    return playing;
}

bool IsWaveFile(const QString &path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    // "RIFF" fills bytes 0 to 3, an unchecked size 4 to 7, "WAVE" 8 to 11; a shorter file fails.
    const QByteArray head = file.read(12);
    return head.size() == 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WAVE";
}

} // namespace

bool PlayWaveFile(const QString &path)
{
    if (path.isEmpty() || !IsWaveFile(path))
        return false;
    if (Playing() && Playing()->state() != QProcess::NotRunning)
        return true;
    for (const char *name : {"paplay", "pw-play", "aplay"}) {
        const QString player = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (player.isEmpty())
            continue;
        auto *process = new QProcess;
        process->setProgram(player);
        process->setArguments({QStringLiteral("--"), path});
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        process->start();
        // Only the start is waited for (the program is found and runs), never the sound.
        if (!process->waitForStarted(2000)) {
            // A player that is found but does not start ends the search; later names stay untried.
            delete process;
            return false;
        }
        Playing() = process;
        return true;
    }
    return false;
}

} // namespace platform
