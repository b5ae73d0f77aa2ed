// The whole program with a profile made in the profile editor: the user
// adds a profile, fills in host, protocol, port, user and key pair, presses
// Connect, and a command typed into the session reaches the real server on
// loopback (OpenSSH sshd; inetutils telnetd under socat) and its output the
// session's screen.
#include "StartupSshSupport.h"

#include "app/App.h"
#include "core/Options.h"
#include "session/TermVT100esque.h"
#include "session/forms/frmSession.h"
#include "support/Keys.h"
#include "support/Screen.h"
#include "ui/frmAdvOptions.h"
#include "ui/frmConnectionProfiles.h"
#include "ui/frmSendCommands.h"
#include "ui/frmMain.h"
#include "support/ProfileDialogSteps.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
#include <QTreeWidget>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

using namespace cvtest;

namespace {

// Puts the text in as one key press event per character, so the field's own typing handling runs
// as it would for a user, which a plain setText call would bypass. The key code is 0 and the
// character travels only in the event's text. An empty `text` just leaves the field cleared, as
// happens for the user name in the Telnet tests.
void Retype(QLineEdit *edit, const QString &text)
{
    edit->selectAll();
    edit->del();
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
    }
}

struct Made {
    // Used unchanged as the index in the editor's protocol combo, so the combo's order has to
    // match the Protocols values; the check after the fields are filled fails if it does not.
    int32_t protocol;
    quint16 port;
    QString user;
    int keypairItem; // SSH-2 key pair combo item, 0 for none
};

// Runs the program; once its window shows, makes the profile in the editor,
// connects, waits for `prompt`, types `command` and waits for `expected`.
// Returns what went wrong, or nothing.
// `extra` goes on editing the profile before it connects.
QString MakeConnectAndType(const Made &made, const QString &prompt, const QString &command, const QString &expected,
                           QString &screen, const std::function<void(TConnectionProfilesDlg *)> &extra = {})
{
    // Each timer tick handles one state and moves on by one at most. The number in a timeout
    // message is this enum's value: 0 while editing, 1 while waiting for the prompt, 2 while
    // waiting for the output.
    enum { Editing, Connecting, Typed, Done } state = Editing;
    QString failure;
    // Dialogs nobody expects are refused (and reported); those of `extra`
    // are answered by `extra` itself.
    bool extraRunning = false;
    QStringList refused;
    ModalAnswerer answerer([&](QWidget *w) {
        // While `extra` runs, its own dialogs open on top of the editor; rejecting them here would
        // close them before its steps could fill them in.
        if (extraRunning)
            return;
        refused << w->windowTitle();
        ModalAnswerer::Reject(w);
    });
    QElapsedTimer clock;
    // Started before the program itself, so the 40 seconds cover its start-up as well as the
    // log-in and the command.
    clock.start();
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!MainForm || !MainForm->HasBeenShown() || state == Done)
            return;
        // The one way out of the state machine: it keeps the reason (empty for success), stops
        // further ticks and closes the main window, which is what lets the WinMain call below
        // return.
        auto finish = [&](const QString &why) {
            failure = why;
            state = Done;
            poll.stop();
            MainForm->close();
        };
        if (clock.elapsed() > 40000)
            return finish(QStringLiteral("timed out in state %1").arg(int(state)));
        const auto sessions = MainForm->SessionWindows();
        // Copied on every tick, so the caller still has the last text seen when the session window
        // is gone, both for its checks and for its failure message.
        if (sessions.size() == 1)
            screen = ScreenText(sessions.front()->Emulator());
        switch (state) {
        case Editing: {
            MainForm->ShowProfilesWindow();
            TConnectionProfilesDlg *editor = ConnectionProfilesDlg;
            if (!editor || !editor->WorkingTree())
                return finish(QStringLiteral("the editor did not open"));
            editor->AddBtn->click();
            _conprofile *p = editor->ShownProfile();
            // Without a parent the shown entry is the root of the tree and not a newly added
            // profile, and the typing below would go into the wrong entry.
            if (!p || !p->parent)
                return finish(QStringLiteral("nothing was added"));
            Retype(editor->HostOtherEdit, QStringLiteral("127.0.0.1"));
            editor->ProtocolOtherCombo->setCurrentIndex(made.protocol);
            Retype(editor->PortOtherEdit, QString::number(made.port));
            Retype(editor->UserNameOtherEdit, made.user);
            if (made.keypairItem) {
                // Item 0 of this combo is the method stored as authtype 1, which the first test
                // reads back from the saved profile.
                editor->SSHAuthorisationMethodOtherCombo->setCurrentIndex(0);
                editor->SSH2KeyPairCombo->setCurrentIndex(made.keypairItem);
            }
            // Compares the profile and not the edit fields, so it shows that the typed values
            // really arrived there, and that filling in a later field did not change an earlier
            // one.
            if (p->host != QLatin1String("127.0.0.1") || p->port != made.port || p->protocol != made.protocol)
                return finish(QStringLiteral("the profile was not made as typed"));
            if (extra) {
                extraRunning = true;
                extra(editor);
                extraRunning = false;
            }
            editor->ConnectBtn->click();
            // Connecting has to close the editor and clear this global before click() returns;
            // there is no later tick that looks again.
            if (ConnectionProfilesDlg)
                return finish(QStringLiteral("the editor stayed open after connecting"));
            state = Connecting;
            break;
        }
        case Connecting:
            // Not a failure yet: the state stays the same and the next tick looks again, until the
            // prompt shows or the time runs out.
            if (sessions.size() != 1 || !screen.contains(prompt))
                return;
            TypeKeys(sessions.front()->TermView(), command + QLatin1Char('\r'));
            state = Typed;
            break;
        case Typed:
            // The typed command is echoed on the same screen, so `expected` must be text the
            // command itself does not contain. With "echo made-$((6*7))" the echo shows the
            // formula, and "made-42" can come only from the shell that worked it out.
            if (screen.contains(expected))
                finish(QString());
            break;
        case Done:
            break;
        }
    });
    // The timer has to be running before WinMain, which does not return until the program ends;
    // all the steps above happen inside that call.
    poll.start();
    WinMain({QStringLiteral("Corvantel")});
    poll.stop();
    // Added after the run, so a connection that otherwise went well still fails the test if a
    // dialog nobody expected came up.
    if (!refused.isEmpty())
        failure += QStringLiteral(" dialogs: ") + refused.join(QLatin1Char('|'));
    return failure;
}

// Holds the global flags and the profiles file in a known state for one test and puts the flags
// back at its end. It must outlive the program's run and any reading of the saved profiles,
// because its destructor deletes that file.
struct Flags {
    explicit Flags(uint32_t set)
    {
        Options::Get();
        saved = GlobalFlags;
        SetGlobalFlag(GlobalFlag::ConfirmQuit | GlobalFlag::KeepSessionsOpen | GlobalFlag::EmulateSDI, false);
        SetGlobalFlag(set, true);
        InstallProfileEditor();
        // A profile left from an earlier run would be in the tree beside the new one, and the
        // first test takes the tree's first child to be the one it made.
        QFile::remove(ProfilesFilePath());
    }
    ~Flags()
    {
        // Setting `saved` only switches bits on, so everything is cleared first. With saved bits
        // 0101 and current bits 0110, setting alone would leave 0111.
        SetGlobalFlag(~0u, false);
        SetGlobalFlag(saved, true);
        QFile::remove(ProfilesFilePath());
    }
    uint32_t saved;
};

// sshd on loopback whose host key is known and whose user key is in the
// key pair list (as item `id`); skipped where sshd cannot log us in.
void StartSshdWithListedKey(SshdWithKey &server, int &id)
{
    if (!HaveProgram(QStringLiteral("/usr/sbin/sshd")))
        GTEST_SKIP() << "no /usr/sbin/sshd";
    if (CurrentUser().isEmpty())
        GTEST_SKIP() << "the current user has no account entry for sshd to log in";
    ASSERT_TRUE(server.Start()) << server.error.toStdString();
    platform::Registry &store = platform::Registry::CurrentUser();
    SSHOptions::Instance().SetDefaults();
    // With the host key already known, no host key question comes up; the answerer would refuse it
    // and the run would be reported as failed.
    ASSERT_TRUE(server.KnowHostKey(store));
    ASSERT_TRUE(server.AddKeyToList(store, id)) << server.error.toStdString();
}

// inetutils telnetd under socat on a free loopback port, running `script`
// as its log-in program.
void StartTelnetd(Peer &peer, const QByteArray &script, quint16 &port)
{
    ASSERT_TRUE(HaveProgram(QStringLiteral("/usr/sbin/telnetd")));
    ASSERT_TRUE(HaveProgram(QStringLiteral("/usr/bin/socat")));
    const QString path = peer.writeFile(QStringLiteral("login.sh"), script);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    port = FreePort();
    // With `nofork` socat turns into telnetd in place, so telnetd has the network socket itself as
    // its input and output; `fork` on the listening side gives each connection its own process.
    ASSERT_TRUE(peer.start({QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                            QStringLiteral("EXEC:/usr/sbin/telnetd -E %1,nofork").arg(path)},
                           port))
        << peer.output().toStdString();
}

} // namespace

TEST(ProfileEditorPeer, ProfileMadeInTheEditorLogsInToSshdWithAKeyPair)
{
    SshdWithKey server;
    int id = 0;
    StartSshdWithListedKey(server, id);
    // A skip or a failed assertion inside the helper returns only from the helper, so the test has
    // to look for both and stop by itself.
    if (IsSkipped() || HasFatalFailure())
        return;
    Flags flags(GlobalFlag::NoSplash | GlobalFlag::NoConnectionClosedMessage);

    QString screen;
    const QString failure = MakeConnectAndType({Protocols::SSH, server.port, CurrentUser(), 1},
                                               QStringLiteral("cvshell>"), QStringLiteral("echo made-$((6*7))"),
                                               QStringLiteral("made-42"), screen);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString() << "\nscreen:\n"
                                   << screen.toStdString() << "\nsshd: " << server.peer.output().right(2000).toStdString();
    // The profile made is stored with the key pair chosen.
    _conprofile *tree = LoadProfiles(nullptr);
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(tree->firstchild, nullptr);
    EXPECT_EQ(tree->firstchild->ssh2keyid, uint32_t(id));
    EXPECT_EQ(tree->firstchild->authtype, 1);
    FreeProfiles(tree);
}

TEST(ProfileEditorPeer, ProfileMadeInTheEditorReachesTelnetd)
{
    Peer peer(QStringLiteral("/usr/bin/socat"));
    quint16 port = 0;
    StartTelnetd(peer, "#!/bin/sh\nPS1='tnshell> ' exec /bin/sh -i\n", port);
    if (HasFatalFailure())
        return;
    Flags flags(GlobalFlag::NoSplash | GlobalFlag::NoConnectionClosedMessage);

    QString screen;
    const QString failure = MakeConnectAndType({Protocols::Telnet, port, QString(), 0}, QStringLiteral("tnshell>"),
                                               QStringLiteral("echo telnet-$((6*7))"), QStringLiteral("telnet-42"),
                                               screen);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString() << "\nscreen:\n"
                                   << screen.toStdString() << "\ntelnetd: " << peer.output().toStdString();
}

// The log-in script, a custom terminal type and the answerback, set up in
// the editor's sub-dialogs, at work against sshd.
TEST(ProfileEditorPeer, SubDialogSettingsReachSshd)
{
    SshdWithKey server;
    int id = 0;
    StartSshdWithListedKey(server, id);
    if (IsSkipped() || HasFatalFailure())
        return;
    Flags flags(GlobalFlag::NoSplash | GlobalFlag::NoConnectionClosedMessage);

    const auto setUp = [](TConnectionProfilesDlg *editor) {
        // The steps are used up in the order in which dialogs open: the advanced options first,
        // then the send commands list, then the pair dialog opened from that list. The two clicks
        // below must keep this order.
        ModalScript script{[](QWidget *w) {
                               auto *form = qobject_cast<TAdvOptionsForm *>(w);
                               ASSERT_NE(form, nullptr);
                               form->TerminalTypeCustomRadio->setChecked(true);
                               form->TerminalTypeCustomEdit->setText(QStringLiteral("cvterm-test"));
                               form->AnswerbackEdit->setText(QStringLiteral("ab-marker-7"));
                               form->OKBtn->click();
                           },
                           AddOnePairThenOK(),
                           FillPair(QStringLiteral("cvshell>"), QStringLiteral("echo marker-$((6*7))"))};
        editor->AdvancedOptionsBtn->click();
        editor->SendCommandsBtn->click();
        EXPECT_TRUE(script.Done());
    };
    // The script types the first command by itself; the answerback comes
    // back to the shell as typed input.
    QString screen;
    // "marker-42" serves as the prompt here, so the command is typed only after the log-in
    // script's own command has run. The printf sends the ENQ character (octal 005), which the
    // terminal answers with the answerback text.
    const QString failure =
        MakeConnectAndType({Protocols::SSH, server.port, CurrentUser(), 1}, QStringLiteral("marker-42"),
                           QStringLiteral("echo term=$TERM; printf '\\005'"), QStringLiteral("ab-marker-7"), screen,
                           setUp);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString() << "\nscreen:\n"
                                   << screen.toStdString() << "\nsshd: " << server.peer.output().right(2000).toStdString();
    // The echoed command shows "term=$TERM", so this text appears only if the shell was given the
    // custom terminal type.
    EXPECT_TRUE(screen.contains(QStringLiteral("term=cvterm-test"))) << screen.toStdString();
}

// A hidden then-send text answers a non-echoing prompt of telnetd's log-in
// script and never shows on the screen.
TEST(ProfileEditorPeer, HiddenScriptAnswerReachesTelnetdUnseen)
{
    Peer peer(QStringLiteral("/usr/bin/socat"));
    quint16 port = 0;
    // The script turns echo off while it reads the answer and then prints only whether it matched,
    // so the far end itself never sends the answer back. The "tnshell>" prompt comes after that,
    // once the log-in script has answered.
    StartTelnetd(peer,
                 "#!/bin/sh\nprintf 'Secret: '\nstty -echo\nread s\nstty echo\necho\n"
                 "if [ \"$s\" = 'hunter2-x' ]; then echo secret-ok; else echo secret-bad; fi\n"
                 "PS1='tnshell> ' exec /bin/sh -i\n",
                 port);
    if (HasFatalFailure())
        return;
    Flags flags(GlobalFlag::NoSplash | GlobalFlag::NoConnectionClosedMessage);

    const auto setUp = [](TConnectionProfilesDlg *editor) {
        ModalScript steps{AddOnePairThenOK(), FillPair(QStringLiteral("Secret:"), QStringLiteral("hunter2-x"), true)};
        editor->SendCommandsBtn->click();
        EXPECT_TRUE(steps.Done());
        EXPECT_EQ(editor->ShownProfile()->hiddenthensend[0], 1);
    };
    QString screen;
    const QString failure = MakeConnectAndType({Protocols::Telnet, port, QString(), 0}, QStringLiteral("tnshell>"),
                                               QStringLiteral("echo after-$((6*7))"), QStringLiteral("after-42"),
                                               screen, setUp);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString() << "\nscreen:\n"
                                   << screen.toStdString() << "\ntelnetd: " << peer.output().toStdString();
    EXPECT_TRUE(screen.contains(QStringLiteral("secret-ok"))) << screen.toStdString();
    // Looks for just the first part of the answer, so that a partly shown one fails too.
    EXPECT_FALSE(screen.contains(QStringLiteral("hunter2"))) << screen.toStdString();
}
