#include "ui/FormBounds.h"

#include "session/forms/WindowPlace.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace {

// Until a window manager has framed a window, the toolkit takes a move for
// the window's own corner, not the frame's: the corner is put right once
// the frame is known. A window that never gets a frame is left alone.
void PlaceFrameWhenFramed(QWidget *form, QPoint corner)
{
    auto *timer = new QTimer(form);
    const QDeadlineTimer giveUp(3000);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, form, [form, corner, timer, giveUp] {
        const bool framed = form->geometry().topLeft() != form->pos();
        if (!framed && !giveUp.hasExpired())
            return;
        // A window maximised meanwhile is left where the window manager has
        // it: a move would take the maximised state away again.
        const bool placedByState = form->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized);
        if (framed && !placedByState && form->pos() != corner)
            form->move(corner);
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}

} // namespace

QRect FittedToWorkArea(const QWidget *form, const QRect &bounds)
{
    const QRect area = WorkAreaAt(bounds.center());
    if (!form || !form->isWindow() || !area.isValid())
        return bounds;
    const QMargins m = FrameMarginsOf(form);
    const QSize frameExtra(m.left() + m.right(), m.top() + m.bottom());
    QSize size = bounds.size().boundedTo(area.size() - frameExtra);
    size = size.expandedTo(form->minimumSize());
    const QRect frame = MovedInside(QRect(bounds.topLeft(), size + frameExtra), area);
    return QRect(frame.topLeft(), size);
}

void RestoreFormBounds(QWidget *form, const QRect &bounds)
{
    if (!form || !bounds.isValid())
        return;
    QRect desktop;
    for (const QScreen *screen : QGuiApplication::screens())
        desktop = desktop.united(screen->geometry());
    if (!desktop.intersects(bounds))
        return;
    // The place is where the frame's corner was, the size the window's own:
    // as x(), y(), width() and height() give them, so a window reopens
    // exactly where it was left, whatever its frame. A place that no longer
    // fits the work area (another resolution, a panel that came) is made to
    // fit, frame and all.
    const QRect fitted = FittedToWorkArea(form, bounds);
    form->resize(fitted.size());
    form->move(fitted.topLeft());
    if (form->isWindow() && form->testAttribute(Qt::WA_WState_Created) && form->geometry().topLeft() == form->pos() &&
        !(form->windowFlags() & Qt::FramelessWindowHint) && QGuiApplication::platformName() == QLatin1String("xcb"))
        PlaceFrameWhenFramed(form, fitted.topLeft());
}

void RestoreFormBounds(QWidget *form, int64_t left, int64_t top, int64_t width, int64_t height)
{
    // Corners far beyond any screen are no place either: the rectangle's
    // own arithmetic must not overflow.
    constexpr int64_t Far = int64_t(1) << 24;
    auto fits = [](int64_t from, int64_t length) {
        return length > 0 && from >= -Far && from <= Far && from + length - 1 <= INT32_MAX;
    };
    if (!fits(left, width) || !fits(top, height))
        return;
    RestoreFormBounds(form, QRect(int(left), int(top), int(width), int(height)));
}
