// The built program with its crash reporter: a fatal signal leaves a report
// whose frames are named from the map made at its link, and starts the report
// program beside it.
#include "CrashFolder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>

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

    QProcess run;
    run.setProcessEnvironment(environment);
    run.setWorkingDirectory(folder);
    run.start(program, {});
    ASSERT_TRUE(run.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return CatchesFatalSignals(run.processId()); })) << "the reporter was not bound";
    // The main window's start-up runs on; let the program reach its loop.
    QThread::msleep(500);

    ::kill(static_cast<pid_t>(run.processId()), SIGSEGV);
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitStatus(), QProcess::CrashExit);

    const QByteArray log = cvtest::ReadAll(folder + QStringLiteral("/grabwell.log"));
    const QStringList lines = QString::fromLatin1(log).split(QStringLiteral("\r\n"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Exception  : EXCEPTION_ACCESS_VIOLATION"))) << log.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Map        : ") + cvtest::BuildPath(QStringLiteral("Corvantel.map"))))
        << log.toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("Map        : Not available")));
    // The walk reaches the program's own frames: the entry point among them.
    QStringList names;
    for (const QString &line : lines)
        if (line.startsWith(QStringLiteral("      ")))
            names << line.section(QStringLiteral(" : "), 2);
    EXPECT_TRUE(names.contains(QStringLiteral("main"))) << log.toStdString();

    // The report program is up with the report; it waits for the user.
    QList<qint64> reporters;
    EXPECT_TRUE(WaitUntil([&] { return !(reporters = ProcessesIn(reporter, folder)).isEmpty(); }));
    for (qint64 pid : reporters)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}
