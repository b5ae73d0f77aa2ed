// Where windows, dialogs and the questions they raise open: wholly inside
// the work area of their screen, a dialog over the window it belongs to,
// and a message box owned by the window that raised it, so that the window
// manager keeps the two together.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>

class QMdiSubWindow;
class QWidget;

// The window a message box or question raised for `raiser` belongs to: the
// modal dialog open now (the question comes from inside it), else the
// raiser's own top-level window, else the active window; null when there
// is none of these.
QWidget *QuestionOwner(QWidget *raiser);

// The work area (the screen less the desktop's panels) of the screen that
// holds `point`, or of the primary screen.
QRect WorkAreaAt(const QPoint &point);

// The frame a window manager puts around a top-level window: the window's
// own once it has been framed, else that of a framed window of the program,
// else the style's caption height and a thin border.
QMargins FrameMarginsOf(const QWidget *window);

// `frame` (a window with its frame) moved to lie inside `area`; a frame
// larger than the area keeps its top-left corner inside.
QRect MovedInside(const QRect &frame, const QRect &area);

// Moves a top-level window (not maximised, not full screen) so that it
// lies wholly inside the work area of its screen.
void KeepInWorkArea(QWidget *window);

// Places a dialog centred on `owner`'s window (the work area's centre
// without one), moved inside the work area where it would cross an edge.
void CentreOnOwner(QWidget *dialog, QWidget *owner);

// Moves an MDI child that is neither maximised nor minimised so that it
// lies inside its workspace; one larger than the workspace keeps its
// top-left corner at the workspace's.
void KeepInWorkspace(QMdiSubWindow *child);

// Once per application: every top-level window and dialog that opens is
// kept inside the work area.
void KeepOpeningWindowsInWorkArea();

// Whether a mouse button is held down now. A window manager's drag of a
// window's frame holds one while the window sees no mouse at all, and the
// window manager says nothing when the drag ends: this tells.
bool PointerButtonHeld();
