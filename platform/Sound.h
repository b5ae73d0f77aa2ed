// Playing a wave file for the terminal bell: handed to the desktop's sound
// player, when one is installed, without waiting for it.
#pragma once

#include <QString>

namespace platform {

// False when there is no player or it could not be started. The path goes
// to the player as one argument after "--", never through a shell.
bool PlayWaveFile(const QString &path);

} // namespace platform
