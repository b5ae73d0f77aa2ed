// What the fault handler needs to know about every thread, gathered while the
// thread starts: an alternate signal stack of its own (the kernel gives a new
// thread none, and a thread that overflows its stack without one dies without
// a report) and the bounds of its stack, so that an overflow can be told from
// any other access violation.
#pragma once

#include <cstdint>

namespace trapwell {

// Records the calling thread and makes every thread started from now on
// through pthread_create (by the program, its C++ library or Qt) pass
// through a start that prepares it. Call once, outside any signal handler.
void PrepareThreads();

// Whether the fault address or the stack pointer lies in or next to the guard
// area below the calling thread's stack. False for a thread whose bounds are
// unknown. Async-signal-safe.
bool NearStackGuard(uintptr_t faultAddress, uintptr_t stackPointer);

} // namespace trapwell
