// Restoring saved window bounds.
#pragma once

#include <QRect>

#include <cstdint>

class QWidget;

// Moves the form to the saved rectangle when that rectangle is at least partly
// on the desktop; otherwise the form stays where it is (a monitor that is gone).
// The rectangle's corner is the frame's (pos()), its size the window's own.
// A rectangle that is too large for the work area is shrunk to it and one
// that crosses its edges moved inside, the form's frame included.
void RestoreFormBounds(QWidget *form, const QRect &bounds);
// The same for stored numbers, which may be anything: a rectangle that has
// no size or does not fit the coordinates is no saved place.
void RestoreFormBounds(QWidget *form, int64_t left, int64_t top, int64_t width, int64_t height);

// The rectangle (frame corner, window size) made to fit the work area of
// its screen with the form's frame.
QRect FittedToWorkArea(const QWidget *form, const QRect &bounds);
