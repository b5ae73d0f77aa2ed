/*
 * Draws a small fixed-size window with a gradient, the product name and a frame, and remembers
 * which instance is current. The constructor builds the two labels and ends with FormCreate, which
 * needs VersionLabel to exist. The picture is redrawn by each paintEvent, and the labels lie over
 * it with transparent backgrounds.
 */
#include "ui/frmSplash.h"

#include "core/Program.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QScreen>

namespace {
// A guarded pointer, not an owner: it turns null by itself when the widget is destroyed, so no
// destructor has to clear it.
QPointer<TSplashScreenForm> splash;
}

TSplashScreenForm *SplashScreenForm() { return splash.data(); }
void SetSplashScreenForm(TSplashScreenForm *form) { splash = form; }

QString SplashVersionText()
{
    // Both values go in with one arg call, so a "%2" inside the first would not be replaced.
    return QStringLiteral("v%1 (%2)").arg(QString::fromLatin1(ProductVersion), QString::fromLatin1(ProductDate));
}

TSplashScreenForm::TSplashScreenForm(QWidget *owner)
    : QWidget(owner, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    // Frees itself when closed (FormClose), so whoever keeps a reference
    // holds it as a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(340, 211);
    // With no primary screen the window keeps its default position.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    QFont small(QStringLiteral("Verdana"), 7);
    VersionLabel = new QLabel(this);
    VersionLabel->setFont(small);
    VersionLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    VersionLabel->setStyleSheet(QStringLiteral("color: black; background: transparent;"));
    VersionLabel->setGeometry(180, 190, 152, 14);
    MakerLabel = new QLabel(QStringLiteral("Velmora Works"), this);
    MakerLabel->setFont(small);
    MakerLabel->setStyleSheet(QStringLiteral("color: black; background: transparent;"));
    MakerLabel->setGeometry(8, 190, 160, 14);
    FormCreate();
}

void TSplashScreenForm::FormCreate() { VersionLabel->setText(SplashVersionText()); }

void TSplashScreenForm::paintEvent(QPaintEvent *)
{
    // The picture: drawn rather than loaded, so that nothing can be missing.
    QPainter p(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0xe8, 0xee, 0xf6));
    gradient.setColorAt(1, QColor(0xa9, 0xbd, 0xd6));
    p.fillRect(rect(), gradient);
    p.setPen(QColor(0x1d, 0x3a, 0x5f));
    p.setFont(QFont(QStringLiteral("Verdana"), 26, QFont::Bold));
    p.drawText(QRect(0, 60, width(), 50), Qt::AlignCenter, QString::fromLatin1(ProductName));
    p.setFont(QFont(QStringLiteral("Verdana"), 9));
    p.drawText(QRect(0, 110, width(), 20), Qt::AlignCenter, QStringLiteral("SSH, Telnet and serial terminal"));
    p.setPen(QColor(0x1d, 0x3a, 0x5f));
    // A one-pixel outline reaches one pixel past its rectangle, so 340 by 211 shrinks to 339 by
    // 210 to keep the right and bottom edges visible.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}
