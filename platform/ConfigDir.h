// The per-user configuration folder of the program.
#pragma once

#include <QString>

namespace platform {

// $XDG_CONFIG_HOME/Velmora Works/Corvantel (default ~/.config/...), read from
// the environment at every call.
QString ConfigDir();
// Creates the folder and its missing parents; new folders get mode 0700.
bool EnsureDir(const QString &path);

} // namespace platform
