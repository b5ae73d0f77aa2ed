// The whole program against OpenSSH's sshd on loopback: a profile marked to
// connect at start-up logs in by public key (the host key already known, so
// no dialog comes up), its log-in script runs, what is typed into the
// session window reaches the remote shell, a new window size reaches the
// pseudo-terminal, and "exit" closes the session window.
#include "StartupSshSupport.h"

#include "app/App.h"
#include "core/Options.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"
#include "support/Keys.h"
#include "support/Screen.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <map>

using namespace cvtest;

namespace {

// A null window is handed on as a null emulator instead of being dereferenced.
QString ScreenText(TSessionWindow *window) { return cvtest::ScreenText(window ? window->Emulator() : nullptr); }

} // namespace

// WinMain blocks until the main window closes, so the test drives the program from a 50 ms timer
// that fires inside its event loop. Each tick reads the screen and moves the state machine on by
// at most one step; the expectations are checked after WinMain has returned.
TEST(StartupSsh, KeyLogInScriptTypingWindowSizeAndExit)
{
    if (!HaveProgram(QStringLiteral("/usr/sbin/sshd")))
        GTEST_SKIP() << "no /usr/sbin/sshd";
    if (CurrentUser().isEmpty())
        GTEST_SKIP() << "the current user has no account entry for sshd to log in";
    SshdWithKey server;
    ASSERT_TRUE(server.Start()) << server.error.toStdString();
    platform::Registry &store = platform::Registry::CurrentUser();
    Options::Get();
    SSHOptions::Instance().SetDefaults();
    // Start must have run first: it fills in the port and the public key that this entry is made
    // from.
    ASSERT_TRUE(server.KnowHostKey(store));
    // The log-in script answers the shell's first prompt.
    ASSERT_TRUE(server.StoreStartupProfile(store, 0, [](_conprofile *p) {
        p->waitfor[0] = QStringLiteral("cvshell> ");
        // The shell echoes the command as typed, so the sum is left for it to work out: "script-5"
        // can only appear once the command has really run.
        p->thensend[0] = QStringLiteral("echo script-$((2+3))");
    })) << server.error.toStdString();

    const uint32_t savedFlags = GlobalFlags;
    // With these off, "exit" takes the session window away and closing the main window asks
    // nothing.
    SetGlobalFlag(GlobalFlag::ConfirmQuit | GlobalFlag::KeepSessionsOpen, false);
    SetGlobalFlag(GlobalFlag::NoSplash | GlobalFlag::NoConnectionClosedMessage, true);

    // No dialog is expected at all: any that comes up is recorded and
    // cancelled.
    ModalAnswerer answerer(ModalAnswerer::Reject);
    // The states are passed through in this order; giveUp jumps from whichever is current straight
    // to Done.
    enum { LoggingIn, Typed, Resized, Exited, Done } state = LoggingIn;
    QString screen, expectedSize, failure;
    QString screenshot, caption;
    int columnsBefore = 0, columnsAfter = 0;
    bool sessionSeen = false;
    // What the screen showed at some time (later output may push it away).
    std::map<QString, bool> wanted = {{QStringLiteral("cvshell> "), false},
                                      {QStringLiteral("script-5"), false},
                                      {QStringLiteral("hello-42"), false}};
    CloseWatcher watcher;
    // Becomes null by itself if the window is destroyed between two ticks.
    QPointer<TSessionWindow> session;
    QElapsedTimer clock, settle;
    clock.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The timer is started before WinMain, so early ticks can find no main window yet.
        if (!MainForm || !MainForm->HasBeenShown())
            return;
        const auto sessions = MainForm->SessionWindows();
        // Once "exit" has been typed the last screen text is kept, because the expectations after
        // the run still need it.
        if (state != Exited && sessions.size() == 1) {
            session = sessions.front();
            screen = ScreenText(session);
            for (auto &[text, seen] : wanted)
                seen = seen || screen.contains(text);
        }
        // Closing the main window is what lets WinMain return, so a failed run ends with a message
        // instead of hanging.
        auto giveUp = [&](const char *why) {
            failure = QString::fromLatin1(why);
            state = Done;
            poll.stop();
            MainForm->close();
        };
        // One limit for the whole run, not for each state.
        if (clock.elapsed() > 90000)
            return giveUp("timed out");
        // No session is normal before the first one opens, and is the goal after "exit"; in
        // between, any count other than one is a failure.
        if (state != Exited && state != Done && sessionSeen && sessions.size() != 1)
            return giveUp("the session window went away");
        sessionSeen = sessionSeen || sessions.size() == 1;
        switch (state) {
        case LoggingIn:
            if (!session || !screen.contains(QStringLiteral("script-5")) ||
                !session->HostWindow()->windowTitle().contains(QStringLiteral("(SSH2)")))
                return;
            // The screen is painted by the session's repaint timer: give it
            // a moment before the picture is taken.
            if (!settle.isValid())
                settle.start();
            // At 50 ms a tick this holds the state for about twelve ticks, with the conditions
            // above tested again on each.
            if (settle.elapsed() < 600)
                return;
            if (QDir().mkpath(QStringLiteral(CV_BINARY_DIR "/test-artefacts"))) {
                screenshot = QStringLiteral(CV_BINARY_DIR "/test-artefacts/startup-ssh-main-window.png");
                // An empty path marks a picture that could not be saved, which the expectation at
                // the end reports.
                if (!MainForm->grab().save(screenshot))
                    screenshot.clear();
            }
            // Installed before "exit" is typed, so that the closing of the window is not missed.
            session->HostWindow()->installEventFilter(&watcher);
            TypeKeys(session->TermView(), QStringLiteral("echo hello-$((6*7))\r"));
            state = Typed;
            break;
        case Typed: {
            if (!screen.contains(QStringLiteral("hello-42")))
                return;
            vt100base *e = session->Emulator();
            columnsBefore = e->GetColumns();
            QWidget *host = session->HostWindow();
            // Shrinks the window by 20 columns and 3 rows, counted in the emulator's own cell
            // size. The old column count is read first, to tell when the change has arrived.
            host->resize(host->width() - 20 * e->GetCellWidth(), host->height() - 3 * e->GetCellHeight());
            state = Resized;
            settle.invalidate();
            break;
        }
        case Resized: {
            vt100base *e = session->Emulator();
            // This state has two halves: while the expected text is empty the new size is awaited
            // and the question typed; after that the answer is awaited.
            if (expectedSize.isEmpty()) {
                if (e->GetColumns() == columnsBefore)
                    return; // the size change is still on its way
                columnsAfter = e->GetColumns();
                // stty prints rows before columns: for 21 rows and 60 columns it gives "21 60",
                // which tr turns into "21-60", so the line to look for is "size-21-60".
                expectedSize = QStringLiteral("size-%1-%2").arg(e->GetRows()).arg(e->GetColumns());
                // stty asks the remote pseudo-terminal, so a match shows that the size crossed the
                // connection and did not just change locally.
                TypeKeys(session->TermView(), QStringLiteral("echo size-$(stty size | tr ' ' -)\r"));
                return;
            }
            // The caption names the protocol that took over the connection.
            caption = session->HostWindow()->windowTitle();
            if (!screen.contains(expectedSize) || !caption.contains(QStringLiteral("(SSH2)")))
                return;
            TypeKeys(session->TermView(), QStringLiteral("exit\r"));
            state = Exited;
            break;
        }
        case Exited:
            if (!sessions.empty())
                return;
            state = Done;
            poll.stop();
            MainForm->close();
            break;
        case Done:
            break;
        }
    });
    poll.start();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);
    poll.stop();

    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString() << " in state " << int(state) << "; screen:\n"
                                   << screen.toStdString() << "\nsshd: "
                                   << server.peer.output().right(2000).toStdString();
    for (const auto &[text, seen] : wanted)
        EXPECT_TRUE(seen) << text.toStdString();
    EXPECT_GT(columnsBefore, columnsAfter);
    EXPECT_TRUE(screen.contains(expectedSize)) << expectedSize.toStdString();
    EXPECT_EQ(caption, QStringLiteral("127.0.0.1:%1(SSH2)").arg(server.port));
    EXPECT_TRUE(watcher.closed) << "exit closes the session window";
    EXPECT_FALSE(screenshot.isEmpty());
    EXPECT_TRUE(answerer.captions.isEmpty()) << answerer.captions.join(QLatin1Char('|')).toStdString();

    // Clearing every flag first matters: setting the saved ones alone would leave on those that
    // this test turned on.
    SetGlobalFlag(~0u, false);
    SetGlobalFlag(savedFlags, true);
    // Otherwise a later run of the program would find this profile and connect to a server that is
    // gone.
    QFile::remove(ProfilesFilePath());
}

TEST(StartupSsh, UnknownHostKeyAnsweredWithConnectAndSaveIsKept)
{
    if (!HaveProgram(QStringLiteral("/usr/sbin/sshd")))
        GTEST_SKIP() << "no /usr/sbin/sshd";
    if (CurrentUser().isEmpty())
        GTEST_SKIP() << "the current user has no account entry for sshd to log in";
    SshdWithKey server;
    ASSERT_TRUE(server.Start()) << server.error.toStdString();
    platform::Registry &store = platform::Registry::CurrentUser();
    Options::Get();
    SSHOptions::Instance().SetDefaults();
    ASSERT_TRUE(server.StoreStartupProfile(store, 0)) << server.error.toStdString();
    const QString knownKey = QString::fromLatin1(SSHRegistryKey) + QStringLiteral("\\127.0.0.1:%1").arg(server.port);
    // Host keys are stored by host and port, so an entry left under this port would keep the
    // question from coming up.
    store.DeleteKey(knownKey);

    const uint32_t savedFlags = GlobalFlags;
    SetGlobalFlag(GlobalFlag::ConfirmQuit, false);
    SetGlobalFlag(GlobalFlag::NoSplash, true);
    // The host key question is answered by its save button; anything else
    // is cancelled.
    ModalAnswerer answerer([](QWidget *w) {
        for (QPushButton *b : w->findChildren<QPushButton *>())
            if (b->text().contains(QStringLiteral("&save"))) {
                b->click();
                return;
            }
        ModalAnswerer::Reject(w);
    });
    bool prompted = false;
    QString lastScreen, lastCaption;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!MainForm || !MainForm->HasBeenShown())
            return;
        const auto sessions = MainForm->SessionWindows();
        if (sessions.size() == 1) {
            lastScreen = ScreenText(sessions.front());
            lastCaption = sessions.front()->HostWindow()->windowTitle();
        }
        // The last text read is kept when no session is open, so a prompt once seen still counts.
        prompted = lastScreen.contains(QStringLiteral("cvshell>"));
        // Success and timeout leave by the same path; the expectation after the run tells them
        // apart.
        if (!prompted && clock.elapsed() < 15000)
            return;
        poll.stop();
        MainForm->close();
    });
    poll.start();
    EXPECT_EQ(WinMain({QStringLiteral("Corvantel")}), 0);

    EXPECT_TRUE(prompted) << lastCaption.toStdString() << "\n"
                          << lastScreen.toStdString() << "\n"
                          << server.peer.output().right(2000).toStdString();
    // The whole list is compared, so a second dialog fails the test even though it was cancelled.
    EXPECT_EQ(answerer.captions, QStringList{QStringLiteral("Host key not found - Corvantel")});
    // What was saved is the key that is known from then on.
    {
        // KnowHostKey writes the expected entry into a separate store, leaving the one the program
        // saved untouched for the comparison.
        platform::Registry scratch(store.FilePath() + QStringLiteral(".expected"));
        ASSERT_TRUE(server.KnowHostKey(scratch));
        // The value is named after the key type at the front of the blob: a length of 7, then
        // "ssh-rsa", so the data compared starts at byte 11. The server also offers an ed25519
        // key, so this expects the RSA one to have been used.
        EXPECT_EQ(store.ReadBinary(knownKey, QStringLiteral("ssh-rsa")),
                  scratch.ReadBinary(knownKey, QStringLiteral("ssh-rsa")));
        QFile::remove(scratch.FilePath());
    }

    SetGlobalFlag(~0u, false);
    SetGlobalFlag(savedFlags, true);
    QFile::remove(ProfilesFilePath());
}
