// The crash-report library: which failures it reports, the report it writes
// and logs, and its hand-over to the report program; first with crafted
// exception records and maps, then with real faults in a child program.
#include "CrashFolder.h"
#include "crashreport/Trapwell.h"
#include "platform/ProcessEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDate>
#include <QRegularExpression>

#include <csignal>
#include <cstddef>
#include <dlfcn.h>
#include <functional>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

using cvtest::CrashFolder;

namespace {

// The program's record layout is the library's contract.
static_assert(sizeof(TrapwellExceptionRecord) == sizeof(platform::ExceptionRecord));
static_assert(offsetof(TrapwellExceptionRecord, ExceptionAddress) ==
              offsetof(platform::ExceptionRecord, ExceptionAddress));
static_assert(offsetof(TrapwellExceptionRecord, ExceptionInformation) ==
              offsetof(platform::ExceptionRecord, ExceptionInformation));
static_assert(offsetof(TrapwellExceptionPointers, ContextRecord) ==
              offsetof(platform::ExceptionPointers, ContextRecord));

const QByteArray Rule = QByteArray(76, '-') + "\r\n";

QList<QByteArray> Reports(const QByteArray &log)
{
    QList<QByteArray> reports;
    for (const QString &part : QString::fromLatin1(log).split(QString::fromLatin1(Rule)))
        if (!part.isEmpty())
            reports << part.toLatin1();
    return reports;
}

QStringList Lines(const QByteArray &report)
{
    QStringList lines = QString::fromLatin1(report).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString Hex(uintptr_t value) { return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper(); }

QString Frame(int i, uintptr_t address, const QString &name = QString())
{
    QString line = QStringLiteral("      %1 : %2").arg(i, 4).arg(Hex(address));
    return name.isNull() ? line : line + QStringLiteral(" : ") + name;
}

// The lines every report starts with, up to "Address".
void ExpectHead(const QStringList &lines, int count, const QString &exception, uintptr_t address)
{
    ASSERT_GE(lines.size(), 10);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^GenReport  : [0-9A-F]{8,}$")).match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("Application: Corvantel"));
    EXPECT_EQ(lines[2], QStringLiteral("Version    : 2.70"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Windows    : \\d+\\.\\d+\\.\\d+ \\(.+\\)$")).match(lines[3]).hasMatch()) << lines[3].toStdString();
    const QDate today = QDate::currentDate();
    EXPECT_TRUE(lines[4] == QStringLiteral("Date       : ") + today.toString(QStringLiteral("yyyyMMdd")) ||
                lines[4] == QStringLiteral("Date       : ") + today.addDays(-1).toString(QStringLiteral("yyyyMMdd")))
        << lines[4].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Time       : \\d\\d:\\d\\d:\\d\\d$")).match(lines[5]).hasMatch());
    EXPECT_EQ(lines[6], QStringLiteral("AVs sent   : %1").arg(count));
    EXPECT_EQ(lines[7], QStringLiteral("Exception  : ") + exception);
    EXPECT_EQ(lines[8], QStringLiteral("Address    : ") + Hex(address));
    EXPECT_EQ(lines[9], QStringLiteral("Type       : Non-continuable"));
}

// ---------------------------------------------------------------- crafted

uintptr_t ProgramLoadBase()
{
    uintptr_t base = 0;
    dl_iterate_phdr([](dl_phdr_info *info, size_t, void *data) {
        *static_cast<uintptr_t *>(data) = info->dlpi_addr;
        return 1;
    }, &base);
    return base;
}

// Code segment of the crafted map: 0x1000 bytes from 0x1000 on.
uintptr_t At(uintptr_t offset) { return ProgramLoadBase() + 0x1000 + offset; }

const QByteArray LongName = QByteArray(150, 'L');
const QByteArray CraftedMap = "\n Start         Length     Name                   Class\n"
                              " 0001:00001000 00002000H .text                   CODE\n\n\n"
                              "  Address         Publics by Name\n\n"
                              " 0001:00000300       " + LongName + "\n"
                              " 0001:00000100       First\n"
                              " 0002:00000150       OtherSegment\n"
                              " 0001:00000200       Second\n";

// A failure with a crafted frame-pointer chain of return addresses.
struct Fault {
    Fault(uint32_t code, uintptr_t address, const std::vector<uintptr_t> &returns = {}, bool broken = false)
        : chain(returns.size())
    {
        record.ExceptionCode = code;
        record.ExceptionFlags = 1;
        record.ExceptionAddress = reinterpret_cast<void *>(address);
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = 1;
        record.ExceptionInformation[1] = 0xABCDEF12;
        for (size_t i = 0; i < returns.size(); ++i) {
            chain[i][0] = i + 1 < returns.size() ? reinterpret_cast<uintptr_t>(&chain[i + 1]) : (broken ? 16 : 0);
            chain[i][1] = returns[i];
        }
        context.uc_mcontext.gregs[REG_RBP] = chain.empty() ? 0 : reinterpret_cast<greg_t>(chain.data());
        pointers.ExceptionRecordPtr = &record;
        pointers.ContextRecord = &context;
    }
    TrapwellExceptionRecord record {};
    ucontext_t context {};
    std::vector<std::array<uintptr_t, 2>> chain;
    TrapwellExceptionPointers pointers {};
};

using Filter = int32_t (*)(TrapwellExceptionPointers *);

// Runs `calls` in a child process with a fresh copy of the library bound, in
// the folder, with the given map (none when empty) beside this program;
// gives back what the filter returned.
QList<int> RunFilter(const CrashFolder &folder, const QByteArray &map,
                     const std::function<QList<int>(Filter)> &calls)
{
    const QString mapName = QStringLiteral("trapwell-test-%1.map").arg(getpid());
    const QString mapPath = QCoreApplication::applicationDirPath() + QLatin1Char('/') + mapName;
    QFile::remove(mapPath);
    if (!map.isEmpty()) {
        QFile file(mapPath);
        file.open(QIODevice::WriteOnly);
        file.write(map);
    }
    const QString resultPath = folder.Path(QStringLiteral("returns.txt"));
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(QFile::encodeName(folder.dir.path()).constData()) != 0)
            _exit(3);
        void *library = dlopen(QFile::encodeName(folder.Path(QStringLiteral("libtrapwell.so"))).constData(),
                               RTLD_NOW | RTLD_LOCAL);
        if (!library)
            _exit(4);
        auto details = reinterpret_cast<decltype(&SetApplicationDetails)>(dlsym(library, "SetApplicationDetails"));
        auto filter = reinterpret_cast<Filter>(dlsym(library, "ExceptionFilter"));
        details("Corvantel", "2.70", mapName.toLatin1().constData(), nullptr);
        QByteArray out;
        for (int result : calls(filter))
            out += QByteArray::number(result) + ' ';
        QFile file(resultPath);
        file.open(QIODevice::WriteOnly);
        file.write(out);
        file.close();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    QFile::remove(mapPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    QList<int> results;
    for (const QByteArray &word : cvtest::ReadAll(resultPath).split(' '))
        if (!word.isEmpty())
            results << word.toInt();
    return results;
}

QString MapLine(const QString &folderOfProgram)
{
    return QStringLiteral("Map        : %1/trapwell-test-%2.map").arg(folderOfProgram).arg(getpid());
}

} // namespace

TEST(TrapwellFilterTest, FramesAreNamedFromTheMap)
{
    CrashFolder folder;
    const std::vector<uintptr_t> returns = {At(0x200), At(0x151), At(0x301), At(0x2000), At(0x2001),
                                            ProgramLoadBase() + 0xFFF, At(0x50)};
    const QList<int> results = RunFilter(folder, CraftedMap, [&](Filter filter) {
        Fault fault(0xC0000005, At(0x201), returns, true);
        return QList<int> {filter(&fault.pointers)};
    });
    EXPECT_EQ(results, QList<int> {-1});

    const QList<QByteArray> reports = Reports(folder.Log());
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(folder.Log().startsWith(Rule));
    const QStringList lines = Lines(reports[0]);
    ExpectHead(lines, 1, QStringLiteral("EXCEPTION_ACCESS_VIOLATION"), At(0x201));
    const QString name99 = QString::fromLatin1(LongName.left(99));
    const QString none = QStringLiteral("<no function found>");
    const QStringList expected = {
        QStringLiteral("AV Op      : write"),
        QStringLiteral("AV Address : abcdef12"),
        QStringLiteral("Call stack : Incomplete"), // the chain ends in an unreadable frame
        MapLine(QCoreApplication::applicationDirPath()),
        Frame(0, At(0x201), QStringLiteral("Second")), // one past a symbol's start
        Frame(1, At(0x200), QStringLiteral("First")),  // a symbol's start: the symbol before
        Frame(2, At(0x151), QStringLiteral("First")),  // other segments do not count
        Frame(3, At(0x301), name99),                   // names cut to 99 characters
        Frame(4, At(0x2000), name99),                  // the segment's last byte
        Frame(5, At(0x2001), none),
        Frame(6, ProgramLoadBase() + 0xFFF, none),
        Frame(7, At(0x50), none),
    };
    EXPECT_EQ(lines.mid(10), expected);

    // The report program is given the same report.
    const QList<QByteArray> received = folder.WaitForReceived(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0], reports[0]);
    EXPECT_EQ(cvtest::ReadAll(folder.Path(QStringLiteral("args.txt"))), "--application Corvantel\n");
}

TEST(TrapwellFilterTest, MapsThatCannotNameFrames)
{
    const QByteArray noCode = "  Address         Publics by Name\n\n 0001:00000100       First\n";
    const QByteArray noPublics = " 0001:00001000 00002000H .text CODE\n 0001:00000100       First\n";
    for (const QByteArray &map : {QByteArray(), noCode, noPublics}) {
        SCOPED_TRACE(map.toStdString());
        CrashFolder folder;
        RunFilter(folder, map, [&](Filter filter) {
            Fault fault(0xC0000005, At(0x201), {At(0x101)});
            return QList<int> {filter(&fault.pointers)};
        });
        const QStringList lines = Lines(folder.Log().mid(Rule.size()));
        const QStringList expected = {
            QStringLiteral("Call stack : Complete"),
            MapLine(QCoreApplication::applicationDirPath()),
            QStringLiteral("Map        : Not available"),
            Frame(0, At(0x201)),
            Frame(1, At(0x101)),
        };
        EXPECT_EQ(lines.mid(12), expected);
        EXPECT_EQ(folder.WaitForReceived(1).size(), 1);
    }
}

TEST(TrapwellFilterTest, WhichFailuresAreReported)
{
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uintptr_t>> failures; // code, address offset
        bool reportProgram;
        QList<int> results;
        QStringList exceptions; // one per report logged
    };
    const uint32_t av = 0xC0000005;
    const QList<Case> cases = {
        {"a breakpoint is reported, a foreign code is not", {{0x80000003, 1}, {0xE06D7363, 2}}, true, {-1, -1},
         {QStringLiteral("EXCEPTION_BREAKPOINT")}},
        {"the same address twice gives one report", {{av, 1}, {av, 1}}, true, {-1, -1},
         {QStringLiteral("EXCEPTION_ACCESS_VIOLATION")}},
        {"after five reports nothing more is reported", {{av, 1}, {av, 2}, {av, 3}, {av, 4}, {av, 5}, {av, 6}},
         true, {-1, -1, -1, -1, -1, -1}, QStringList(5, QStringLiteral("EXCEPTION_ACCESS_VIOLATION"))},
        {"without a report program the filter gives 0", {{0xC0000094, 1}}, false, {0},
         {QStringLiteral("EXCEPTION_INT_DIVIDE_BY_ZERO")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CrashFolder folder(c.reportProgram);
        const QList<int> results = RunFilter(folder, CraftedMap, [&](Filter filter) {
            QList<int> out;
            for (const auto &[code, offset] : c.failures) {
                Fault fault(code, At(offset));
                out << filter(&fault.pointers);
            }
            return out;
        });
        EXPECT_EQ(results, c.results);
        const QList<QByteArray> reports = Reports(folder.Log());
        ASSERT_EQ(reports.size(), c.exceptions.size());
        for (int i = 0; i < reports.size(); ++i) {
            const QStringList lines = Lines(reports[i]);
            EXPECT_EQ(lines[6], QStringLiteral("AVs sent   : %1").arg(i + 1));
            EXPECT_EQ(lines[7], QStringLiteral("Exception  : ") + c.exceptions[i]);
            EXPECT_EQ(lines.filter(QStringLiteral("AV Op")).size(), c.exceptions[i].endsWith(QLatin1String("VIOLATION")) ? 1 : 0);
        }
        if (c.reportProgram) {
            EXPECT_EQ(folder.WaitForReceived(reports.size()).size(), reports.size());
        }
    }
}

TEST(TrapwellFilterTest, LogIsPrivateAndNeverFollowsALink)
{
    // An existing log is appended to and made private.
    {
        CrashFolder folder;
        QFile log(folder.Path(QStringLiteral("grabwell.log")));
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        log.write("earlier\r\n");
        log.close();
        log.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        EXPECT_EQ(RunFilter(folder, CraftedMap, [](Filter filter) {
                      Fault fault(0xC0000005, At(0x201));
                      return QList<int> {filter(&fault.pointers)};
                  }),
                  QList<int> {-1});
        EXPECT_TRUE(folder.Log().startsWith("earlier\r\n" + Rule + "GenReport  : "));
        struct stat st {};
        ASSERT_EQ(stat(QFile::encodeName(log.fileName()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(folder.WaitForReceived(1).size(), 1);
    }
    // A link in its place is not followed; the report still goes out.
    {
        CrashFolder folder;
        const QString target = folder.Path(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QFile::link(target, folder.Path(QStringLiteral("grabwell.log"))));
        EXPECT_EQ(RunFilter(folder, CraftedMap, [](Filter filter) {
                      Fault fault(0xC0000005, At(0x201));
                      return QList<int> {filter(&fault.pointers)};
                  }),
                  QList<int> {-1});
        EXPECT_FALSE(QFile::exists(target));
        EXPECT_EQ(folder.WaitForReceived(1).size(), 1);
    }
}

TEST(TrapwellFilterTest, FramesThatDoNotFitAreLeftOff)
{
    CrashFolder folder;
    const QList<int> results = RunFilter(folder, CraftedMap, [&](Filter filter) {
        Fault fault(0xC0000005, At(0x301), std::vector<uintptr_t>(299, At(0x301)));
        return QList<int> {filter(&fault.pointers)};
    });
    EXPECT_EQ(results, QList<int> {-1});
    const QByteArray report = folder.Log().mid(Rule.size());
    EXPECT_LT(report.size(), 20000);
    EXPECT_GT(report.size(), 20000 - 200);
    const QStringList lines = Lines(report);
    EXPECT_TRUE(lines.contains(QStringLiteral("Call stack : Incomplete")));
    const QStringList frames = lines.filter(QRegularExpression(QStringLiteral("^      ")));
    EXPECT_GT(frames.size(), 100);
    EXPECT_LT(frames.size(), 300);
    EXPECT_EQ(frames.last(), Frame(frames.size() - 1, At(0x301), QString::fromLatin1(LongName.left(99))));
    EXPECT_TRUE(report.endsWith("\r\n"));
    const QList<QByteArray> received = folder.WaitForReceived(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0], report);
}

// ---------------------------------------------------------------- real faults

namespace {

// The crash child and its map beside the library.
void AddChild(const CrashFolder &folder)
{
    QFile::copy(cvtest::BuildPath(QStringLiteral("tests/crashreport/trapwell-crashchild")),
                folder.Path(QStringLiteral("crashchild")));
    QFile::copy(cvtest::BuildPath(QStringLiteral("tests/crashreport/crashchild.map")),
                folder.Path(QStringLiteral("crashchild.map")));
}

// Runs the crash child in the folder; its wait status.
int RunChild(const CrashFolder &folder, const char *mode)
{
    const QByteArray program = QFile::encodeName(folder.Path(QStringLiteral("crashchild")));
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(QFile::encodeName(folder.dir.path()).constData()) != 0)
            _exit(3);
        execl(program.constData(), program.constData(), mode, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(TrapwellFaultTest, RealFaultsAreReportedWithNamedFrames)
{
    struct Case {
        const char *mode;
        int signal;
        const char *exception;
        const char *access; // "read"/"write" for access violations
        QStringList frames; // the faulting function, then its callers
    };
    const QStringList run = {QStringLiteral("CrashRun"), QStringLiteral("main")};
    const QList<Case> cases = {
        {"write", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "write", QStringList {QStringLiteral("CrashWriteNull")} + run},
        {"read", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "read", QStringList {QStringLiteral("CrashReadNull")} + run},
        {"divide", SIGFPE, "EXCEPTION_INT_DIVIDE_BY_ZERO", nullptr, QStringList {QStringLiteral("CrashDivide")} + run},
        {"trap", SIGILL, "EXCEPTION_ILLEGAL_INSTRUCTION", nullptr, QStringList {QStringLiteral("CrashTrap")} + run},
        {"bus", SIGBUS, "EXCEPTION_IN_PAGE_ERROR", nullptr, QStringList {QStringLiteral("CrashTruncatedMapping")} + run},
        {"malloc", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "write",
         QStringList {QStringLiteral("malloc"), QStringLiteral("CrashInMalloc")} + run},
        {"stdio", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "write",
         QStringList {QStringLiteral("CrashWriteNull"), QStringLiteral("CrashInLockedStream")} + run},
        {"overflow", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "write", QStringList(300, QStringLiteral("CrashRecurse"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        CrashFolder folder;
        AddChild(folder);
        const int status = RunChild(folder, c.mode);
        // Its own signal, not SIGABRT: the heap was never touched after the fault.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        const QByteArray log = folder.Log();
        const QList<QByteArray> reports = Reports(log);
        ASSERT_EQ(reports.size(), 1);
        const QStringList lines = Lines(reports[0]);
        const int frameLines = static_cast<int>(lines.filter(QRegularExpression(QStringLiteral("^      "))).size());
        ASSERT_GT(frameLines, 0);
        const int firstFrame = static_cast<int>(lines.size()) - frameLines;
        const uintptr_t address = lines[firstFrame].section(QLatin1Char(':'), 1, 1).trimmed().toULongLong(nullptr, 16);
        ExpectHead(lines, 1, QString::fromLatin1(c.exception), address);
        int i = 10;
        if (c.access) {
            EXPECT_EQ(lines[i++], QStringLiteral("AV Op      : ") + QLatin1String(c.access));
            EXPECT_TRUE(lines[i++].startsWith(QStringLiteral("AV Address : ")));
        }
        EXPECT_TRUE(lines[i] == QStringLiteral("Call stack : Complete") || lines[i] == QStringLiteral("Call stack : Incomplete"));
        ++i;
        EXPECT_EQ(lines[i++], QStringLiteral("Map        : ") + folder.Path(QStringLiteral("crashchild.map")));
        ASSERT_EQ(i, firstFrame);
        QStringList names;
        for (int f = 0; f < frameLines && f < c.frames.size(); ++f)
            names << lines[firstFrame + f].section(QStringLiteral(" : "), 2);
        EXPECT_EQ(names, c.frames);

        const QList<QByteArray> received = folder.WaitForReceived(1);
        ASSERT_EQ(received.size(), 1);
        EXPECT_EQ(received[0], reports[0]);
    }
}

TEST(TrapwellFaultTest, TwoThreadsFaultingAtOnceGiveOneWholeReport)
{
    for (int round = 0; round < 5; ++round) {
        CrashFolder folder;
        AddChild(folder);
        const int status = RunChild(folder, "threads");
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        const QList<QByteArray> reports = Reports(folder.Log());
        ASSERT_EQ(reports.size(), 1);
        const QStringList frames = Lines(reports[0]).filter(QRegularExpression(QStringLiteral("^      ")));
        ASSERT_GE(frames.size(), 2);
        const QString top = frames[0].section(QStringLiteral(" : "), 2);
        const QString caller = frames[1].section(QStringLiteral(" : "), 2);
        EXPECT_TRUE((top == QStringLiteral("CrashWriteNull") && caller == QStringLiteral("CrashThreadA")) ||
                    (top == QStringLiteral("CrashReadNull") && caller == QStringLiteral("CrashThreadB")))
            << frames.join(QLatin1Char('\n')).toStdString();
        const QList<QByteArray> received = folder.WaitForReceived(1);
        ASSERT_EQ(received.size(), 1);
        EXPECT_EQ(received[0], reports[0]);
    }
}
