// The window switch bar of the main window: a button and a "&Window" menu
// item for every MDI child, in an order the user can change, with the
// window menu of each button. Its operations are the main window's.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QAction;
class QToolButton;

// What kind of window a switch-bar entry stands for.
enum class SwitchWindowKind { Session, SCP, Transfers };

// One window of the switch bar: its "&Window" menu item and its button.
struct WindowSwitchEntry {
    QAction *menuitem = nullptr;
    QPointer<QWidget> window;  // the registered window (inside its MDI frame)
    SwitchWindowKind kind = SwitchWindowKind::Session;
    QToolButton *button = nullptr;
    QString caption;           // the full button text
    bool wasMaximised = false; // maximised when it was last minimised
};

// The width of the floating switch bar: 160 pixels per entry, but 630 when
// that is 630 or more or there is no entry.
int FloatingSwitchBarWidth(int count);
