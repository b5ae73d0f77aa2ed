// Running the Qt event loop in tests until something has happened.
#pragma once

#include <functional>

namespace cvtest {

// Runs the event loop until `done` holds; false when `ms` passed first.
bool WaitFor(const std::function<bool()> &done, int ms = 15000);

// Runs the event loop for `ms`, for checks that something does NOT happen.
void Settle(int ms = 100);

} // namespace cvtest
