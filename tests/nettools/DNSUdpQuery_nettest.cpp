// The UDP query against a fake server (exact bytes, faults) and dnsmasq, inside a private
// network namespace so that port 53 on 127.0.0.x is ours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "qxvannic/nettools/DNSUdpQuery.h"
#include "platform/UdpSocket.h"
#include "support/DnsFakeServer.h"
#include "support/DnsmasqServer.h"
#include "support/NetnsScope.h"

using namespace dnswire;
using Datagram = DnsFakeServer::Datagram;
using Via = DnsFakeServer::Via;

namespace {

// Resolve takes the server as a number; this lets the tests write it in dotted form.
uint32_t Address(const std::string& dotted) {
    uint32_t address = 0;
    platform::ParseIpv4(dotted, address);
    return address;
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class DnsUdpQueryNet : public testing::Test {
protected:
    void SetUp() override {
        QX_ENTER_PRIVATE_NETNS();
        // A query needs a successful Reset before Resolve. A failed assertion in SetUp keeps the
        // test body from running, so no test works with an unready query.
        ASSERT_TRUE(m_query.Reset());
    }

    CDNSUdpQuery m_query;
};

}  // namespace

TEST_F(DnsUdpQueryNet, QueryBytesOnTheWire) {
    DnsFakeServer server("127.0.0.2", DnsFakeServer::Answering({"10.0.0.7"}));
    ASSERT_TRUE(server.ok());
    std::vector<std::string> addresses;
    ASSERT_TRUE(m_query.Resolve(Address("127.0.0.2"), "a.bc.def", addresses));
    EXPECT_EQ(addresses, std::vector<std::string>{"10.0.0.7"});

    ASSERT_EQ(server.QueryCount(), 1u);
    const std::string sent = server.Queries()[0].bytes;
    // 12 bytes of header, 10 for the name (1+1, 1+2, 1+3 and the closing zero) and 4 for type and
    // class make 26.
    ASSERT_EQ(sent.size(), 26u);
    uint16_t id;
    std::memcpy(&id, sent.data(), 2);
    EXPECT_EQ(id, m_query.QueryId());  // the machine's own byte order
    // The length 24 is given because the bytes contain zeros. The literals are split so that a hex
    // escape does not swallow the letter after it: "\x01a" would be the single byte 0x1a. The
    // flags 0x0100 ask for recursion, and the other fields are in network byte order.
    EXPECT_EQ(sent.substr(2), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                          "\x01" "a" "\x02" "bc" "\x03" "def" "\x00"
                                          "\x00\x01\x00\x01", 24));
}

TEST_F(DnsUdpQueryNet, EveryQuestionGetsAFreshId) {
    DnsFakeServer server("127.0.0.2", DnsFakeServer::Answering({"10.0.0.7"}));
    ASSERT_TRUE(server.ok());
    std::vector<std::string> addresses;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(m_query.Resolve(Address("127.0.0.2"), "game.test", addresses));
    std::set<std::string> ids;
    for (const DnsQuery& q : server.Queries()) ids.insert(q.IdBytes());
    // Ids may repeat by chance, so six different ones cannot be demanded; more than one is enough
    // to rule out a fixed id.
    EXPECT_GT(ids.size(), 1u);
}

// The maker gets the query as received, so a case can copy its id and question and spoil just one
// thing.
struct IgnoredCase {
    const char* what;
    std::function<Datagram(const DnsQuery&)> make;
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.what; }

// Joins the ready query of the fixture with the parameter, so each case starts with a fresh
// CDNSUdpQuery.
class DnsIgnoredThenValid : public DnsUdpQueryNet, public testing::WithParamInterface<IgnoredCase> {};

// Each bad datagram is ignored; the valid reply after it is taken.
TEST_P(DnsIgnoredThenValid, ValidReplyAccepted) {
    const IgnoredCase& c = GetParam();
    DnsFakeServer server("127.0.0.2", [&c](const DnsQuery& q) {
        return std::vector<Datagram>{c.make(q), {DnsAnswer(q, {"10.9.9.9", "10.9.9.8"}), Via::Server, 20}};
    });
    ASSERT_TRUE(server.ok());
    std::vector<std::string> addresses;
    ASSERT_TRUE(m_query.Resolve(Address("127.0.0.2"), "api.game.test", addresses)) << c.what;
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.9.9.9", "10.9.9.8"})) << c.what;
}

// Each case departs from a good reply in one respect: the sender, the id, the question, the flags
// or the answer count. The generated names use the index because the labels contain spaces, which
// test names do not allow.
INSTANTIATE_TEST_SUITE_P(
    Faults, DnsIgnoredThenValid,
    testing::Values(
        IgnoredCase{"other address", [](const DnsQuery& q) { return Datagram{DnsAnswer(q, {"6.6.6.6"}), Via::OtherAddress}; }},
        IgnoredCase{"other port", [](const DnsQuery& q) { return Datagram{DnsAnswer(q, {"6.6.6.6"}), Via::OtherPort}; }},
        IgnoredCase{"other id",
                    [](const DnsQuery& q) {
                        std::string bytes = DnsAnswer(q, {"6.6.6.6"});
                        // Flipping one bit is enough to make the id differ; 0x5a, for example,
                        // becomes 0x5b.
                        bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
                        return Datagram{bytes};
                    }},
        IgnoredCase{"other question",
                    [](const DnsQuery& q) {
                        return Datagram{Header(q.IdBytes(), 0x8180, 1, 1) + Question(Name("evil.test")) +
                                        ARecord("6.6.6.6")};
                    }},
        IgnoredCase{"RCODE 2",
                    [](const DnsQuery& q) {
                        // The low four bits of the flags are the RCODE, so 0x8182 is an otherwise
                        // normal reply with code 2.
                        return Datagram{Header(q.IdBytes(), 0x8182, 1, 1) + q.QuestionBytes() + ARecord("6.6.6.6")};
                    }},
        IgnoredCase{"truncated",
                    [](const DnsQuery& q) {
                        // 0x8380 is 0x8180 with the truncation bit 0x0200 added.
                        return Datagram{Header(q.IdBytes(), 0x8380, 1, 1) + q.QuestionBytes() + ARecord("6.6.6.6")};
                    }},
        IgnoredCase{"no answers",
                    [](const DnsQuery& q) { return Datagram{Header(q.IdBytes(), 0x8180, 1, 0) + q.QuestionBytes()}; }}),
    [](const testing::TestParamInfo<IgnoredCase>& info) { return "fault" + std::to_string(info.index); });

// An error reply is passed over like the other ignored ones, so Resolve waits its full time for a
// better one before it fails. The caller's vector is left as it was.
TEST_F(DnsUdpQueryNet, ErrorReplyOnlyFailsAfterTheWait) {
    DnsFakeServer server("127.0.0.2", [](const DnsQuery& q) {
        return std::vector<Datagram>{{Header(q.IdBytes(), 0x8183, 1, 0) + q.QuestionBytes()}};
    });
    ASSERT_TRUE(server.ok());
    std::vector<std::string> addresses{"untouched"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), "missing.game.test", addresses));
    EXPECT_GE(MillisSince(start), 1500);
    EXPECT_EQ(addresses, std::vector<std::string>{"untouched"});
}

TEST_F(DnsUdpQueryNet, MalformedReplyFailsAtOnce) {
    DnsFakeServer server("127.0.0.2", [](const DnsQuery& q) {
        // The record announces 300 bytes of data, but only 4 follow.
        const std::string overlong = Pointer(12) + U16(1) + U16(1) + U32(60) + U16(300) + Ipv4("6.6.6.6");
        // The good reply 50 ms later must not help: a malformed reply from the right server with
        // the right id ends the query, unlike an ignored one.
        return std::vector<Datagram>{{Header(q.IdBytes(), 0x8180, 1, 1) + q.QuestionBytes() + overlong},
                                     {DnsAnswer(q, {"10.0.0.1"}), Via::Server, 50}};
    });
    ASSERT_TRUE(server.ok());
    std::vector<std::string> addresses{"untouched"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), "api.game.test", addresses));
    EXPECT_LT(MillisSince(start), 1000);
    EXPECT_EQ(addresses, std::vector<std::string>{"untouched"});
}

TEST_F(DnsUdpQueryNet, NothingIsSentForBadNames) {
    DnsFakeServer server("127.0.0.2", DnsFakeServer::Answering({"10.0.0.1"}));
    ASSERT_TRUE(server.ok());
    std::vector<std::string> addresses;
    // One label of 64 bytes breaks the limit of 63.
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), std::string(64, 'a') + ".test", addresses));
    std::string longName;
    // Each label has only 60 bytes and is allowed by itself, so it is the total length that gets
    // this name refused.
    for (int i = 0; i < 5; ++i) longName += std::string(60, 'a' + i) + ".";  // 305 bytes encoded
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), longName, addresses));
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), "", addresses));
    // Empty labels are skipped, which leaves this name with none at all.
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), "..", addresses));
    // Gives a datagram sent by mistake time to reach the server before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.QueryCount(), 0u);
}

TEST_F(DnsUdpQueryNet, CancelFromAnotherThreadEndsTheWait) {
    DnsFakeServer server("127.0.0.2", DnsFakeServer::Silent());
    ASSERT_TRUE(server.ok());
    std::thread canceller([this] {
        // 200 ms falls well inside the wait for the silent server, so the call has to be ended by
        // Cancel and not by its own time limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_query.Cancel();
    });
    std::vector<std::string> addresses;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), "api.game.test", addresses));
    EXPECT_LT(MillisSince(start), 1000);
    canceller.join();
    // The cancelled state persists: this call fails without sending, which is why the server still
    // counts one query.
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), "api.game.test", addresses));  // until the next Reset
    EXPECT_EQ(server.QueryCount(), 1u);
    ASSERT_TRUE(m_query.Reset());
    // Reset undoes a Cancel but not a Close; after Close both Reset and Resolve fail.
    m_query.Close();
    EXPECT_FALSE(m_query.Reset());  // no event any more
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.2"), "api.game.test", addresses));
}

TEST_F(DnsUdpQueryNet, RealServer) {
    DnsmasqServer dnsmasq("127.0.0.3", {{"three.game.test", {"10.1.0.1", "10.1.0.2", "10.1.0.3"}},
                                        {"edge.game.test", {"10.2.0.1"}}},
                          {{"www.game.test", "edge.game.test"}});
    ASSERT_TRUE(dnsmasq.ok());
    std::vector<std::string> addresses;
    ASSERT_TRUE(m_query.Resolve(Address("127.0.0.3"), "three.game.test", addresses));
    // A server may rotate the order of several addresses, so they are sorted before the
    // comparison.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.1.0.1", "10.1.0.2", "10.1.0.3"}));
    ASSERT_TRUE(m_query.Resolve(Address("127.0.0.3"), "www.game.test", addresses));
    // The alias is followed within the reply and only the address is returned. The three addresses
    // of the previous call are gone, so a success replaces the vector's contents.
    EXPECT_EQ(addresses, std::vector<std::string>{"10.2.0.1"});
    EXPECT_FALSE(m_query.Resolve(Address("127.0.0.3"), "unknown.game.test", addresses));
}
