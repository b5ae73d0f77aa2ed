/*
 * Exercises process-level helpers through effects a test can observe: a named mutex that reports
 * whether its name was already held, the mode of the runtime folder, the path of the running
 * program, and the mapping of fatal signals to 32-bit exception codes. The last test runs the
 * whole chain in a death-test child, which installs a filter, faults on purpose and packs what the
 * filter saw into its exit code, since the parent cannot read the child's memory.
 */
#include "platform/ProcessEnv.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <csignal>

using namespace platform;

TEST(InstanceMutexTest, SecondHolderSeesTheFirstAndTheLockGoesWithIt)
{
    InstanceMutex first;
    // Starts as true so that the false expected below proves that Open wrote the flag.
    bool existed = true;
    ASSERT_TRUE(first.Open(QStringLiteral("CvTestMutex"), existed));
    EXPECT_FALSE(existed);

    {
        InstanceMutex second;
        ASSERT_TRUE(second.Open(QStringLiteral("CvTestMutex"), existed));
        EXPECT_TRUE(existed);
        // A third one still sees it, so many instances stay right.
        InstanceMutex third;
        ASSERT_TRUE(third.Open(QStringLiteral("CvTestMutex"), existed));
        EXPECT_TRUE(existed);
    }
    // The second and third holders ended with the block above, so closing the first releases the
    // name and the next Open must find it free.
    first.Close();
    InstanceMutex again;
    ASSERT_TRUE(again.Open(QStringLiteral("CvTestMutex"), existed));
    EXPECT_FALSE(existed);
}

TEST(InstanceMutexTest, LockFileLivesInAPrivateRuntimeFolder)
{
    const QString dir = RuntimeDir();
    ASSERT_FALSE(dir.isEmpty());
    const QFileInfo info(dir);
    EXPECT_TRUE(info.isDir());
    EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
}

TEST(ProcessEnvTest, ProgramFileIsTheRealExecutable)
{
    const QFileInfo exe(ProgramFilePath());
    EXPECT_TRUE(exe.isAbsolute());
    EXPECT_TRUE(exe.isExecutable());
    EXPECT_TRUE(exe.fileName().startsWith(QStringLiteral("test_")));
    // The tests do not run under a debugger.
    EXPECT_FALSE(IsDebuggerPresent());
}

TEST(ProcessEnvTest, FatalSignalsMapToExceptionCodes)
{
    const struct {
        int signal;
        int code;
        uint32_t expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0xC0000005}, {SIGBUS, BUS_ADRALN, 0x80000002}, {SIGBUS, BUS_ADRERR, 0xC0000006},
        {SIGFPE, FPE_INTDIV, 0xC0000094},   {SIGFPE, FPE_FLTDIV, 0xC000008E}, {SIGILL, ILL_ILLOPC, 0xC000001D},
        {SIGILL, ILL_PRVOPC, 0xC0000096},   {SIGTRAP, TRAP_BRKPT, 0x80000003}, {SIGTRAP, TRAP_TRACE, 0x80000004},
        {SIGTERM, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExceptionCodeForSignal(c.signal, c.code), c.expected) << c.signal << " " << c.code;
}

namespace {
uint32_t seenCode = 0;
uintptr_t seenAddress = 0;
int32_t RecordingFilter(ExceptionPointers *pointers)
{
    seenCode = pointers->ExceptionRecordPtr->ExceptionCode;
    // Slot 1 carries the faulting address, here the 16 that the test writes through.
    seenAddress = pointers->ExceptionRecordPtr->ExceptionInformation[1];
    // The report of this test: the exit code tells the parent what was seen.
    _exit(seenCode == 0xC0000005 && seenAddress == 16 ? 42 : 43);
    return -1;
}
} // namespace

TEST(ProcessEnvTest, FilterSeesAnAccessViolationWithItsAddress)
{
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(RecordingFilter);
            volatile int *bad = reinterpret_cast<int *>(16);
            *bad = 1;
        },
        ::testing::ExitedWithCode(42), "");
}
