// Restoring saved window bounds.
#pragma once

#include <QRect>

class QWidget;

// Moves the form to the saved rectangle when that rectangle is at least partly
// on the desktop; otherwise the form stays where it is (a monitor that is gone).
// The rectangle's corner is the frame's (pos()), its size the window's own.
void RestoreFormBounds(QWidget *form, const QRect &bounds);
