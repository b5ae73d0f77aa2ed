#include "ui/FormBounds.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void RestoreFormBounds(QWidget *form, const QRect &bounds)
{
    if (!form || !bounds.isValid())
        return;
    QRect desktop;
    for (const QScreen *screen : QGuiApplication::screens())
        desktop = desktop.united(screen->geometry());
    if (!desktop.intersects(bounds))
        return;
    form->setGeometry(bounds);
}
