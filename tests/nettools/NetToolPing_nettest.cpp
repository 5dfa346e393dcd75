// Ping over real ICMP: the test's own network namespace is the client, a router namespace
// forwards to the destination namespace one hop further (see RouteChain), so replies come
// back with TTL 63.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/IcmpSocket.h"
#include "qxvannic/nettools/NetToolThread.h"
#include "support/NetToolResults.h"
#include "support/NetnsScope.h"
#include "support/RouteChain.h"
#include "support/ThreadStats.h"
#include "tavrin/CodeConversion.h"

using nettool_results::All;
using nettool_results::HasNumberBetween;

namespace {

// Pings through the shared worker across a chain of network namespaces and compares the report
// line by line. Enter has to come first: it moves the test into its own namespace, builds the
// chain and clears the recorded results. Tests of failures then silence the destination or take
// socket rights away before they ping. Ping queues one request and pumps the main loop for its
// single result, and ExpectReplies checks the report of a ping that was answered.
const std::wstring kHeader = L"    正在ping 10.77.1.2 具有32字节的数据：";
// The same line stands for an echo without an answer, one that was cancelled and one that could
// not be sent. The tests tell these apart by the time the run takes.
const std::wstring kTimeout = L"    超时";

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class PingNet : public testing::Test {
protected:
    // hosts: when given, the system host look-up reads this hosts file only.
    void Enter(const char* hosts = nullptr) {
        if (hosts) QX_USE_PRIVATE_HOSTS_FILE(hosts);
        QX_ENTER_PRIVATE_NETNS();
        // Built after the switch, so that the private namespace becomes the client end. One router
        // is enough for TTL 63: a reply starts with 64 and loses one on the way.
        m_chain = std::make_unique<RouteChain>(1);
        // An ASSERT leaves only the function it stands in, so the test body would run on; the
        // tests therefore call Enter through QX_SET_UP_OR_END.
        ASSERT_TRUE(m_chain->ok()) << m_chain->error();
        nettool_results::Clear();
    }

    static CNetToolThread& Worker() { return CSingleton<CNetToolThread>::Instance(); }

    // One ping to target; its single result.
    NetToolResult Ping(const std::string& target, void* user, int waitMs = 15000) {
        // EXPECT is used here because ASSERT needs a function that returns void.
        EXPECT_TRUE(Worker().StartPingResolve(user, target, &nettool_results::Record));
        // This counts all results since the last Clear. A second ping in the same test needs a
        // Clear before it, or the old result would end the wait at once.
        EXPECT_TRUE(nettool_results::PumpUntil(1, waitMs));
        nettool_results::PumpFor(100);
        EXPECT_EQ(All().size(), 1u);
        return All().empty() ? NetToolResult{} : All().front();
    }

    static void ExpectReplies(const NetToolResult& result, const std::wstring& header, const std::string& from) {
        ASSERT_EQ(result.lines.size(), 5u);
        EXPECT_EQ(result.lines[0], header);
        const std::wstring before = L"    来自 " + CodeConversion::s2t(from) + L" 的回复：时间=";
        std::wstring text;
        for (const std::wstring& line : result.lines) text += line;
        // The round-trip time differs from run to run, so any number is accepted between the fixed
        // texts.
        for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(HasNumberBetween(result.lines[i], before, L"ms TTL=63")) << i;
        EXPECT_EQ(result.code, 0);
        // The result text is all five lines run together in UTF-8, with nothing between them.
        EXPECT_EQ(result.result, CodeConversion::t2utf8(text));
        EXPECT_TRUE(result.onMainThread);
    }

    std::unique_ptr<RouteChain> m_chain;
    int m_user = 0;
};

}  // namespace

TEST_F(PingNet, AnsweringAddressGivesHeaderAndFourReplies) {
    QX_SET_UP_OR_END(Enter());
    const auto start = std::chrono::steady_clock::now();
    const NetToolResult result = Ping(m_chain->Destination(), &m_user);
    // Four pauses of about 500 ms make the 2000. Without the one after the last echo there would
    // be about 1500.
    EXPECT_GE(MillisSince(start), 2000);  // every echo, the last one too, is followed by a pause
    EXPECT_EQ(result.user, &m_user);
    EXPECT_EQ(result.target, "10.77.1.2");
    ExpectReplies(result, kHeader, "10.77.1.2");
}

// What the destination receives: four 44-byte echo requests of this process, numbered 1 to 4 in
// the machine's byte order, with valid checksums.
TEST_F(PingNet, EchoRequestsOnTheWire) {
    QX_SET_UP_OR_END(Enter());
    // Index 2 is the destination, behind the client and the router. The socket is opened before
    // the ping so that it collects the requests, and it does not block, so the loop below ends
    // once it is drained.
    const int sniffer = m_chain->OpenSocketIn(2, AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(sniffer, 0);
    Ping(m_chain->Destination(), &m_user);
    std::vector<uint16_t> sequences;
    uint8_t datagram[512];
    ssize_t size;
    while ((size = recv(sniffer, datagram, sizeof datagram, 0)) > 0) {
        // A raw IPv4 socket delivers the IP header too. Its low four bits give the length in
        // 32-bit words: 5 means 20 bytes, so a 64-byte datagram leaves the 44 checked below.
        const size_t header = (datagram[0] & 0x0F) * 4u;
        const uint8_t* icmp = datagram + header;
        // The socket receives other ICMP messages as well; type 8 is the echo request.
        if (icmp[0] != 8) continue;
        EXPECT_EQ(static_cast<size_t>(size) - header, 44u);
        EXPECT_EQ(platform::IcmpChecksum(icmp, 44), 0);
        uint16_t id, sequence;
        // Copied without ntohs because the fields travel in machine order: sequence 1 is 01 00 on
        // a little-endian machine.
        std::memcpy(&id, icmp + 4, 2);
        std::memcpy(&sequence, icmp + 6, 2);
        // The identifier holds the low 16 bits of the process id: 70000 would be sent as 4464.
        EXPECT_EQ(id, static_cast<uint16_t>(getpid()));
        sequences.push_back(sequence);
    }
    close(sniffer);
    // Comparing the whole list also catches an echo that is missing, repeated or out of order.
    EXPECT_EQ(sequences, (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST_F(PingNet, HostNamesResolveThroughTheSystemLookUp) {
    QX_SET_UP_OR_END(Enter("127.0.0.1 localhost\n10.77.1.2 abc\n"));
    // A null user is accepted, and a three-byte target.
    NetToolResult named = Ping("abc", nullptr);
    EXPECT_EQ(named.user, nullptr);
    // The header shows the name with the address in brackets, the reply lines only the address.
    ExpectReplies(named, L"    正在ping abc [10.77.1.2] 具有32字节的数据：", "10.77.1.2");

    nettool_results::Clear();
    const NetToolResult unknown = Ping("nosuch.localhost", &m_user);
    ASSERT_EQ(unknown.lines.size(), 1u);
    EXPECT_EQ(unknown.lines[0], L"    Ping 请求找不到主机 nosuch.localhost");
    EXPECT_EQ(unknown.result, "    Ping 请求找不到主机 nosuch.localhost");
    // An unknown host is told in the text alone; the code stays 0.
    EXPECT_EQ(unknown.code, 0);
}

TEST_F(PingNet, SilentHostGivesFourTimeouts) {
    QX_SET_UP_OR_END(Enter());
    ASSERT_TRUE(m_chain->SilenceDestination());
    const auto start = std::chrono::steady_clock::now();
    const NetToolResult result = Ping(m_chain->Destination(), &m_user, 20000);
    // Each echo costs its receive wait and the pause, about 2500 ms together. Four make 10000, and
    // 200 ms of slack bring the bound to 9800.
    EXPECT_GE(MillisSince(start), 4 * 2500 - 200);
    const std::vector<std::wstring> expected = {kHeader, kTimeout, kTimeout, kTimeout, kTimeout};
    EXPECT_EQ(result.lines, expected);
    EXPECT_EQ(result.result, CodeConversion::t2utf8(kHeader + kTimeout + kTimeout + kTimeout + kTimeout));
    EXPECT_EQ(result.code, 0);
}

// The wait for an echo reply sleeps until the reply, a cancel or the time-out: it does not poll.
TEST_F(PingNet, AWaitForASilentHostDoesNotPoll) {
    QX_SET_UP_OR_END(Enter());
    ASSERT_TRUE(m_chain->SilenceDestination());
    ASSERT_TRUE(Worker().StartPingResolve(&m_user, m_chain->Destination(), &nettool_results::Record));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first echo waits
    const int tid = Worker().GetThreadId();
    const long before = VoluntarySwitches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long after = VoluntarySwitches(tid);
    Worker().CancelAllTask();
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, 2);
}

TEST_F(PingNet, CancelledRunStillPostsItsLines) {
    QX_SET_UP_OR_END(Enter());
    ASSERT_TRUE(m_chain->SilenceDestination());
    ASSERT_TRUE(Worker().StartPingResolve(&m_user, m_chain->Destination(), &nettool_results::Record));
    // This is the router's own address, which would answer, so running this request would add a
    // second result.
    ASSERT_TRUE(Worker().StartPingResolve(&m_user, "10.77.0.2", &nettool_results::Record));  // skipped
    nettool_results::PumpFor(300);  // the first echo is waiting for its reply
    const auto start = std::chrono::steady_clock::now();
    Worker().CancelAllTask();
    EXPECT_LT(MillisSince(start), 1000);
    EXPECT_FALSE(Worker().IsRunning());
    // The result was only posted by the worker; its callback needs the main loop to be pumped.
    ASSERT_TRUE(nettool_results::PumpUntil(1, 2000));
    nettool_results::PumpFor(200);
    ASSERT_EQ(All().size(), 1u);
    // A cancel does not shorten the report: the echoes still to come are written as time-outs
    // without being waited for.
    const std::vector<std::wstring> expected = {kHeader, kTimeout, kTimeout, kTimeout, kTimeout};
    EXPECT_EQ(All()[0].lines, expected);
    EXPECT_EQ(All()[0].code, 0);
    EXPECT_EQ(All()[0].target, "10.77.1.2");
}

TEST_F(PingNet, WithoutRawSocketsADatagramSocketPings) {
    QX_SET_UP_OR_END(Enter());
    ASSERT_TRUE(AllowDatagramPing(true));
    ASSERT_TRUE(DropRawSocketRight());
    // An ICMP datagram socket on Linux hands over no IP header, yet the reply lines must show the
    // same TTL.
    ExpectReplies(Ping(m_chain->Destination(), &m_user), kHeader, "10.77.1.2");
}

TEST_F(PingNet, WithoutAnyIcmpSocketEveryEchoTimesOutAtOnce) {
    QX_SET_UP_OR_END(Enter());
    ASSERT_TRUE(AllowDatagramPing(false));
    ASSERT_TRUE(DropRawSocketRight());
    const auto start = std::chrono::steady_clock::now();
    const NetToolResult result = Ping(m_chain->Destination(), &m_user);
    const int64_t took = MillisSince(start);
    EXPECT_GE(took, 2000);  // the pauses remain
    // Had each echo waited for a reply, the run would take about 10000 ms.
    EXPECT_LT(took, 4000);
    const std::vector<std::wstring> expected = {kHeader, kTimeout, kTimeout, kTimeout, kTimeout};
    EXPECT_EQ(result.lines, expected);
}
