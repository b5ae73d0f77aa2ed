#include "ui/DesktopOpen.h"

#include <QDesktopServices>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace {

// The desktop entry that opens this type by default, as the desktop's
// opener finds it; empty when there is none.
QString DefaultApplication(const QString &tool, const QString &type)
{
    QProcess query;
    query.start(tool, {QStringLiteral("query"), QStringLiteral("default"), type});
    if (!query.waitForFinished(5000)) {
        query.kill();
        query.waitForFinished();
        return QStringLiteral("?"); // no answer: let the opener try
    }
    return QString::fromUtf8(query.readAllStandardOutput()).trimmed();
}

} // namespace

QString DesktopOpenProblem(const QUrl &url)
{
    const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return web ? QStringLiteral("No web browser can be started: the desktop's opener (xdg-open) is not installed.")
                   : QStringLiteral("No program can be started for it: the desktop's opener (xdg-open) is not installed.");
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (tool.isEmpty())
        return QString(); // nothing to ask: the opener will try
    if (web)
        return DefaultApplication(tool, QStringLiteral("x-scheme-handler/") + url.scheme()).isEmpty()
                   ? QStringLiteral("No web browser is set up on this desktop.")
                   : QString();
    if (!url.isLocalFile())
        return QString();
    const QMimeType type = QMimeDatabase().mimeTypeForFile(url.toLocalFile());
    // A program for a broader type (plain text for C source) opens it too.
    QStringList types{type.name()};
    types += type.allAncestors();
    for (const QString &name : types)
        if (name != QLatin1String("application/octet-stream") && !DefaultApplication(tool, name).isEmpty())
            return QString();
    return QStringLiteral("No program is set up on this desktop to open files of the type \"%1\" (%2).")
        .arg(type.comment(), type.name());
}

bool OpenWithDesktop(const QUrl &url, QString &why)
{
    why = DesktopOpenProblem(url);
    if (!why.isEmpty())
        return false;
    if (QDesktopServices::openUrl(url))
        return true;
    why = QStringLiteral("The desktop could not start a program for it.");
    return false;
}
