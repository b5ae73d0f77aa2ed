// What every layer may know of the running program: its folder, its name and
// version, whether another instance runs, and the hooks later units add to
// its start-up. The start-up itself (App) sets them.
#pragma once

#include <QString>

#include <functional>

// The program's folder with its trailing separator; set once at start-up.
extern QString ProgramDir;
// Another instance held the instance lock when this one started.
extern bool AnotherInstanceRunning;

inline constexpr const char *ProductName = "Corvantel";
inline constexpr const char *ProductVersion = "2.70";
inline constexpr const char *ProductDate = "08 Jan 2016";

// Hooks for what later units add to the start-up.
namespace StartupHooks {
// Runs right after the instance lock is taken, before any form exists: the
// single-instance hand-over starts listening here, so that requests of a
// second start are not refused while this one is still starting; it queues
// them until the main window has been shown (TMainForm::WhenShown).
extern std::function<void()> StartHandoverListener;
// Sees each start-up step by name as it runs (tests).
extern std::function<void(const QString &step)> Observer;
} // namespace StartupHooks
