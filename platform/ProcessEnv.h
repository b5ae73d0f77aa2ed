// What the start-up needs of the process and its session: the program's own
// file, whether a debugger is attached, the instance lock that tells whether
// another instance runs, and the binding of an exception filter to the
// fatal signals.
#pragma once

#include <QString>

#include <cstdint>

namespace platform {

// The real path of the running executable (/proc/self/exe); empty when it
// cannot be read.
QString ProgramFilePath();

// A tracer is attached (TracerPid in /proc/self/status is not 0).
bool IsDebuggerPresent();

// The per-user runtime folder of the program ($XDG_RUNTIME_DIR/Corvantel, or
// a private folder in the temporary folder), created with mode 0700; empty
// when it cannot be made private to the user.
QString RuntimeDir();

// A named lock that every instance holds shared for its life. Open() tells
// whether it already existed, that is, whether another process holds it.
class InstanceMutex {
public:
    InstanceMutex() = default;
    ~InstanceMutex();
    InstanceMutex(const InstanceMutex &) = delete;
    InstanceMutex &operator=(const InstanceMutex &) = delete;

    // False when the lock file cannot be opened (then nobody is assumed to
    // run). `alreadyExisted` is set when another holder exists.
    bool Open(const QString &name, bool &alreadyExisted);
    void Close();

private:
    int fd = -1;
};

// The exception record handed to an unhandled-exception filter: the fatal
// signal mapped to the Windows exception code, the faulting address and up
// to 15 parameters (for an access violation: 0 read / 1 write, and the
// address accessed), followed by the signal's machine context.
struct ExceptionRecord {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags; // 1: not continuable
    ExceptionRecord *ExceptionRecordNext;
    void *ExceptionAddress;
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[15];
};
struct ExceptionPointers {
    ExceptionRecord *ExceptionRecordPtr;
    void *ContextRecord; // the ucontext_t of the signal
};
using ExceptionFilterFunc = int32_t (*)(ExceptionPointers *);

// Calls `filter` from the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGTRAP (on the faulting thread's alternate stack: this call gives the
// calling thread one, the crash-report library gives every thread it sees
// start its own), then lets the signal take its default
// course: a fault cannot be survived here. Only the first thread to fault
// calls the filter; threads that fault after it wait for the process to end.
// Null removes the handlers.
void SetUnhandledExceptionFilter(ExceptionFilterFunc filter);

// Maps a fatal signal and its si_code to the Windows exception code
// (0 when the signal is not one of the fatal five).
uint32_t ExceptionCodeForSignal(int signal, int code);

} // namespace platform
