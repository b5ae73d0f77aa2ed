// The crash-report library's exports. The program binds them by name with
// dlopen/dlsym; the exception record is the one its platform layer hands to an
// unhandled-exception filter, mirrored here field by field because the library
// links against nothing of the program's.
#pragma once

#include <cstdint>

extern "C" {

struct TrapwellExceptionRecord {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags; // non-zero: not continuable
    TrapwellExceptionRecord *ExceptionRecordNext;
    void *ExceptionAddress;
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[15]; // access violation: 0 read / 1 write, address accessed
};

struct TrapwellExceptionPointers {
    TrapwellExceptionRecord *ExceptionRecordPtr;
    void *ContextRecord; // the ucontext_t of the signal, or null
};

// Stores the program's details and works out, outside any signal handler,
// everything the report needs later: map path, load base, local-time offset,
// kernel release and the report program's path. It also readies the stack
// walk, and every thread started from then on gets an alternate signal stack
// and has its stack bounds noted as it starts. Call it on the thread that
// binds the fault handler. Returns 0.
int SetApplicationDetails(const char *name, const char *version, const char *mapFile, void *icon);

// Reports a failure once per address and at most five times in a run; -1 or 0
// (0: the report did not fit, or the report program could not be started).
// Async-signal-safe.
int32_t ExceptionFilter(TrapwellExceptionPointers *pointers);

// Returns -1 and does nothing else.
int32_t IgnoreExceptionFilter(TrapwellExceptionPointers *pointers);
}

// The report program started for every report; it is found beside the
// library and reads the report from its standard input.
inline constexpr const char TrapwellReportProgram[] = "trapwell-report";
