/*
 * Defines the start-up state that all units share.
 */
#include "core/Program.h"

QString ProgramDir;
bool AnotherInstanceRunning = false;

namespace StartupHooks {
// Calling either hook while empty throws std::bad_function_call.
std::function<void()> StartHandoverListener;
std::function<void(const QString &step)> Observer;
} // namespace StartupHooks
