// The program's icons on any desktop: its own icon on every window, and
// the standard icon names of its commands found also where the desktop has
// no icon theme (a bare X server, a minimal window manager).
#pragma once

#include <QIcon>

// The program's own icon: a terminal screen with a prompt, drawn for each
// size a desktop asks for.
QIcon ProgramIcon();

// The icon theme that the standard names fall back to when the desktop's
// own theme lacks them (one that the program's packages install).
extern const char *const FallbackIconTheme;

// Makes the program's icon every window's icon, and lets the standard icon
// names fall back to FallbackIconTheme: the desktop's own theme still comes
// first; without one, the fallback is the theme.
void InstallDesktopIcons();
