// The library is loaded with dlopen and so cannot interpose pthread_create by
// symbol lookup: every object loaded by then already calls the C library's.
// Instead the calls are redirected where they land, in each object's
// relocated slot for pthread_create (the same slot a lazy binding would have
// filled), to a start that prepares the new thread and then runs its routine.
// Objects loaded later call pthread_create directly; Qt's, the C++ library's
// and the program's own threads all start through objects loaded at start-up.
#include "ThreadStacks.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace trapwell {

namespace {

constexpr int MaxThreads = 1024;
constexpr size_t AlternateStackSize = 64 * 1024;
// How far from the guard area a fault still counts as running into it: a
// function with a large frame touches its locals below the stack pointer.
constexpr uintptr_t GuardSlack = 64 * 1024;
// The main thread's stack grows on demand and stops short of the mapping
// below it by the kernel's gap (256 pages unless configured otherwise), so
// with no size limit it ends that far above the bottom its bounds give.
constexpr uintptr_t GrowthGap = 1024 * 1024;

// A slot is claimed by `used`, filled, and published by storing the thread id
// last; the handler reads only published slots.
struct ThreadStack {
    std::atomic<bool> used {false};
    std::atomic<pid_t> tid {0};
    uintptr_t low = 0;   // lowest byte of the usable stack
    uintptr_t guard = 0; // size of the guard area below it
    uintptr_t above = 0; // how far above `low` the stack may already end
    void *alternate = nullptr;
    size_t alternateSize = 0;
};
ThreadStack threads[MaxThreads];

pthread_key_t releaseKey;
size_t pageSize;

using CreateFunc = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
CreateFunc realCreate;

// A stack for the signal handler with a guard page of its own below it. A
// thread that has one already (a sanitizer's runtime gives every thread one,
// and takes it back at the thread's end) keeps it.
bool GiveAlternateStack(ThreadStack &slot)
{
    stack_t current {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return true;
    size_t size = AlternateStackSize;
    const long wanted = sysconf(_SC_SIGSTKSZ);
    if (wanted > 0 && static_cast<size_t>(wanted) * 4 > size)
        size = (static_cast<size_t>(wanted) * 4 + pageSize - 1) / pageSize * pageSize;
    void *block = mmap(nullptr, size + pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED)
        return false;
    mprotect(block, pageSize, PROT_NONE);
    stack_t stack {};
    stack.ss_sp = static_cast<char *>(block) + pageSize;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(block, size + pageSize);
        return false;
    }
    slot.alternate = block;
    slot.alternateSize = size + pageSize;
    return true;
}

// Runs at the thread's end, also after pthread_exit.
void ReleaseThread(void *data)
{
    auto *slot = static_cast<ThreadStack *>(data);
    slot->tid.store(0, std::memory_order_release);
    // Given back only while it is still the thread's: a stack that someone
    // else has replaced may be in use or already gone.
    stack_t current {};
    if (slot->alternate && sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_sp == static_cast<char *>(slot->alternate) + pageSize) {
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) == 0)
            munmap(slot->alternate, slot->alternateSize);
    }
    slot->alternate = nullptr;
    slot->used.store(false, std::memory_order_release);
}

ThreadStack *ClaimSlot()
{
    for (ThreadStack &slot : threads) {
        bool expected = false;
        if (slot.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            return &slot;
    }
    return nullptr;
}

// Records the calling thread's stack; gives it an alternate stack when asked
// (the thread that binds the handler has one already). A thread whose bounds
// cannot be had, or that finds no free slot, is still given its alternate
// stack: it is reported like any other, only an overflow is not told apart.
void RecordThread(bool withAlternateStack)
{
    ThreadStack *slot = ClaimSlot();
    if (!slot) {
        ThreadStack unrecorded; // its alternate stack is never given back
        if (withAlternateStack)
            GiveAlternateStack(unrecorded);
        return;
    }
    slot->alternate = nullptr;
    if (withAlternateStack)
        GiveAlternateStack(*slot);
    pthread_setspecific(releaseKey, slot);

    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void *address = nullptr;
    size_t size = 0, guard = 0;
    const bool known = pthread_attr_getstack(&attributes, &address, &size) == 0 &&
                       pthread_attr_getguardsize(&attributes, &guard) == 0;
    pthread_attr_destroy(&attributes);
    if (!known)
        return;
    slot->low = reinterpret_cast<uintptr_t>(address);
    slot->guard = guard > pageSize ? guard : pageSize;
    slot->above = pageSize + (gettid() == getpid() ? GrowthGap : 0);
    slot->tid.store(gettid(), std::memory_order_release);
}

struct Start {
    void *(*routine)(void *);
    void *argument;
};

void *StartThread(void *data)
{
    const Start start = *static_cast<Start *>(data);
    free(data);
    RecordThread(true);
    return start.routine(start.argument);
}

int CreateThread(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *), void *argument)
{
    auto *start = static_cast<Start *>(malloc(sizeof(Start)));
    if (!start)
        return realCreate(thread, attributes, routine, argument);
    start->routine = routine;
    start->argument = argument;
    const int result = realCreate(thread, attributes, StartThread, start);
    if (result != 0)
        free(start);
    return result;
}

// ---------------------------------------------------------------- redirection

#if defined(__x86_64__)
constexpr uint32_t JumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t GlobalData = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t JumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t GlobalData = R_AARCH64_GLOB_DAT;
#else
constexpr uint32_t JumpSlot = ~0U;
constexpr uint32_t GlobalData = ~0U;
#endif

uintptr_t ownBase;

struct ObjectView {
    uintptr_t base;
    uintptr_t begin = ~uintptr_t(0), end = 0; // what the object maps
    uintptr_t relroBegin = 0, relroEnd = 0;   // pages made read-only after relocation
    const ElfW(Sym) *symbols = nullptr;
    const char *strings = nullptr;
    size_t stringsSize = 0;

    // Most loaders relocate the dynamic section's addresses in place; some
    // objects (the vDSO) keep them relative to the base.
    uintptr_t At(uintptr_t pointer) const { return pointer < base ? pointer + base : pointer; }

    void Redirect(const ElfW(Rela) *relocations, size_t size) const
    {
        for (size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela) &r = relocations[i];
            const auto type = static_cast<uint32_t>(ELF64_R_TYPE(r.r_info));
            if (type != JumpSlot && type != GlobalData)
                continue;
            const ElfW(Sym) &symbol = symbols[ELF64_R_SYM(r.r_info)];
            if (symbol.st_name >= stringsSize || __builtin_strcmp(strings + symbol.st_name, "pthread_create") != 0)
                continue;
            auto *slot = reinterpret_cast<uintptr_t *>(base + r.r_offset);
            // Only slots bound to the function every caller should reach, or
            // not bound yet (a lazy slot points back into its own object);
            // a slot that a wrapper such as a sanitizer bound elsewhere on
            // purpose is left alone.
            const uintptr_t target = *slot;
            if (target != reinterpret_cast<uintptr_t>(realCreate) && !(target >= begin && target < end))
                continue;
            const uintptr_t page = reinterpret_cast<uintptr_t>(slot) & ~(pageSize - 1);
            const bool readOnly = page >= relroBegin && page < relroEnd;
            if (readOnly && mprotect(reinterpret_cast<void *>(page), pageSize, PROT_READ | PROT_WRITE) != 0)
                continue;
            __atomic_store_n(slot, reinterpret_cast<uintptr_t>(&CreateThread), __ATOMIC_RELEASE);
            if (readOnly)
                mprotect(reinterpret_cast<void *>(page), pageSize, PROT_READ);
        }
    }
};

int RedirectObject(dl_phdr_info *info, size_t, void *)
{
    if (info->dlpi_addr == ownBase)
        return 0;
    ObjectView object {info->dlpi_addr};
    const ElfW(Dyn) *dynamic = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(start);
        else if (header.p_type == PT_GNU_RELRO) {
            object.relroBegin = start & ~(pageSize - 1);
            object.relroEnd = (start + header.p_memsz) & ~(pageSize - 1);
        } else if (header.p_type == PT_LOAD) {
            if (start < object.begin)
                object.begin = start;
            if (start + header.p_memsz > object.end)
                object.end = start + header.p_memsz;
        }
    }
    if (!dynamic)
        return 0;
    const ElfW(Rela) *jumps = nullptr, *others = nullptr;
    size_t jumpsSize = 0, othersSize = 0;
    bool rela = true;
    for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: object.symbols = reinterpret_cast<const ElfW(Sym) *>(object.At(d->d_un.d_ptr)); break;
        case DT_STRTAB: object.strings = reinterpret_cast<const char *>(object.At(d->d_un.d_ptr)); break;
        case DT_STRSZ: object.stringsSize = d->d_un.d_val; break;
        case DT_JMPREL: jumps = reinterpret_cast<const ElfW(Rela) *>(object.At(d->d_un.d_ptr)); break;
        case DT_PLTRELSZ: jumpsSize = d->d_un.d_val; break;
        case DT_PLTREL: rela = d->d_un.d_val == DT_RELA; break;
        case DT_RELA: others = reinterpret_cast<const ElfW(Rela) *>(object.At(d->d_un.d_ptr)); break;
        case DT_RELASZ: othersSize = d->d_un.d_val; break;
        default: break;
        }
    }
    if (!object.symbols || !object.strings || !rela)
        return 0;
    if (jumps)
        object.Redirect(jumps, jumpsSize);
    if (others)
        object.Redirect(others, othersSize);
    return 0;
}

} // namespace

void PrepareThreads()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (pthread_key_create(&releaseKey, ReleaseThread) != 0)
        return;
    RecordThread(false);

    realCreate = reinterpret_cast<CreateFunc>(dlsym(RTLD_DEFAULT, "pthread_create"));
    Dl_info self {};
    if (!realCreate || !dladdr(reinterpret_cast<void *>(&PrepareThreads), &self))
        return;
    ownBase = reinterpret_cast<uintptr_t>(self.dli_fbase);
    dl_iterate_phdr(RedirectObject, nullptr);
}

bool NearStackGuard(uintptr_t faultAddress, uintptr_t stackPointer)
{
    const pid_t self = gettid();
    for (const ThreadStack &slot : threads) {
        if (slot.tid.load(std::memory_order_acquire) != self)
            continue;
        const uintptr_t bottom = slot.low > slot.guard + GuardSlack ? slot.low - slot.guard - GuardSlack : 0;
        const uintptr_t top = slot.low + slot.above;
        return (faultAddress >= bottom && faultAddress < top) || (stackPointer >= bottom && stackPointer < top);
    }
    return false;
}

} // namespace trapwell
