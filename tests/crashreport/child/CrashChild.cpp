// Binds the crash-report library beside it as Corvantel does and then fails
// in the way its first argument names. Built without sanitizers, so that the
// faults reach the library. Once a fault is under way, any heap use aborts
// the process (SIGABRT instead of the fault's own signal): the report must be
// made without it.
#include "platform/ProcessEnv.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

extern "C" {
// glibc's own allocator under its internal names. The definitions below replace malloc and its kin
// for the whole process, so they need these to reach the real heap without calling themselves.
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}

namespace {

// Set just before each fault and never cleared: from then on a heap call on any thread aborts, not
// only one on the thread that faults.
std::atomic<bool> faulting{false};
std::atomic<bool> faultInMalloc{false};
pthread_mutex_t heapLock = PTHREAD_MUTEX_INITIALIZER;

void CheckHeapAllowed()
{
    if (faulting.load())
        abort();
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    CheckHeapAllowed();
    if (faultInMalloc.load()) {
        // Fail while holding the heap's lock, as a corrupted heap would.
        pthread_mutex_lock(&heapLock);
        // Has to come after the check at the top: set any earlier, as the other modes do before
        // their fault, this call would abort instead of faulting.
        faulting = true;
        volatile int *volatile nowhere = nullptr;
        *nowhere = 1;
    }
    return __libc_malloc(size);
}
void free(void *p)
{
    CheckHeapAllowed();
    __libc_free(p);
}
void *calloc(size_t n, size_t size)
{
    CheckHeapAllowed();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size)
{
    CheckHeapAllowed();
    return __libc_realloc(p, size);
}

volatile int sink;

__attribute__((noinline)) void Touch() { sink = sink + 1; }

__attribute__((noinline)) void CrashWriteNull()
{
    faulting = true;
    // The pointer itself is volatile too, so the compiler can't tell that it is null and put a
    // trap or nothing in place of the store.
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((noinline)) void CrashReadNull()
{
    faulting = true;
    volatile int *volatile nowhere = nullptr;
    sink = *nowhere;
}

__attribute__((noinline)) void CrashDivide()
{
    volatile int one = 1, zero = 0;
    faulting = true;
    sink = one / zero;
}

__attribute__((noinline)) void CrashTrap()
{
    // A call first, so that the function has a frame of its own.
    Touch();
    faulting = true;
    __builtin_trap();
}

__attribute__((noinline)) void CrashTruncatedMapping()
{
    char name[] = "/tmp/crashchild-XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    if (fd < 0 || ftruncate(fd, 4096) != 0)
        _exit(3);
    auto *page = static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    // Cutting the file to nothing leaves the mapping in place without a page behind it, so the
    // read below raises SIGBUS rather than SIGSEGV.
    if (page == MAP_FAILED || ftruncate(fd, 0) != 0)
        _exit(3);
    faulting = true;
    sink = page[0];
}

__attribute__((noinline)) int CrashRecurse(int depth)
{
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    // Set on every level, as nothing tells which call will run off the stack. With at least 256
    // bytes a frame, 8 MiB last for at most 8388608 / 256 = 32768 calls, so depth never turns
    // negative.
    faulting = true;
    if (depth < 0)
        return 0;
    return CrashRecurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void CrashInMalloc()
{
    faultInMalloc = true;
    sink = malloc(16) != nullptr;
}

__attribute__((noinline)) void CrashInLockedStream()
{
    // The locks are recursive but belong to this thread and are never released: a report written
    // through stdio from another thread would wait forever.
    flockfile(stdout);
    flockfile(stderr);
    CrashWriteNull();
}

__attribute__((noinline)) void CrashCallNull()
{
    void (*volatile nowhere)() = nullptr;
    faulting = true;
    nowhere();
    sink = 0;
}

// A C library function handed a bad pointer faults inside the library, in
// code built without frame pointers.
__attribute__((noinline)) void CrashInMemcpy()
{
    static char source[64];
    volatile size_t size = sizeof source;
    char *volatile nowhere = reinterpret_cast<char *>(16);
    faulting = true;
    std::memcpy(nowhere, source, size);
    sink = nowhere[0];
}

// Waits in poll until a signal sent by another process ends it.
__attribute__((noinline)) void WaitInPoll()
{
    int fds[2];
    if (pipe(fds) != 0)
        _exit(3);
    pollfd wanted {fds[0], POLLIN, 0};
    // The write end stays open and unused, so poll sees neither data nor a hang-up. The flag goes
    // up before the wait because the signal's moment is unknown.
    faulting = true;
    sink = poll(&wanted, 1, -1);
    sink = 0;
}

// Deep enough for the frame lines with this long name not to fit into a
// report.
__attribute__((noinline)) int
RecurseWithALongNameThatFillsTheReportWithFrameLinesUntilTheyNoLongerFitIntoItsTwentyThousandBytesAtAllReally(int depth)
{
    if (depth == 0) {
        CrashWriteNull();
        return 0;
    }
    // The name has 109 characters, so 400 levels and the one at depth 0 give 401 * 109 = 43709
    // bytes of names alone. Adding sink after the call keeps each level a frame.
    return RecurseWithALongNameThatFillsTheReportWithFrameLinesUntilTheyNoLongerFitIntoItsTwentyThousandBytesAtAllReally(
               depth - 1) +
           static_cast<int>(sink);
}

// Linux sets an alternate signal stack per thread, so one arranged for the main thread does not
// help a handler when this thread's stack is full.
void *OverflowInThread(void *)
{
    sink = CrashRecurse(0);
    return nullptr;
}

__attribute__((noinline)) void CrashOverflowInPthread()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, OverflowInThread, nullptr) != 0)
        _exit(3);
    pthread_join(thread, nullptr);
}

__attribute__((noinline)) void CrashOverflowInStdThread()
{
    std::thread([] { sink = CrashRecurse(0); }).join();
}

__attribute__((noinline)) void CrashOverflowInQThread()
{
    QThread *thread = QThread::create([] { sink = CrashRecurse(0); });
    thread->start();
    thread->wait();
}

// Both threads must exist before either faults: pthread_create may use the heap, and after the
// first fault that would abort. Which of the two faults first is open.
pthread_barrier_t start;

__attribute__((noinline)) void *CrashThreadA(void *)
{
    pthread_barrier_wait(&start);
    CrashWriteNull();
    return nullptr;
}

__attribute__((noinline)) void *CrashThreadB(void *)
{
    pthread_barrier_wait(&start);
    CrashReadNull();
    return nullptr;
}

__attribute__((noinline)) void CrashTwoThreads()
{
    pthread_barrier_init(&start, nullptr, 2);
    pthread_t a, b;
    pthread_create(&a, nullptr, CrashThreadA, nullptr);
    pthread_create(&b, nullptr, CrashThreadB, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
}

__attribute__((noinline)) void CrashRun(const char *mode)
{
    struct Mode {
        const char *name;
        void (*run)();
    };
    static const Mode modes[] = {
        {"write", CrashWriteNull},   {"read", CrashReadNull},       {"divide", CrashDivide},
        {"trap", CrashTrap},         {"bus", CrashTruncatedMapping}, {"overflow", [] { sink = CrashRecurse(0); }},
        {"malloc", CrashInMalloc},   {"stdio", CrashInLockedStream}, {"threads", CrashTwoThreads},
        {"memcpy", CrashInMemcpy},   {"poll", WaitInPoll},          {"callnull", CrashCallNull},
        {"deep", [] { sink = RecurseWithALongNameThatFillsTheReportWithFrameLinesUntilTheyNoLongerFitIntoItsTwentyThousandBytesAtAllReally(400); }},
        {"overflow-pthread", CrashOverflowInPthread}, {"overflow-stdthread", CrashOverflowInStdThread},
        {"overflow-qthread", CrashOverflowInQThread},
    };
    for (const Mode &m : modes)
        if (std::strcmp(m.name, mode) == 0)
            m.run();
    sink = 0;
}
}

// Exit codes tell where a run stopped: 2 for the arguments or the program's path, 3 for a mode's
// own setup, 4 for the library, 5 for a mode that is unknown or came back.
int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    char folder[4096];
    const ssize_t n = readlink("/proc/self/exe", folder, sizeof folder - 1);
    if (n <= 0)
        return 2;
    folder[n] = '\0';
    std::strcpy(std::strrchr(folder, '/') + 1, "libtrapwell.so");
    // RTLD_NOW binds the library's functions here, so that none has to be looked up in the middle
    // of a fault.
    void *library = dlopen(folder, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return 4;
    using SetDetails = int (*)(const char *, const char *, const char *, void *);
    auto filter = reinterpret_cast<platform::ExceptionFilterFunc>(dlsym(library, "ExceptionFilter"));
    auto details = reinterpret_cast<SetDetails>(dlsym(library, "SetApplicationDetails"));
    if (!filter || !details)
        return 4;
    details("Corvantel", "2.70", "crashchild.map", nullptr);
    platform::SetUnhandledExceptionFilter(filter);
    CrashRun(argv[1]);
    return 5; // no fault
}
