// Playing a wave file for the terminal bell: handed to the desktop's sound
// player, when one is installed, without waiting for it.
#pragma once

#include <QString>

namespace platform {

// False when the file is missing, cannot be read, is no wave file, or there
// is no player that could be started; the caller then decides whether to
// beep. While an earlier sound still plays, no second player is started
// (a flood of bells would otherwise start one process each). The path goes
// to the player as one argument after "--", never through a shell.
bool PlayWaveFile(const QString &path);

} // namespace platform
