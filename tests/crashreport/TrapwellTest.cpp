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
#include <thread>
#include <ucontext.h>
#include <unistd.h>

using cvtest::CrashFolder;

namespace {

// The program's record layout is the library's contract.
static_assert(sizeof(TrapwellExceptionRecord) == sizeof(platform::ExceptionRecord));
// Equal sizes alone would still pass if two members traded places, so the offsets of the members
// that are read across the library boundary are compared as well.
static_assert(offsetof(TrapwellExceptionRecord, ExceptionAddress) ==
              offsetof(platform::ExceptionRecord, ExceptionAddress));
static_assert(offsetof(TrapwellExceptionRecord, ExceptionInformation) ==
              offsetof(platform::ExceptionRecord, ExceptionInformation));
static_assert(offsetof(TrapwellExceptionPointers, ContextRecord) ==
              offsetof(platform::ExceptionPointers, ContextRecord));

// 76 dashes and a line end, 78 bytes, written ahead of a report in the log. Its length also serves
// to strip that lead where a log holds a single report.
const QByteArray Rule = QByteArray(76, '-') + "\r\n";

// Splits on the rule. A log that starts with the rule yields an empty first part, which is
// dropped; text standing before the first rule would count as a report of its own. Going through
// Latin-1 and back keeps each byte, so a part can be compared directly with what the report
// program received.
QList<QByteArray> Reports(const QByteArray &log)
{
    QList<QByteArray> reports;
    for (const QString &part : QString::fromLatin1(log).split(QString::fromLatin1(Rule)))
        if (!part.isEmpty())
            reports << part.toLatin1();
    return reports;
}

// The line end that closes a report leaves one empty string after the split, and that one is
// removed. A blank line further up stays and keeps its index. An empty report gives an empty list.
QStringList Lines(const QByteArray &report)
{
    QStringList lines = QString::fromLatin1(report).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// At least eight digits, padded with zeros: 0x201 becomes "00000201". A longer address keeps all
// its digits, since the width is a minimum.
QString Hex(uintptr_t value) { return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper(); }

// Builds a frame line as the report should show it, with the index right-aligned in four places
// after six blanks. A null name leaves the name column out altogether, which is how frames look
// when no map could be used. The six leading blanks are also what the real-fault tests pick frame
// lines by.
QString Frame(int i, uintptr_t address, const QString &name = QString())
{
    QString line = QStringLiteral("      %1 : %2").arg(i, 4).arg(Hex(address));
    return name.isNull() ? line : line + QStringLiteral(" : ") + name;
}

// The lines every report starts with, up to "Address".
void ExpectHead(const QStringList &lines, int count, const QString &exception, uintptr_t address)
{
    // Guards the fixed indexes below. A failure here returns from this helper alone, so the
    // calling test goes on.
    ASSERT_GE(lines.size(), 10);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^GenReport  : [0-9A-F]{8,}$")).match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("Application: Corvantel"));
    EXPECT_EQ(lines[2], QStringLiteral("Version    : 2.70"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Windows    : \\d+\\.\\d+\\.\\d+ \\(.+\\)$")).match(lines[3]).hasMatch()) << lines[3].toStdString();
    const QDate today = QDate::currentDate();
    // Yesterday is accepted too, as midnight may pass between the writing of the report and this
    // check.
    EXPECT_TRUE(lines[4] == QStringLiteral("Date       : ") + today.toString(QStringLiteral("yyyyMMdd")) ||
                lines[4] == QStringLiteral("Date       : ") + today.addDays(-1).toString(QStringLiteral("yyyyMMdd")))
        << lines[4].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Time       : \\d\\d:\\d\\d:\\d\\d$")).match(lines[5]).hasMatch());
    // The number counts the report itself: the first report of a process says 1.
    EXPECT_EQ(lines[6], QStringLiteral("AVs sent   : %1").arg(count));
    EXPECT_EQ(lines[7], QStringLiteral("Exception  : ") + exception);
    EXPECT_EQ(lines[8], QStringLiteral("Address    : ") + Hex(address));
    EXPECT_EQ(lines[9], QStringLiteral("Type       : Non-continuable"));
}

// ---------------------------------------------------------------- crafted

uintptr_t ProgramLoadBase()
{
    uintptr_t base = 0;
    // The first object visited is the main program, and returning 1 ends the walk there. Without
    // that, the base would be overwritten by that of each shared library in turn.
    dl_iterate_phdr([](dl_phdr_info *info, size_t, void *data) {
        *static_cast<uintptr_t *>(data) = info->dlpi_addr;
        return 1;
    }, &base);
    return base;
}

// Code segment of the crafted map: 0x1000 bytes from 0x1000 on.
uintptr_t At(uintptr_t offset) { return ProgramLoadBase() + 0x1000 + offset; }

const QByteArray LongName = QByteArray(150, 'L');
// The symbols are deliberately out of address order, so a lookup that takes the first or last
// matching line gives a wrong name. OtherSegment lies between First and Second by offset but
// belongs to segment 2. The code section starts at 0x1000 and is 0x2000 long, so offset 0x100 in
// the symbol list is At(0x100).
const QByteArray CraftedMap = "\n Start         Length     Name                   Class\n"
                              " 0001:00001000 00002000H .text                   CODE\n\n\n"
                              "  Address         Publics by Name\n\n"
                              " 0001:00000300       " + LongName + "\n"
                              " 0001:00000100       First\n"
                              " 0002:00000150       OtherSegment\n"
                              " 0001:00000200       Second\n";

// A failure handed to the filter directly, not from a signal handler: there
// are no frames of the signal to walk, only its address to name.
struct Fault {
    Fault(uint32_t code, uintptr_t address)
    {
        record.ExceptionCode = code;
        // Flag 1 marks the exception as non-continuable, which the report's "Type" line must
        // repeat.
        record.ExceptionFlags = 1;
        record.ExceptionAddress = reinterpret_cast<void *>(address);
        record.NumberParameters = 2;
        // For an access violation the first value tells the kind of access, 1 being a write, and
        // the second the address accessed. They come back as "AV Op      : write" and "AV Address
        // : abcdef12".
        record.ExceptionInformation[0] = 1;
        record.ExceptionInformation[1] = 0xABCDEF12;
        // Both pointers lead into this same object, so it has to stay alive and in place while the
        // filter runs. A copy would still point at the original's record.
        pointers.ExceptionRecordPtr = &record;
        pointers.ContextRecord = &context;
    }
    TrapwellExceptionRecord record {};
    ucontext_t context {};
    TrapwellExceptionPointers pointers {};
};

using Filter = int32_t (*)(TrapwellExceptionPointers *);

// Runs `calls` in a child process with a fresh copy of the library bound, in
// the folder, with the given map (none when empty) beside this program;
// gives back what the filter returned.
QList<int> RunFilter(const CrashFolder &folder, const QByteArray &map,
                     const std::function<QList<int>(Filter)> &calls)
{
    // The process id keeps test programs that run at the same time from sharing a map. It is taken
    // before the fork, so it is the parent's id, the same one MapLine puts into the expected line.
    const QString mapName = QStringLiteral("trapwell-test-%1.map").arg(getpid());
    const QString mapPath = QCoreApplication::applicationDirPath() + QLatin1Char('/') + mapName;
    // A map left by an earlier run with the same id would otherwise be found by a case that wants
    // none.
    QFile::remove(mapPath);
    if (!map.isEmpty()) {
        QFile file(mapPath);
        file.open(QIODevice::WriteOnly);
        file.write(map);
    }
    const QString resultPath = folder.Path(QStringLiteral("returns.txt"));
    // The library's report count and its memory of addresses last as long as the process. A child
    // for each run starts them afresh, and its results have to come back through a file, since its
    // memory is not shared with the test.
    const pid_t pid = fork();
    if (pid == 0) {
        // The log is written to the working folder, so the child moves into the test's own. The
        // exit codes 3 and 4 tell in the parent's failure message which step of the set-up went
        // wrong.
        if (chdir(QFile::encodeName(folder.dir.path()).constData()) != 0)
            _exit(3);
        void *library = dlopen(QFile::encodeName(folder.Path(QStringLiteral("libtrapwell.so"))).constData(),
                               RTLD_NOW | RTLD_LOCAL);
        if (!library)
            _exit(4);
        // The type comes from the declaration in the header, so the call keeps in step with it,
        // although the function is looked up by name in the copied library.
        auto details = reinterpret_cast<decltype(&SetApplicationDetails)>(dlsym(library, "SetApplicationDetails"));
        auto filter = reinterpret_cast<Filter>(dlsym(library, "ExceptionFilter"));
        // Just the file name is passed; the report is expected to show it with the program's
        // folder in front.
        details("Corvantel", "2.70", mapName.toLatin1().constData(), nullptr);
        QByteArray out;
        for (int result : calls(filter))
            out += QByteArray::number(result) + ' ';
        QFile file(resultPath);
        file.open(QIODevice::WriteOnly);
        file.write(out);
        // Closing writes out what is still buffered; _exit would drop it. _exit in turn keeps the
        // child from running the exit handlers it inherited from the test program.
        file.close();
        _exit(0);
    }
    int status = 0;
    // The map may be removed only after the child has ended, because the library reads it while
    // the filter runs.
    waitpid(pid, &status, 0);
    QFile::remove(mapPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    QList<int> results;
    // Each number is followed by a blank, so "-1 -1 " splits into two numbers and an empty word,
    // which is skipped. A child that died before writing leaves no file and thus an empty list,
    // which fails the callers' comparison.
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
    const QString name99 = QString::fromLatin1(LongName.left(99));
    const QString none = QStringLiteral("<no function found>");
    // The addresses are worked out in the parent and remain right in the child, because a fork
    // keeps the program loaded at the same base. The last two cases are one byte below the code
    // section, and inside it but ahead of its lowest symbol.
    const QList<std::pair<uintptr_t, QString>> cases = {
        {At(0x201), QStringLiteral("Second")},  // one past a symbol's start
        {At(0x200), QStringLiteral("First")},   // a symbol's start: the symbol before
        {At(0x151), QStringLiteral("First")},   // other segments do not count
        {At(0x301), name99},                    // names cut to 99 characters
        {At(0x2000), name99},                   // the segment's last byte
        {At(0x2001), none},
        {ProgramLoadBase() + 0xFFF, none},
        {At(0x50), none},
    };
    // At most five reports in a run.
    for (qsizetype first = 0; first < cases.size(); first += 5) {
        // Eight cases make a batch of five and one of three. Each batch has its own folder and
        // child, so the log is empty and the count is back at 1.
        const auto batch = cases.mid(first, 5);
        CrashFolder folder;
        const QList<int> results = RunFilter(folder, CraftedMap, [&](Filter filter) {
            QList<int> out;
            for (const auto &[address, name] : batch) {
                Fault fault(0xC0000005, address);
                out << filter(&fault.pointers);
            }
            return out;
        });
        EXPECT_EQ(results, QList<int>(batch.size(), -1));
        EXPECT_TRUE(folder.Log().startsWith(Rule));
        const QList<QByteArray> reports = Reports(folder.Log());
        ASSERT_EQ(reports.size(), batch.size());
        for (qsizetype i = 0; i < batch.size(); ++i) {
            SCOPED_TRACE(batch[i].second.toStdString());
            const QStringList lines = Lines(reports[i]);
            ExpectHead(lines, static_cast<int>(i + 1), QStringLiteral("EXCEPTION_ACCESS_VIOLATION"), batch[i].first);
            const QStringList expected = {
                QStringLiteral("AV Op      : write"),
                QStringLiteral("AV Address : abcdef12"),
                // Without the signal's own frames there is nothing to walk.
                QStringLiteral("Call stack : Incomplete"),
                MapLine(QCoreApplication::applicationDirPath()),
                Frame(0, batch[i].first, batch[i].second),
            };
            EXPECT_EQ(lines.mid(10), expected);
        }

        // The report program is given the same reports.
        const QList<QByteArray> received = folder.WaitForReceived(static_cast<int>(batch.size()));
        ASSERT_EQ(received.size(), batch.size());
        for (const QByteArray &report : received)
            EXPECT_TRUE(reports.contains(report));
        EXPECT_EQ(cvtest::ReadAll(folder.Path(QStringLiteral("args.txt"))), "--application Corvantel\n");
    }
}

TEST(TrapwellFilterTest, MapsThatCannotNameFrames)
{
    // One map lacks the line giving the code section's start and length, the other the heading
    // that opens the symbol list. Either must have the same effect as no map at all.
    const QByteArray noCode = "  Address         Publics by Name\n\n 0001:00000100       First\n";
    const QByteArray noPublics = " 0001:00001000 00002000H .text CODE\n 0001:00000100       First\n";
    for (const QByteArray &map : {QByteArray(), noCode, noPublics}) {
        SCOPED_TRACE(map.toStdString());
        CrashFolder folder;
        RunFilter(folder, map, [&](Filter filter) {
            Fault fault(0xC0000005, At(0x201));
            return QList<int> {filter(&fault.pointers)};
        });
        const QStringList lines = Lines(folder.Log().mid(Rule.size()));
        const QStringList expected = {
            QStringLiteral("Call stack : Incomplete"),
            MapLine(QCoreApplication::applicationDirPath()),
            QStringLiteral("Map        : Not available"),
            Frame(0, At(0x201)),
        };
        // Ten head lines and the two access lines come first, hence 12. The frame ends after its
        // address here: "<no function found>" belongs to a usable map that has no match.
        EXPECT_EQ(lines.mid(12), expected);
        EXPECT_EQ(folder.WaitForReceived(1).size(), 1);
    }
}

TEST(TrapwellFilterTest, WhichFailuresAreReported)
{
    struct Case {
        const char *what;
        // The offsets make the addresses differ, as a repeated address would be left out of the
        // log. The one case about repeats gives the same offset twice on purpose.
        std::vector<std::pair<uint32_t, uintptr_t>> failures; // code, address offset
        bool reportProgram;
        // One value per failure handed in, reported or not: the foreign code and the repeated
        // address still give -1, while the log has no entry for them. A missing report program
        // gives 0, though the report is logged.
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
            // The access lines belong to access violations alone, although the record carries the
            // same two values for the other codes too.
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
        // Readable by group and others to begin with, so the 0600 found below must come from the
        // library.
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
        // The target does not exist, so opening the log through the link would create it. Its
        // absence afterwards shows that the link was not followed.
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

// ---------------------------------------------------------------- real faults

namespace {

// The crash child and its map beside the library.
void AddChild(const CrashFolder &folder)
{
    QFile::copy(cvtest::BuildPath(QStringLiteral("tests/crashreport/trapwell-crashchild")),
                folder.Path(QStringLiteral("crashchild")));
    // The map keeps its name beside the copied program, and OnlyReport expects that very path in
    // the report.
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
        // Returns only on failure. Exit code 127 then counts as a normal exit, so the callers'
        // check for death by signal fails rather than mistaking it for a crash.
        execl(program.constData(), program.constData(), mode, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Lines as one text, for readable failures.
std::string Text(const QStringList &lines) { return lines.join(QLatin1Char('\n')).toStdString(); }

// What a report of a real fault says, line by line.
struct RealReport {
    QStringList lines;
    QStringList names; // of the frames, from frame 0 on
    int firstFrame = 0;

    explicit RealReport(const QByteArray &report) : lines(Lines(report))
    {
        const QStringList frames = lines.filter(QRegularExpression(QStringLiteral("^      ")));
        firstFrame = static_cast<int>(lines.size() - frames.size());
        for (const QString &frame : frames)
            names << frame.section(QStringLiteral(" : "), 2);
    }
    uintptr_t FrameAddress(int i) const
    {
        // The second field between colons is the address, in hexadecimal. The index must be that
        // of a frame that exists.
        return lines[firstFrame + i].section(QLatin1Char(':'), 1, 1).trimmed().toULongLong(nullptr, 16);
    }
    // The names from `start` on, as many as `expected` has.
    QStringList Names(int start, const QStringList &expected) const { return names.mid(start, expected.size()); }
};

// The one report the child made, after checking what every report starts
// with and that the report program was given it too.
RealReport OnlyReport(const CrashFolder &folder, const char *exception, const char *access, const char *stack)
{
    const QList<QByteArray> reports = Reports(folder.Log());
    EXPECT_EQ(reports.size(), 1);
    // The function returns a value, so it cannot use the ASSERT macros, which need a void
    // function. It records the failure and returns early, before anything indexes into the missing
    // lines.
    if (reports.size() != 1)
        return RealReport(QByteArray());
    RealReport report(reports[0]);
    EXPECT_GT(report.names.size(), 0);
    if (report.names.isEmpty())
        return report;
    // The faulting address is not known in advance, so the head's address is checked against frame
    // 0: the two must be the same.
    ExpectHead(report.lines, 1, QString::fromLatin1(exception), report.FrameAddress(0));
    QStringList middle;
    if (access) {
        middle << QStringLiteral("AV Op      : ") + QLatin1String(access);
        // The accessed address is taken from the report itself and only its label is checked. A
        // null access means that no such lines may appear at all.
        middle << report.lines.value(11);
        EXPECT_TRUE(middle.last().startsWith(QStringLiteral("AV Address : ")));
    }
    middle << QStringLiteral("Call stack : ") + QLatin1String(stack);
    middle << QStringLiteral("Map        : ") + folder.Path(QStringLiteral("crashchild.map"));
    // Covers everything between the head and the first frame, so an additional or missing line
    // fails as well.
    EXPECT_EQ(Text(report.lines.mid(10, report.firstFrame - 10)), Text(middle));
    const QList<QByteArray> received = folder.WaitForReceived(1);
    EXPECT_EQ(received.size(), 1);
    EXPECT_EQ(received.value(0), reports[0]);
    return report;
}

} // namespace

TEST(TrapwellFaultTest, RealFaultsAreReportedWithNamedFrames)
{
    struct Case {
        const char *mode;
        int signal;
        const char *exception;
        const char *access; // "read"/"write" for access violations
        QStringList frames; // the faulting function, then its callers, up to the program's start
        const char *stack = "Complete";
    };
    const QString none = QStringLiteral("<no function found>");
    // The common end of the stacks. The two unnamed frames between main and _start lie outside the
    // child's map.
    const QStringList run = {QStringLiteral("CrashRun"), QStringLiteral("main"), none, none, QStringLiteral("_start")};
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
        // Inside the C library, which keeps no frame pointers: the walk
        // still reaches the caller and the program's start.
        {"memcpy", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "write", QStringList {none, QStringLiteral("CrashInMemcpy")} + run},
        // Nothing to walk from at address 0: that frame alone, and not complete.
        {"callnull", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "read", QStringList {none}, "Incomplete"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        CrashFolder folder;
        AddChild(folder);
        const int status = RunChild(folder, c.mode);
        // Its own signal, not SIGABRT: the heap was never touched after the fault.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // The reporter catches the signal first, yet the process must still end by that same
        // signal, so that whoever started it sees the true cause.
        EXPECT_EQ(WTERMSIG(status), c.signal);
        const RealReport report = OnlyReport(folder, c.exception, c.access, c.stack);
        EXPECT_EQ(Text(report.names), Text(c.frames));
    }
}

TEST(TrapwellFaultTest, StackOverflowsAreToldFromAccessViolations)
{
    // The main thread has the alternate stack the program gives it; every
    // other thread gets its own when it starts, whoever starts it.
    for (const char *mode : {"overflow", "overflow-pthread", "overflow-stdthread", "overflow-qthread"}) {
        SCOPED_TRACE(mode);
        CrashFolder folder;
        AddChild(folder);
        const int status = RunChild(folder, mode);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        // No access lines, and a walk cut off after 300 frames.
        const RealReport report = OnlyReport(folder, "EXCEPTION_STACK_OVERFLOW", nullptr, "Incomplete");
        // All 300 names are the recursive function; the walk ends long before main, hence
        // "Incomplete".
        EXPECT_EQ(Text(report.names), Text(QStringList(300, QStringLiteral("CrashRecurse"))));
    }
}

TEST(TrapwellFaultTest, FramesThatDoNotFitAreLeftOff)
{
    CrashFolder folder;
    AddChild(folder);
    const int status = RunChild(folder, "deep");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const QByteArray report = folder.Log().mid(Rule.size());
    EXPECT_LT(report.size(), 20000);
    // A frame line with a 99-character name takes about 130 bytes, so once the next one does not
    // fit, fewer than 200 bytes are left unused.
    EXPECT_GT(report.size(), 20000 - 200);
    EXPECT_TRUE(report.endsWith("\r\n"));
    const RealReport real = OnlyReport(folder, "EXCEPTION_ACCESS_VIOLATION", "write", "Incomplete");
    const QString deep = QStringLiteral(
        "RecurseWithALongNameThatFillsTheReportWithFrameLinesUntilTheyNoLongerFitIntoItsTwentyThousandBytesAtAllReally");
    EXPECT_GT(real.names.size(), 100);
    // Staying under the limit of 300 frames shows that the walk's output was ended by the size of
    // the report.
    EXPECT_LT(real.names.size(), 300);
    EXPECT_EQ(real.names.first(), QStringLiteral("CrashWriteNull"));
    // The function's name has 109 characters, and the report keeps the first 99.
    EXPECT_EQ(Text(real.names.mid(1)), Text(QStringList(real.names.size() - 1, deep.left(99))));
}

TEST(TrapwellFaultTest, SignalSentByAnotherProcess)
{
    CrashFolder folder;
    AddChild(folder);
    const QByteArray program = QFile::encodeName(folder.Path(QStringLiteral("crashchild")));
    // RunChild cannot be used here, as it returns after the child has ended, and the id of the
    // living child is needed to send the signal.
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(QFile::encodeName(folder.dir.path()).constData()) != 0)
            _exit(3);
        execl(program.constData(), program.constData(), "poll", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Sent once the child waits in poll (system call 7).
    const QString syscall = QStringLiteral("/proc/%1/syscall").arg(pid);
    // The file starts with the number of the system call the process is blocked in. The blank
    // after the 7 keeps numbers such as 72 from matching. The wait gives up after about 15
    // seconds.
    for (int i = 0; i < 3000 && !cvtest::ReadAll(syscall).startsWith("7 "); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(cvtest::ReadAll(syscall).startsWith("7 "));
    kill(pid, SIGSEGV);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // Nothing was accessed: no access lines; the stack runs from the C
    // library's poll through the program's frames to its start.
    const RealReport report = OnlyReport(folder, "EXCEPTION_ACCESS_VIOLATION", nullptr, "Complete");
    const QString none = QStringLiteral("<no function found>");
    EXPECT_EQ(Text(report.names), Text({none, QStringLiteral("WaitInPoll"), QStringLiteral("CrashRun"),
                                        QStringLiteral("main"), none, none, QStringLiteral("_start")}));
}

TEST(TrapwellFaultTest, TwoThreadsFaultingAtOnceGiveOneWholeReport)
{
    // Which thread gets to report depends on timing, so the run is repeated to give both a chance.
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
        // Either thread may win, but the top frame and its caller must come from the same one. A
        // faulting function from one thread above the other's caller would mean the two reports
        // were mixed.
        EXPECT_TRUE((top == QStringLiteral("CrashWriteNull") && caller == QStringLiteral("CrashThreadA")) ||
                    (top == QStringLiteral("CrashReadNull") && caller == QStringLiteral("CrashThreadB")))
            << frames.join(QLatin1Char('\n')).toStdString();
        const QList<QByteArray> received = folder.WaitForReceived(1);
        ASSERT_EQ(received.size(), 1);
        EXPECT_EQ(received[0], reports[0]);
    }
}
