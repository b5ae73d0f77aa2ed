// The built program with its crash reporter: a fatal signal leaves a report
// whose frames are named from the map made at its link, and starts the report
// program beside it. The signal is sent while the program waits, once in its
// own code during start-up and once in the toolkit's event loop, inside the
// C library: the walk goes through the toolkit's and the library's frames to
// the program's own and on to its entry point.
#include "CrashFolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The fatal signals the reporter catches, as /proc/<pid>/status lists them.
bool CatchesFatalSignals(qint64 pid)
{
    const QByteArray status = cvtest::ReadAll(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("SigCgt:");
    if (at < 0)
        return false;
    const quint64 caught = status.mid(at + 7, status.indexOf('\n', at) - at - 7).trimmed().toULongLong(nullptr, 16);
    const quint64 mask = (1ULL << (SIGILL - 1)) | (1ULL << (SIGTRAP - 1)) | (1ULL << (SIGSEGV - 1));
    return (caught & mask) == mask;
}

// The processes running `program` with `folder` as their working folder.
QList<qint64> ProcessesIn(const QString &program, const QString &folder)
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == program &&
            QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget() == folder)
            found << pid;
    }
    return found;
}

bool WaitUntil(const std::function<bool()> &done, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// A run of the program offscreen, with a home of its own as working folder.
struct ProgramRun {
    ProgramRun()
    {
        folder = QFileInfo(home.path()).canonicalFilePath();
        environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            const QString path = folder + QLatin1Char('/') + QString::fromLatin1(name).toLower();
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            environment.insert(QString::fromLatin1(name), path);
        }
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("CV_TEST_HOME"));
    }

    void Start(const QStringList &arguments)
    {
        run.setProcessEnvironment(environment);
        run.setWorkingDirectory(folder);
        run.start(cvtest::BuildPath(QStringLiteral("Corvantel")), arguments);
        ASSERT_TRUE(run.waitForStarted());
    }

    // Sends SIGSEGV once the reporter is bound and the main thread waits in
    // the system call given; the report's lines.
    QStringList KillWhenIn(const std::function<bool(const QByteArray &)> &waiting)
    {
        const qint64 pid = run.processId();
        const bool ready = WaitUntil([&] {
            return CatchesFatalSignals(pid) && waiting(cvtest::ReadAll(QStringLiteral("/proc/%1/syscall").arg(pid)));
        });
        EXPECT_TRUE(ready) << "the program did not get to its wait with the reporter bound";
        if (!ready)
            return {};
        ::kill(static_cast<pid_t>(pid), SIGSEGV);
        EXPECT_TRUE(run.waitForFinished(60000));
        EXPECT_EQ(run.exitStatus(), QProcess::CrashExit);
        log = cvtest::ReadAll(folder + QStringLiteral("/grabwell.log"));
        return QString::fromLatin1(log).split(QStringLiteral("\r\n"));
    }

    // What every report of a sent signal says, and the report program up
    // with it; the names of its frames.
    QStringList CheckReport(const QStringList &lines)
    {
        EXPECT_TRUE(lines.contains(QStringLiteral("Exception  : EXCEPTION_ACCESS_VIOLATION"))) << log.toStdString();
        // Sent, not a fault: nothing was accessed.
        EXPECT_TRUE(lines.filter(QStringLiteral("AV ")).isEmpty()) << log.toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Call stack : Complete"))) << log.toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Map        : ") + cvtest::BuildPath(QStringLiteral("Corvantel.map"))))
            << log.toStdString();
        EXPECT_FALSE(lines.contains(QStringLiteral("Map        : Not available")));
        QStringList names;
        for (const QString &line : lines)
            if (line.startsWith(QStringLiteral("      ")))
                names << line.section(QStringLiteral(" : "), 2);
        EXPECT_EQ(names.value(names.size() - 1), QStringLiteral("_start")) << log.toStdString();

        // The report program is up with the report; it waits for the user.
        const QString reporter = QFileInfo(cvtest::BuildPath(QStringLiteral("trapwell-report"))).canonicalFilePath();
        QList<qint64> reporters;
        EXPECT_TRUE(WaitUntil([&] { return !(reporters = ProcessesIn(reporter, folder)).isEmpty(); }));
        for (qint64 pid : reporters)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        return names;
    }

    QTemporaryDir home;
    QString folder;
    QProcessEnvironment environment;
    QProcess run;
    QByteArray log;
};

} // namespace

TEST(ProgramCrashTest, FatalSignalLeavesANamedReportAndStartsTheReportProgram)
{
    ASSERT_TRUE(QFileInfo::exists(cvtest::BuildPath(QStringLiteral("Corvantel.map"))));
    ProgramRun program;
    // Another instance seems to run: the program hands its request over and
    // waits for that instance to listen.
    const QString runtime = program.folder + QStringLiteral("/xdg_runtime_dir/Corvantel");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const int lock = ::open(QFile::encodeName(runtime + QStringLiteral("/Corvantel1Mutex.lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_SH), 0);

    program.Start({QStringLiteral("telnet://127.0.0.1")});
    const QStringList lines = program.KillWhenIn([](const QByteArray &call) {
        return call.startsWith(QByteArray::number(SYS_clock_nanosleep) + ' ') ||
               call.startsWith(QByteArray::number(SYS_nanosleep) + ' ');
    });
    ::close(lock);
    const QStringList names = program.CheckReport(lines);
    // From the waiting start-up down to the entry point.
    const QStringList callers = {QStringLiteral("TMainForm::Startup(QList<QString> const&)"),
                                 QStringLiteral("WinMain(QList<QString> const&)"), QStringLiteral("main")};
    const int at = static_cast<int>(names.indexOf(callers[0]));
    ASSERT_GT(at, 0) << program.log.toStdString();
    EXPECT_EQ(names.mid(at, 3), callers) << program.log.toStdString();
}

TEST(ProgramCrashTest, SignalInTheEventLoopNamesTheProgramsFrames)
{
    ProgramRun program;
    program.Start({});
    // The main window is up and the event loop waits in poll.
    const QStringList lines = program.KillWhenIn([](const QByteArray &call) {
        return call.startsWith(QByteArray::number(SYS_poll) + ' ') || call.startsWith(QByteArray::number(SYS_ppoll) + ' ');
    });
    const QStringList names = program.CheckReport(lines);
    // The C library's poll on top, the toolkit's event loop below it, then
    // the program's start-up that runs the loop.
    EXPECT_EQ(names.value(0), QStringLiteral("<no function found>")) << program.log.toStdString();
    const int at = static_cast<int>(names.indexOf(QStringLiteral("WinMain(QList<QString> const&)")));
    ASSERT_GT(at, 1) << program.log.toStdString();
    EXPECT_EQ(names.value(at + 1), QStringLiteral("main")) << program.log.toStdString();
}
