// Look-ups on the diagnostic worker against fake DNS servers on 127.0.0.x:53 inside a private
// network namespace; results arrive on the main loop, which the tests pump.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "qxvannic/nettools/DNSThread.h"
#include "qxvannic/nettools/NetToolThread.h"
#include "support/DnsFakeServer.h"
#include "support/NetToolResults.h"
#include "support/NetnsScope.h"

using nettool_results::All;

namespace {

// Sends name look-ups to the shared diagnostic worker and checks what it reports back. Each test
// enters a private namespace, starts its fake servers there, queues requests on the worker and
// pumps the main loop until the recorded results have arrived. Where the moment matters, a test
// watches a server's query count without pumping, which shows how far the worker has got. The
// worker and the DNS server table are shared by the whole process, so a test has to finish or
// cancel its look-ups and the table is emptied afterwards.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Waits (without pumping) until the server has seen count queries.
bool WaitForQueries(const DnsFakeServer& server, size_t count) {
    // The limit turns a worker that never sends into a failed check instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.QueryCount() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server.QueryCount() >= count;
}

class LookUpNet : public testing::Test {
protected:
    void SetUp() override {
        // This comes before the test body, so the servers made there bind port 53 inside the
        // private namespace.
        QX_ENTER_PRIVATE_NETNS();
        nettool_results::Clear();
    }
    // The table is static and would otherwise still serve the next test in the same process.
    void TearDown() override { CDNSThread::SetDnsServerTable({}); }

    static CNetToolThread& Worker() { return CSingleton<CNetToolThread>::Instance(); }

    // Only the addresses of these two matter: they are the user values by which a result is
    // matched to its request.
    int m_first = 0;
    int m_second = 0;
};

}  // namespace

TEST_F(LookUpNet, BackToBackLookUpsRunInOrder) {
    DnsFakeServer slow("127.0.0.2", [](const DnsQuery& q) {
        return std::vector<DnsFakeServer::Datagram>{{DnsAnswer(q, {"10.0.0.1"}), DnsFakeServer::Via::Server, 300}};
    });
    // The slow server gets the first request. If the two look-ups ran side by side, the quick
    // answer would be recorded first and All()[0] would carry m_second.
    DnsFakeServer quick("127.0.0.3", DnsFakeServer::Answering({"10.0.0.2", "10.0.0.3", "10.0.0.2"}));
    ASSERT_TRUE(slow.ok() && quick.ok());
    ASSERT_TRUE(Worker().StartDNSResolve(&m_first, "one.game.test", "127.0.0.2", &nettool_results::Record));
    ASSERT_TRUE(Worker().StartDNSResolve(&m_second, "two.game.test", "127.0.0.3", &nettool_results::Record));
    ASSERT_TRUE(nettool_results::PumpUntil(2, 4000));
    // Pumping on after the second result gives a surplus callback time to show up in the size
    // check.
    nettool_results::PumpFor(100);
    ASSERT_EQ(All().size(), 2u);
    EXPECT_EQ(All()[0].user, &m_first);
    EXPECT_EQ(All()[0].target, "one.game.test");
    EXPECT_EQ(All()[0].result, "10.0.0.1");
    EXPECT_EQ(All()[1].user, &m_second);
    EXPECT_EQ(All()[1].result, "10.0.0.2;10.0.0.3;10.0.0.2");  // answer order, duplicates kept
    for (const NetToolResult& result : All()) {
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(result.lines.empty());
        EXPECT_TRUE(result.onMainThread);
    }
    // The worker ended on its empty queue; a later request starts it again.
    nettool_results::Clear();
    ASSERT_TRUE(Worker().StartDNSResolve(&m_first, "three.game.test", "127.0.0.3", &nettool_results::Record));
    ASSERT_TRUE(nettool_results::PumpUntil(1, 3000));
    EXPECT_EQ(All()[0].target, "three.game.test");
}

TEST_F(LookUpNet, ServersAreTriedInOrderAndTheTableServesAnEmptyList) {
    DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
    DnsFakeServer answering("127.0.0.3", DnsFakeServer::Answering({"10.0.0.7"}));
    ASSERT_TRUE(silent.ok() && answering.ok());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Worker().StartDNSResolve(&m_first, "api.game.test", "127.0.0.2;127.0.0.3", &nettool_results::Record));
    ASSERT_TRUE(nettool_results::PumpUntil(1, 4000));
    EXPECT_GE(MillisSince(start), 1500);
    EXPECT_EQ(All()[0].code, 0);
    EXPECT_EQ(All()[0].result, "10.0.0.7");

    // The first result is in by now, so no look-up is running while the table changes.
    CDNSThread::SetDnsServerTable({"127.0.0.3"});
    ASSERT_TRUE(Worker().StartDNSResolve(&m_second, "api.game.test", &nettool_results::Record));
    ASSERT_TRUE(nettool_results::PumpUntil(2, 3000));
    EXPECT_EQ(All()[1].result, "10.0.0.7");
    // The silent server stays at the one query of the first look-up, while the answering one goes
    // from 1 to 2: the second look-up used the table alone.
    EXPECT_EQ(silent.QueryCount(), 1u);
    EXPECT_EQ(answering.QueryCount(), 2u);
}

TEST_F(LookUpNet, EveryServerFailingGivesMinusOne) {
    DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
    ASSERT_TRUE(silent.ok());
    // The list fails in two ways: the first server never answers and the second text is no
    // address. The result comes only after both.
    ASSERT_TRUE(Worker().StartDNSResolve(&m_first, "api.game.test", "127.0.0.2;not-an-address", &nettool_results::Record));
    ASSERT_TRUE(nettool_results::PumpUntil(1, 4000));
    EXPECT_EQ(All()[0].code, -1);
    EXPECT_EQ(All()[0].result, "");
}

TEST_F(LookUpNet, CancelAllTaskEndsTheRunningLookUpAndSkipsTheRest) {
    DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
    ASSERT_TRUE(silent.ok());
    for (const char* name : {"one.game.test", "two.game.test", "three.game.test"}) {
        // Listing the silent server twice leaves the cancelled look-up a second server to go on
        // to, so a cancel that only broke off the current wait would show as a second query.
        ASSERT_TRUE(Worker().StartDNSResolve(&m_first, name, "127.0.0.2;127.0.0.2", &nettool_results::Record));
    }
    // The first look-up must already be waiting for its answer, or the cancel would only meet a
    // queue that has not started.
    ASSERT_TRUE(WaitForQueries(silent, 1));
    const auto start = std::chrono::steady_clock::now();
    Worker().CancelAllTask();
    EXPECT_LT(MillisSince(start), 1000);  // woken, not run out
    // CancelAllTask returns with the worker already ended; no pumping is needed for that.
    EXPECT_FALSE(Worker().IsRunning());
    nettool_results::PumpFor(300);
    // A cancelled look-up posts nothing, unlike a cancelled ping, which still posts its lines.
    EXPECT_TRUE(All().empty());
    EXPECT_EQ(silent.QueryCount(), 1u);
}

// Queued requests hold no descriptors while they wait: with few descriptors to spare, a long
// queue is still answered in full.
TEST_F(LookUpNet, ALongQueueNeedsNoDescriptorPerRequest) {
    DnsFakeServer slow("127.0.0.2", [](const DnsQuery& q) {
        return std::vector<DnsFakeServer::Datagram>{{DnsAnswer(q, {"10.0.0.1"}), DnsFakeServer::Via::Server, 300}};
    });
    DnsFakeServer quick("127.0.0.3", DnsFakeServer::Answering({"10.0.0.2"}));
    ASSERT_TRUE(slow.ok() && quick.ok());
    constexpr size_t kQueued = 200;
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    const auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                        std::filesystem::directory_iterator()));
    rlimit few = saved;
    few.rlim_cur = open + 32;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &few));
    ASSERT_TRUE(Worker().StartDNSResolve(&m_first, "slow.game.test", "127.0.0.2", &nettool_results::Record));
    for (size_t i = 0; i < kQueued; ++i) {
        ASSERT_TRUE(Worker().StartDNSResolve(&m_second, "n" + std::to_string(i) + ".game.test", "127.0.0.3",
                                             &nettool_results::Record));
    }
    const bool all = nettool_results::PumpUntil(kQueued + 1, 10000);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(all);
    size_t answered = 0;
    for (const NetToolResult& result : All()) answered += result.code == 0 && !result.result.empty();
    EXPECT_EQ(answered, kQueued + 1);
}

// The worker's singleton goes at unload: queued look-ups are cancelled and the worker is
// waited for, so the process ends promptly and without touching freed memory.
TEST_F(LookUpNet, UnloadWithQueuedLookUpsEndsPromptly) {
    // In this style the child process runs the test binary afresh instead of going on from a bare
    // fork, which matters once the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    // std::exit runs the destructors of static objects, so the worker is torn down with one
    // look-up waiting, two more queued and a ping behind them. Exit code 7 says that exactly one
    // query had been sent by then; 1 says that the set-up did not get there.
    EXPECT_EXIT(
        {
            DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
            CNetToolThread& worker = Worker();  // made before the table is first used
            CDNSThread::SetDnsServerTable({"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"});
            int user = 0;
            for (int i = 0; i < 3; ++i) worker.StartDNSResolve(&user, "api.game.test", &nettool_results::Record);
            worker.StartPingResolve(&user, "127.0.0.1", &nettool_results::Record);
            WaitForQueries(silent, 1);
            std::exit(silent.QueryCount() == 1 ? 7 : 1);
        },
        testing::ExitedWithCode(7), "");
    // The 18 s are three look-ups times four silent servers times about 1.5 s of waiting for each.
    EXPECT_LT(MillisSince(start), 5000);  // unload without cancelling would take 18 s
}
