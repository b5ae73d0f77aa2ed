// The whole program started with "/showquickconnect": the quick connect
// dialog opens, the user types a host and connects, and a command reaches
// the real server on loopback (inetutils telnetd under socat, directly or
// through microsocks; OpenSSH sshd with the root profile's key pair but not
// its log-in).
#include "StartupSshSupport.h"

#include "app/App.h"
#include "core/Options.h"
#include "session/forms/frmLoginAsk.h"
#include "session/forms/frmSession.h"
#include "support/Fixtures.h"
#include "support/Keys.h"
#include "support/Screen.h"
#include "ui/Handover.h"
#include "ui/frmConnectHost.h"
#include "ui/frmMain.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

using namespace cvtest;

namespace {

// What the user enters in the dialog. The protocol is used directly as the index in ProtocolCombo,
// so the order of that list has to match the Protocols values.
struct Typed {
    int protocol;
    quint16 port;
    // Has no effect while the dialog's SOCKS box is disabled.
    bool noSocks;
};

// Runs the program with "/showquickconnect"; fills the dialog, connects,
// waits for `prompt`, types `command` and waits for `expected`. Returns what
// went wrong, or nothing. `asked` gets the log-in dialogs' captions.
QString QuickConnectAndType(const Typed &typed, const QString &prompt, const QString &command,
                            const QString &expected, QStringList &asked)
{
    // WinMain blocks until the main window closes, so the user's part is played by a timer that
    // moves through these states, at most one step a tick. A state whose condition is not met yet
    // simply returns and is tried again 50 ms later.
    enum { Opening, Connecting, Sent, Done } state = Opening;
    QString failure, screen;
    ModalAnswerer answerer([&](QWidget *w) {
        if (auto *login = dynamic_cast<TLoginAskForm *>(w)) {
            // The user name edit comes first in every log-in dialog that
            // asks one.
            if (auto *user = dynamic_cast<TUsernameAskForm *>(w))
                user->findChildren<QLineEdit *>().value(0)->setText(CurrentUser());
            else if (auto *both = dynamic_cast<TUsernamePasswordAskForm *>(w))
                both->findChildren<QLineEdit *>().value(0)->setText(CurrentUser());
            // Only the user name is filled in; a password field stays empty, so a log-in that
            // needs a password cannot succeed here.
            login->LoginBtn->click();
            return;
        }
        // Any other modal dialog is refused, so that it does not hold up the run.
        ModalAnswerer::Reject(w);
    });
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Ticks may come before WinMain has made and shown the main window.
        if (!MainForm || !MainForm->HasBeenShown() || state == Done)
            return;
        // Ends the run with `why`, empty for success. Done is set and the timer stopped before the
        // close, so that no later tick acts on a window that is going away; the close is what lets
        // WinMain return.
        auto finish = [&](const QString &why) {
            failure = why;
            state = Done;
            poll.stop();
            MainForm->close();
        };
        // The clock started before WinMain, so the 40 seconds include the start-up. The message
        // shows the state as a number (0 Opening, 1 Connecting, 2 Sent) and the screen as of the
        // tick before.
        if (clock.elapsed() > 40000)
            return finish(QStringLiteral("timed out in state %1; screen:\n%2").arg(int(state)).arg(screen));
        const auto sessions = MainForm->SessionWindows();
        if (sessions.size() == 1)
            screen = ScreenText(sessions.front()->Emulator());
        switch (state) {
        case Opening: {
            TConnectHostDlg *dlg = ConnectHostDlg;
            if (!dlg || !dlg->isVisible())
                return;
            dlg->HostNameCombo->setEditText(QStringLiteral("127.0.0.1"));
            dlg->ProtocolCombo->setCurrentIndex(typed.protocol);
            // Typed after the protocol is chosen, so that a port filled in by that choice could
            // not replace it.
            dlg->PortEdit->setText(QString::number(typed.port));
            if (dlg->DisableSOCKSCheck->isEnabled())
                dlg->DisableSOCKSCheck->setChecked(typed.noSocks);
            dlg->ConnectBtn->click();
            state = Connecting;
            break;
        }
        case Connecting:
            // Keys typed before the shell shows its prompt could be lost or go to something else.
            if (sessions.size() != 1 || !screen.contains(prompt))
                return;
            TypeKeys(sessions.front()->TermView(), command + QLatin1Char('\r'));
            state = Sent;
            break;
        case Sent:
            // The echo of the typed command cannot match: "echo qc-$((6*7))" does not contain
            // "qc-42", which appears only once the shell has worked out 6*7.
            if (screen.contains(expected))
                finish(QString());
            break;
        case Done:
            break;
        }
    });
    poll.start();
    // The first argument stands for the program's own name, as in argv.
    WinMain({QStringLiteral("Corvantel"), QStringLiteral("/showquickconnect")});
    poll.stop();
    asked = answerer.captions;
    return failure;
}

// Settings for one test's runs of the program, put back at its end. The constructor removes the
// profiles file, so a test that needs a stored profile must save it after making this object.
struct Program {
    Program()
    {
        // The options are loaded first, so that the flags saved next are the real ones.
        Options::Get();
        saved = GlobalFlags;
        // With ConfirmQuit on, the close in QuickConnectAndType would ask a question first.
        SetGlobalFlag(GlobalFlag::ConfirmQuit | GlobalFlag::KeepSessionsOpen | GlobalFlag::EmulateSDI, false);
        SetGlobalFlag(GlobalFlag::NoSplash | GlobalFlag::NoConnectionClosedMessage, true);
        InstallCommandLineHandover();
        QFile::remove(ProfilesFilePath());
    }
    ~Program()
    {
        // Setting the saved flags only adds bits: with 5 saved and 9 now, it would give 13.
        // Clearing all of them first gives 5 again.
        SetGlobalFlag(~0u, false);
        SetGlobalFlag(saved, true);
        QFile::remove(ProfilesFilePath());
    }
    uint32_t saved;
};

// socat runs telnetd for each connection and logs where it came from.
struct Telnetd {
    Peer peer{QStringLiteral("/usr/bin/socat")};
    quint16 port = FreePort();
    bool Start()
    {
        // The prompt is a text of its own, so that the test can recognise it on the screen.
        const QString script =
            peer.writeFile(QStringLiteral("shell.sh"), "#!/bin/sh\nPS1='tnshell> ' exec /bin/sh -i\n");
        // telnetd runs the script in place of a log-in, so it must be executable.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
        // The doubled -d makes socat log the address of each connection, which the SOCKS test
        // reads. "fork" keeps it listening for the next round, and "nofork" hands telnetd the
        // network socket itself.
        return peer.start({QStringLiteral("-d"), QStringLiteral("-d"),
                           QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                           QStringLiteral("EXEC:/usr/sbin/telnetd -E %1,nofork").arg(script)},
                          port);
    }
};

} // namespace

TEST(QuickConnectPeer, SocksBoxDecidesWhetherTheProxySeesTheTelnetConnection)
{
    for (const char *program : {"/usr/sbin/telnetd", "/usr/bin/socat", "/usr/bin/microsocks"})
        if (!HaveProgram(QString::fromLatin1(program)))
            GTEST_SKIP() << program << " is not installed";
    Telnetd telnetd;
    ASSERT_TRUE(telnetd.Start()) << telnetd.peer.output().toStdString();
    // The proxy's own connections leave from 127.0.0.2, so socat tells them
    // from direct ones.
    Peer socks(QStringLiteral("/usr/bin/microsocks"));
    const quint16 socksPort = FreePort();
    ASSERT_TRUE(socks.start({"-i", "127.0.0.1", "-p", QString::number(socksPort), "-b", "127.0.0.2"}, socksPort))
        << socks.output().toStdString();
    ProxySetting proxy(ProxyOptions::Socks5, socksPort);
    Program program;

    for (bool noSocks : {true, false}) {
        SCOPED_TRACE(noSocks ? "without SOCKS" : "through SOCKS");
        QStringList asked;
        const QString failure = QuickConnectAndType({Protocols::Telnet, telnetd.port, noSocks},
                                                    QStringLiteral("tnshell>"), QStringLiteral("echo qc-$((6*7))"),
                                                    QStringLiteral("qc-42"), asked);
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString() << "\nsocat: " << telnetd.peer.output().toStdString();
        const QString log = telnetd.peer.output();
        // The proxy's address must appear exactly when SOCKS was not switched off.
        EXPECT_EQ(log.contains(QStringLiteral("127.0.0.2")), !noSocks) << log.toStdString();
    }
    const auto history = LoadQuickConnectHistory(platform::Registry::CurrentUser());
    ASSERT_FALSE(history.empty());
    // The newest entry comes first, so this is the second round, with noSocks false.
    EXPECT_EQ(history[0].host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(history[0].port, telnetd.port);
    EXPECT_FALSE(history[0].noSocks);
}

TEST(QuickConnectPeer, SshUsesTheRootsKeyPairButAsksTheUserName)
{
    if (!HaveProgram(QStringLiteral("/usr/sbin/sshd")))
        GTEST_SKIP() << "no /usr/sbin/sshd";
    if (CurrentUser().isEmpty())
        GTEST_SKIP() << "the current user has no account entry for sshd to log in";
    SshdWithKey server;
    ASSERT_TRUE(server.Start()) << server.error.toStdString();
    platform::Registry &store = platform::Registry::CurrentUser();
    SSHOptions::Instance().SetDefaults();
    // With the host key known there is no question about it, which the answerer would refuse.
    ASSERT_TRUE(server.KnowHostKey(store));
    Program program;
    const int id = server.AddKey(store);
    ASSERT_NE(id, 0) << server.error.toStdString();
    // The root's log-in belongs to its own hosts: a wrong user and password
    // that must not reach this one.
    _conprofile *root = NewProfile(true);
    root->username = QStringLiteral("root-profile-user");
    root->password = QStringLiteral("root-profile-password");
    root->authtype = 1;
    // The one part of the root profile that the quick connection is meant to use.
    root->ssh2keyid = uint32_t(id);
    // Saved to the store because the program started by WinMain works from the stored profiles,
    // not from this object, which is freed right after.
    ASSERT_TRUE(SaveProfiles(nullptr, root, root));
    FreeProfiles(root);

    QStringList asked;
    const QString failure = QuickConnectAndType({Protocols::SSH, server.port, true}, QStringLiteral("cvshell>"),
                                                QStringLiteral("echo quick-$((6*7))"), QStringLiteral("quick-42"),
                                                asked);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString() << "\nsshd: " << server.peer.output().right(2000).toStdString();
    // Exactly one log-in dialog, the one for the user name; a second would mean that the key pair
    // was not enough.
    EXPECT_EQ(asked.size(), 1) << asked.join(u'|').toStdString();
    // sshd names the users that try to log in, so the root's name would show up here if it had
    // been sent.
    EXPECT_FALSE(server.peer.output().contains(QStringLiteral("root-profile-user")));
}
