// The whole program against a real telnetd on loopback: a profile marked to
// connect at start-up opens a session window when the program starts, the
// server's output reaches the session's screen, and closing the program
// asks first and closes the session.
#include "app/App.h"
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "protocols/Telnet.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"
#include "support/Fixtures.h"
#include "support/Peer.h"
#include "support/Screen.h"
#include "StartupTelnetSupport.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTimer>

using namespace cvtest;

namespace {

// telnetd runs this instead of login.
const char *const GreetingScript = R"(#!/bin/sh
echo "HELLO-CORVANTEL TERM=$TERM"
sleep 60
)";

QString ScreenText(TSessionWindow *window) { return cvtest::ScreenText(window ? window->Emulator() : nullptr); }


// telnetd and a stored profile that connects to it at start-up.
struct TelnetdAtStartUp : TelnetdWithScript {
    explicit TelnetdAtStartUp(const char *scriptText) : TelnetdWithScript(scriptText)
    {
        ok = ok && StoreProfile(ProfileFlag::AutoConnect) != 0;
    }
    ~TelnetdAtStartUp() { QFile::remove(ProfilesFilePath()); }
};

} // namespace

TEST(StartupTelnet, ProfileMarkedForStartUpConnectsAndReachesTheScreen)
{
    ASSERT_TRUE(HaveProgram(QStringLiteral("/usr/sbin/telnetd")));
    ASSERT_TRUE(HaveProgram(QStringLiteral("/usr/bin/socat")));
    TelnetdWithScript telnetd(GreetingScript);
    ASSERT_TRUE(telnetd.ok) << telnetd.peer.output().toStdString();

    // The stored tree: one Telnet profile to connect at start-up, and one
    // that is marked but may not connect.
    ASSERT_NE(telnetd.StoreProfile(ProfileFlag::AutoConnect,
                                   [&](_conprofile *first) {
                                       _conprofile *barred = NewProfile(true);
                                       barred->name = QStringLiteral("barred");
                                       barred->host = QStringLiteral("127.0.0.1");
                                       barred->port = telnetd.port;
                                       barred->protocol = Protocols::Telnet;
                                       barred->flags |= ProfileFlag::AutoConnect | ProfileFlag::DontAllowConnection;
                                       barred->parent = first->parent;
                                       first->nextsibling = barred;
                                   }),
              0u);
    Options::Get();
    SetGlobalFlag(GlobalFlag::NoSplash, true);
    SetGlobalFlag(GlobalFlag::ConfirmQuit, true);

    QString screen;
    int sessionCount = -1;
    bool screenshotSaved = false;
    CloseWatcher watcher;
    QPointer<QWidget> sessionHost;
    ModalAnswerer answerer(ModalAnswerer::Click(QMessageBox::Yes));
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!MainForm || !MainForm->HasBeenShown())
            return;
        const auto sessions = MainForm->SessionWindows();
        sessionCount = static_cast<int>(sessions.size());
        if (sessions.size() == 1)
            screen = ScreenText(sessions.front());
        const bool arrived = screen.contains(QStringLiteral("HELLO-CORVANTEL"));
        if (!arrived && clock.elapsed() < 20000)
            return;
        // The screen is painted by the session's repaint timer: give it a
        // moment before the picture is taken.
        static QElapsedTimer settle;
        if (arrived && !settle.isValid())
            settle.start();
        if (arrived && settle.elapsed() < 600)
            return;
        poll.stop();
        if (arrived) {
            sessionHost = sessions.front()->HostWindow();
            sessionHost->installEventFilter(&watcher);
            screenshotSaved = MainForm->grab().save(QStringLiteral(CV_BINARY_DIR "/startup-telnet-main-window.png"));
        }
        MainForm->close();
    });
    poll.start();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);

    EXPECT_EQ(sessionCount, 1) << "only the profile that may connect is opened";
    EXPECT_TRUE(screen.contains(QStringLiteral("HELLO-CORVANTEL TERM=xterm"))) << screen.toStdString();
    EXPECT_TRUE(screenshotSaved);
    // The open session made the program ask, and then it was closed.
    EXPECT_TRUE(answerer.captions.contains(QStringLiteral("Are you sure? - Corvantel")))
        << answerer.captions.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(watcher.closed);

    SetGlobalFlag(GlobalFlag::ConfirmQuit, false);
    SetGlobalFlag(GlobalFlag::NoSplash, false);
    QFile::remove(ProfilesFilePath());
}

TEST(StartupTelnet, DetachedSessionCountsForTheQuitQuestionAndGetsTheCloseCommand)
{
    TelnetdAtStartUp server(GreetingScript);
    ASSERT_TRUE(server.ok) << server.peer.output().toStdString();
    GlobalFlagsSet flags(GlobalFlag::NoSplash | GlobalFlag::ConfirmQuit);

    // The first question is answered No (the program keeps running), the
    // second Yes.
    int asked = 0;
    ModalAnswerer answerer([&](QWidget *w) {
        ++asked;
        ModalAnswerer::Click(asked == 1 ? QMessageBox::No : QMessageBox::Yes)(w);
    });
    enum { Waiting, Detached, AskedOnce } state = Waiting;
    bool detachedSeen = false, survivedNo = false;
    CloseWatcher watcher;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!MainForm || !MainForm->HasBeenShown())
            return;
        const auto sessions = MainForm->SessionWindows();
        if (clock.elapsed() > 20000) {
            poll.stop();
            SetGlobalFlag(GlobalFlag::ConfirmQuit, false);
            MainForm->close();
            return;
        }
        switch (state) {
        case Waiting:
            if (sessions.size() == 1 && ScreenText(sessions.front()).contains(QStringLiteral("HELLO-CORVANTEL"))) {
                sessions.front()->DetachMenuItemClick();
                state = Detached;
            }
            break;
        case Detached:
            if (sessions.size() == 1 && sessions.front()->IsDetached() &&
                MainForm->MdiArea()->subWindowList().isEmpty()) {
                detachedSeen = true;
                sessions.front()->HostWindow()->installEventFilter(&watcher);
                MainForm->close(); // answered No
                survivedNo = !MainForm->HasEnded() && asked == 1;
                state = AskedOnce;
            }
            break;
        case AskedOnce:
            poll.stop();
            MainForm->close(); // answered Yes
            break;
        }
    });
    poll.start();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    EXPECT_TRUE(detachedSeen);
    EXPECT_TRUE(survivedNo);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(watcher.closed) << "the detached session window was closed with the program";
}

TEST(StartupTelnet, ClosedConnectionsDoNotMakeTheProgramAsk)
{
    // The pause lets telnetd read the client's last option answers before it
    // closes: a close over unread bytes is a reset, which is a failure the
    // program rightly reports.
    TelnetdAtStartUp server(R"(#!/bin/sh
echo "BYE-CORVANTEL"
sleep 1
)");
    ASSERT_TRUE(server.ok) << server.peer.output().toStdString();
    // The window stays after the end of its connection, without a dialog.
    GlobalFlagsSet flags(GlobalFlag::NoSplash | GlobalFlag::ConfirmQuit | GlobalFlag::KeepSessionsOpen |
                GlobalFlag::NoConnectionClosedMessage);
    ModalAnswerer answerer(ModalAnswerer::Click(QMessageBox::No));
    QString caption;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!MainForm || !MainForm->HasBeenShown())
            return;
        const auto sessions = MainForm->SessionWindows();
        if (sessions.size() == 1)
            caption = sessions.front()->HostWindow()->windowTitle();
        if (!caption.contains(QStringLiteral("<Connection Closed>")) && clock.elapsed() < 20000)
            return;
        poll.stop();
        MainForm->close();
        if (!MainForm->HasEnded()) { // asked after all: end the test
            SetGlobalFlag(GlobalFlag::ConfirmQuit, false);
            MainForm->close();
        }
    });
    poll.start();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    EXPECT_TRUE(caption.contains(QStringLiteral("<Connection Closed>"))) << caption.toStdString();
    EXPECT_TRUE(answerer.captions.isEmpty()) << answerer.captions.join(QLatin1Char('|')).toStdString();
}
