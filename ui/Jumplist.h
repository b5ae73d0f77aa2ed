// The "Most connected" list: the profiles connected most often, offered as
// Desktop Actions of the program's own desktop file, each starting the
// program with "profnum://" and the profile's number.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

struct _conprofile;

// The id under which the desktop groups the program's windows and actions.
inline constexpr const char *AppUserModelId = "VelmoraWorks.Corvantel";
// As many actions as a taskbar jump list has slotCount.
inline constexpr int JumpListSlots = 10;

bool CompareConnectCount(const _conprofile *a, const _conprofile *b);
// Children before their folder, siblings in tree order; with `slotCount` not 0
// sorted by count (stable), never-connected ones and those past `slotCount`
// dropped.
void CollectMostConnected(_conprofile *siblings, std::vector<_conprofile *> &result, int slotCount);

// A value of a Desktop Entry string key: backslash, line breaks, tab and a
// leading blank escaped, so that no text adds a line or a group.
QString DesktopEntryString(const QString &text);
// One argument of an Exec key, quoted by the Exec rules ("%" doubled) and
// escaped as a string value.
QString DesktopExecArgument(const QString &argument);
// The program of an Exec key: quoted, and started through env when its path
// holds a "%" (which GLib would look for doubled and refuse the file).
QString DesktopExecProgram(const QString &programPath);

// The whole desktop file for the listed profiles.
QByteArray JumpListDesktopFile(const std::vector<_conprofile *> &profiles, const QString &programPath,
                               const QString &windowClass);
// $XDG_DATA_HOME/applications/VelmoraWorks.Corvantel.desktop
QString JumpListDesktopPath();
