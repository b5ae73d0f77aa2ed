// A server that stops in the middle of its own re-key and goes on later
// keeps its session: nothing but the bound of what an exchange may hold back
// ends a stalled exchange, and no timer does. asyncssh re-keys after every
// MiB it sends while it echoes an upload; it is stopped (SIGSTOP) at a
// moment when the client is inside one of its exchanges, and resumed.
#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "support/AsyncsshServer.h"
#include "support/EventLoop.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <signal.h>

namespace {

using cvtest::AsyncsshServer;
using cvtest::Rig;
using cvtest::WaitFor;

TEST(SshRekeyStall, AServerStoppedInItsReKeyAndResumedKeepsTheSession)
{
    Options::Get();
    SSHOptions::Instance().SetDefaults();
    platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    AsyncsshServer server;
    if (!server.Start({"--rekey-bytes", "1M"}))
        GTEST_SKIP() << "asyncssh does not start here: " << server.peer.output().right(2000).toStdString();
    const qint64 pid = server.Pid();
    ASSERT_GT(pid, 0);
    QByteArray payload(qsizetype(24) << 20, '\0');
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char((uint64_t(i) * 2654435761u) >> 13);
    qsizetype offered = 0;
    Rig rig;
    _conprofile *profile = Rig::Profile(server.port, AsyncsshServer::User, 3);
    profile->password = AsyncsshServer::Password;
    rig.OpenCommand(profile, "echo", cvtest::Offer(payload, offered));
    ASSERT_TRUE(WaitFor([&] { return rig.received.size() > (2 << 20) || rig.owner.closes > 0; }, 60000));
    // Stopped until the client is seen inside an exchange of the server's.
    bool caught = false;
    for (int attempt = 0; attempt < 100 && !caught && rig.owner.closes == 0; ++attempt) {
        ::kill(pid_t(pid), SIGSTOP);
        cvtest::Settle(200);
        caught = rig.Engine() && rig.Engine()->KeyExchangeInProgress();
        if (!caught) {
            ::kill(pid_t(pid), SIGCONT);
            cvtest::Settle(attempt % 7 * 3);
        }
    }
    ASSERT_TRUE(caught) << "never inside an exchange when stopped";
    const qsizetype before = rig.received.size();
    cvtest::Settle(10000);
    EXPECT_EQ(rig.owner.closes, 0) << rig.ui.messages.join("|").toStdString();
    EXPECT_TRUE(rig.Engine() && rig.Engine()->KeyExchangeInProgress());
    EXPECT_EQ(rig.received.size(), before);
    ::kill(pid_t(pid), SIGCONT);
    ASSERT_TRUE(rig.Closed(240000));
    EXPECT_EQ(rig.owner.lastError, 0);
    EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
    EXPECT_EQ(offered, payload.size());
    EXPECT_EQ(rig.received.size(), payload.size());
    EXPECT_TRUE(rig.received == payload);
}

} // namespace
