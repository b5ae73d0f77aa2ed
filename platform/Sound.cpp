#include "platform/Sound.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace platform {

bool PlayWaveFile(const QString &path)
{
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return false;
    for (const char *name : {"paplay", "pw-play", "aplay"}) {
        const QString player = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!player.isEmpty())
            return QProcess::startDetached(player, {QStringLiteral("--"), path});
    }
    return false;
}

} // namespace platform
