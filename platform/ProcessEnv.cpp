#include "platform/ProcessEnv.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace platform {

QString ProgramFilePath()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return QString();
    return QFile::decodeName(QByteArray(buffer, static_cast<int>(n)));
}

bool IsDebuggerPresent()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    while (!status.atEnd()) {
        const QByteArray line = status.readLine();
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed().toLongLong() != 0;
    }
    return false;
}

namespace {

// A folder that only this user can enter: created 0700, or an existing one
// owned by the user with no access for others.
bool PrivateDir(const QByteArray &path)
{
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return false;
    return (st.st_mode & 077) == 0;
}

} // namespace

QString RuntimeDir()
{
    QByteArray base = qgetenv("XDG_RUNTIME_DIR");
    QByteArray dir;
    if (!base.isEmpty()) {
        dir = base + "/Corvantel";
    } else {
        // Without a runtime folder: a folder of our own in the temporary
        // folder, never a fixed shared name that another user could take.
        dir = QFile::encodeName(QDir::tempPath()) + "/corvantel-" + QByteArray::number(getuid());
    }
    if (!PrivateDir(dir))
        return QString();
    return QFile::decodeName(dir);
}

InstanceMutex::~InstanceMutex() { Close(); }

bool InstanceMutex::Open(const QString &name, bool &alreadyExisted)
{
    alreadyExisted = false;
    Close();
    const QString dir = RuntimeDir();
    if (dir.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + name + QStringLiteral(".lock"));
    fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // Every instance holds the lock shared; only when nobody else holds it
    // can it be had exclusively for a moment.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        alreadyExisted = (errno == EWOULDBLOCK);
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    return true;
}

void InstanceMutex::Close()
{
    if (fd >= 0)
        ::close(fd); // releases the lock
    fd = -1;
}

uint32_t ExceptionCodeForSignal(int signal, int code)
{
    switch (signal) {
    case SIGSEGV:
        return 0xC0000005; // EXCEPTION_ACCESS_VIOLATION
    case SIGBUS:
        return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
        }
    case SIGILL:
        return (code == ILL_PRVOPC || code == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
    case SIGTRAP:
        return code == TRAP_TRACE ? 0x80000004 : 0x80000003;
    default:
        return 0;
    }
}

namespace {

std::atomic<ExceptionFilterFunc> installedFilter{nullptr};
constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
alignas(16) char alternateStack[64 * 1024];

void *InstructionPointer(void *context)
{
    auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

bool IsWriteFault(void *context)
{
#if defined(__x86_64__)
    return (static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    (void)context;
    return false;
#endif
}

// The thread that reports; a second thread that faults meanwhile must not end
// the process while the first still writes its report.
std::atomic<pid_t> reportingThread{0};

void RestoreDefaultActions()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : FatalSignals)
        sigaction(s, &action, nullptr);
}

// Only async-signal-safe work: the record lives on the (alternate) stack.
void FatalSignalHandler(int signal, siginfo_t *info, void *context)
{
    const pid_t self = gettid();
    pid_t first = 0;
    if (!reportingThread.compare_exchange_strong(first, self)) {
        if (first == self) {
            // A fault while reporting: no second attempt.
            RestoreDefaultActions();
            raise(signal);
            return;
        }
        // The first thread ends the process once its report is out.
        for (;;)
            pause();
    }
    ExceptionFilterFunc filter = installedFilter.load();
    if (filter) {
        ExceptionRecord record {};
        record.ExceptionCode = ExceptionCodeForSignal(signal, info->si_code);
        record.ExceptionFlags = 1;
        record.ExceptionAddress = InstructionPointer(context);
        if (!record.ExceptionAddress)
            record.ExceptionAddress = info->si_addr;
        // A sent signal (si_code <= 0) carries no faulting address.
        if (signal == SIGSEGV && info->si_code > 0) {
            record.NumberParameters = 2;
            record.ExceptionInformation[0] = IsWriteFault(context) ? 1 : 0;
            record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(info->si_addr);
        }
        ExceptionPointers pointers {&record, context};
        filter(&pointers);
    }
    // The signal now takes its default course: it stays blocked until the
    // handler returns, then ends the process (a fault would also recur).
    RestoreDefaultActions();
    raise(signal);
}

} // namespace

void SetUnhandledExceptionFilter(ExceptionFilterFunc filter)
{
    installedFilter.store(filter);
    if (!filter) {
        for (int s : FatalSignals)
            std::signal(s, SIG_DFL);
        return;
    }
    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = FatalSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int s : FatalSignals)
        sigaction(s, &action, nullptr);
}

} // namespace platform
