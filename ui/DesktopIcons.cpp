#include "ui/DesktopIcons.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStandardPaths>

#include <algorithm>

const char *const FallbackIconTheme = "Adwaita";

namespace {

QPixmap DrawProgramIcon(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // The screen: a dark rounded face in a light frame.
    const qreal frame = std::max<qreal>(1.0, s / 16.0);
    const QRectF outer(frame / 2, frame / 2 + s * 0.06, s - frame, s * 0.88 - frame);
    QPainterPath face;
    face.addRoundedRect(outer, s * 0.12, s * 0.12);
    painter.fillPath(face, QColor(0x1d, 0x2b, 0x3a));
    painter.setPen(QPen(QColor(0x9f, 0xb4, 0xc8), frame));
    painter.drawPath(face);
    // The prompt: a chevron and a cursor bar.
    const qreal stroke = std::max<qreal>(1.5, s / 10.0);
    QPen prompt(QColor(0x5f, 0xe0, 0x8a), stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(prompt);
    const qreal left = outer.left() + outer.width() * 0.2;
    const qreal mid = outer.center().y();
    const qreal reach = outer.height() * 0.2;
    painter.drawPolyline(QPolygonF{QPointF(left, mid - reach), QPointF(left + reach * 1.1, mid),
                                   QPointF(left, mid + reach)});
    painter.drawLine(QPointF(left + reach * 1.7, mid + reach), QPointF(outer.right() - outer.width() * 0.2, mid + reach));
    return pixmap;
}

// Where the desktop keeps icon themes: the data folders' "icons", the
// user's "~/.icons", as the freedesktop icon theme rules list them.
QStringList IconThemeFolders()
{
    QStringList folders{QDir::homePath() + QStringLiteral("/.icons")};
    folders += QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                         QStandardPaths::LocateDirectory);
    folders += QStringLiteral("/usr/share/icons");
    folders.removeDuplicates();
    return folders;
}

} // namespace

QIcon ProgramIcon()
{
    static const QIcon icon = [] {
        QIcon drawn;
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            drawn.addPixmap(DrawProgramIcon(size));
        return drawn;
    }();
    return icon;
}

void InstallDesktopIcons()
{
    QApplication::setWindowIcon(ProgramIcon());
    // The desktop's folders come after those the toolkit was given, so that
    // a theme installed there is found under its own name too.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString &folder : IconThemeFolders())
        if (!paths.contains(folder) && QFileInfo(folder).isDir())
            paths.append(folder);
    QIcon::setThemeSearchPaths(paths);
    const QString fallback = QString::fromLatin1(FallbackIconTheme);
    QIcon::setFallbackThemeName(fallback);
    // Without a desktop theme no name would be looked up at all.
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(fallback);
}
