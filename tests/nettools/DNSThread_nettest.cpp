// The look-up thread against fake servers on 127.0.0.x:53 inside a private network namespace;
// results arrive on the main loop, which the tests pump.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qxvannic/nettools/DNSThread.h"
#include "support/DnsFakeServer.h"
#include "support/NetnsScope.h"
#include "support/ThreadStats.h"
#include "tavrin/MainThreadTask.h"

namespace {

// One callback call as it arrived. The thread is noted at that moment because it cannot be found
// out afterwards.
struct Result {
    int code;
    void* user;
    std::string domain;
    std::string ips;
    bool onMainThread;
};

// Global because the callback is a plain function without captures. SetUp empties it, so counts
// start at zero in each test.
std::vector<Result> g_results;

void Record(int code, void* user, const std::string& domain, const std::string& ips) {
    g_results.push_back({code, user, domain, ips, IsMainThread()});
}

// Pumps the main loop until count results arrived or ms passed, then pumps a little longer
// so that a second, unwanted result would show.
void PumpFor(size_t count, int ms) {
    // With a count of 0 the first loop does not run and only the settling time is spent, which is
    // how tests check that nothing arrives. PumpFor(1, 4000) returns about 150 ms after the first
    // result.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (g_results.size() < count && std::chrono::steady_clock::now() < deadline) PumpMainLoop(20);
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < settle) PumpMainLoop(20);
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class DnsThreadNet : public testing::Test {
protected:
    void SetUp() override {
        // This comes before any fake server is created, since the servers bind port 53 and need
        // the private namespace for it.
        QX_ENTER_PRIVATE_NETNS();
        g_results.clear();
    }
    // The server table is shared by all CDNSThread objects, so it is emptied here to keep one
    // test's servers out of the next.
    void TearDown() override { CDNSThread::SetDnsServerTable({}); }

    // Only its address matters: it is the user pointer that must come back unchanged with the
    // result.
    int m_user = 0;
};

}  // namespace

// A two-character name, a null user pointer and a null callback are each refused. The server is
// ready to answer, so a query sent by mistake would show in its count.
TEST_F(DnsThreadNet, RefusedArgumentsStartNothing) {
    CDNSThread::SetDnsServerTable({"127.0.0.2"});
    DnsFakeServer server("127.0.0.2", DnsFakeServer::Answering({"10.0.0.1"}));
    ASSERT_TRUE(server.ok());
    CDNSThread thread;
    EXPECT_FALSE(thread.StartDNSResolve(&m_user, "ab", &Record));
    EXPECT_FALSE(thread.StartDNSResolve(nullptr, "abc.test", &Record));
    EXPECT_FALSE(thread.StartDNSResolve(&m_user, "abc.test", nullptr));
    EXPECT_FALSE(thread.IsRunning());
    PumpFor(0, 0);
    EXPECT_TRUE(g_results.empty());
    EXPECT_EQ(server.QueryCount(), 0u);
}

// The silent server costs its full wait of at least 1500 ms before the second is asked; 4000 ms
// leaves room for that. The third table entry has no server behind it and is not needed, because
// the look-up ends with the first useful answer.
TEST_F(DnsThreadNet, SilentFirstServerThenAnswer) {
    DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
    DnsFakeServer answering("127.0.0.3", DnsFakeServer::Answering({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    ASSERT_TRUE(silent.ok() && answering.ok());
    CDNSThread::SetDnsServerTable({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    CDNSThread thread;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(thread.StartDNSResolve(&m_user, "api.game.test", &Record));
    PumpFor(1, 4000);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_GE(MillisSince(start), 1500);
    EXPECT_EQ(g_results[0].code, 0);
    EXPECT_EQ(g_results[0].user, &m_user);
    EXPECT_EQ(g_results[0].domain, "api.game.test");
    // The addresses are joined with semicolons in the order of the reply.
    EXPECT_EQ(g_results[0].ips, "10.0.0.1;10.0.0.2;10.0.0.3");
    EXPECT_TRUE(g_results[0].onMainThread);
    EXPECT_EQ(silent.QueryCount(), 1u);
    EXPECT_EQ(answering.QueryCount(), 1u);
}

TEST_F(DnsThreadNet, NoUsefulAnswerGivesMinusOne) {
    DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
    ASSERT_TRUE(silent.ok());
    // The second entry does not parse as an address, so it cannot supply an answer. When the table
    // is used up, the callback still comes, once, with -1 and no addresses.
    CDNSThread::SetDnsServerTable({"127.0.0.2", "not-an-address"});
    CDNSThread thread;
    ASSERT_TRUE(thread.StartDNSResolve(&m_user, "api.game.test", &Record));
    PumpFor(1, 4000);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].code, -1);
    EXPECT_EQ(g_results[0].ips, "");
}

TEST_F(DnsThreadNet, CnameOnlyAnswerIsSuccessWithoutAddresses) {
    DnsFakeServer server("127.0.0.2", [](const DnsQuery& q) {
        using namespace dnswire;
        // Flags 0x8180 mark a reply without error, with one question and one answer. Pointer(12)
        // refers to the question name right after the 12-byte header, and type 5 is CNAME. The
        // three-argument Record is the one from dnswire, not the callback above.
        return std::vector<DnsFakeServer::Datagram>{
            {Header(q.IdBytes(), 0x8180, 1, 1) + q.QuestionBytes() + Record(Pointer(12), 5, Name("cdn.test"))}};
    });
    ASSERT_TRUE(server.ok());
    CDNSThread thread;
    ASSERT_TRUE(thread.StartDNSResolve(&m_user, "api.game.test", "127.0.0.2", &Record));
    PumpFor(1, 3000);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].code, 0);
    EXPECT_EQ(g_results[0].ips, "");
}

TEST_F(DnsThreadNet, StoppedRunPostsNothing) {
    DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
    ASSERT_TRUE(silent.ok());
    // The same server is listed twice on purpose: a run that went on after the stop would ask it
    // again and raise its count to 2.
    CDNSThread::SetDnsServerTable({"127.0.0.2", "127.0.0.2"});
    CDNSThread thread;
    ASSERT_TRUE(thread.StartDNSResolve(&m_user, "api.game.test", &Record));
    // This is long enough for the first query to go out and far shorter than the wait for its
    // reply, so the stop falls into that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(thread.StopThread(500));
    EXPECT_LT(MillisSince(start), 500);  // the wait is woken, not run out
    PumpFor(0, 0);
    EXPECT_TRUE(g_results.empty());
    EXPECT_EQ(silent.QueryCount(), 1u);
}

TEST_F(DnsThreadNet, DeletedDuringARunPostsNothing) {
    DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
    ASSERT_TRUE(silent.ok());
    CDNSThread::SetDnsServerTable({"127.0.0.2"});
    // The delays place the deletion right after the start, shortly after it, and inside the wait
    // for the reply. The destructor has to end the run in each case without a callback.
    for (int delay : {0, 1, 30}) {
        auto* thread = new CDNSThread();
        ASSERT_TRUE(thread->StartDNSResolve(&m_user, "api.game.test", &Record));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        delete thread;
    }
    PumpFor(0, 0);
    EXPECT_TRUE(g_results.empty());
}

TEST_F(DnsThreadNet, GivenServerStaysForLaterRuns) {
    DnsFakeServer table("127.0.0.2", DnsFakeServer::Answering({"10.0.0.2"}));
    DnsFakeServer given("127.0.0.3", DnsFakeServer::Answering({"10.0.0.3"}));
    ASSERT_TRUE(table.ok() && given.ok());
    CDNSThread::SetDnsServerTable({"127.0.0.2"});
    CDNSThread thread;
    EXPECT_FALSE(thread.StartDNSResolve(&m_user, "ab", "127.0.0.3", &Record));  // stored all the same
    ASSERT_TRUE(thread.StartDNSResolve(&m_user, "one.game.test", &Record));
    PumpFor(1, 3000);
    ASSERT_TRUE(thread.StartDNSResolve(&m_user, "two.game.test", &Record));
    PumpFor(2, 3000);
    ASSERT_EQ(g_results.size(), 2u);
    EXPECT_EQ(g_results[0].ips, "10.0.0.3");
    EXPECT_EQ(g_results[1].domain, "two.game.test");
    EXPECT_EQ(g_results[1].ips, "10.0.0.3");
    EXPECT_EQ(table.QueryCount(), 0u);
}

TEST_F(DnsThreadNet, RestartWhileRunningAnswersOnlyTheNewRun) {
    // Only the old name's reply is held back, by 1000 ms, so the first run is still waiting when
    // the second starts 50 ms later.
    DnsFakeServer slow("127.0.0.2", [](const DnsQuery& q) {
        return std::vector<DnsFakeServer::Datagram>{{DnsAnswer(q, {"10.0.0.9"}), DnsFakeServer::Via::Server,
                                                     q.QuestionName() == "old.game.test" ? 1000 : 0}};
    });
    ASSERT_TRUE(slow.ok());
    CDNSThread thread;
    int other = 0;
    ASSERT_TRUE(thread.StartDNSResolve(&m_user, "old.game.test", "127.0.0.2", &Record));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No server is named here and the table is empty, so this run depends on the one stored by the
    // first call. The different user pointer shows which run the result belongs to.
    ASSERT_TRUE(thread.StartDNSResolve(&other, "new.game.test", &Record));
    PumpFor(1, 3000);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].user, &other);
    EXPECT_EQ(g_results[0].domain, "new.game.test");
}

TEST_F(DnsThreadNet, CopyHasItsOwnQuery) {
    DnsFakeServer server("127.0.0.2", DnsFakeServer::Answering({"10.0.0.5"}));
    ASSERT_TRUE(server.ok());
    CDNSThread original;
    ASSERT_TRUE(original.StartDNSResolve(&m_user, "api.game.test", "127.0.0.2", &Record));
    PumpFor(1, 3000);
    // The table is empty, so both copies can only reach the server if the stored address was
    // copied with them. Each then runs on its own.
    CDNSThread copy(original);
    CDNSThread assigned;
    assigned = original;
    ASSERT_TRUE(copy.StartDNSResolve(&m_user, "copy.game.test", &Record));
    ASSERT_TRUE(assigned.StartDNSResolve(&m_user, "assigned.game.test", &Record));
    PumpFor(3, 3000);
    ASSERT_EQ(g_results.size(), 3u);
    // The two later runs overlap and may finish in either order, so only the addresses are
    // compared, not the domains.
    for (const Result& r : g_results) EXPECT_EQ(r.ips, "10.0.0.5");
    EXPECT_EQ(server.QueryCount(), 3u);
}

// The wait for a reply sleeps until the reply, a stop or the time-out: it does not poll.
TEST_F(DnsThreadNet, AWaitForASilentServerDoesNotPoll) {
    DnsFakeServer silent("127.0.0.2", DnsFakeServer::Silent());
    ASSERT_TRUE(silent.ok());
    CDNSThread thread;
    ASSERT_TRUE(thread.StartDNSResolve(&m_user, "api.game.test", "127.0.0.2", &Record));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(silent.QueryCount(), 1u);
    const int tid = thread.GetThreadId();
    const long before = VoluntarySwitches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long after = VoluntarySwitches(tid);
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, 2);
    PumpFor(1, 2000);
    ASSERT_EQ(g_results.size(), 1u);
    EXPECT_EQ(g_results[0].code, -1);
}
