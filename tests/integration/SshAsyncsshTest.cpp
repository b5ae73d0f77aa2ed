// SSH-2 against asyncssh, a server written apart from OpenSSH. It starts a
// re-key from inside a send of channel data, so that data, and more after
// it, comes between its KEXINIT and its NEWKEYS; it re-keys here after every
// MiB it sends. Bulk data both ways through a session and through a local
// forward, every byte checked, with the server's own count of the
// exchanges; with a 64 MiB window the upload runs on while the server
// re-keys, and nothing it reads may pile up while the keys change.
#include "core/Options.h"
#include "core/Profile.h"
#include "platform/Registry.h"
#include "protocols/Ssh.h"
#include "protocols/Ssh2trans.h"
#include "protocols/Sshoptions.h"
#include "support/AsyncsshServer.h"
#include "support/EventLoop.h"
#include "support/HeldConnection.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTcpSocket>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using cvtest::AsyncsshServer;
using cvtest::Rig;

// Byte i of the pattern the server's "source" command writes.
QByteArray Pattern(qsizetype size)
{
    QByteArray out(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((uint64_t(i) * 2654435761u) >> 13);
    return out;
}

QByteArray Sha256(const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

class SshAsyncsshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Options::Get();
        SSHOptions::Instance().SetDefaults();
        platform::Registry::CurrentUser().DeleteKey(SSHRegistryKey);
    }
    // A server re-keying after every MiB it sends, with `window` bytes of
    // window for each channel.
    bool StartServer(qsizetype window)
    {
        server = std::make_unique<AsyncsshServer>();
        if (!server->Start({"--rekey-bytes", "1M", "--window", QString::number(window)})) {
            skipWhy = "asyncssh does not start here: " + server->peer.output().right(2000).toStdString();
            return false;
        }
        return true;
    }
    _conprofile *Profile() const
    {
        _conprofile *profile = Rig::Profile(server->port, AsyncsshServer::User, 3);
        profile->password = AsyncsshServer::Password;
        return profile;
    }
    // The re-keys the server completed: every exchange but each
    // connection's first.
    int Rekeys(int connections = 1) const { return server->CompletedExchanges() - connections; }

    std::unique_ptr<AsyncsshServer> server;
    std::string skipWhy;
};

TEST_F(SshAsyncsshTest, FiftyMiBEachWayThroughASessionWhileTheServerReKeys)
{
    // The server's usual window, and one of 64 MiB: with it the whole
    // upload could be read while the keys change, beyond what an exchange
    // may hold back.
    for (const qsizetype window : {qsizetype(2) << 20, qsizetype(64) << 20}) {
        SCOPED_TRACE(window);
        if (!StartServer(window))
            GTEST_SKIP() << skipWhy;
        constexpr qsizetype size = qsizetype(50) << 20;
        const QByteArray payload = Pattern(size);
        Rig rig;
        qsizetype offered = 0;
        rig.OpenCommand(Profile(), "echo", cvtest::Offer(payload, offered));
        ASSERT_TRUE(rig.Closed(240000)) << rig.received.size() << " " << server->Log().right(3000).toStdString();
        EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
        EXPECT_EQ(rig.owner.lastError, 0);
        EXPECT_EQ(offered, size);
        EXPECT_EQ(rig.received.size(), size);
        EXPECT_EQ(Sha256(rig.received), Sha256(payload));
        // What the server sends re-keys it after every MiB, and only that
        // (the upload is counted by its receiving side, which asyncssh does
        // not do).
        EXPECT_GE(Rekeys(), 15) << server->Log().right(3000).toStdString();
        EXPECT_FALSE(server->Log().contains("MAC verification failed"));
    }
}

TEST_F(SshAsyncsshTest, FiftyMiBEachWayThroughALocalForwardWhileTheServerReKeys)
{
    if (!StartServer(qsizetype(64) << 20))
        GTEST_SKIP() << skipWhy;
    portforward forward;
    forward.local = cvtest::FreePort();
    forward.remotehost = "127.0.0.1";
    forward.remote = server->echoPort;
    _conprofile *profile = Profile();
    profile->SetLocalForwards(&forward, 1);
    Rig rig;
    // A session whose input never ends keeps the connection up.
    rig.OpenCommand(profile, "shell");
    ASSERT_TRUE(cvtest::WaitFor([&] { return rig.started || rig.owner.closes > 0; }, 60000))
        << server->Log().right(2000).toStdString();
    ASSERT_TRUE(rig.started) << rig.ui.messages.join("|").toStdString();

    constexpr qsizetype size = qsizetype(50) << 20;
    const QByteArray payload = Pattern(size);
    QTcpSocket client;
    client.connectToHost("127.0.0.1", forward.local);
    ASSERT_TRUE(cvtest::WaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000));
    qsizetype written = 0;
    QByteArray back;
    back.reserve(size);
    ASSERT_TRUE(cvtest::WaitFor(
        [&] {
            // A few MiB ahead of what came back, so both ways run at once.
            while (written < size && client.bytesToWrite() < (4 << 20)) {
                const qsizetype n = std::min<qsizetype>(1 << 20, size - written);
                client.write(payload.constData() + written, n);
                written += n;
            }
            back += client.readAll();
            return back.size() >= size || rig.owner.closes > 0;
        },
        240000))
        << "written " << written << ", back " << back.size() << ", to write " << client.bytesToWrite();
    EXPECT_EQ(rig.owner.closes, 0) << rig.ui.messages.join("|").toStdString();
    EXPECT_EQ(back.size(), size);
    EXPECT_EQ(Sha256(back), Sha256(payload));
    EXPECT_GE(Rekeys(), 15) << server->Log().right(3000).toStdString();
    EXPECT_TRUE(rig.ui.messages.isEmpty()) << rig.ui.messages.join("|").toStdString();
    if (SSH2 *engine = rig.Engine()) {
        EXPECT_EQ(engine->FirstFailure(), 0);
        engine->CloseConnection();
    }
    rig.Closed(10000);
    EXPECT_FALSE(server->Log().contains("MAC verification failed"));
}

} // namespace
