// Name encoding and reply checking of the UDP DNS query, on bytes alone.
#include <gtest/gtest.h>

#include <cstring>

#include "qxvannic/nettools/DNSUdpQuery.h"
#include "platform/UdpSocket.h"
#include "support/DnsFakeServer.h"

using namespace dnswire;

namespace {

// The two bytes differ, so an id read in the wrong byte order does not match by accident.
const std::string kId("\x5a\xa5", 2);

// Copies the bytes as they stand, giving the value in the machine's own order: 0xa55a on a
// little-endian machine. CheckReply is expected to compare the id the same way, without
// conversion.
uint16_t IdValue() {
    uint16_t id;
    std::memcpy(&id, kId.data(), 2);
    return id;
}

// 300 bytes are more than the 255 a DNS name may take, so a refusal here comes from the name and
// not from the buffer. The length is taken from written because the encoding contains a zero byte.
std::string Encoded(const std::string& name) {
    uint8_t out[300];
    size_t written = 0;
    if (!CDNSUdpQuery::EncodeLabels(name, out, sizeof out, written)) return "<refused>";
    return std::string(reinterpret_cast<const char*>(out), written);
}

// Gives the list as one string for comparison, with semicolons between entries; an empty list
// gives an empty string.
std::string Dotted(const std::vector<uint32_t>& addresses) {
    std::string text;
    for (uint32_t a : addresses) text += (text.empty() ? "" : ";") + platform::FormatIpv4(a);
    return text;
}

}  // namespace

TEST(DnsEncodeLabels, LabelsAndSkippedEmptyOnes) {
    // Each label follows its length byte and a zero closes the name: 2 + 3 + 4 + 1 = 10 bytes. The
    // explicit length keeps that final zero in the string.
    const std::string expected("\x01" "a" "\x02" "bc" "\x03" "def" "\x00", 10);
    EXPECT_EQ(Encoded("a.bc.def"), expected);
    EXPECT_EQ(Encoded("a..bc.def."), expected);
    EXPECT_EQ(Encoded(".a.bc.def"), expected);
    // 63 is the longest label allowed; its length byte is 0x3f, the largest value that leaves the
    // top two bits free for marking pointers.
    EXPECT_EQ(Encoded(std::string(63, 'x')), std::string(1, '\x3f') + std::string(63, 'x') + '\0');
}

TEST(DnsEncodeLabels, Refusals) {
    EXPECT_EQ(Encoded(std::string(64, 'x') + ".com"), "<refused>");  // label over 63 bytes
    EXPECT_EQ(Encoded(""), "<refused>");
    EXPECT_EQ(Encoded("..."), "<refused>");
    uint8_t out[16];
    size_t written = 0;
    // The first label's length byte and the closing zero are the two extra bytes, since each dot's
    // place is taken by a length byte. "abc.def" has 7 characters and needs 9, so 8 fails and 9
    // just fits.
    EXPECT_FALSE(CDNSUdpQuery::EncodeLabels("abc.def", out, 8, written));  // needs length + 2
    EXPECT_TRUE(CDNSUdpQuery::EncodeLabels("abc.def", out, 9, written));
    EXPECT_EQ(written, 9u);
}

TEST(DnsDecodeLabels, RootPointersAndBounds) {
    char out[CDNSUdpQuery::kNameSize];
    // Starts at a value no result here can have, so a decoder that left it unset would be noticed.
    size_t consumed = 99;
    const uint8_t root[] = {0};
    // The last argument is the start of the message, from which pointers are counted. A name
    // without pointers can do without it.
    ASSERT_TRUE(CDNSUdpQuery::DecodeLabels(root, root + 1, consumed, out, sizeof out, nullptr));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(consumed, 1u);

    // "www" then a pointer to "example.com" at offset 0.
    const std::string message = Name("example.com") + "\x03www" + Pointer(0);
    const auto* m = reinterpret_cast<const uint8_t*>(message.data());
    // "example.com" takes 1 + 7 + 1 + 3 + 1 = 13 bytes, so the second name begins at offset 13.
    const size_t at = Name("example.com").size();
    ASSERT_TRUE(CDNSUdpQuery::DecodeLabels(m + at, m + message.size(), consumed, out, sizeof out, m));
    EXPECT_STREQ(out, "www.example.com");
    EXPECT_EQ(consumed, 6u);  // the label and the 2-byte pointer
    // The same bytes without a message start are refused, because the pointer cannot be resolved.
    EXPECT_FALSE(CDNSUdpQuery::DecodeLabels(m + at, m + message.size(), consumed, out, sizeof out, nullptr));

    // A name that would run past the end, a pointer past the end, a pointer loop.
    const std::string cut = "\x05" "abc";
    // The length byte promises 5 characters and the data ends after 3.
    const auto* c = reinterpret_cast<const uint8_t*>(cut.data());
    EXPECT_FALSE(CDNSUdpQuery::DecodeLabels(c, c + cut.size(), consumed, out, sizeof out, nullptr));
    const std::string outside = Pointer(40);
    const auto* o = reinterpret_cast<const uint8_t*>(outside.data());
    // The message is 2 bytes long, so offset 40 lies outside it.
    EXPECT_FALSE(CDNSUdpQuery::DecodeLabels(o, o + 2, consumed, out, sizeof out, o));
    // The pointer leads back to the label in front of it, so following it without a limit would
    // add "a." forever. The decoder has to give up instead.
    const std::string loop = "\x01" "a" + Pointer(0);
    const auto* l = reinterpret_cast<const uint8_t*>(loop.data());
    EXPECT_FALSE(CDNSUdpQuery::DecodeLabels(l, l + loop.size(), consumed, out, sizeof out, l));

    // 127 characters fit the 128-byte buffer with the zero, 128 do not.
    const std::string fits = std::string(63, 'a') + "." + std::string(63, 'b');
    // 63 + 1 + 63 makes 127 characters, so both the label limit and the buffer limit are reached
    // at once.
    const std::string fitsBytes = Name(fits);
    const auto* f = reinterpret_cast<const uint8_t*>(fitsBytes.data());
    EXPECT_TRUE(CDNSUdpQuery::DecodeLabels(f, f + fitsBytes.size(), consumed, out, sizeof out, nullptr));
    const std::string tooLong = Name(fits + ".c");
    const auto* t = reinterpret_cast<const uint8_t*>(tooLong.data());
    EXPECT_FALSE(CDNSUdpQuery::DecodeLabels(t, t + tooLong.size(), consumed, out, sizeof out, nullptr));
}

// One row of the table below. The addresses are written in the form Dotted gives and are compared
// only for accepted replies.
struct ReplyCase {
    const char* what;
    std::string bytes;
    CDNSUdpQuery::ReplyCheck expected;
    std::string addresses;  // when accepted
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.what; }

class DnsCheckReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(DnsCheckReply, Table) {
    const ReplyCase& c = GetParam();
    // The leftover entry shows whether an accepted reply replaces the list: the CNAME-only case
    // expects an empty result and would fail if 123 were still there.
    std::vector<uint32_t> addresses{123};
    const auto check = CDNSUdpQuery::CheckReply(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                                IdValue(), "api.game.test", addresses);
    // The enum is compared as int so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(check), static_cast<int>(c.expected)) << c.what;
    if (c.expected == CDNSUdpQuery::ReplyCheck::Accepted) {
        EXPECT_EQ(Dotted(addresses), c.addresses) << c.what;
    }
}

// These strings follow the header in the cases below. Globals of one source file are initialised
// from top to bottom, so they have to stand before the table that uses them.
const std::string kQ = Question(Name("api.game.test"));
// Pointer(12) names the owner by pointing at the question, which starts right after the 12-byte
// header. Type 5 is CNAME.
const std::string kCname = Record(Pointer(12), 5, Name("edge.cdn.test"));
const std::string kA1 = ARecord("10.0.0.1");
const std::string kA2 = ARecord("10.0.0.2");

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsCheckReply,
    testing::Values(
        ReplyCase{"two A and a CNAME", Header(kId, 0x8180, 1, 3) + kQ + kCname + kA1 + kA2,
                  CDNSUdpQuery::ReplyCheck::Accepted, "10.0.0.1;10.0.0.2"},
        ReplyCase{"CNAME only", Header(kId, 0x8180, 1, 1) + kQ + kCname, CDNSUdpQuery::ReplyCheck::Accepted, ""},
        ReplyCase{"AA and RA set, question echoed in upper case",
                  Header(kId, 0x8580, 1, 1) + Question(Name("API.Game.TEST")) + kA1,
                  CDNSUdpQuery::ReplyCheck::Accepted, "10.0.0.1"},
        ReplyCase{"A record with a long RDATA takes the first 4 bytes",
                  Header(kId, 0x8180, 1, 1) + kQ + Record(Pointer(12), 1, Ipv4("10.1.1.1") + "xx"),
                  CDNSUdpQuery::ReplyCheck::Accepted, "10.1.1.1"},
        ReplyCase{"other record types are skipped",
                  Header(kId, 0x8180, 1, 2) + kQ + Record(Pointer(12), 28, std::string(16, '\1')) + kA2,
                  CDNSUdpQuery::ReplyCheck::Accepted, "10.0.0.2"},
        ReplyCase{"wrong id", Header("\x5a\xa6", 0x8180, 1, 1) + kQ + kA1, CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"id bytes swapped", Header("\xa5\x5a", 0x8180, 1, 1) + kQ + kA1, CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"RCODE 3", Header(kId, 0x8183, 1, 1) + kQ + kA1, CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"truncated", Header(kId, 0x8380, 1, 1) + kQ + kA1, CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"not a reply", Header(kId, 0x0100, 1, 1) + kQ + kA1, CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"no recursion desired", Header(kId, 0x8080, 1, 1) + kQ + kA1, CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"no answers", Header(kId, 0x8180, 1, 0) + kQ, CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"another name", Header(kId, 0x8180, 1, 1) + Question(Name("api.game.tes")) + kA1,
                  CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"a question name that only starts like ours",
                  Header(kId, 0x8180, 1, 1) + Question(std::string("\x03" "api" "\x04" "game" "\x06" "test\0x" "\x00", 17)) +
                      kA1,
                  CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"another type", Header(kId, 0x8180, 1, 1) + Question(Name("api.game.test"), 28) + kA1,
                  CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"no question", Header(kId, 0x8180, 0, 1) + Record(Name("api.game.test"), 1, Ipv4("10.0.0.1")),
                  CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"short header", kId + std::string("\x81\x80", 2), CDNSUdpQuery::ReplyCheck::Ignored, ""},
        ReplyCase{"question name by pointer", Header(kId, 0x8180, 1, 1) + Question(Pointer(12)) + kA1,
                  CDNSUdpQuery::ReplyCheck::Malformed, ""},
        ReplyCase{"question cut short", Header(kId, 0x8180, 1, 1) + kQ.substr(0, kQ.size() - 2),
                  CDNSUdpQuery::ReplyCheck::Malformed, ""},
        ReplyCase{"RDLENGTH past the received bytes",
                  Header(kId, 0x8180, 1, 1) + kQ + Pointer(12) + U16(1) + U16(1) + U32(60) + U16(200) +
                      Ipv4("10.0.0.1"),
                  CDNSUdpQuery::ReplyCheck::Malformed, ""},
        ReplyCase{"A record with RDLENGTH 2", Header(kId, 0x8180, 1, 1) + kQ + Record(Pointer(12), 1, "\x0a\x01"),
                  CDNSUdpQuery::ReplyCheck::Malformed, ""},
        ReplyCase{"answer cut inside its fixed fields", Header(kId, 0x8180, 1, 1) + kQ + Pointer(12) + U16(1),
                  CDNSUdpQuery::ReplyCheck::Malformed, ""},
        ReplyCase{"fewer answers than counted", Header(kId, 0x8180, 1, 2) + kQ + kA1,
                  CDNSUdpQuery::ReplyCheck::Malformed, ""},
        ReplyCase{"answer name pointer loop", Header(kId, 0x8180, 1, 1) + kQ + Pointer(static_cast<uint16_t>(12 + kQ.size())) +
                      U16(1) + U16(1) + U32(60) + U16(4) + Ipv4("10.0.0.1"),
                  CDNSUdpQuery::ReplyCheck::Malformed, ""},
        ReplyCase{"answer name pointer outside", Header(kId, 0x8180, 1, 1) + kQ + Record(Pointer(0x3fff), 1, Ipv4("1.2.3.4")),
                  CDNSUdpQuery::ReplyCheck::Malformed, ""},
        ReplyCase{"CNAME data that is no name", Header(kId, 0x8180, 1, 1) + kQ + Record(Pointer(12), 5, "\x09" "abc"),
                  CDNSUdpQuery::ReplyCheck::Malformed, ""}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return "case" + std::to_string(info.index); });
