// The built program itself, started as a user starts it, in a home of its
// own: a profile that connects at start-up and logs by default writes the
// shell's output into its log file, and the end of the desktop session
// (SIGTERM) ends the program cleanly, with the log closed. "-h" prints the
// usage text. A most-connected action launched by the desktop hands its
// profile to the running program.
#include "StartupSshSupport.h"
#include "StartupTelnetSupport.h"

#include "app/App.h"
#include "core/Options.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

using namespace cvtest;

namespace {

const QString Program = QStringLiteral(CV_BINARY_DIR "/Corvantel");

// A fresh home with its own configuration, data and runtime folders for one
// run of the program.
class ProgramHome {
public:
    ProgramHome()
    {
        for (const char *name : {"home", "config", "data", "runtime", "cache"}) {
            const QString path = root.filePath(QString::fromLatin1(name));
            mkdir(QFile::encodeName(path).constData(), 0700);
        }
        vars = {{"HOME", root.filePath("home")},
                {"XDG_CONFIG_HOME", root.filePath("config")},
                {"XDG_DATA_HOME", root.filePath("data")},
                {"XDG_RUNTIME_DIR", root.filePath("runtime")},
                {"XDG_CACHE_HOME", root.filePath("cache")}};
        // The program's update check goes to a closed port here, never outside.
        Prepare([] {
            platform::Registry &store = platform::Registry::CurrentUser();
            const QString product = QString::fromLatin1(platform::ProductKey);
            return store.CreateKey(product) &&
                   store.WriteString(product, QStringLiteral("UpdateServer"), QStringLiteral("127.0.0.1:9"));
        });
    }

    // Runs `prepare` with this process pointed at the program's home, so
    // that the settings store and the profiles file it writes are the
    // program's.
    bool Prepare(const std::function<bool()> &prepare)
    {
        std::map<QByteArray, QByteArray> saved;
        for (const auto &[name, value] : vars) {
            saved[name] = qgetenv(name.constData());
            qputenv(name.constData(), QFile::encodeName(value));
        }
        const bool ok = prepare();
        for (const auto &[name, value] : saved)
            qputenv(name.constData(), value);
        return ok;
    }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto &[name, value] : vars)
            env.insert(QString::fromLatin1(name), value);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("CV_TEST_HOME"));
        return env;
    }

    // Every file below the home whose name ends in `suffix`.
    QStringList Files(const QString &suffix) const
    {
        QStringList found;
        QDirIterator it(root.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(suffix))
                found << path;
        }
        return found;
    }

    QString Home() const { return root.filePath("home"); }

private:
    QTemporaryDir root;
    std::map<QByteArray, QString> vars;
};

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Waits for `done` while the process runs; false on time-out or its end.
bool WaitWhileRunning(QProcess &process, const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(50);
    }
    return true;
}

struct ProgramRunning {
    QProcess process;
    QByteArray out, err;

    void Start(const ProgramHome &home, const QStringList &args)
    {
        process.setProcessEnvironment(home.Environment());
        process.setWorkingDirectory(home.Home());
        process.start(Program, args);
    }
    void Collect()
    {
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
    }
    // Sends the signal and waits for the end; false when it does not end.
    bool EndWith(int signal, int ms = 60000)
    {
        ::kill(pid_t(process.processId()), signal);
        const bool ended = process.waitForFinished(ms);
        Collect();
        return ended;
    }
    ~ProgramRunning()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

} // namespace

TEST(ProgramRun, StartUpSshProfileLogsTheShellsOutputAndEndsOnSigterm)
{
    if (!HaveProgram(Program))
        GTEST_SKIP() << "the program is not built: " << Program.toStdString();
    if (!HaveProgram(QStringLiteral("/usr/sbin/sshd")))
        GTEST_SKIP() << "no /usr/sbin/sshd";
    if (CurrentUser().isEmpty())
        GTEST_SKIP() << "the current user has no account entry for sshd to log in";
    SshdWithKey server;
    ASSERT_TRUE(server.Start()) << server.error.toStdString();

    ProgramHome home;
    const uint32_t savedFlags = (Options::Get(), GlobalFlags);
    ASSERT_TRUE(home.Prepare([&] {
        platform::Registry &store = platform::Registry::CurrentUser();
        // Closing with a session open would ask first; the end of the
        // desktop session must not wait for an answer.
        SetGlobalFlag(GlobalFlag::ConfirmQuit, true);
        return server.KnowHostKey(store) &&
               server.StoreStartupProfile(store, ProfileFlag::LogByDefault, [](_conprofile *p) {
                   p->waitfor[0] = QStringLiteral("cvshell> ");
                   p->thensend[0] = QStringLiteral("echo logged-$((3*4))");
               });
    })) << server.error.toStdString();
    SetGlobalFlag(~0u, false);
    SetGlobalFlag(savedFlags, true);

    ProgramRunning run;
    run.Start(home, {});
    QString log;
    const bool logged = WaitWhileRunning(
        run.process,
        [&] {
            run.Collect();
            const QStringList logs = home.Files(QStringLiteral(".log"));
            log = logs.value(0);
            return logs.size() == 1 && ReadAll(log).contains("\nlogged-12\r");
        },
        60000);
    ASSERT_TRUE(logged) << "log: " << log.toStdString() << "\n" << ReadAll(log).toStdString()
                        << "\nprogram: " << run.err.right(3000).toStdString()
                        << "\nsshd: " << server.peer.output().right(2000).toStdString();
    // The log lies where the default template puts it.
    EXPECT_EQ(log, home.Home() + QStringLiteral("/Documents/Corvantel/127.0.0.10000.log"));

    ASSERT_TRUE(run.EndWith(SIGTERM, 30000)) << "the program did not end on SIGTERM";
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit) << run.err.right(3000).toStdString();
    EXPECT_EQ(run.process.exitCode(), 0) << run.err.right(3000).toStdString();

    // Header, the script's command echoed after the prompt and its output,
    // and the stop lines of a session that was closed. The log is a text
    // file of the old kind: each line ending "\r\n" is stored with its LF
    // as CR LF.
    const QByteArray text = ReadAll(log);
    const QByteArray header = "1 loopback sshd " + CurrentUser().toUtf8() + "@127.0.0.1:" +
                              QByteArray::number(server.port) + "\r\r\n--------Started logging: ";
    EXPECT_TRUE(text.startsWith(header)) << text.toStdString();
    EXPECT_TRUE(text.contains("\r\r\ncvshell> echo logged-$((3*4))\r\r\nlogged-12\r\r\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\r\r\n\r\r\n--------Stopped logging: ")) << text.toStdString();
    EXPECT_TRUE(text.endsWith(" --------\r\r\n\r\r\n")) << text.toStdString();
    // The window's place was kept at the close.
    EXPECT_FALSE(home.Files(QStringLiteral(".new")).size()) << "a settings file was left half written";
}

TEST(ProgramRun, HelpSwitchPrintsTheUsageText)
{
    if (!HaveProgram(Program))
        GTEST_SKIP() << "the program is not built: " << Program.toStdString();
    ProgramHome home;
    ProgramRunning run;
    run.Start(home, {QStringLiteral("-h")});
    const QByteArray usage = UsageText().toLocal8Bit() + "\n";
    // The text is printed, and its box waits for the user.
    const bool printed = WaitWhileRunning(
        run.process,
        [&] {
            run.Collect();
            return run.out.size() >= usage.size();
        },
        30000);
    ASSERT_TRUE(printed) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(run.out, usage);
    QThread::msleep(300);
    EXPECT_EQ(run.process.state(), QProcess::Running) << "the usage box is shown until it is closed";
    // The end of the session closes the box; the program ends as after OK.
    ASSERT_TRUE(run.EndWith(SIGTERM));
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process.exitCode(), 0) << run.err.toStdString();
    // No profile, key pair or window place is written for a help request.
    EXPECT_TRUE(home.Files(QStringLiteral(".cvt")).isEmpty());
}

TEST(ProgramRun, WithoutADisplayItSaysHowToStart)
{
    if (!HaveProgram(Program))
        GTEST_SKIP() << "the program is not built: " << Program.toStdString();
    ProgramHome home;
    QProcessEnvironment env = home.Environment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(Program, {});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("xvfb-run"));
}

namespace {

// Every entry below a folder with its content ("/" for folders).
QStringList Contents(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        entries << (it.fileInfo().isDir() ? relative + "/" : relative + "=" + QString::fromUtf8(ReadAll(path)));
    }
    entries.sort();
    return entries;
}

} // namespace

// The program against an sshd that runs commands, for scp, with a home that
// knows the server's host key and logs in with its key.
class ProgramRunScp : public testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram(Program))
            GTEST_SKIP() << "the program is not built: " << Program.toStdString();
        if (!HaveProgram(QStringLiteral("/usr/sbin/sshd")) || !HaveProgram(QStringLiteral("/usr/bin/scp")))
            GTEST_SKIP() << "no /usr/sbin/sshd or scp";
        if (CurrentUser().isEmpty())
            GTEST_SKIP() << "the current user has no account entry for sshd to log in";
        server.runCommands = true;
        ASSERT_TRUE(server.Start()) << server.error.toStdString();
        ASSERT_TRUE(home.Prepare([&] {
            platform::Registry &store = platform::Registry::CurrentUser();
            return server.KnowHostKey(store) && server.StoreKeyDefaults(store);
        })) << server.error.toStdString();
    }

    SshdWithKey server;
    ProgramHome home;
};

TEST_F(ProgramRunScp, ScpTransferUrlUploadsAFolderAlsoWhenHandedOver)
{
    QTemporaryDir local, remote;
    for (const char *name : {"first", "second"}) {
        const QString folder = local.filePath(name);
        QDir().mkpath(folder + "/inner folder");
        QFile f(folder + "/inner folder/file of " + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("content of ") + name);
    }
    const auto url = [&](const char *name) {
        return QStringLiteral("scptransfer://%1@127.0.0.1:%2?loctorem&file=%3&dest=%4")
            .arg(CurrentUser())
            .arg(server.port)
            .arg(local.filePath(name), remote.path());
    };

    ProgramRunning run;
    run.Start(home, {url("first")});
    const auto arrived = [&](const char *name) {
        return Contents(remote.filePath(name)) == Contents(local.filePath(name)) &&
               !Contents(local.filePath(name)).isEmpty();
    };
    ASSERT_TRUE(WaitWhileRunning(run.process, [&] { return run.Collect(), arrived("first"); }, 60000))
        << "remote: " << Contents(remote.path()).join(", ").toStdString() << "\n"
        << run.err.right(3000).toStdString();

    // A second start hands its transfer to the running program and ends.
    ProgramRunning second;
    second.Start(home, {url("second")});
    EXPECT_TRUE(second.process.waitForFinished(60000));
    ASSERT_TRUE(WaitWhileRunning(run.process, [&] { return run.Collect(), arrived("second"); }, 60000))
        << "remote: " << Contents(remote.path()).join(", ").toStdString() << "\n"
        << run.err.right(3000).toStdString();
    ASSERT_TRUE(run.EndWith(SIGTERM, 30000)) << "the program did not end on SIGTERM";
    EXPECT_EQ(run.process.exitCode(), 0) << run.err.right(3000).toStdString();
}

// The program closed (as the desktop's end of session closes it, the same
// close as Alt+F4 without the question) in the middle of a download: the
// transfer ends as Cancel ends it, so the older file is left as it was and
// the part written so far is removed, and the program does not stay to
// finish it.
TEST_F(ProgramRunScp, ClosingDuringADownloadEndsItAndKeepsTheOlderFile)
{
    // Far more than arrives before the close; sparse, so it costs no disk.
    QTemporaryDir local, remote;
    const QString source = remote.filePath(QStringLiteral("big.bin"));
    {
        QFile big(source);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(qint64(2) << 30));
    }
    const QString older = local.filePath(QStringLiteral("big.bin"));
    {
        QFile f(older);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("the older file");
    }
    const auto parts = [&] {
        return QDir(local.path()).entryInfoList({QStringLiteral(".big.bin.*.part")}, QDir::Files | QDir::Hidden);
    };

    ProgramRunning run;
    run.Start(home, {QStringLiteral("scptransfer://%1@127.0.0.1:%2?file=%3&dest=%4")
                         .arg(CurrentUser())
                         .arg(server.port)
                         .arg(source, local.path())});
    ASSERT_TRUE(WaitWhileRunning(
        run.process, [&] { return run.Collect(), !parts().isEmpty() && parts().front().size() > (qint64(1) << 20); },
        60000))
        << run.err.right(3000).toStdString();
    ASSERT_TRUE(run.EndWith(SIGTERM, 60000)) << "the program did not end";
    EXPECT_EQ(run.process.exitCode(), 0) << run.err.right(3000).toStdString();
    QFile kept(older);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("the older file"));
    EXPECT_TRUE(parts().isEmpty()) << parts().size();
    // Nothing went on writing after the end.
    EXPECT_EQ(QDir(local.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

namespace {

// Processes of the built program, other than `except`, whose runtime folder
// is `runtimeDir`: the instances started in one test's home.
int OtherInstances(const QString &runtimeDir, qint64 except)
{
    int count = 0;
    const QByteArray wanted = "XDG_RUNTIME_DIR=" + QFile::encodeName(runtimeDir);
    const QString program = QFileInfo(Program).canonicalFilePath();
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        if (pid.toLongLong(&number) == except || !number)
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != program)
            continue;
        if (ReadAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0').contains(wanted))
            ++count;
    }
    return count;
}

} // namespace

// A profile opened with "profnum://" against a real telnetd is counted into
// the desktop file's actions; GLib launches the action as a desktop does,
// which starts the program again: that start hands the profile to the
// running program, which opens a second session, and ends.
TEST(ProgramRun, JumpListActionHandsOverAndOpensASecondSession)
{
    if (!HaveProgram(Program))
        GTEST_SKIP() << "the program is not built: " << Program.toStdString();
    if (!HaveProgram(QStringLiteral("/usr/sbin/telnetd")) || !HaveProgram(QStringLiteral("/usr/bin/socat")))
        GTEST_SKIP() << "no /usr/sbin/telnetd or socat";
    // Each session telnetd starts adds a line.
    TelnetdWithScript telnetd("#!/bin/sh\necho session >> \"$(dirname \"$0\")/sessions\"\necho HELLO\nsleep 30\n");
    ASSERT_TRUE(telnetd.ok) << telnetd.peer.output().toStdString();
    const QString sessions = telnetd.peer.path(QStringLiteral("sessions"));
    ProgramHome home;
    uint32_t id = 0;
    ASSERT_TRUE(home.Prepare([&] { return (id = telnetd.StoreProfile(0)) != 0; }));
    const auto sessionCount = [&] { return ReadAll(sessions).count("session\n"); };

    ProgramRunning run;
    run.Start(home, {QStringLiteral("profnum://%1").arg(id)});
    const QString desktopFile = home.Environment().value(QStringLiteral("XDG_DATA_HOME")) +
                                QStringLiteral("/applications/VelmoraWorks.Corvantel.desktop");
    ASSERT_TRUE(WaitWhileRunning(
        run.process, [&] { return run.Collect(), sessionCount() == 1 && QFile::exists(desktopFile); }, 30000))
        << "sessions: " << sessionCount() << "\n" << run.err.right(3000).toStdString();

    const QString runtime = home.Environment().value(QStringLiteral("XDG_RUNTIME_DIR"));
    ASSERT_EQ(OtherInstances(runtime, 0), 1) << "the running program is seen";

    // The desktop launches the first action with the home's environment.
    QProcess desktopLauncher;
    desktopLauncher.setProcessEnvironment(home.Environment());
    desktopLauncher.setProcessChannelMode(QProcess::MergedChannels);
    desktopLauncher.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import sys, gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio
app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
action = app.list_actions()[0]
print(action)
app.launch_action(action, None)
)"), desktopFile});
    ASSERT_TRUE(desktopLauncher.waitForFinished(30000));
    EXPECT_EQ(desktopLauncher.readAll().trimmed(), QByteArray::number(id));

    // The second session is the running program's: the started one has gone.
    EXPECT_TRUE(WaitWhileRunning(
        run.process,
        [&] { return run.Collect(), sessionCount() == 2 && OtherInstances(runtime, run.process.processId()) == 0; },
        30000))
        << "sessions: " << sessionCount() << ", other instances: " << OtherInstances(runtime, run.process.processId())
        << "\n" << run.err.right(3000).toStdString();
    ASSERT_TRUE(run.EndWith(SIGTERM, 30000)) << "the program did not end on SIGTERM";
    EXPECT_EQ(run.process.exitCode(), 0) << run.err.right(3000).toStdString();
}
