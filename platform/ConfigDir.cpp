/*
 * Derives the per-user folders from the XDG variables, falling back to paths under HOME, and
 * creates folder chains one level at a time; the path functions only build strings and create
 * nothing.
 */
#include "platform/ConfigDir.h"

#include <QDir>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace platform {

QString ConfigDir()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || !base.startsWith(u'/'))
        base = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.config");
    return base + QStringLiteral("/Velmora Works/Corvantel");
}

QString AppDataDir()
{
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        return QString();
    return home + QStringLiteral("/.local/share");
}

QString UserFontsDir()
{
    const QString base = AppDataDir();
    return base.isEmpty() ? QString() : base + QStringLiteral("/fonts");
}

bool EnsureDir(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    // An absolute "/a/b" is made as "/a", then "/a/b"; a relative "a/b" as "./a", then "./a/b".
    QString current = path.startsWith(u'/') ? QString() : QStringLiteral(".");
    for (const QString &part : parts) {
        current += u'/' + part;
        const QByteArray native = QFile::encodeName(current);
        if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // mkdir also gives EEXIST for a plain file, so the finished path is checked to be a folder.
    struct stat st{};
    return stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace platform
