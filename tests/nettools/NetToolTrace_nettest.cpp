// Trace route over real ICMP through forwarding router namespaces (see RouteChain): every
// router answers with time exceeded, the destination with an echo reply.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/IcmpSocket.h"
#include "qxvannic/nettools/NetToolThread.h"
#include "support/NetToolResults.h"
#include "support/NetnsScope.h"
#include "support/RouteChain.h"
#include "tavrin/CodeConversion.h"

using nettool_results::All;
using nettool_results::HasNumberBetween;

namespace {

// Runs trace routes through the shared worker over chains of router namespaces and checks the
// report: a header, one line for each hop and a closing line, some of which are absent when the
// trace ends early. Enter builds the chain and clears the recorded results, then Trace queues one
// request and pumps the main loop until its result is in. Between the two, a test can silence the
// destination, quieten a router or take away socket rights. Failures show in the lines, while the
// code stays 0 wherever it is checked.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class TraceNet : public testing::Test {
protected:
    // A negative number of routers builds no chain: only loopback exists then and m_chain stays
    // null, so such a test must name its target itself. Zero would still build one, with the
    // destination as the next hop.
    void Enter(int routers, const char* hosts = nullptr) {
        if (hosts) QX_USE_PRIVATE_HOSTS_FILE(hosts);
        QX_ENTER_PRIVATE_NETNS();
        if (routers >= 0) {
            m_chain = std::make_unique<RouteChain>(routers);
            ASSERT_TRUE(m_chain->ok()) << m_chain->error();
        }
        nettool_results::Clear();
    }

    static CNetToolThread& Worker() { return CSingleton<CNetToolThread>::Instance(); }

    // Expects to start from an empty result list. A second trace in one test needs a Clear first,
    // or the earlier result would satisfy the wait at once.
    NetToolResult Trace(const std::string& target, int waitMs = 15000) {
        EXPECT_TRUE(Worker().StartTraceRouteResolve(&m_user, target, &nettool_results::Record));
        EXPECT_TRUE(nettool_results::PumpUntil(1, waitMs));
        nettool_results::PumpFor(100);
        EXPECT_EQ(All().size(), 1u);
        // The fallback keeps front() from being called on an empty list when no result came.
        return All().empty() ? NetToolResult{} : All().front();
    }

    static void ExpectThreeHops(const NetToolResult& result, const std::wstring& header) {
        // Header, three hops and closing line make five; the checks below index all of them.
        ASSERT_EQ(result.lines.size(), 5u);
        EXPECT_EQ(result.lines[0], header);
        // Two routers and the destination, each under the address that faces the client. For i = 0
        // the line must read hop 1, any trip time, then 10.77.0.2.
        const char* hops[] = {"10.77.0.2", "10.77.1.2", "10.77.2.2"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(HasNumberBetween(result.lines[i + 1], L"    " + std::to_wstring(i + 1) + L"  TripTime=",
                                         L"  ip=" + CodeConversion::s2t(hops[i])))
                << CodeConversion::t2utf8(result.lines[i + 1]);
        }
        EXPECT_EQ(result.lines[4], L"    跟踪完成");
        EXPECT_EQ(result.code, 0);
        // A trace leaves the result text empty and reports in its lines only, while a ping also
        // joins its lines there.
        EXPECT_EQ(result.result, "");
        EXPECT_TRUE(result.onMainThread);
    }

    std::unique_ptr<RouteChain> m_chain;
    int m_user = 0;
};

}  // namespace

TEST_F(TraceNet, ThreeHopsToAnAnsweringDestination) {
    QX_SET_UP_OR_END(Enter(2));
    testing::internal::CaptureStdout();
    const NetToolResult result = Trace(m_chain->Destination());
    // The trace prints each hop number to standard output as it goes, three characters wide. The
    // capture therefore spans the whole run.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  1  2  3");
    EXPECT_EQ(result.user, &m_user);
    EXPECT_EQ(result.target, "10.77.2.2");
    ExpectThreeHops(result, L"    通过最多 30 个跃点跟踪到 10.77.2.2 的路由：");
}

TEST_F(TraceNet, WithoutRawSocketsADatagramSocketTraces) {
    QX_SET_UP_OR_END(Enter(2));
    ASSERT_TRUE(AllowDatagramPing(true));
    ASSERT_TRUE(DropRawSocketRight());
    // The datagram socket has to recognise the routers' time-exceeded answers too, not just the
    // final echo reply, to give these same lines.
    ExpectThreeHops(Trace(m_chain->Destination()), L"    通过最多 30 个跃点跟踪到 10.77.2.2 的路由：");
}

TEST_F(TraceNet, HostNames) {
    QX_SET_UP_OR_END(Enter(2, "127.0.0.1 localhost\n10.77.2.2 far.localhost\n"));
    // For a name the header adds the resolved address in brackets; for a plain address it shows
    // the address once.
    ExpectThreeHops(Trace("far.localhost"), L"    通过最多 30 个跃点跟踪到 far.localhost [10.77.2.2] 的路由：");

    nettool_results::Clear();
    const NetToolResult unknown = Trace("nosuch.localhost");
    const std::vector<std::wstring> expected = {L"    无法解析目标系统名称 nosuch.localhost"};
    EXPECT_EQ(unknown.lines, expected);
    EXPECT_EQ(unknown.code, 0);
}

TEST_F(TraceNet, WithoutAnyIcmpSocketOnlyTheHeader) {
    QX_SET_UP_OR_END(Enter(2));
    ASSERT_TRUE(AllowDatagramPing(false));
    ASSERT_TRUE(DropRawSocketRight());
    // Without a socket the trace stops after its header, with no time-out lines and no closing
    // line. A ping in the same state still writes its four time-outs.
    const std::vector<std::wstring> expected = {L"    通过最多 30 个跃点跟踪到 10.77.2.2 的路由："};
    EXPECT_EQ(Trace(m_chain->Destination()).lines, expected);
}

TEST_F(TraceNet, NoRouteEndsWithTheUnreachableLine) {
    QX_SET_UP_OR_END(Enter(-1));  // loopback only
    // With no route the first probe cannot leave, so the trace ends there: no hop line, no run
    // through the other hops and no closing line.
    const std::vector<std::wstring> expected = {L"    通过最多 30 个跃点跟踪到 10.99.0.1 的路由：",
                                                L"    无法访问目标系统名称 10.99.0.1"};
    EXPECT_EQ(Trace("10.99.0.1").lines, expected);
}

TEST_F(TraceNet, CancelWhileAProbeWaitsEndsAtOnce) {
    QX_SET_UP_OR_END(Enter(1));
    ASSERT_TRUE(m_chain->SilenceDestination());
    ASSERT_TRUE(Worker().StartTraceRouteResolve(&m_user, m_chain->Destination(), &nettool_results::Record));
    // The pause has to be long enough for hop 1 to answer and shorter than the wait for hop 2,
    // about 3 s.
    nettool_results::PumpFor(400);  // hop 1 has answered, the probe to hop 2 waits
    const auto start = std::chrono::steady_clock::now();
    Worker().CancelAllTask();
    EXPECT_LT(MillisSince(start), 1000);
    ASSERT_TRUE(nettool_results::PumpUntil(1, 2000));
    // The interrupted probe leaves no time-out line and the closing line is missing too, so only
    // the header and hop 1 remain.
    ASSERT_EQ(All()[0].lines.size(), 2u);
    EXPECT_EQ(All()[0].lines[0], L"    通过最多 30 个跃点跟踪到 10.77.1.2 的路由：");
    EXPECT_TRUE(HasNumberBetween(All()[0].lines[1], L"    1  TripTime=", L"  ip=10.77.0.2"));
    EXPECT_EQ(All()[0].code, 0);
}

TEST_F(TraceNet, SilentRouterCostsOneTimeOut) {
    QX_SET_UP_OR_END(Enter(1));
    // The router's time-exceeded replies fall under a rate limit it never reaches.
    ASSERT_TRUE(m_chain->RunIn(1, "echo 1000000 > /proc/sys/net/ipv4/icmp_ratelimit"));
    const auto start = std::chrono::steady_clock::now();
    const NetToolResult result = Trace(m_chain->Destination());
    // Hop 1 uses up one full receive time-out of about 3000 ms; the destination then answers
    // almost at once.
    EXPECT_GE(MillisSince(start), 3000);
    ASSERT_EQ(result.lines.size(), 4u);
    EXPECT_EQ(result.lines[1], L"    1 请求超时");
    // A silent hop keeps its number, so the destination is still hop 2.
    EXPECT_TRUE(HasNumberBetween(result.lines[2], L"    2  TripTime=", L"  ip=10.77.1.2"));
    EXPECT_EQ(result.lines[3], L"    跟踪完成");
}

// Other ICMP traffic that reaches the trace's socket (here a loopback ping every 200 ms) does
// not keep a silent hop waiting: its time-out counts from the probe.
TEST_F(TraceNet, OtherIcmpTrafficDoesNotStretchASilentHop) {
    QX_SET_UP_OR_END(Enter(1));
    ASSERT_TRUE(m_chain->SilenceDestination());
    std::atomic<bool> stop{false};
    std::thread traffic([&stop] {
        const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t echo[8] = {8, 0, 0xf7, 0xff};  // identifier and sequence 0: the checksum is fixed
        while (!stop) {
            sendto(fd, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        close(fd);
    });
    ASSERT_TRUE(Worker().StartTraceRouteResolve(&m_user, m_chain->Destination(), &nettool_results::Record));
    nettool_results::PumpFor(4000);  // hop 1 answers at once, hop 2 is silent for 3 s
    Worker().CancelAllTask();
    stop = true;
    traffic.join();
    ASSERT_TRUE(nettool_results::PumpUntil(1, 2000));
    ASSERT_GE(All()[0].lines.size(), 3u);
    EXPECT_EQ(All()[0].lines[2], L"    2 请求超时");
}

// The hop numbers go to standard output: a pipe there whose reader has gone must not end the
// host (SIGPIPE).
TEST_F(TraceNet, StandardOutputWithoutAReaderDoesNotEndTheHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QX_SET_UP_OR_END(Enter(0));
    EXPECT_EXIT(
        {
            int pipeFds[2];
            if (pipe(pipeFds) != 0 || dup2(pipeFds[1], STDOUT_FILENO) < 0) _exit(1);
            close(pipeFds[0]);
            Worker().StartTraceRouteResolve(&m_user, m_chain->Destination(), &nettool_results::Record);
            const bool answered = nettool_results::PumpUntil(1, 5000) && All()[0].lines.size() == 3;
            std::exit(answered ? 7 : 1);  // the exit's clean-up joins the diagnostic worker
        },
        testing::ExitedWithCode(7), "");
}

// A raw socket sees every ICMP message that reaches the host. While the destination is silent,
// the router sends, for every sequence of the run and with our identifier, echo replies of its
// own or time-exceeded messages about probes to another host: neither answers a probe.
TEST_F(TraceNet, AnswersToProbesOfAnotherTraceAreNoHops) {
    QX_SET_UP_OR_END(Enter(1));
    ASSERT_TRUE(m_chain->SilenceDestination());
    const auto message = [](bool exceeded, uint16_t sequence) {
        std::vector<uint8_t> probe(8, 0);
        probe[0] = exceeded ? 8 : 0;
        const uint16_t identifier = static_cast<uint16_t>(getpid());
        std::memcpy(&probe[4], &identifier, 2);
        probe[6] = static_cast<uint8_t>(sequence >> 8);
        probe[7] = static_cast<uint8_t>(sequence);
        std::vector<uint8_t> icmp = probe;
        if (exceeded) {
            const uint8_t quotedHeader[20] = {0x45, 0, 0, 28, 0, 0, 0, 0, 1, 1, 0, 0,
                                              10, 77, 0, 1, 10, 99, 9, 9};  // to 10.99.9.9
            icmp.assign(8, 0);
            icmp[0] = 11;
            icmp.insert(icmp.end(), quotedHeader, quotedHeader + sizeof quotedHeader);
            icmp.insert(icmp.end(), probe.begin(), probe.end());
        }
        const uint16_t checksum = platform::IcmpChecksum(icmp.data(), icmp.size());
        std::memcpy(&icmp[2], &checksum, 2);
        return icmp;
    };
    for (const bool exceeded : {false, true}) {
        SCOPED_TRACE(exceeded ? "time exceeded for another destination" : "echo reply from a router");
        nettool_results::Clear();
        const int fd = m_chain->OpenSocketIn(1, AF_INET, SOCK_RAW, IPPROTO_ICMP);
        ASSERT_GE(fd, 0);
        std::atomic<bool> stop{false};
        std::thread router([&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(0x0a4d0001);  // the client, 10.77.0.1
            while (!stop) {
                for (uint16_t sequence = 0; sequence < 30; ++sequence) {
                    const std::vector<uint8_t> bytes = message(exceeded, sequence);
                    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        ASSERT_TRUE(Worker().StartTraceRouteResolve(&m_user, m_chain->Destination(), &nettool_results::Record));
        nettool_results::PumpFor(1500);  // hop 1 has answered, the probe to hop 2 waits
        Worker().CancelAllTask();
        stop = true;
        router.join();
        close(fd);
        ASSERT_TRUE(nettool_results::PumpUntil(1, 2000));
        const std::vector<std::wstring>& lines = All()[0].lines;
        EXPECT_EQ(lines.size(), 2u) << CodeConversion::t2utf8(lines.back());
        EXPECT_TRUE(lines.size() > 1 && HasNumberBetween(lines[1], L"    1  TripTime=", L"  ip=10.77.0.2"));
    }
}

// 0.0.0.0 names no host: probes to it are refused as they are sent (the system would hand them
// to this host, which answers from another address).
TEST_F(TraceNet, TheUnspecifiedAddressIsNoDestination) {
    QX_SET_UP_OR_END(Enter(-1));
    const std::vector<std::wstring> expected = {L"    通过最多 30 个跃点跟踪到 0.0.0.0 的路由："};
    EXPECT_EQ(Trace("0.0.0.0").lines, expected);
}
