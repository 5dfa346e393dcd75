// Packet layouts and parsing of the ping and trace-route tasks, and the diagnostic worker's
// queue with look-ups that need no network (refused arguments, server texts that are no
// addresses).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/IcmpSocket.h"
#include "platform/UdpSocket.h"
#include "qxvannic/nettools/NetToolThread.h"
#include "qxvannic/nettools/PingTask.h"
#include "qxvannic/nettools/TraceRouteTask.h"
#include "support/NetToolResults.h"
#include "tavrin/MainThreadTask.h"

using nettool_results::All;
using nettool_results::PumpUntil;
using nettool_results::Record;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes IpHeader(uint8_t headerWords, uint8_t ttl, const std::string& source, const std::string& destination = "0.0.0.0") {
    Bytes header(headerWords * 4u, 0);
    header[0] = static_cast<uint8_t>(0x40 | headerWords);
    header[8] = ttl;
    header[9] = 1;
    uint32_t address = 0;
    platform::ParseIpv4(source, address);
    std::memcpy(&header[12], &address, 4);
    platform::ParseIpv4(destination, address);
    std::memcpy(&header[16], &address, 4);
    return header;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Takes its own copy, so the caller's bytes stay whole. A size above the present one would pad
// with zeros instead of cutting.
Bytes Cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

}  // namespace

TEST(IcmpChecksum, FoldsAndComplementsTheWordSum) {
    // The example of RFC 1071: the words sum to 0xddf2 (in either byte order).
    const uint8_t sample[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const uint16_t checksum = platform::IcmpChecksum(sample, sizeof sample);
    // Looking at the bytes as they lie in memory makes the check hold in either byte order.
    uint8_t stored[2];
    std::memcpy(stored, &checksum, 2);
    // The four words add up to 0x2ddf0. Folding the 2 back in gives 0xddf2, and its complement is
    // 0x220d.
    EXPECT_EQ(stored[0], 0x22);
    EXPECT_EQ(stored[1], 0x0d);

    // A carry out of the first fold is folded in again: 0xffff + 0xffff + 0x0002.
    const uint8_t carries[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x02};
    const uint16_t folded = platform::IcmpChecksum(carries, sizeof carries);
    std::memcpy(stored, &folded, 2);
    EXPECT_EQ(stored[0], 0xff);
    EXPECT_EQ(stored[1], 0xfd);
}

TEST(PingPacket, EchoRequestLayout) {
    uint8_t packet[PingContext::kPacketSize];
    // The filling shows up any byte that BuildEcho leaves unwritten; the zero check below would
    // meet 0xAA.
    std::memset(packet, 0xAA, sizeof packet);
    PingContext::BuildEcho(packet, 0x1234, 3, 0x01020304);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    // Identifier, sequence and send time follow each other in machine order, here little-endian:
    // 0x1234 becomes 34 12 and 0x01020304 becomes 04 03 02 01.
    const uint8_t little[] = {0x34, 0x12, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(packet + 4, little, sizeof little));
    // After the 8-byte ICMP header and the 4-byte send time come the 32 data bytes that the
    // report's header line speaks of, all zero.
    for (size_t i = 12; i < sizeof packet; ++i) ASSERT_EQ(packet[i], 0) << i;
    EXPECT_EQ(platform::IcmpChecksum(packet, sizeof packet), 0);  // a valid checksum sums to zero
}

TEST(PingPacket, OnlyTheReplyToTheLastEchoIsAccepted) {
    const uint16_t id = 0x4321;
    const auto reply = [](uint8_t type, uint16_t identifier, uint16_t sequence) {
        // The 36 bytes are the send time and 32 data bytes. The checksum stays zero and the reply
        // is still accepted, so the parser does not verify it.
        Bytes icmp(8 + 36, 0);
        icmp[0] = type;
        std::memcpy(&icmp[4], &identifier, 2);
        std::memcpy(&icmp[6], &sequence, 2);
        // A value easy to recognise: reading it back shows that the parser found the right offset
        // behind IP headers of 20 and of 24 bytes.
        const uint32_t sent = 777;
        std::memcpy(&icmp[8], &sent, 4);
        return icmp;
    };
    // Two cases are about length. Cut to 20 + 11, the datagram lacks the last byte of the send
    // time, which ends at ICMP byte 12. A header of 15 words claims 60 bytes where only 40 are
    // there.
    const struct {
        const char* what;
        Bytes datagram;
        bool accepted;
    } cases[] = {
        {"the reply", Join({IpHeader(5, 57, "10.1.2.3"), reply(0, id, 2)}), true},
        {"a header with options", Join({IpHeader(6, 57, "10.1.2.3"), reply(0, id, 2)}), true},
        {"an older sequence", Join({IpHeader(5, 57, "10.1.2.3"), reply(0, id, 1)}), false},
        {"another identifier", Join({IpHeader(5, 57, "10.1.2.3"), reply(0, id + 1, 2)}), false},
        {"our own request", Join({IpHeader(5, 57, "10.1.2.3"), reply(8, id, 2)}), false},
        {"cut before the send time", Cut(Join({IpHeader(5, 57, "10.1.2.3"), reply(0, id, 2)}), 20 + 11), false},
        {"a header longer than the datagram", Cut(Join({IpHeader(15, 57, "10.1.2.3")}), 40), false},
        {"from another host", Join({IpHeader(5, 57, "10.9.9.9"), reply(0, id, 2)}), false},
    };
    uint32_t pinged = 0;
    ASSERT_TRUE(platform::ParseIpv4("10.1.2.3", pinged));
    for (const auto& c : cases) {
        uint32_t sendTime = 0;
        int ttl = 0;
        EXPECT_EQ(PingContext::ParseEchoReply(c.datagram.data(), c.datagram.size(), pinged, id, 2, sendTime, ttl), c.accepted)
            << c.what;
        // For a refused datagram only the return value counts; what the outputs hold then is left
        // open.
        if (c.accepted) {
            EXPECT_EQ(sendTime, 777u) << c.what;
            EXPECT_EQ(ttl, 57) << c.what;
        }
    }
}

TEST(TracePacket, ProbeLayout) {
    TraceProbe probe;
    // BuildProbe sets what stays the same for a whole trace. NumberProbe then puts in the sequence
    // and the checksum, so it must run after it and again for each new number.
    CTraceRouteTask::BuildProbe(probe, 0x1234);
    CTraceRouteTask::NumberProbe(probe, 0x0102);
    EXPECT_EQ(probe.packet[0], 8);
    EXPECT_EQ(probe.packet[1], 0);
    EXPECT_EQ(probe.packet[4], 0x34);  // identifier in the machine's order
    EXPECT_EQ(probe.packet[5], 0x12);
    EXPECT_EQ(probe.packet[6], 0x01);  // sequence big-endian
    EXPECT_EQ(probe.packet[7], 0x02);
    // The filler starts right behind the 8-byte header, so no send time travels in the packet; the
    // probe record has a sentTick for it instead.
    for (size_t i = 8; i < TraceProbe::kSize; ++i) ASSERT_EQ(probe.packet[i], 0x45) << i;
    EXPECT_EQ(platform::IcmpChecksum(probe.packet, TraceProbe::kSize), 0);
    CTraceRouteTask::NumberProbe(probe, 0x0103);  // renumbered: the checksum follows
    // The first checksum must not be counted into the second, or the sum would no longer come to
    // zero.
    EXPECT_EQ(platform::IcmpChecksum(probe.packet, TraceProbe::kSize), 0);
}

TEST(TracePacket, AnswersToTheProbeAreRecognised) {
    TraceProbe probe;
    CTraceRouteTask::BuildProbe(probe, 0x1234);
    CTraceRouteTask::NumberProbe(probe, 7);
    ASSERT_TRUE(platform::ParseIpv4("10.77.2.2", probe.destinationNet));
    const Bytes sent(probe.packet, probe.packet + TraceProbe::kSize);
    TraceProbe older = probe;
    CTraceRouteTask::NumberProbe(older, 6);
    TraceProbe stranger;
    CTraceRouteTask::BuildProbe(stranger, 0x9999);
    CTraceRouteTask::NumberProbe(stranger, 7);

    const auto echoReply = [](const TraceProbe& of) {
        Bytes icmp(of.packet, of.packet + TraceProbe::kSize);
        icmp[0] = 0;
        return icmp;
    };
    const auto exceeded = [](const TraceProbe& quoting, uint8_t quotedWords, size_t quotedBytes,
                             const char* quotedDestination = "10.77.2.2") {
        Bytes icmp(8, 0);
        icmp[0] = 11;
        return Join({icmp, IpHeader(quotedWords, 1, "10.77.0.1", quotedDestination),
                     Bytes(quoting.packet, quoting.packet + quotedBytes)});
    };
    Bytes unreachable = exceeded(probe, 5, 8);
    unreachable[0] = 3;

    const struct {
        const char* what;
        Bytes datagram;
        bool accepted;
    } cases[] = {
        {"echo reply", Join({IpHeader(5, 60, "10.77.2.2"), echoReply(probe)}), true},
        {"time exceeded, 8 bytes quoted", Join({IpHeader(5, 63, "10.77.0.2"), exceeded(probe, 5, 8)}), true},
        {"time exceeded, quoted header with options", Join({IpHeader(5, 63, "10.77.0.2"), exceeded(probe, 7, 8)}), true},
        {"time exceeded for another process", Join({IpHeader(5, 63, "10.77.0.2"), exceeded(stranger, 5, 8)}), false},
        {"time exceeded for an older probe", Join({IpHeader(5, 63, "10.77.0.2"), exceeded(older, 5, 8)}), false},
        {"echo reply to an older probe", Join({IpHeader(5, 60, "10.77.2.2"), echoReply(older)}), false},
        {"echo reply from another host", Join({IpHeader(5, 60, "10.77.0.2"), echoReply(probe)}), false},
        {"time exceeded quoting a probe to another host",
         Join({IpHeader(5, 63, "10.77.0.2"), exceeded(probe, 5, 8, "10.77.9.9")}), false},
        {"destination unreachable", Join({IpHeader(5, 63, "10.77.0.2"), unreachable}), false},
        {"our own request looped back", Join({IpHeader(5, 64, "10.77.0.1"), sent}), false},
        {"quote cut short", Join({IpHeader(5, 63, "10.77.0.2"), exceeded(probe, 5, 6)}), false},
        {"quoted header cut short", Cut(Join({IpHeader(5, 63, "10.77.0.2"), exceeded(probe, 5, 8)}), 20 + 8 + 10), false},
        {"no ICMP header", Cut(Join({IpHeader(5, 60, "10.77.2.2"), echoReply(probe)}), 27), false},
    };
    for (const auto& c : cases) {
        TraceProbe record = probe;
        record.sentTick = 0;
        EXPECT_EQ(ParseIcmpReply(c.datagram.data(), c.datagram.size(), record), c.accepted) << c.what;
        if (c.accepted) {
            char hop[16];
            const auto* b = reinterpret_cast<const uint8_t*>(&record.hopNet);
            std::snprintf(hop, sizeof hop, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            EXPECT_EQ(std::string(hop), c.datagram[12] == 10 && c.datagram[14] == 2 ? "10.77.2.2" : "10.77.0.2")
                << c.what;
        }
    }
}

TEST(NetToolThread, RefusedArgumentsQueueNothing) {
    CNetToolThread& worker = CSingleton<CNetToolThread>::Instance();
    int user = 0;
    // Two bytes are too short for a target; three are the least that is taken.
    EXPECT_FALSE(worker.StartDNSResolve(&user, "ab", &Record));
    // A look-up needs a user, while a ping takes a null one, as the last test here does.
    EXPECT_FALSE(worker.StartDNSResolve(nullptr, "abc.localhost", &Record));
    EXPECT_FALSE(worker.StartDNSResolve(&user, "abc.localhost", nullptr));
    EXPECT_FALSE(worker.StartDNSResolve(&user, "ab", "127.0.0.1", &Record));
    EXPECT_FALSE(worker.StartPingResolve(&user, "ab", &Record));
    EXPECT_FALSE(worker.StartPingResolve(&user, "127.0.0.1", nullptr));
    EXPECT_FALSE(worker.StartTraceRouteResolve(nullptr, "ab", &Record));
    EXPECT_FALSE(worker.StartTraceRouteResolve(nullptr, "127.0.0.1", nullptr));
    // A refused request does not start the worker either.
    EXPECT_FALSE(worker.IsRunning());
    worker.CancelAllTask();  // an empty queue: nothing to do
    // Results arrive only through the main loop, so without pumping the empty list would prove
    // nothing.
    PumpMainLoop(50);
    EXPECT_TRUE(All().empty());
}

TEST(NetToolThread, ServerTextsThatAreNoAddressesFail) {
    int user = 0;
    // Neither text can be read as an address, so no query is sent. The look-up still counts as run
    // and delivers its failure on the main loop like any other result.
    ASSERT_TRUE(CSingleton<CNetToolThread>::Instance().StartDNSResolve(&user, "abc.localhost", "dns.one;dns.two",
                                                                        &Record));
    PumpUntil(1, 5000);
    ASSERT_EQ(All().size(), 1u);
    EXPECT_EQ(All()[0].code, -1);
    EXPECT_EQ(All()[0].user, &user);
    EXPECT_EQ(All()[0].target, "abc.localhost");
    EXPECT_EQ(All()[0].result, "");
    EXPECT_TRUE(All()[0].lines.empty());
    EXPECT_TRUE(All()[0].onMainThread);
}

// Requests from several threads while the worker keeps finding its queue empty and ending:
// every one is run, each thread's in its order.
TEST(NetToolThread, EveryRequestRunsWhileTheWorkerComesAndGoes) {
    constexpr int kThreads = 4, kEach = 40;
    // The element addresses serve as user values, which lets a result be traced back to the thread
    // that asked for it.
    static int users[kThreads];
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; refused can be shared by reference
        // because the threads are joined before it goes away.
        threads.emplace_back([t, &refused] {
            for (int i = 0; i < kEach; ++i) {
                const std::string domain = "n" + std::to_string(i) + ".localhost";
                // With "none" as its server a look-up fails at once, so the worker keeps up with
                // the threads and often finds its queue empty.
                if (!CSingleton<CNetToolThread>::Instance().StartDNSResolve(&users[t], domain, "none", &Record)) {
                    ++refused;
                }
                // The short rest after requests 0, 8, 16, 24 and 32 gives the worker time to run
                // dry and end, so that the next request has to start it again.
                if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 0);
    PumpUntil(kThreads * kEach, 10000);
    // Four threads with 40 requests each make 160 results; a request lost while the worker was
    // ending would leave fewer.
    ASSERT_EQ(All().size(), static_cast<size_t>(kThreads * kEach));
    int next[kThreads] = {};
    for (const NetToolResult& result : All()) {
        // The distance from the start of users is the thread's number. It is checked below before
        // it is used as an index into next.
        const int t = static_cast<int>(static_cast<int*>(result.user) - users);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Results of different threads may mix, so each thread has its own counter: its n0 must
        // come before its n1, and so on up to n39.
        EXPECT_EQ(result.target, "n" + std::to_string(next[t]++) + ".localhost");
        EXPECT_EQ(result.code, -1);
    }
}

// Digits and dots that make no address (the address test lets them through) send nothing.
TEST(NetToolThread, DottedTextThatIsNoAddressPingsNothing) {
    ASSERT_TRUE(CSingleton<CNetToolThread>::Instance().StartPingResolve(nullptr, "999.1.1.1", &Record));
    // The pauses after the four echoes still apply and take about 2 s, so the wait must be well
    // above that.
    ASSERT_TRUE(PumpUntil(1, 5000));
    const std::vector<std::wstring> expected = {L"    正在ping 999.1.1.1 具有32字节的数据：", L"    超时", L"    超时",
                                                L"    超时", L"    超时"};
    // The header shows the text without brackets, as for a real address, which means that it was
    // not looked up as a host name.
    EXPECT_EQ(All()[0].lines, expected);
    EXPECT_EQ(All()[0].code, 0);
}

// A target cut at a NUL byte would name another host: such a target resolves to nothing.
TEST(NetToolThread, TargetWithANulByteNamesNoHost) {
    const std::string target("127.0.0.1\0x", 11);
    const std::wstring shown = L"127.0.0.1" + std::wstring(1, L'\0') + L"x";
    ASSERT_TRUE(CSingleton<CNetToolThread>::Instance().StartPingResolve(nullptr, target, &Record));
    ASSERT_TRUE(CSingleton<CNetToolThread>::Instance().StartTraceRouteResolve(nullptr, target, &Record));
    ASSERT_TRUE(PumpUntil(2, 10000));
    const std::vector<std::wstring> ping = {L"    Ping 请求找不到主机 " + shown};
    const std::vector<std::wstring> trace = {L"    无法解析目标系统名称 " + shown};
    EXPECT_EQ(All()[0].lines, ping);
    EXPECT_EQ(All()[1].lines, trace);
}

// A request refused because no worker could be started is not run later by another one: its
// caller was told it would get no callback.
TEST(NetToolThread, ARequestRefusedForWantOfAThreadIsNeverRun) {
    pthread_attr_t saved, huge;
    ASSERT_EQ(0, pthread_getattr_default_np(&saved));
    ASSERT_EQ(0, pthread_attr_init(&huge));
    ASSERT_EQ(0, pthread_attr_setstacksize(&huge, size_t(1) << 46));  // no thread can have this stack
    ASSERT_EQ(0, pthread_setattr_default_np(&huge));
    int refused = 0, accepted = 0;
    const bool started = CSingleton<CNetToolThread>::Instance().StartDNSResolve(&refused, "abc.localhost", "none", &Record);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_FALSE(started);
    ASSERT_TRUE(CSingleton<CNetToolThread>::Instance().StartDNSResolve(&accepted, "abc.localhost", "none", &Record));
    ASSERT_TRUE(PumpUntil(1, 5000));
    nettool_results::PumpFor(200);
    ASSERT_EQ(All().size(), 1u);
    EXPECT_EQ(All()[0].user, &accepted);
}
