// The real-peer helper itself: a peer starts on a free loopback port, takes a
// connection and is gone after stop().
#include "support/Peer.h"

#include <gtest/gtest.h>

TEST(Peer, StartsListensAndStops)
{
    ASSERT_TRUE(cvtest::HaveProgram("/usr/bin/socat"));
    const quint16 port = cvtest::FreePort();
    ASSERT_NE(port, 0);
    cvtest::Peer peer("/usr/bin/socat");
    ASSERT_TRUE(peer.start({QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port), "EXEC:/bin/cat"},
                           port))
        << peer.output().toStdString();
    EXPECT_TRUE(peer.running());
    peer.stop();
    EXPECT_FALSE(peer.running());
    EXPECT_FALSE(cvtest::WaitForPort(port, 200));
}
