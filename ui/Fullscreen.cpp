#include "ui/Fullscreen.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QCursor>
#include <QLayout>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QTimer>
#include <QToolBar>

#include <cstdlib>

void TMainForm::PlaceMenuStrip(int visiblePixels)
{
    const int height = MainMenu->sizeHint().height();
    MainMenu->setGeometry(0, visiblePixels - height, width(), height);
    MainMenu->raise();
}

void TMainForm::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // Out of the layout in full screen, the strip is kept as wide as the
    // window here: the window is still its old size when full screen starts.
    // Were it resized only as it slides in, that would happen while the
    // menu's access key is being delivered, and the bar renews its access
    // keys on a resize, so the key would find none of them.
    if (FullScreen && MainMenu && MainMenu->width() != width())
        MainMenu->resize(width(), MainMenu->height());
}

void TMainForm::ViewFullScreenItemClick()
{
    if (!FullScreen) {
        ToolbarWasVisible = !MainToolbar->isHidden();
        SwitchBarWasVisible = !WindowSwitchBar->isHidden();
        const Qt::WindowStates state = windowState();
        SavedWindowState = (state & Qt::WindowMinimized) ? 1 : (state & Qt::WindowMaximized) ? 2 : 0;
        // The frame's corner, as the stored place has it.
        const QRect place = ((state & (Qt::WindowMaximized | Qt::WindowMinimized)) ? normalGeometry() : geometry())
                                .translated(pos() - geometry().topLeft());
        SavedTop = place.top(), SavedHeight = place.height(), SavedLeft = place.left(), SavedWidth = place.width();
        FullScreen = true;
        MainToolbar->hide();
        WindowSwitchBar->hide();
        // The menu bar leaves the layout: a 5-pixel strip of it stays at
        // the top and it slides over the workspace, so no child is resized.
        layout()->setMenuBar(nullptr);
        setContentsMargins(0, 5, 0, 0);
        PlaceMenuStrip(5);
        MainMenu->show();
        showFullScreen();
        HideMinimisedSwitchWindows(true);
    } else {
        SlideMenuOut();
        setContentsMargins(0, 0, 0, 0);
        layout()->setMenuBar(MainMenu);
        FullScreen = false;
        showNormal();
        resize(SavedWidth, SavedHeight);
        move(SavedLeft, SavedTop);
        if (SavedWindowState == 2)
            showMaximized();
        MainToolbar->setVisible(ToolbarWasVisible);
        WindowSwitchBar->setVisible(SwitchBarWasVisible);
        HideMinimisedSwitchWindows(!WindowSwitchBar->isHidden());
    }
    UpdateMenuItems(nullptr);
}

void TMainForm::SlideMenuIn(bool byKeyboard)
{
    if (!FullScreen || MenuSlidIn)
        return;
    MenuSlidIn = true;
    MenuSlidByKeyboard = byKeyboard;
    if (byKeyboard) {
        // The menu opens at once below the bar: no sliding.
        PlaceMenuStrip(MainMenu->sizeHint().height());
    } else {
        auto *slide = new QPropertyAnimation(MainMenu, "pos", MainMenu);
        slide->setDuration(120);
        slide->setStartValue(MainMenu->pos());
        slide->setEndValue(QPoint(0, 0));
        slide->start(QAbstractAnimation::DeleteWhenStopped);
        MainMenu->raise();
    }
    menuWatch->start();
}

void TMainForm::SlideMenuOut()
{
    if (!MenuSlidIn)
        return;
    MenuSlidIn = false;
    menuWatch->stop();
    for (auto *running : MainMenu->findChildren<QPropertyAnimation *>(QString(), Qt::FindDirectChildrenOnly))
        running->stop();
    PlaceMenuStrip(5);
}

void TMainForm::CreateMenuStripWatch()
{
    // The full-screen menu strip: slid out once the pointer and every menu
    // have left it.
    menuWatch = new QTimer(this);
    menuWatch->setInterval(100);
    connect(menuWatch, &QTimer::timeout, this, [this] {
        if (!MenuSlidIn || QApplication::activePopupWidget() || MainMenu->activeAction())
            return;
        const QPoint pointer = MainMenu->mapFromGlobal(QCursor::pos());
        if (MenuSlidByKeyboard || pointer.y() > MainMenu->height() || !MainMenu->rect().contains(pointer))
            SlideMenuOut();
    });
}

// ---------------------------------------------------------------- snapping

QRect SnapMdiRect(const QRect &proposed, const QSize &client, const std::vector<QRect> &others)
{
    // One direction: the position, the window's extent, the client's extent
    // and the neighbours' positions and extents in that direction.
    const auto snap = [&others](int at, int extent, int clientExtent, int (QRect::*start)() const,
                                int (QRect::*length)() const) {
        constexpr int Reach = 10;
        if (std::abs(at) < Reach)
            return 0;
        if (std::abs(at + extent - clientExtent) < Reach)
            return clientExtent - extent;
        for (const QRect &o : others) {
            const int begin = (o.*start)(), end = begin + (o.*length)();
            if (std::abs(at - end) < Reach)
                return end;
            if (std::abs(at + extent - begin) < Reach)
                return begin - extent;
        }
        return at;
    };
    const int x = snap(proposed.x(), proposed.width(), client.width(), &QRect::x, &QRect::width);
    const int y = snap(proposed.y(), proposed.height(), client.height(), &QRect::y, &QRect::height);
    return QRect(x, y, proposed.width(), proposed.height());
}

void TMainForm::SnapWindowRect(QMdiSubWindow *window, QRect &rect)
{
    const QPoint cursor = mdiClient->viewport()->mapFromGlobal(QCursor::pos());
    if (snapOffset.x() == -1000)
        snapOffset = cursor - rect.topLeft();
    std::vector<QRect> others;
    for (QMdiSubWindow *sub : mdiClient->subWindowList())
        if (sub != window && sub->isVisible() && !sub->isMinimized())
            others.push_back(sub->geometry());
    rect = SnapMdiRect(QRect(cursor - snapOffset, rect.size()), mdiClient->viewport()->size(), others);
}

