// Binding the crash-report library at start-up: a library with the two
// exports gets the program's details and sees a fault; a missing library
// changes nothing.
#include "app/App.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

namespace {

// A stand-in for libtrapwell.so with the same exports.
const char *const FakeLibrary = R"(
#include <stdio.h>
#include <unistd.h>
struct record { unsigned code; unsigned flags; void *next; void *address; unsigned count; unsigned long info[15]; };
struct pointers { struct record *r; void *context; };
int SetApplicationDetails(const char *name, const char *version, const char *map, void *icon)
{
    fprintf(stderr, "details %s %s %s\n", name, version, map);
    return 0;
}
int ExceptionFilter(struct pointers *p)
{
    fprintf(stderr, "filter %08X %s\n", p->r->code, p->r->info[1] == 8 ? "at8" : "elsewhere");
    fflush(stderr);
    _exit(42);
    return -1;
}
)";

bool BuildFakeLibrary(const QString &folder)
{
    const QString source = folder + QStringLiteral("/fake.c");
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly) || file.write(FakeLibrary) < 0)
        return false;
    file.close();
    QProcess cc;
    cc.start(QStringLiteral("cc"), {QStringLiteral("-shared"), QStringLiteral("-fPIC"), QStringLiteral("-o"),
                                    folder + QStringLiteral("/libtrapwell.so"), source});
    return cc.waitForFinished(60000) && cc.exitStatus() == QProcess::NormalExit && cc.exitCode() == 0;
}

} // namespace

TEST(CrashBindingTest, LibraryGetsTheDetailsAndSeesTheFault)
{
    QTemporaryDir folder;
    if (!BuildFakeLibrary(folder.path()))
        GTEST_SKIP() << "no C compiler to build the stand-in library";
    EXPECT_EXIT(
        {
            ProgramDir = folder.path() + QLatin1Char('/');
            BindCrashReporter();
            volatile int *bad = reinterpret_cast<int *>(8);
            *bad = 1;
        },
        ::testing::ExitedWithCode(42), "details Corvantel 2.70 Corvantel.map\n(.|\n)*filter C0000005 at8");
}

TEST(CrashBindingTest, MissingLibraryOrExportChangesNothing)
{
    QTemporaryDir folder;
    struct sigaction before {}, after {};
    sigaction(SIGSEGV, nullptr, &before);
    ProgramDir = folder.path() + QLatin1Char('/');
    BindCrashReporter(); // no library
    // A library without the exports.
    QFile empty(folder.path() + QStringLiteral("/empty.c"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.write("int unrelated(void) { return 0; }\n");
    empty.close();
    QProcess cc;
    cc.start(QStringLiteral("cc"), {QStringLiteral("-shared"), QStringLiteral("-fPIC"), QStringLiteral("-o"),
                                    folder.path() + QStringLiteral("/libtrapwell.so"), empty.fileName()});
    if (cc.waitForFinished(60000) && cc.exitCode() == 0)
        BindCrashReporter();
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(before.sa_sigaction, after.sa_sigaction);
    ProgramDir.clear();
}
