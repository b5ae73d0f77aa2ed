// How an SSH connection's end reaches the user, against servers that end
// it themselves: asyncssh closing an idle session and saying why right
// behind the channel's close, OpenSSH's sshd whose log-in grace time runs
// out while the host key question is open, dropbear's idle timeout, and
// servers that close before or right after their version line or speak
// something else. The owner is a file manager's window, which is shown the
// session-closed dialog for failures only.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Socketholder.h"
#include "platform/Registry.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "support/AsyncsshServer.h"
#include "support/EventLoop.h"
#include "support/FakeInteractor.h"
#include "support/HeldConnection.h"
#include "support/Peer.h"
#include "support/Ssh1Server.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using cvtest::FakeInteractor;
using cvtest::WaitFor;

const QString IdleReason = "The server ended the connection: protocol error (Idle timeout exceeded, come back later)";

// A file manager's window: it is shown the session-closed dialog for
// failures only, and keeps what the engine knew of the end besides.
class Owner : public cvtest::ReasonOwner {
public:
    bool ConnectionClosed(Protocol *engine, int error) override
    {
        if (engine)
            engineSaid = engine->EndReason().reason;
        return ReasonOwner::ConnectionClosed(engine, error);
    }
    QString engineSaid;
};

// Its log-in prompt stays open, as a user who has not answered yet leaves
// it, until the socket holder closes it.
class SlowUser : public FakeInteractor {
public:
    int AskUserNameAndPassword(const QString &, const QString &, const QString &, _conprofile *) override
    {
        ++namePasswordPrompts;
        promptOpen = true;
        WaitFor([&] { return !promptOpen; }, 10000);
        const bool closed = !promptOpen;
        promptOpen = false;
        return closed ? InteractorResult::Aborted : InteractorResult::Cancelled;
    }
    int AbortDialog() override
    {
        if (promptOpen) {
            promptOpen = false;
            ++aborts;
            return 1;
        }
        return FakeInteractor::AbortDialog();
    }
    bool promptOpen = false;
    int aborts = 0;
};

// One connection through a socket holder with a file manager's window as
// its owner.
struct Ending {
    SlowUser ui;
    QObject home;
    std::unique_ptr<AppFormSocketHolder> holder = std::make_unique<AppFormSocketHolder>(&home);
    Owner owner;
    bool started = false;

    Ending() { ui.holder = holder.get(); }
    ~Ending()
    {
        holder->DetachSCPForm(&owner);
        holder.reset();
    }
    // A command session (or none: `command` null) to 127.0.0.1:port.
    void Open(quint16 port, const QString &user, const QString &password, const QByteArray &command = QByteArray())
    {
        _conprofile *profile = cvtest::Rig::Profile(port, user, 3);
        profile->password = password;
        Open(profile, command);
    }
    void Open(_conprofile *profile, const QByteArray &command = QByteArray())
    {
        auto *engine = new SSH(&ui, false, profile);
        holder->AttachSCPForm(engine, &owner);
        if (!command.isNull())
            engine->SetCommand(
                command,
                [this](SSHProtocol *, const uint8_t *data, int length, bool) {
                    started = started || (!data && length == 0);
                },
                nullptr, false);
        engine->Start();
    }
    bool Closed(int ms = 30000) { return WaitFor([&] { return owner.closes > 0; }, ms); }
};

class SshEndingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Options::Get();
        SSHOptions::Instance().SetDefaults();
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    }
};

TEST_F(SshEndingsTest, AsyncsshSaysWhyRightBehindTheSessionsClose)
{
    cvtest::AsyncsshServer server;
    if (!server.Start())
        GTEST_SKIP() << "asyncssh does not start here: " << server.peer.output().right(2000).toStdString();
    for (int run = 0; run < 3; ++run) {
        Ending ending;
        ending.Open(server.port, cvtest::AsyncsshServer::User, cvtest::AsyncsshServer::Password, "idle");
        ASSERT_TRUE(ending.Closed()) << server.Log().right(2000).toStdString();
        EXPECT_EQ(ending.owner.reasons, QStringList{IdleReason}) << run;
        EXPECT_TRUE(ending.ui.messages.isEmpty()) << ending.ui.messages.join("|").toStdString();
    }
}

TEST_F(SshEndingsTest, TheServersLogInTimeRunsOutWhileTheHostKeyQuestionIsOpen)
{
    // The question stays open past the server's limit; the server ends the
    // connection meanwhile. The question goes once the connection has
    // ended, and the end is no normal one. asyncssh's DISCONNECT comes
    // behind its NEWKEYS, under keys never taken, and sshd says nothing.
    struct Server {
        const char *name;
        std::function<bool(quint16 &)> start;
    };
    cvtest::AsyncsshServer asyncssh;
    cvtest::Sshd sshd;
    const Server servers[] = {
        {"asyncssh",
         [&](quint16 &port) {
             port = 0;
             if (!asyncssh.Start({"--login-timeout", "1"}))
                 return false;
             port = asyncssh.port;
             return true;
         }},
        {"sshd",
         [&](quint16 &port) {
             if (!sshd.Start("UsePAM no\nLoginGraceTime 1\n"))
                 return false;
             port = sshd.port;
             return true;
         }},
    };
    for (const Server &s : servers) {
        SCOPED_TRACE(s.name);
        quint16 port = 0;
        if (!s.start(port)) {
            ADD_FAILURE() << s.name << " does not start here";
            continue;
        }
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
        Ending ending;
        int closedDuringQuestion = -1;
        ending.ui.duringDialog = [&] {
            cvtest::Settle(3000);
            closedDuringQuestion = ending.owner.closes;
            ending.ui.unknownAnswer = HostKeyResult::Aborted;
        };
        ending.Open(port, "nobody", "none");
        ASSERT_TRUE(ending.Closed());
        EXPECT_EQ(ending.ui.unknownAsked, 1);
        EXPECT_EQ(closedDuringQuestion, 0);
        EXPECT_EQ(ending.owner.reasons, QStringList{SSHProtocol::ClosedBeforeLogInText});
        EXPECT_TRUE(ending.ui.messages.isEmpty()) << ending.ui.messages.join("|").toStdString();
    }
}

TEST_F(SshEndingsTest, TheLogInTimeRunsOutWhileTheLogInPromptIsOpen)
{
    // The keys are in place. A server that says why (a DISCONNECT) is heard
    // once the prompt has gone; asyncssh's own log-in timeout closes
    // without a word.
    const struct {
        const char *option;
        QString shown;
    } cases[] = {
        {"--login-deadline", "The server ended the connection: protocol error (Log-in time is up)"},
        {"--login-timeout", SSHProtocol::ClosedBeforeLogInText},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        cvtest::AsyncsshServer server;
        if (!server.Start({c.option, "2"}))
            GTEST_SKIP() << "asyncssh does not start here: " << server.peer.output().right(2000).toStdString();
        Ending ending;
        ending.Open(server.port, cvtest::AsyncsshServer::User, QString());
        ASSERT_TRUE(ending.Closed()) << server.Log().right(2000).toStdString();
        EXPECT_EQ(ending.ui.namePasswordPrompts, 1);
        EXPECT_EQ(ending.ui.aborts, 1) << "the prompt is closed when its connection has gone";
        EXPECT_EQ(ending.owner.reasons, QStringList{c.shown});
        EXPECT_TRUE(ending.ui.messages.isEmpty()) << ending.ui.messages.join("|").toStdString();
    }
}

TEST_F(SshEndingsTest, AnSsh1ServerThatEndsWhileTheHostKeyQuestionIsOpen)
{
    // The DISCONNECT comes while the question is open; once the question
    // has gone, nothing of the log-in goes on and the server's words are
    // the reason.
    const QByteArray words = "Login timeout";
    cvtest::Ssh1Server server;
    ASSERT_TRUE(server.Start({"--inject", "PUBLIC_KEY+:1:" + QString::fromLatin1((QByteArray(3, '\0') +
                                                                                 char(words.size()) + words)
                                                                                    .toHex()),
                              "--inject-delay", "0.3"}));
    Ending ending;
    int closedDuringQuestion = -1;
    ending.ui.duringDialog = [&] {
        cvtest::Settle(1500);
        closedDuringQuestion = ending.owner.closes;
        ending.ui.unknownAnswer = HostKeyResult::Aborted;
    };
    ending.Open(cvtest::Ssh1Profile(server.port), "echo hello");
    ASSERT_TRUE(ending.Closed());
    EXPECT_EQ(closedDuringQuestion, 0);
    EXPECT_EQ(ending.owner.reasons, QStringList{"The server ended the connection: Login timeout"});
    EXPECT_EQ(ending.ui.messages,
              QStringList{"Remote host closed connection abnormally with the message: Login timeout"});
    EXPECT_EQ(server.Count("session_key"), 0);
}

TEST_F(SshEndingsTest, ServersThatCloseBeforeTheLogInCouldStart)
{
    // Scripted servers: closing at once, closing right after an SSH-2 or an
    // SSH-1 version line, and one that speaks something else (what a
    // profile whose protocol was stored out of range meets on a Telnet
    // port): never a normal end.
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/socat"));
    const struct {
        const char *script;
        QStringList boxes;
    } cases[] = {
        {"exit 0\n", {}},
        {"printf 'SSH-2.0-Short\\r\\n'; sleep 0.3\n", {}},
        {"printf 'SSH-1.5-Short\\n'; sleep 0.3\n", {}},
        {"printf 'Debian GNU/Linux 12\\r\\nlogin: '; sleep 5\n", {SSH::NotSshText}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        const quint16 port = cvtest::FreePort();
        cvtest::Peer peer("/usr/bin/socat");
        const QString script = peer.writeFile("server.sh", c.script);
        ASSERT_TRUE(peer.start({QString("TCP4-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port),
                                QString("SYSTEM:sh %1").arg(script)},
                               port));
        Ending ending;
        ending.Open(port, "someone", "x");
        ASSERT_TRUE(ending.Closed(15000));
        EXPECT_EQ(ending.owner.reasons, QStringList{SSHProtocol::ClosedBeforeLogInText});
        EXPECT_EQ(ending.ui.messages, c.boxes);
    }
}

TEST_F(SshEndingsTest, DropbearsIdleTimeoutAfterAWorkingSessionIsANormalEnd)
{
    if (!cvtest::HaveProgram("/usr/sbin/dropbear") || !cvtest::HaveProgram("/usr/bin/dropbearkey"))
        GTEST_SKIP() << "no dropbear";
    if (!cvtest::EnsureUser(cvtest::PasswordUser, cvtest::PasswordUserPassword))
        GTEST_SKIP() << "needs the user cvtest with a known password (run as root to create it)";
    cvtest::Peer peer("/usr/sbin/dropbear");
    const QString hostKey = peer.path("host_rsa");
    ASSERT_FALSE(cvtest::RunTool("/usr/bin/dropbearkey", {"-t", "rsa", "-s", "2048", "-f", hostKey}).isNull());
    const quint16 port = cvtest::FreePort();
    // dropbear's idle time counts from the last packet, during the log-in
    // too: enough of it that a loaded machine still logs in.
    ASSERT_TRUE(peer.start({"-F", "-E", "-I", "3", "-p", QString("127.0.0.1:%1").arg(port), "-r", hostKey}, port))
        << peer.output().toStdString();
    Ending ending;
    ending.Open(port, cvtest::PasswordUser, cvtest::PasswordUserPassword, "sleep 10");
    ASSERT_TRUE(ending.Closed());
    // dropbear closes without a word: after a working session that is a
    // normal end ("The remote host closed the connection normally.").
    EXPECT_TRUE(ending.started);
    EXPECT_EQ(ending.owner.error, 0);
    EXPECT_EQ(ending.owner.engineSaid, QString());
    EXPECT_EQ(ending.owner.reasons, QStringList{}) << peer.output().right(2000).toStdString();
}

} // namespace
