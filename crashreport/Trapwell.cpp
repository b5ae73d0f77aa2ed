// The crash-report library. ExceptionFilter runs inside the handler of a fatal
// signal, so everything it does must be async-signal-safe: no heap, no stdio,
// no locale or time-zone look-ups, no locks. All state lives in fixed buffers;
// numbers are formatted here; what needs the C library's comfort is done once,
// ahead of time, in SetApplicationDetails.
#include "Trapwell.h"
#include "ThreadStacks.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <ctime>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

extern char **environ;

namespace {

constexpr size_t NameSize = 200;
constexpr size_t PathSize = 1000;
constexpr size_t ReportSize = 20000;
constexpr int MaxFrames = 300;
constexpr size_t FrameNameSize = 100;
constexpr int MaxReports = 5;
constexpr size_t MapLineSize = 300;
constexpr uint32_t AccessViolation = 0xC0000005;
constexpr uint32_t StackOverflow = 0xC00000FD;

struct ExceptionName {
    uint32_t code;
    const char *name;
};
constexpr ExceptionName ExceptionNames[] = {
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},     {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},           {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"}, {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},   {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},         {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},        {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},        {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},         {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"}, {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},          {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
};

// Set once by SetApplicationDetails.
char applicationName[NameSize];
char versionText[NameSize];
char mapPath[PathSize];
char reportProgram[PathSize];
char kernelRelease[NameSize];
int kernelVersion[3];
long utcOffset;     // seconds east of UTC when the details were set
uintptr_t loadBase; // where the program's map offsets start in memory

// The last report.
char report[ReportSize];
size_t reportLength;
uintptr_t frames[MaxFrames];
int frameCount;
bool stackComplete;
char frameNames[MaxFrames][FrameNameSize];
uintptr_t bestOffsets[MaxFrames];

uintptr_t reportedAddresses[MaxReports];
int reportCount;
std::atomic<int> busy{0};
std::atomic<bool> ignoring{false};

// ---------------------------------------------------------------- text

size_t Length(const char *text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// Copies at most size - 1 characters and always ends the copy.
void CopyCut(char *to, const char *from, size_t size)
{
    size_t n = 0;
    if (from)
        for (; n + 1 < size && from[n]; ++n)
            to[n] = from[n];
    to[n] = '\0';
}

bool Contains(const char *text, const char *word)
{
    const size_t wordLength = Length(word);
    for (; *text; ++text) {
        size_t i = 0;
        while (i < wordLength && text[i] == word[i])
            ++i;
        if (i == wordLength)
            return true;
    }
    return false;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads a hexadecimal number after blanks; false when there is none.
bool ReadHex(const char *&p, uintptr_t &value)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!IsHexDigit(*p))
        return false;
    value = 0;
    for (; IsHexDigit(*p); ++p)
        value = value * 16 + static_cast<uintptr_t>(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
    return true;
}

// Builds text into a fixed buffer, always leaving room for the final NUL; a
// writer without a buffer only measures.
struct Writer {
    char *buffer;
    size_t capacity;
    size_t length = 0;
    bool full = false;

    void Put(char c)
    {
        if (length + 1 >= capacity) {
            full = true;
            return;
        }
        if (buffer)
            buffer[length] = c;
        ++length;
    }
    void Text(const char *text)
    {
        while (*text)
            Put(*text++);
    }
    // Every digit of the value, at least `digits` of them.
    void Number(uint64_t value, unsigned base, int digits, char pad = '0', bool upper = true)
    {
        char reversed[24];
        int n = 0;
        do {
            const unsigned d = static_cast<unsigned>(value % base);
            reversed[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
            value /= base;
        } while (value);
        for (int i = n; i < digits; ++i)
            Put(pad);
        while (n)
            Put(reversed[--n]);
    }
    void Hex(uintptr_t value, bool upper = true) { Number(value, 16, 8, '0', upper); }
    void Label(const char *label)
    {
        Text(label);
        Text(": ");
    }
    void EndLine() { Text("\r\n"); }
};

// ---------------------------------------------------------------- clock

struct LocalTime {
    int year, month, day, hour, minute, second;
};

// The civil date of a day count from 1970-01-01 (proleptic Gregorian).
LocalTime Now()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t seconds = static_cast<int64_t>(ts.tv_sec) + utcOffset;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    LocalTime t {};
    t.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yearOfEra + era * 400 + (t.month <= 2));
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

// ---------------------------------------------------------------- stack

uintptr_t ProgramCounter(const void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

uintptr_t StackPointer(const void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
    return 0;
#endif
}

// The walk follows the unwind tables, so frames of code built without frame
// pointers (the C library, Qt) are passed like any other. It starts where it
// is called, inside the signal handler, and counts frames only from the one
// the signal interrupted: the walker marks that frame as interrupted before
// its instruction, and its address is the context's.
//
// The unwinder of the compiler's runtime finds its tables through
// _dl_find_object, which takes no lock and is async-signal-safe; its one-time
// set-up is done ahead of time by WarmUpWalk. A stack too damaged to read
// makes it fault: that fault ends the walk instead of the process.
struct Walk {
    uintptr_t interrupted = 0;
    bool found = false;
    bool cut = false;
    bool fromNowhere = false; // a call through a null pointer: no tables to go on
};
Walk walk;
sigjmp_buf walkEscape;
std::atomic<pid_t> walkingThread {0};
struct sigaction outerSegv, outerBus;

_Unwind_Reason_Code OnFrame(_Unwind_Context *context, void *)
{
    int beforeInstruction = 0;
    const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (!walk.found) {
        walk.found = beforeInstruction && ip == walk.interrupted;
        walk.fromNowhere = walk.found && ip == 0;
        return _URC_NO_REASON;
    }
    // The outermost frame's caller, seen only at the end of the stack.
    if (ip == 0)
        return _URC_NO_REASON;
    if (frameCount == MaxFrames) {
        walk.cut = true;
        return _URC_NORMAL_STOP;
    }
    frames[frameCount++] = ip;
    return _URC_NO_REASON;
}

// A fault of the walk itself leaves it; a fault of another thread meanwhile
// goes to the handler this one stands in for.
void OnWalkFault(int signal, siginfo_t *info, void *context)
{
    if (gettid() == walkingThread.load())
        siglongjmp(walkEscape, 1);
    const struct sigaction &outer = signal == SIGSEGV ? outerSegv : outerBus;
    if (outer.sa_flags & SA_SIGINFO)
        outer.sa_sigaction(signal, info, context);
    else if (outer.sa_handler != SIG_DFL && outer.sa_handler != SIG_IGN)
        outer.sa_handler(signal);
    else
        sigaction(signal, &outer, nullptr); // the fault recurs and takes its default course
}

_Unwind_Reason_Code CountFrame(_Unwind_Context *, void *) { return _URC_NO_REASON; }

void WarmUpWalk() { _Unwind_Backtrace(CountFrame, nullptr); }

// Entry 0 is the failure address; then the return addresses of the frames
// that the interrupted one was called from.
void WalkStack(const TrapwellExceptionRecord &record, const void *context)
{
    frames[0] = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    frameCount = 1;
    stackComplete = false;
    if (!context)
        return;
    walk = Walk {};
    walk.interrupted = ProgramCounter(context);

    struct sigaction guard {};
    guard.sa_sigaction = OnWalkFault;
    guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&guard.sa_mask);
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    // Inside the handler the signal being handled is blocked, and a fault
    // of a blocked signal ends the process: they are let through for the
    // walk only.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    walkingThread.store(gettid());
    sigaction(SIGSEGV, &guard, &outerSegv);
    sigaction(SIGBUS, &guard, &outerBus);
    volatile int result = _URC_FATAL_PHASE1_ERROR;
    if (sigsetjmp(walkEscape, 0) == 0) {
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        result = _Unwind_Backtrace(OnFrame, nullptr);
    }
    sigaction(SIGSEGV, &outerSegv, nullptr);
    sigaction(SIGBUS, &outerBus, nullptr);
    walkingThread.store(0);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    // The walker also ends at an address of 0; when that is where the signal
    // struck, the frames above it were never reached.
    stackComplete = walk.found && !walk.cut && !walk.fromNowhere && result == _URC_END_OF_STACK;
}

// ---------------------------------------------------------------- map file

// Reads like fgets with a 300-byte buffer: at most 299 characters, up to and
// including a line feed.
struct LineReader {
    int fd;
    char buffer[4096];
    size_t position = 0;
    size_t end = 0;

    bool Next(char *line)
    {
        size_t n = 0;
        while (n + 1 < MapLineSize) {
            if (position == end) {
                ssize_t got;
                do
                    got = read(fd, buffer, sizeof buffer);
                while (got < 0 && errno == EINTR);
                if (got <= 0)
                    break;
                position = 0;
                end = static_cast<size_t>(got);
            }
            const char c = buffer[position++];
            line[n++] = c;
            if (c == '\n')
                break;
        }
        line[n] = '\0';
        return n > 0;
    }
};
LineReader mapReader;
char mapLine[MapLineSize];

bool ReadUntil(const char *word)
{
    while (mapReader.Next(mapLine))
        if (Contains(mapLine, word))
            return true;
    return false;
}

// Names the frames from the map; false when the map cannot be opened or lacks
// its code segment or its public symbols.
bool NameFrames()
{
    for (int i = 0; i < frameCount; ++i)
        frameNames[i][0] = '\0';
    mapReader.fd = open(mapPath, O_RDONLY | O_CLOEXEC);
    if (mapReader.fd < 0)
        return false;
    mapReader.position = mapReader.end = 0;
    uintptr_t segment = 0, start = 0, size = 0;
    bool usable = false;
    if (ReadUntil("CODE")) {
        const char *p = mapLine;
        usable = ReadHex(p, segment) && *p++ == ':' && ReadHex(p, start) && ReadHex(p, size) &&
                 ReadUntil("Publics by Name");
    }
    while (usable && mapReader.Next(mapLine)) {
        const char *p = mapLine;
        uintptr_t symbolSegment = 0, offset = 0;
        if (!ReadHex(p, symbolSegment) || *p++ != ':' || !ReadHex(p, offset) || symbolSegment != segment)
            continue;
        while (*p == ' ' || *p == '\t')
            ++p;
        const char *name = p;
        for (int i = 0; i < frameCount; ++i) {
            const uintptr_t address = frames[i] - loadBase;
            if (frames[i] < loadBase || address < start || address - start > size)
                continue;
            // The symbol that starts closest below the address, strictly: a
            // return address never equals the start of its caller.
            if (offset >= address - start || (frameNames[i][0] && offset <= bestOffsets[i]))
                continue;
            bestOffsets[i] = offset;
            size_t n = 0;
            for (; n + 1 < FrameNameSize && name[n] && name[n] != '\n' && name[n] != '\r'; ++n)
                frameNames[i][n] = name[n];
            frameNames[i][n] = '\0';
        }
    }
    close(mapReader.fd);
    if (!usable)
        for (int i = 0; i < frameCount; ++i)
            frameNames[i][0] = '\0';
    return usable;
}

// ---------------------------------------------------------------- report

const char *NameOfException(uint32_t code)
{
    for (const ExceptionName &entry : ExceptionNames)
        if (entry.code == code)
            return entry.name;
    return nullptr;
}

int BuildCrashReport(TrapwellExceptionPointers *pointers);

// Everything above the frame lines.
void WriteHead(Writer &w, const TrapwellExceptionRecord &record, const char *exception, const LocalTime &t,
               bool complete, bool named)
{
    w.Label("GenReport  ");
    w.Hex(reinterpret_cast<uintptr_t>(&BuildCrashReport));
    w.EndLine();
    w.Label("Application");
    w.Text(applicationName);
    w.EndLine();
    w.Label("Version    ");
    w.Text(versionText);
    w.EndLine();
    w.Label("Windows    ");
    w.Number(static_cast<uint64_t>(kernelVersion[0]), 10, 1);
    w.Put('.');
    w.Number(static_cast<uint64_t>(kernelVersion[1]), 10, 1);
    w.Put('.');
    w.Number(static_cast<uint64_t>(kernelVersion[2]), 10, 1);
    w.Text(" (");
    w.Text(kernelRelease);
    w.Put(')');
    w.EndLine();
    w.Label("Date       ");
    w.Number(static_cast<uint64_t>(t.year), 10, 4);
    w.Number(static_cast<uint64_t>(t.month), 10, 2);
    w.Number(static_cast<uint64_t>(t.day), 10, 2);
    w.EndLine();
    w.Label("Time       ");
    w.Number(static_cast<uint64_t>(t.hour), 10, 2);
    w.Put(':');
    w.Number(static_cast<uint64_t>(t.minute), 10, 2);
    w.Put(':');
    w.Number(static_cast<uint64_t>(t.second), 10, 2);
    w.EndLine();
    w.Label("AVs sent   ");
    w.Number(static_cast<uint64_t>(reportCount), 10, 1);
    w.EndLine();
    w.Label("Exception  ");
    w.Text(exception);
    w.EndLine();
    w.Label("Address    ");
    w.Hex(reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    w.EndLine();
    w.Label("Type       ");
    w.Text(record.ExceptionFlags ? "Non-continuable" : "Continuable");
    w.EndLine();
    // A signal sent by another process has no access behind it.
    if (record.ExceptionCode == AccessViolation && record.NumberParameters >= 2) {
        w.Label("AV Op      ");
        w.Text(record.ExceptionInformation[0] ? "write" : "read");
        w.EndLine();
        w.Label("AV Address ");
        w.Hex(record.ExceptionInformation[1], false);
        w.EndLine();
    }
    w.Label("Call stack ");
    w.Text(complete ? "Complete" : "Incomplete");
    w.EndLine();
    w.Label("Map        ");
    w.Text(mapPath);
    w.EndLine();
    if (!named) {
        w.Label("Map        ");
        w.Text("Not available");
        w.EndLine();
    }
}

void WriteFrame(Writer &w, int i, bool named)
{
    w.Text("      ");
    w.Number(static_cast<uint64_t>(i), 10, 4, ' ');
    w.Text(" : ");
    w.Hex(frames[i]);
    if (named) {
        w.Text(" : ");
        w.Text(frameNames[i][0] ? frameNames[i] : "<no function found>");
    }
    w.EndLine();
}

// 1: report made; 0: exception not reported; -1: the report does not fit.
int BuildCrashReport(TrapwellExceptionPointers *pointers)
{
    TrapwellExceptionRecord record = *pointers->ExceptionRecordPtr;
    const void *context = pointers->ContextRecord;
    // A thread that ran out of stack faults in the guard area below it; the
    // kernel tells it no other way.
    if (record.ExceptionCode == AccessViolation && record.NumberParameters >= 2 && context &&
        trapwell::NearStackGuard(record.ExceptionInformation[1], StackPointer(context)))
        record.ExceptionCode = StackOverflow;
    const char *exception = NameOfException(record.ExceptionCode);
    if (!exception)
        return 0;
    WalkStack(record, context);
    const bool named = NameFrames();
    const LocalTime t = Now();

    // Frames that do not fit are left off, the deepest first, rather than
    // losing the whole report (a stack overflow has the most of them).
    Writer measure {nullptr, ReportSize};
    WriteHead(measure, record, exception, t, false, named);
    if (measure.full)
        return -1;
    int shown = 0;
    for (; shown < frameCount; ++shown) {
        WriteFrame(measure, shown, named);
        if (measure.full)
            break;
    }
    Writer w {report, ReportSize};
    WriteHead(w, record, exception, t, stackComplete && shown == frameCount, named);
    for (int i = 0; i < shown; ++i)
        WriteFrame(w, i, named);
    report[w.length] = '\0';
    reportLength = w.length;

    // The log never holds what the user types in the dialog; that is only
    // added by the report program.
    const int log = open("grabwell.log", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log >= 0) {
        fchmod(log, 0600);
        char rule[78];
        for (int i = 0; i < 76; ++i)
            rule[i] = '-';
        rule[76] = '\r';
        rule[77] = '\n';
        ssize_t ignored = write(log, rule, sizeof rule);
        ignored = write(log, report, reportLength);
        (void)ignored;
        close(log);
    }
    return 1;
}

// Never raises SIGPIPE: a report program that is already gone must not
// decide how this process ends.
bool SendAll(int fd, const char *data, size_t size)
{
    while (size) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void CloseBoth(const int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

// Hands the report to a fresh report program on its standard input (a
// socket pair, so that writing to a reader that is gone fails instead of
// raising SIGPIPE). The program keeps none of our descriptors (so sockets and
// the instance lock end with us), starts with no signal blocked and in a
// session of its own, so that it outlives the process that is about to die.
// A pipe that a successful exec closes tells whether it could be started.
bool StartReportProgram()
{
    if (!reportProgram[0])
        return false;
    int input[2], started[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return false;
    if (pipe2(started, O_CLOEXEC) != 0) {
        CloseBoth(input);
        return false;
    }
    const pid_t pid = _Fork();
    if (pid < 0) {
        CloseBoth(input);
        CloseBoth(started);
        return false;
    }
    if (pid == 0) {
        // Out of the way of 0 and 3 first, where they go in the end.
        const int reportIn = fcntl(input[0], F_DUPFD_CLOEXEC, 10);
        const int status = fcntl(started[1], F_DUPFD_CLOEXEC, 10);
        if (reportIn < 0 || status < 0 || dup2(reportIn, 0) != 0 || dup2(status, 3) != 3 ||
            fcntl(3, F_SETFD, FD_CLOEXEC) != 0)
            _exit(127);
        close_range(4, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setsid();
        char argument[] = "--application";
        char *argv[] = {reportProgram, argument, applicationName, nullptr};
        execve(reportProgram, argv, environ);
        const int failure = errno;
        ssize_t ignored = write(3, &failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    close(input[0]);
    close(started[1]);
    int failure = 0;
    ssize_t got;
    do
        got = read(started[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(started[0]);
    // The report (at most 20000 bytes) fits into the socket's buffer: this
    // does not wait for the reader.
    const bool sent = got == 0 && SendAll(input[1], report, reportLength);
    close(input[1]);
    return sent;
}

int FindLoadBase(dl_phdr_info *info, size_t, void *data)
{
    *static_cast<uintptr_t *>(data) = info->dlpi_addr;
    return 1; // the first object is the program itself
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int SetApplicationDetails(const char *name, const char *version,
                                                                  const char *mapFile, void *)
{
    CopyCut(applicationName, name, NameSize);
    CopyCut(versionText, version, NameSize);

    char exe[PathSize];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    size_t folder = 0;
    for (size_t i = 0; exe[i]; ++i)
        if (exe[i] == '/')
            folder = i + 1;
    exe[folder] = '\0';
    CopyCut(mapPath, exe, PathSize);
    CopyCut(mapPath + Length(mapPath), mapFile, PathSize - Length(mapPath));

    dl_iterate_phdr(FindLoadBase, &loadBase);
    WarmUpWalk();
    trapwell::PrepareThreads();

    const time_t now = time(nullptr);
    tm local {};
    if (localtime_r(&now, &local))
        utcOffset = local.tm_gmtoff;

    utsname system {};
    if (uname(&system) == 0) {
        CopyCut(kernelRelease, system.release, NameSize);
        const char *p = system.release;
        for (int &part : kernelVersion) {
            part = 0;
            for (; *p >= '0' && *p <= '9'; ++p)
                part = part * 10 + (*p - '0');
            if (*p == '.')
                ++p;
        }
    }

    Dl_info self {};
    reportProgram[0] = '\0';
    if (dladdr(reinterpret_cast<void *>(&SetApplicationDetails), &self) && self.dli_fname) {
        char path[PathSize];
        if (realpath(self.dli_fname, path)) {
            size_t cut = 0;
            for (size_t i = 0; path[i]; ++i)
                if (path[i] == '/')
                    cut = i + 1;
            path[cut] = '\0';
            if (cut + sizeof TrapwellReportProgram < PathSize) {
                CopyCut(reportProgram, path, PathSize);
                CopyCut(reportProgram + cut, TrapwellReportProgram, PathSize - cut);
            }
        }
    }
    return 0;
}

__attribute__((visibility("default"))) int32_t IgnoreExceptionFilter(TrapwellExceptionPointers *) { return -1; }

__attribute__((visibility("default"))) int32_t ExceptionFilter(TrapwellExceptionPointers *pointers)
{
    // After the fifth report the library stands in for its ignoring twin: it
    // cannot rebind the program's filter from here.
    if (ignoring.load() || !pointers || !pointers->ExceptionRecordPtr)
        return IgnoreExceptionFilter(pointers);
    if (busy.exchange(1))
        return -1;
    const int savedErrno = errno;
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointers->ExceptionRecordPtr->ExceptionAddress);
    int32_t result = -1;
    bool known = false;
    for (int i = 0; i < reportCount; ++i)
        known = known || reportedAddresses[i] == address;
    if (!known) {
        reportedAddresses[reportCount++] = address;
        if (reportCount == MaxReports)
            ignoring.store(true);
        const int built = BuildCrashReport(pointers);
        if (built < 0 || (built == 1 && !StartReportProgram()))
            result = 0;
    }
    // The report program has the report now; the next failure may report.
    busy.store(0);
    errno = savedErrno;
    return result;
}
}
