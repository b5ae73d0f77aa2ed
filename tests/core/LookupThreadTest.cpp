// Host lookups on worker threads: results arrive on the GUI thread, in any
// order, and are dropped safely when their receiver has gone.
#include "core/LookupThread.h"

#include "support/EventLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <vector>

using cvtest::Settle;
using cvtest::WaitFor;

namespace {

struct Result {
    int error = -1;
    std::vector<int> families;
    std::vector<uint16_t> ports;
    bool onGuiThread = false;
    bool nullList = false;
};


LookupCallback Collect(std::map<int32_t, Result> &results)
{
    return [&results](int32_t id, int error, const addrinfo *list) {
        Result &r = results[id];
        r.error = error;
        r.nullList = list == nullptr;
        r.onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        for (const addrinfo *a = list; a; a = a->ai_next) {
            r.families.push_back(a->ai_family);
            r.ports.push_back(ntohs(a->ai_family == AF_INET6
                                        ? reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_port
                                        : reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_port));
        }
    };
}

} // namespace

TEST(LookupThread, ResolvesLiteralsAndNamesOnTheGuiThread)
{
    std::map<int32_t, Result> results;
    LookupReceiver receiver;
    new LookupThread(false, Collect(results), &receiver, 2222, "::1", 1);
    new LookupThread(false, Collect(results), &receiver, 23, "127.0.0.1", 2);
    new LookupThread(false, Collect(results), &receiver, 22, "localhost", 3);
    ASSERT_TRUE(WaitFor([&] { return results.size() == 3; }));

    EXPECT_EQ(results[1].error, 0);
    ASSERT_FALSE(results[1].families.empty());
    for (int family : results[1].families)
        EXPECT_EQ(family, AF_INET6);
    EXPECT_EQ(results[1].ports.front(), 2222);
    EXPECT_EQ(results[2].families.front(), AF_INET);
    EXPECT_EQ(results[3].error, 0);
    EXPECT_FALSE(results[3].families.empty());
    for (auto &[id, r] : results)
        EXPECT_TRUE(r.onGuiThread) << id;
}

TEST(LookupThread, UnresolvableNameGivesHostNotFoundAndNoList)
{
    std::map<int32_t, Result> results;
    LookupReceiver receiver;
    // Names under ".invalid" never resolve.
    new LookupThread(false, Collect(results), &receiver, 22, "no-such-host.invalid", 7);
    ASSERT_TRUE(WaitFor([&] { return results.count(7) == 1; }, 30000));
    EXPECT_TRUE(results[7].nullList);
    // Without a reachable name server the resolver says "try again".
    EXPECT_TRUE(results[7].error == 11001 || results[7].error == 11002) << results[7].error;
}

TEST(LookupThread, SuspendedThreadStartsOnRequest)
{
    std::map<int32_t, Result> results;
    LookupReceiver receiver;
    auto *thread = new LookupThread(true, Collect(results), &receiver, 80, "127.0.0.1", 9);
    // A lookup made after it runs to its end while the suspended one waits.
    new LookupThread(false, Collect(results), &receiver, 80, "127.0.0.1", 10);
    ASSERT_TRUE(WaitFor([&] { return results.count(10) == 1 && LookupThread::Pending() == 1; }));
    EXPECT_FALSE(thread->Started());
    EXPECT_EQ(results.count(9), 0u);
    thread->Start();
    ASSERT_TRUE(WaitFor([&] { return results.count(9) == 1; }));
    EXPECT_EQ(results[9].error, 0);
}

TEST(LookupThread, ResultAfterTheReceiverWentIsDropped)
{
    std::map<int32_t, Result> results;
    {
        LookupReceiver receiver;
        for (int i = 0; i < 8; ++i)
            new LookupThread(false, Collect(results), &receiver, 22, "localhost", i);
        // Some results are posted already, some still being resolved.
        QThread::msleep(5);
    }
    // Once every lookup has finished, whatever was posted is in the queue:
    // none may reach the callback; the address lists are freed (the leak
    // checker watches).
    ASSERT_TRUE(WaitFor([] { return LookupThread::Pending() == 0; }, 30000));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(results.empty());
}
