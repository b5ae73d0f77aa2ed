// What a session window needs of the program around it: the main window's
// hooks (switch bar, menus, MDI area, printing dialog), the socket holder
// and the makers of the connection engines. The main window installs its
// own host; without one a session window works on its own.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

class QMdiArea;
class QPrinter;
class QWidget;
class Interactor;
class TermEngine;
class SocketHolder;
class TSessionWindow;
struct _conprofile;

class SessionWindowHost {
public:
    virtual ~SessionWindowHost() = default;

    // Where attached session windows live; null: they are top-level windows.
    virtual QMdiArea *MdiArea() { return nullptr; }
    virtual SocketHolder *GetSocketHolder();
    // The main window itself (brought to the front for "Emulate SDI", closed
    // when the last session of such an instance went away).
    virtual QWidget *MainWindow() { return nullptr; }

    // The window switch bar.
    virtual void AddSessionWindow(TSessionWindow *, const QString & /*caption*/, int /*icon*/,
                                  const QString & /*hostOrName*/)
    {
    }
    virtual void RemoveWindow(TSessionWindow *) {}
    virtual void SetWindowSwitchCaption(TSessionWindow *, const QString &) {}
    // The name the bar lists the window under; empty when it lists none.
    virtual QString GetWindowSwitchCaption(TSessionWindow *) { return QString(); }
    virtual bool SwitchBarVisible() { return false; }
    virtual void WindowMinimised(TSessionWindow *) {}
    virtual void WindowActivated(TSessionWindow *) {}
    // Keyboard window switching: Alt+digit (entry index from 0), moving the
    // window's button, and the next/previous walk, which follows the bar's
    // order where there is a bar and the MDI area's own order otherwise.
    virtual void ActivateSwitchEntry(int /*index*/) {}
    virtual void MoveSwitchButtonLeft(TSessionWindow *) {}
    virtual void MoveSwitchButtonRight(TSessionWindow *) {}
    virtual void NextWindow(TSessionWindow *from, bool backward);

    virtual void SessionWindowsRestored() {}
    virtual bool IsFullScreen() { return false; }
    virtual bool IsInTray() { return false; }
    virtual void ShowBeepNotification(const QString & /*caption*/) {}
    // The desktop's beep.
    virtual void Beep();
    virtual void UpdateMenuItems() {}
    // The main menu's shortcut processing (off for profiles with Alt as Meta).
    virtual void SetMenuShortcutsEnabled(bool) {}
    virtual void SetMainCaption(const QString & /*caption*/) {}
    virtual void ConnectProfile(_conprofile * /*profile*/, bool /*asSCP*/) {}
    // Remembers a session's colour scheme in its stored profile (the one
    // with that id and creation time).
    virtual void UpdateStoredProfileColourScheme(uint32_t /*profileId*/, uint32_t /*created*/, int /*tag*/) {}
    // The print dialog; false when the user cancels.
    virtual bool PrintDialog(QPrinter &printer, QWidget *parent);
    // Opens a page of the program's help (F1 in the dialogs that have one).
    virtual void ShowHelpTopic(const QString & /*topic*/) {}
};

// The host every session window talks to (a do-nothing host until the main
// window sets its own). The host is not owned.
SessionWindowHost &SessionHost();
void SetSessionWindowHost(SessionWindowHost *host);

// Engine makers by the socket holder's engine kind (ProtocolKind::SSH,
// Telnet, Serial) and, for the hidden game, GameEngineKind. A maker takes the
// window's interactor and the engine's profile copy (both handed over).
inline constexpr int GameEngineKind = -1;
using SessionEngineMaker = std::function<TermEngine *(Interactor *interactor, _conprofile *profile)>;
void SetSessionEngineMaker(int kind, SessionEngineMaker maker);
const SessionEngineMaker &GetSessionEngineMaker(int kind);
