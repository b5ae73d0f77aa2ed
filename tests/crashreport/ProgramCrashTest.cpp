// The built program with its crash reporter: a fatal signal leaves a report
// whose frames are named from the map made at its link, and starts the report
// program beside it. The signal comes while the program waits, in its own
// code, for the instance the test pretends to be to take its request: the
// frames up from there are the program's own (the toolkit's have no frame
// pointers to walk).
#include "CrashFolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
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

// The main thread sleeps in the kernel.
bool Sleeping(qint64 pid)
{
    const QByteArray call = cvtest::ReadAll(QStringLiteral("/proc/%1/syscall").arg(pid));
    return call.startsWith(QByteArray::number(SYS_clock_nanosleep) + ' ') ||
           call.startsWith(QByteArray::number(SYS_nanosleep) + ' ');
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

} // namespace

TEST(ProgramCrashTest, FatalSignalLeavesANamedReportAndStartsTheReportProgram)
{
    const QString program = cvtest::BuildPath(QStringLiteral("Corvantel"));
    const QString reporter = QFileInfo(cvtest::BuildPath(QStringLiteral("trapwell-report"))).canonicalFilePath();
    ASSERT_TRUE(QFileInfo::exists(cvtest::BuildPath(QStringLiteral("Corvantel.map"))));
    QTemporaryDir home;
    const QString folder = QFileInfo(home.path()).canonicalFilePath();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
        const QString path = folder + QLatin1Char('/') + QString::fromLatin1(name).toLower();
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QString::fromLatin1(name), path);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("CV_TEST_HOME"));
    // Another instance seems to run: the program hands its request over and
    // waits for that instance to listen.
    const QString runtime = folder + QStringLiteral("/xdg_runtime_dir/Corvantel");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const int lock = ::open(QFile::encodeName(runtime + QStringLiteral("/Corvantel1Mutex.lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_SH), 0);

    QProcess run;
    run.setProcessEnvironment(environment);
    run.setWorkingDirectory(folder);
    run.start(program, {QStringLiteral("telnet://127.0.0.1")});
    ASSERT_TRUE(run.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return CatchesFatalSignals(run.processId()) && Sleeping(run.processId()); }))
        << "the program did not get to its wait with the reporter bound";

    ::kill(static_cast<pid_t>(run.processId()), SIGSEGV);
    ASSERT_TRUE(run.waitForFinished(60000));
    ::close(lock);
    EXPECT_EQ(run.exitStatus(), QProcess::CrashExit);

    const QByteArray log = cvtest::ReadAll(folder + QStringLiteral("/grabwell.log"));
    const QStringList lines = QString::fromLatin1(log).split(QStringLiteral("\r\n"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Exception  : EXCEPTION_ACCESS_VIOLATION"))) << log.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Map        : ") + cvtest::BuildPath(QStringLiteral("Corvantel.map"))))
        << log.toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("Map        : Not available")));
    // From the waiting start-up down to the entry point.
    QStringList names;
    for (const QString &line : lines)
        if (line.startsWith(QStringLiteral("      ")))
            names << line.section(QStringLiteral(" : "), 2);
    const QStringList callers = {QStringLiteral("TMainForm::Startup(QList<QString> const&)"),
                                 QStringLiteral("WinMain(QList<QString> const&)"), QStringLiteral("main")};
    const int at = static_cast<int>(names.indexOf(callers[0]));
    ASSERT_GT(at, 0) << log.toStdString();
    EXPECT_EQ(names.mid(at, 3), callers) << log.toStdString();

    // The report program is up with the report; it waits for the user.
    QList<qint64> reporters;
    EXPECT_TRUE(WaitUntil([&] { return !(reporters = ProcessesIn(reporter, folder)).isEmpty(); }));
    for (qint64 pid : reporters)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}
