// Message boxes raised while an engine handles its input never stop it:
// against OpenSSH's sshd, a forwarded 64 MiB stream runs on while sshd
// refuses channels to a closed port, each refusal gives one box, and the
// stream arrives whole, whether the boxes are left up (as the real
// interactor leaves them) or hold their handler in a loop until answered.
#include "core/Profile.h"
#include "support/EventLoop.h"
#include "support/Peer.h"
#include "support/SshForwarding.h"
#include "support/SshRig.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <list>

namespace {

bool WaitFor(const std::function<bool()> &done, int ms = 20000) { return cvtest::WaitFor(done, ms); }

const QString RefusedText = "Connection failed while opening a channel";

class SshBoxesTest : public cvtest::SshForwardingTest {
protected:
    void SetUp() override
    {
        SshForwardingTest::SetUp();
        if (!IsSkipped() && !cvtest::HaveProgram("/usr/bin/socat"))
            GTEST_SKIP() << "no socat";
    }

    // A 64 MiB stream through the first of two local forwards; the second
    // leads to a port where nothing listens, so sshd refuses each channel
    // to it. Three connections to it are made while the stream runs.
    void StreamWithRefusals()
    {
        const QByteArray data = [] {
            QByteArray d(64 << 20, '\0');
            QRandomGenerator gen(36);
            gen.fillRange(reinterpret_cast<quint32 *>(d.data()), d.size() / 4);
            return d;
        }();
        cvtest::Peer source("/usr/bin/socat");
        const QString file = source.writeFile("stream", data);
        const quint16 sourcePort = cvtest::FreePort();
        ASSERT_TRUE(source.start({QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(sourcePort),
                                  QString("OPEN:%1,rdonly").arg(file)},
                                 sourcePort))
            << source.output().toStdString();

        portforward forwards[2];
        forwards[0].local = cvtest::FreePort();
        forwards[0].remotehost = "127.0.0.1";
        forwards[0].remote = sourcePort;
        forwards[1].local = cvtest::FreePort();
        forwards[1].remotehost = "127.0.0.1";
        forwards[1].remote = cvtest::FreePort(); // nothing listens there
        _conprofile *profile = Profile();
        profile->SetLocalForwards(forwards, 2);
        Start(profile, "sleep 300");

        QTcpSocket client;
        client.connectToHost("127.0.0.1", forwards[0].local);
        ASSERT_TRUE(WaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }));
        const qsizetype refuseAt[] = {8 << 20, 24 << 20, 40 << 20};
        std::list<QTcpSocket> refused;
        QByteArray received;
        const bool whole = WaitFor([&] {
            received += client.readAll();
            if (refused.size() < std::size(refuseAt) && received.size() >= refuseAt[refused.size()])
                refused.emplace_back().connectToHost("127.0.0.1", forwards[1].local);
            return received.size() >= data.size() || client.state() != QAbstractSocket::ConnectedState;
        }, 180000);
        received += client.readAll();
        const qsizetype boxes = rig.ui.messages.count(RefusedText);
        EXPECT_TRUE(whole) << "received " << received.size() << " of " << data.size() << " bytes, " << boxes
                           << " boxes, " << rig.ui.openBoxes << " still up";
        ASSERT_EQ(received.size(), data.size());
        EXPECT_EQ(QCryptographicHash::hash(received, QCryptographicHash::Sha256),
                  QCryptographicHash::hash(data, QCryptographicHash::Sha256));
        // Each refused client is let go, and each refusal was told once.
        EXPECT_TRUE(WaitFor([&] {
            for (QTcpSocket &s : refused)
                if (s.state() != QAbstractSocket::UnconnectedState)
                    return false;
            return rig.ui.openBoxes == 0;
        }));
        EXPECT_EQ(rig.ui.messages.count(RefusedText), qsizetype(std::size(refuseAt)))
            << rig.ui.messages.join("|").toStdString();
        EXPECT_EQ(rig.owner.closes, 0);

        // The connection still serves its forwards after the boxes.
        QTcpSocket again;
        again.connectToHost("127.0.0.1", forwards[0].local);
        QByteArray head;
        EXPECT_TRUE(WaitFor([&] {
            head += again.readAll();
            return head.size() >= 4096;
        }));
        EXPECT_EQ(head.left(4096), data.left(4096));
        again.abort();
        Stop();
    }
};

TEST_F(SshBoxesTest, RefusedChannelsDuringAStreamBoxesLeftUp)
{
    // The user leaves each box up for a while; the engine does not wait.
    rig.ui.boxMilliseconds = 300;
    StreamWithRefusals();
}

TEST_F(SshBoxesTest, RefusedChannelsDuringAStreamBoxesThatHoldTheirHandler)
{
    // A box that keeps its handler in a loop until it is answered: the
    // engine only buffers meanwhile, and everything is read afterwards.
    rig.ui.boxMilliseconds = 300;
    rig.ui.noticesWait = true;
    StreamWithRefusals();
}

} // namespace
