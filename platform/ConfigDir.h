// The per-user configuration folder of the program.
#pragma once

#include <QString>

namespace platform {

// $XDG_CONFIG_HOME/Velmora Works/Corvantel (default ~/.config/...), read from
// the environment at every call.
QString ConfigDir();
// $XDG_DATA_HOME (default ~/.local/share), read at every call; empty when
// neither it nor $HOME is set.
QString AppDataDir();
// The user's fonts folder, where the font system looks: AppDataDir() + "/fonts".
QString UserFontsDir();
// Creates the folder and its missing parents; new folders get mode 0700.
bool EnsureDir(const QString &path);

} // namespace platform
