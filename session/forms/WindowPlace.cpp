#include "session/forms/WindowPlace.h"

#include <QApplication>
#include <QEvent>
#include <QWindowStateChangeEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

bool Framed(const QWidget *w)
{
    return w->isVisible() && w->frameGeometry() != w->geometry();
}

// The windows a user places or that place themselves: not menus, tips,
// splash screens or the desktop.
bool IsPlacedWindow(const QWidget *w)
{
    if (!w->isWindow())
        return false;
    switch (w->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
        return true;
    default:
        return false;
    }
}

// Left on a dialog by CentreOnOwner: centre it again once it has its size.
class CentreRequest : public QObject {
public:
    CentreRequest(QWidget *dialog, QWidget *owner) : QObject(dialog), owner(owner) { setObjectName(Name()); }
    QPointer<QWidget> owner;
    static QString Name() { return QStringLiteral("CentreOnOwnerRequest"); }
    static CentreRequest *Of(QWidget *dialog)
    {
        return dynamic_cast<CentreRequest *>(dialog->findChild<QObject *>(Name(), Qt::FindDirectChildrenOnly));
    }
};

// Left on a dialog just centred as it opened, for as long as the window
// manager may still be placing and framing it. A window manager may put it
// elsewhere (racing the position asked for, openbox centres a dialog without
// a window of its own on the toolkit's invisible 1x1 window at the screen's
// corner), and before the first frame the frame's size is a guess: once it
// is framed, it is centred again with its real frame. The watch ends 1.5 s
// after the window was first seen framed (a loaded machine may take long to
// get that far), and after 10 s whatever happens.
class PlacingWatch : public QObject {
public:
    PlacingWatch(QWidget *dialog, QWidget *owner) : QObject(dialog), dialog(dialog), owner(owner)
    {
        setObjectName(Name());
        for (int delay : {50, 150, 400, 800, 1600, 3200})
            QTimer::singleShot(delay, this, [this] { Check(); });
        QTimer::singleShot(10000, this, [this] { deleteLater(); });
    }
    void Check()
    {
        if (!dialog || !dialog->isVisible() || !Framed(dialog))
            return;
        if (!(dialog->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
            CentreOnOwner(dialog, owner);
        if (!framedSeen) {
            framedSeen = true;
            QTimer::singleShot(1500, this, [this] { deleteLater(); });
        }
    }
    static QString Name() { return QStringLiteral("CentreOnOwnerPlacing"); }
    static PlacingWatch *Of(QWidget *dialog)
    {
        return dynamic_cast<PlacingWatch *>(dialog->findChild<QObject *>(Name(), Qt::FindDirectChildrenOnly));
    }

private:
    QWidget *dialog;
    QPointer<QWidget> owner;
    bool framedSeen = false;
};

class OpeningWindowWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::WindowStateChange && watched->isWidgetType()) {
            RefitAfterRestore(static_cast<QWidget *>(watched), static_cast<QWindowStateChangeEvent *>(event));
            return false;
        }
        // The program's own showing of a window; the window manager's (a
        // window coming back from minimised) leaves it where the user has it.
        // While a dialog is being placed, a move by the window manager or a
        // new size (its frame's, or its own once its text is fitted) centres
        // it again.
        if (((event->type() == QEvent::Move && event->spontaneous()) || event->type() == QEvent::Resize) &&
            watched->isWidgetType()) {
            auto *w = static_cast<QWidget *>(watched);
            // Once the toolkit has taken in where the window now is.
            if (PlacingWatch *placing = w->isWindow() ? PlacingWatch::Of(w) : nullptr)
                QTimer::singleShot(0, placing, [placing] { placing->Check(); });
            return false;
        }
        if (event->type() != QEvent::Show || event->spontaneous() || !watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        if (w == delivering || !IsPlacedWindow(w))
            return false;
        // The window takes its showing first (a message box or a dialog
        // gets its final size there); it is placed before it is mapped.
        QPointer<QWidget> guard = w;
        QWidget *outer = std::exchange(delivering, w);
        QCoreApplication::sendEvent(w, event);
        delivering = outer;
        if (!guard)
            return true;
        // A dialog to be centred on its window is centred at its final size.
        if (CentreRequest *request = CentreRequest::Of(guard)) {
            QPointer<QWidget> owner = request->owner;
            delete request;
            CentreOnOwner(guard, owner);
            if (!PlacingWatch::Of(guard))
                new PlacingWatch(guard, owner);
        }
        KeepInWorkArea(guard);
        return true;
    }

private:
    // A window restored from maximised or full screen comes back to its
    // normal place, which the window manager puts right only after the
    // change: it is made to fit the work area once it is there.
    static void RefitAfterRestore(QWidget *w, const QWindowStateChangeEvent *change)
    {
        const Qt::WindowStates large = Qt::WindowMaximized | Qt::WindowFullScreen;
        if (!IsPlacedWindow(w) || !(change->oldState() & large) || (w->windowState() & (large | Qt::WindowMinimized)))
            return;
        QPointer<QWidget> guard = w;
        for (int delay : {0, 150, 500, 1200})
            QTimer::singleShot(delay, w, [guard] {
                if (guard && guard->isVisible())
                    KeepInWorkArea(guard); // nothing while maximised again
            });
    }

    QWidget *delivering = nullptr; // its showing is being delivered
};

} // namespace

QWidget *QuestionOwner(QWidget *raiser)
{
    QWidget *modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible())
        return modal;
    if (raiser)
        return raiser;
    return QApplication::activeWindow();
}

QRect WorkAreaAt(const QPoint &point)
{
    QScreen *screen = QGuiApplication::screenAt(point);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QMargins FrameMarginsOf(const QWidget *window)
{
    const auto margins = [](const QWidget *w) {
        const QRect f = w->frameGeometry(), g = w->geometry();
        return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    };
    // While a window is being mapped or resized, its frame and its own
    // geometry can disagree for a moment: such margins are none to go by.
    const auto sane = [](const QMargins &m) {
        return m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0 && m.left() + m.right() < 200 &&
               m.top() + m.bottom() < 200;
    };
    if (window && Framed(window) && sane(margins(window)))
        return margins(window);
    if (window && (window->windowFlags() & Qt::FramelessWindowHint))
        return QMargins();
    for (QWidget *other : QApplication::topLevelWidgets())
        if (other != window && IsPlacedWindow(other) && Framed(other) &&
            !(other->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) && sane(margins(other)))
            return margins(other);
    const QStyle *style = window ? window->style() : QApplication::style();
    const int caption = style->pixelMetric(QStyle::PM_TitleBarHeight);
    return QMargins(4, caption + 4, 4, 4);
}

QRect MovedInside(const QRect &frame, const QRect &area)
{
    if (!area.isValid())
        return frame;
    QRect r = frame;
    if (r.right() > area.right())
        r.moveRight(area.right());
    if (r.bottom() > area.bottom())
        r.moveBottom(area.bottom());
    if (r.left() < area.left())
        r.moveLeft(area.left());
    if (r.top() < area.top())
        r.moveTop(area.top());
    return r;
}

void KeepInWorkArea(QWidget *window)
{
    if (!window || !window->isWindow() ||
        (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
        return;
    const QMargins m = FrameMarginsOf(window);
    const QSize frameExtra(m.left() + m.right(), m.top() + m.bottom());
    // As the toolkit places it: the frame's corner, the window's own size.
    const QRect frame(window->pos(), window->size() + frameExtra);
    const QRect area = WorkAreaAt(frame.center());
    if (!area.isValid())
        return;
    // Larger than the work area: as large as it, where the window allows.
    const QSize fitting = window->size().boundedTo(area.size() - frameExtra).expandedTo(window->minimumSize());
    if (fitting != window->size())
        window->resize(fitting);
    const QRect inside = MovedInside(QRect(frame.topLeft(), fitting + frameExtra), area);
    if (inside.topLeft() != frame.topLeft())
        window->move(inside.topLeft());
}

void CentreOnOwner(QWidget *dialog, QWidget *owner)
{
    if (!dialog)
        return;
    // The size it will show with: as showing would make it.
    dialog->ensurePolished();
    if (QLayout *l = dialog->layout())
        l->activate();
    if (!dialog->testAttribute(Qt::WA_Resized))
        dialog->adjustSize();
    const QMargins m = FrameMarginsOf(dialog);
    const QSize frameSize = dialog->size().grownBy(QMargins(0, 0, m.left() + m.right(), m.top() + m.bottom()));
    QWidget *ownerWindow = owner ? owner->window() : nullptr;
    QPoint centre;
    if (owner && owner != ownerWindow && owner->isVisible())
        centre = owner->mapToGlobal(owner->rect().center());
    else if (ownerWindow && ownerWindow->isVisible())
        centre = ownerWindow->frameGeometry().center();
    else
        centre = WorkAreaAt(QPoint()).center();
    QRect frame(QPoint(), frameSize);
    frame.moveCenter(centre);
    dialog->move(MovedInside(frame, WorkAreaAt(centre)).topLeft());
    // A dialog that takes its final size as it shows is centred again then.
    if (!dialog->isVisible() && !CentreRequest::Of(dialog))
        new CentreRequest(dialog, owner);
}

void KeepInWorkspace(QMdiSubWindow *child)
{
    if (!child || !child->mdiArea() || (child->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)))
        return;
    const QRect area(QPoint(0, 0), child->mdiArea()->viewport()->size());
    const QRect inside = MovedInside(child->geometry(), area);
    if (inside.topLeft() != child->pos())
        child->move(inside.topLeft());
}

void KeepOpeningWindowsInWorkArea()
{
    static QPointer<QObject> installed;
    if (installed || !qApp)
        return;
    installed = new OpeningWindowWatch(qApp);
    qApp->installEventFilter(installed);
}

bool PointerButtonHeld()
{
#if QT_CONFIG(xcb)
    // The X server knows of every button, also under a window manager's
    // grab; the toolkit knows only of what came to its own windows.
    if (auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        xcb_connection_t *connection = x11->connection();
        const xcb_screen_t *screen = connection ? xcb_setup_roots_iterator(xcb_get_setup(connection)).data : nullptr;
        if (screen) {
            xcb_query_pointer_reply_t *reply =
                xcb_query_pointer_reply(connection, xcb_query_pointer(connection, screen->root), nullptr);
            if (reply) {
                const bool held = reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3);
                std::free(reply);
                return held;
            }
        }
    }
#endif
    return QGuiApplication::mouseButtons() != Qt::NoButton;
}
