#include "ui/Trayicon.h"
#include "ui/frmMain.h"

#include <QPainter> // before frmSession.h, which holds a QPainter by value

#include "core/Program.h"
#include "session/forms/frmSession.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>

QString BeepNotificationText(const QString &caption, bool serviceReadsMarkup)
{
    QString text = QStringLiteral("Session '") + TSessionWindow::PlainCaption(caption) + QStringLiteral("' beeped");
    text.truncate(255);
    return serviceReadsMarkup ? text.toHtmlEscaped() : text;
}

void TMainForm::MinimiseToTray()
{
    if (InTray) {
        // Shown again in case the tray host has been restarted.
        trayIcon->show();
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Hidden without an icon there would be no way back: the window
        // stays minimised as usual.
        if (!toldNoTray) {
            toldNoTray = true;
            auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("No notification area - Corvantel"),
                                        QStringLiteral("The desktop has no notification area, so Corvantel is "
                                                       "minimised as a normal window instead."),
                                        QMessageBox::Ok, nullptr);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setObjectName(QStringLiteral("NoTrayBox"));
            box->show();
        }
        return;
    }
    hide();
    trayIcon->show();
    InTray = true;
    TrayButtonDown = false;
    RefreshSystrayTimer->start(10000);
}

void TMainForm::RefreshSystrayTimerTimer()
{
    if (InTray) {
        MinimiseToTray();
        return;
    }
    RefreshSystrayTimer->stop();
    trayIcon->hide();
}

void TMainForm::RestoreFromTray()
{
    TrayButtonDown = false;
    SingleClickTimer->stop();
    if (!InTray)
        return;
    InTray = false;
    RefreshSystrayTimer->stop();
    setWindowState(StateBeforeTray & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    // A dialog that was open when the window went to the tray comes back
    // on top of it.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        modal->show();
        modal->raise();
        modal->activateWindow();
    }
    RefreshSystrayTimer->start(500); // its next tick removes the icon
}

void TMainForm::ShowBeepNotification(const QString &caption)
{
    // Qt's own balloon shows plain text; a notification service may read
    // markup, so the host-set caption is escaped for it.
    bool ownBalloon = false;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->inherits("QSystemTrayIconSys"))
            ownBalloon = true;
    if (!trayIcon->isVisible())
        MinimiseToTray();
    trayIcon->showMessage(QString::fromLatin1(ProductName), BeepNotificationText(caption, !ownBalloon),
                          trayIcon->icon(), 30000);
}

void TMainForm::CreateTrayIcon()
{
    SystrayPopupMenu = new QMenu(this);
    SystrayPopupMenu->setObjectName(QStringLiteral("SystrayPopupMenu"));
    ShowCVItem = SystrayPopupMenu->addAction(QStringLiteral("Show Corvantel"));
    SystrayPopupMenu->setDefaultAction(ShowCVItem);
    SystrayPopupMenu->addSeparator();
    ProfilesWinItem = SystrayPopupMenu->addAction(QStringLiteral("Connection Profiles..."));
    ConnectToSubmenu = SystrayPopupMenu->addMenu(QStringLiteral("Connect To"));
    SystrayPopupMenu->addSeparator();
    ExitCVItem = SystrayPopupMenu->addAction(QStringLiteral("Exit Corvantel"));
    connect(ShowCVItem, &QAction::triggered, this, &TMainForm::RestoreFromTray);
    connect(ProfilesWinItem, &QAction::triggered, this, [this] {
        RestoreFromTray();
        ShowProfilesWindow();
    });
    connect(ConnectToSubmenu, &QMenu::aboutToShow, this, [this] { FillProfilesMenu(ConnectToSubmenu); });
    connect(ExitCVItem, &QAction::triggered, this, [this] {
        // The icon goes first, then the window comes back and closes.
        const bool wasInTray = InTray;
        InTray = false;
        RefreshSystrayTimerTimer();
        if (wasInTray) {
            setWindowState(StateBeforeTray & ~Qt::WindowMinimized);
            show();
        }
        close();
    });
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    trayIcon = new QSystemTrayIcon(icon, this);
    trayIcon->setToolTip(QString::fromLatin1(ProductName));
    SingleClickTimer->setSingleShot(true);
    connect(SingleClickTimer, &QTimer::timeout, this, [this] {
        activateWindow();
        SystrayPopupMenu->popup(TrayClickPos);
    });
    connect(RefreshSystrayTimer, &QTimer::timeout, this, &TMainForm::RefreshSystrayTimerTimer);
    connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
        case QSystemTrayIcon::Trigger:
            // Only a click that no double click follows opens the menu.
            if (!InTray)
                break;
            TrayClickPos = QCursor::pos();
            SingleClickTimer->start(QApplication::doubleClickInterval() + 10);
            break;
        case QSystemTrayIcon::DoubleClick:
            RestoreFromTray();
            break;
        case QSystemTrayIcon::Context:
            TrayButtonDown = false;
            SystrayPopupMenu->popup(QCursor::pos());
            break;
        default:
            break;
        }
    });
}
