// The hand-over installed into the real start-up and main window: a second
// start (this test program, started again) hands its argument over and ends
// with 0; a first start opens its own arguments through the same path.
#include "app/App.h"
#include "core/Options.h"
#include "core/Profiles.h"
#include "platform/ProcessEnv.h"
#include "ui/Commandline.h"
#include "ui/Handover.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <sys/stat.h>

namespace {

struct InstalledHandover {
    InstalledHandover() { InstallCommandLineHandover(); }
    ~InstalledHandover()
    {
        StartupHooks::StartHandoverListener = nullptr;
        TMainForm::GetHooks().HandleCommandLineArgument = nullptr;
        delete InstalledHandoverReceiver();
    }
};

// Once the message loop runs (a close before it would not end the loop).
void CloseMainWindowWhenShown(const bool &looping)
{
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, &looping] {
        if (looping && MainForm && MainForm->isVisible() && MainForm->HasBeenShown() &&
            !QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            MainForm->close();
        }
    });
    timer->start();
}

// The second start, run only when the test below started this program again.
TEST(HandoverStartupChild, SecondStart)
{
    const QByteArray runtime = qgetenv("CV_HANDOVER_RUNTIME");
    if (runtime.isEmpty())
        GTEST_SKIP() << "run by the hand-over start-up test only";
    setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
    InstalledHandover installed;
    const int code = WinMain({QStringLiteral("Corvantel"), QString::fromUtf8(qgetenv("CV_HANDOVER_ARGUMENT"))});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(AnotherInstanceRunning);
    EXPECT_FALSE(InstalledHandoverReceiver() && InstalledHandoverReceiver()->IsListening())
        << "a start that only passes its arguments on takes no requests";
}

TEST(HandoverStartup, SecondStartHandsOverToTheRunningInstanceAndEndsWithZero)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()).constData(), 1);
    // This process stands for the running instance: it holds the instance
    // lock and listens.
    platform::InstanceMutex running;
    bool existed = false;
    ASSERT_TRUE(running.Open(QStringLiteral("Corvantel1Mutex"), existed));
    std::vector<ProfileHandoverRecord> received;
    platform::HandoverListener listener([&](uint32_t message, const QByteArray &record) {
        ProfileHandoverRecord r;
        if (message != WM_PROFILE_HANDOVER || !DecodeProfileHandover(record, r))
            return platform::HandoverRefused;
        received.push_back(r);
        return platform::HandoverAccepted;
    });
    ASSERT_TRUE(listener.Listen());
    setenv("XDG_RUNTIME_DIR", savedRuntime.constData(), 1);

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CV_HANDOVER_RUNTIME"), runtime.path());
    environment.insert(QStringLiteral("CV_HANDOVER_ARGUMENT"), QStringLiteral("ssh://ann:Tulip9Gx@far.example:2022"));
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=HandoverStartupChild.SecondStart")});
    QElapsedTimer timer;
    timer.start();
    while (second.state() != QProcess::NotRunning && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].host, QStringLiteral("far.example"));
    EXPECT_EQ(received[0].userName, QStringLiteral("ann"));
    EXPECT_EQ(received[0].password, QStringLiteral("Tulip9Gx"));
    EXPECT_EQ(received[0].port, 2022);
}

TEST(HandoverStartup, FirstStartOpensItsOwnArgumentsThroughTheHandover)
{
    QFile::remove(ProfilesFilePath());
    InstalledHandover installed;
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Accept);
    bool listeningWhenShown = false, looping = false;
    StartupHooks::Observer = [&](const QString &step) {
        if (step == QLatin1String("loop")) {
            looping = true;
            listeningWhenShown = InstalledHandoverReceiver() && InstalledHandoverReceiver()->IsListening();
        }
    };
    CloseMainWindowWhenShown(looping);
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel"), QStringLiteral("profnum://12"),
                       QStringLiteral("ssh://h:70000")}),
              0);
    StartupHooks::Observer = nullptr;
    EXPECT_FALSE(AnotherInstanceRunning);
    // In the order of the command line.
    EXPECT_EQ(answerer.texts, (QStringList{QStringLiteral("Profile number invalid."),
                                           CommandLineErrorText(CommandLineError::PortOutOfRange)}));
    ASSERT_TRUE(InstalledHandoverReceiver());
    EXPECT_TRUE(listeningWhenShown) << "the first instance takes requests";
    EXPECT_FALSE(InstalledHandoverReceiver()->IsListening()) << "and stops when its main window goes";
}

TEST(HandoverStartup, EmulateSDIOpensTheArgumentsInTheNewInstanceItself)
{
    QFile::remove(ProfilesFilePath());
    platform::InstanceMutex running; // another instance runs
    bool existed = false;
    ASSERT_TRUE(running.Open(QStringLiteral("Corvantel1Mutex"), existed));
    Options::Get();
    SetGlobalFlag(GlobalFlag::EmulateSDI, true);
    InstalledHandover installed;
    cvtest::ModalAnswerer answerer(cvtest::ModalAnswerer::Accept);
    bool looping = false;
    StartupHooks::Observer = [&](const QString &step) { looping |= step == QLatin1String("loop"); };
    CloseMainWindowWhenShown(looping);
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel"), QStringLiteral("profnum://12")}), 0);
    StartupHooks::Observer = nullptr;
    SetGlobalFlag(GlobalFlag::EmulateSDI, false);
    EXPECT_TRUE(AnotherInstanceRunning);
    EXPECT_TRUE(looping) << "the new instance shows its own window";
    // Opened here: a hand-over would have found nobody and said so.
    EXPECT_EQ(answerer.texts, QStringList{QStringLiteral("Profile number invalid.")});
}

} // namespace
