// The main window's commands as one table: each row makes a menu item and
// its tool button, wires both to the command and says when they are
// enabled. The menus, the toolbar and the wiring are all built from it, so
// an item cannot show without doing something.
#pragma once

#include <QKeyCombination>
#include <QStyle>

#include <vector>

class QMdiSubWindow;
class QString;
class TMainForm;
class TSessionWindow;

// The session window of an MDI child.
TSessionWindow *SessionWindowOf(QMdiSubWindow *sub);
// A caption with its '&' shown, not taken for the access key.
QString MenuText(const QString &text);
// What a profiles-menu item carries: its profile within the menu's tree.
inline constexpr const char *MenuProfileProperty = "menuProfile";

// What the enabling of the commands looks at, found once per update.
struct ActiveChildState {
    TSessionWindow *session = nullptr; // the active child, when it is a session window
    bool scp = false;                  // the active child is an SCP file manager
    bool any = false;                  // there is an active child
};

struct CommandState {
    bool enabled = true;
    int checked = -1; // -1: the check is left as it is
};

struct MainCommand {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    const char *menu = nullptr;    // the drop-down (by caption) it sits in
    const char *id = nullptr;      // the menu item's object name
    const char *caption = nullptr; // a submenu's caption for Kind::Submenu
    QKeyCombination shortcut = QKeyCombination::fromCombined(0); // none
    bool checkable = false;
    // The tool button that runs the same command: its object name, hint
    // and icon (the desktop theme's by this name where it has one).
    const char *tool = nullptr;
    const char *toolHint = nullptr;
    const char *toolTheme = nullptr;
    QStyle::StandardPixmap toolIcon = QStyle::SP_CustomBase;
    // fromTool: the tool button ran it, not the menu item.
    void (*run)(TMainForm &form, bool fromTool) = nullptr;
    // None: always enabled.
    CommandState (*state)(TMainForm &form, const ActiveChildState &active) = nullptr;
};

// The toolbar from left to right: tool names of commands, nullptr for a
// separator.
struct ToolbarSlot {
    const char *tool;
    bool hidden = false;
};
