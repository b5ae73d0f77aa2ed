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
    // Parts of the frame around the character grid.
    virtual bool TitleBarShown() { return true; }
    virtual int StatusBarHeight() { return 0; } // 0 while hidden
    virtual int InputBarHeight() { return 0; }  // 0 while hidden
    // Hides the scroll bars of the main window's MDI area (before a full
    // maximise in "Emulate SDI").
    virtual void HideMdiScrollBars() {}

protected:
    SessionWindowOps() = default;
    ~SessionWindowOps() = default;
};
