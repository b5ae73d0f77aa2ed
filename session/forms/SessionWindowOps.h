// What InteractorGUI needs of a session window. The session window
// implements it; engines never see it.
#pragma once

#include <QString>

class QWidget;

class SessionWindowOps {
public:
    // The window itself (shown, hidden, sized, repainted and closed through
    // it).
    virtual QWidget *SessionWidget() = 0;
    // The status bar's message field.
    virtual void SetStatusMessage(const QString &text) = 0;
    // Lays out the terminal, status bar and input bar again.
    virtual void RealignControls() {}
    // The one-shot 50 ms repaint timer.
    virtual void SetRepaintTimer(bool on) = 0;
    // Everything of the outer window that is not the character grid (frame,
    // caption, scroll bars, visible bottom bars), in pixels.
    virtual void FrameExtra(int &width, int &height) = 0;
    // Hides the scroll bars of the main window's MDI area (before a full
    // maximise in "Emulate SDI").
    virtual void HideMdiScrollBars() {}

protected:
    SessionWindowOps() = default;
    ~SessionWindowOps() = default;
};
