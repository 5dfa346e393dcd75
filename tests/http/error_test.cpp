/*
 * Checks how a request's error record is reduced to one 64-bit value, and how the static host
 * table maps host names to sets of addresses. An error value holds its kind above the low 32 bits
 * and its code in them; the record tests write entries by kind name and then ask UpdateErrorCode
 * for the result. The host tests share one process-wide table that is not cleared between them, so
 * the set sizes they expect depend on nothing else adding addresses for the same hosts.
 */
#include <gtest/gtest.h>

#include "qxvannic/http/HostTable.h"
#include "qxvannic/http/HttpBase.h"

namespace {

class RecordOnlyTask : public CHttpBase {
public:
    RecordOnlyTask() : CHttpBase(nullptr, nullptr) {}
    void Done(int, int) override {}
    ProtoValue& Record() { return m_errorInfo; }
};

}  // namespace

TEST(ErrorKinds, TableNamesTheNineKinds) {
    const wchar_t* const* names = error_type_str();
    const wchar_t* expected[] = {L"ok", L"sys", L"crt", L"user", L"http", L"curl", L"webkit", L"dp", L"net"};
    for (int i = 0; i < kHttpErrorKindCount; ++i) EXPECT_STREQ(names[i], expected[i]);
    // The code is cut to 32 bits before the kind goes above it: -1 fills the low half with
    // FFFFFFFF and leaves the 5 intact.
    EXPECT_EQ(MakeHttpError(5, -1), 0x5FFFFFFFFull);
    EXPECT_EQ(HttpErrorKindOf(MakeHttpError(3, 3002)), 3);
    EXPECT_EQ(HttpErrorCodeOf(MakeHttpError(3, 3002)), 3002);
}

// In these cases sys wins over user and http over curl. A zero code gives way to the next kind, so
// sys 0 with user 7 yields user 7, but http 0 is an error because it lies outside the accepted
// statuses. Entries for crt, webkit, dp and net alone yield 0.
TEST(ErrorKinds, RecordTurnsIntoOneValueByPrecedence) {
    struct Entry { const wchar_t* kind; int code; };
    const struct { std::vector<Entry> record; uint64_t value; } cases[] = {
        {{}, 0},
        {{{L"http", 200}}, 0},
        {{{L"http", 301}}, 0},
        {{{L"http", 399}}, 0},
        {{{L"http", 99}}, MakeHttpError(4, 99)},
        {{{L"http", 400}}, MakeHttpError(4, 400)},
        {{{L"http", 0}}, MakeHttpError(4, 0)},
        {{{L"http", 404}, {L"curl", 28}}, MakeHttpError(4, 404)},
        {{{L"sys", 0}, {L"user", 7}}, MakeHttpError(3, 7)},
        {{{L"sys", 5}, {L"user", 7}}, MakeHttpError(1, 5)},
        {{{L"crt", 1}, {L"webkit", 2}, {L"dp", 3}, {L"net", 4}}, 0},
        {{{L"curl", -1}}, 0x5FFFFFFFFull},
        {{{L"curl", 0}, {L"http", 200}}, 0},
    };
    for (const auto& c : cases) {
        RecordOnlyTask task;
        for (const auto& e : c.record) task.Record()[e.kind][L"code"] = e.code;
        EXPECT_EQ(task.UpdateErrorCode(), c.value) << c.record.size();
    }
    RecordOnlyTask task;
    task.Record()[L"http"] = ProtoValue::MakeObject();  // no "code": reads 0, an HTTP error
    EXPECT_EQ(task.UpdateErrorCode(), MakeHttpError(4, 0));
    // Reading the record must not add the kinds it lacks, as indexing with [] would.
    EXPECT_FALSE(task.Record().has_member(L"sys"));
}

TEST(HostTable, TrimsOnAddAndMatchesExactly) {
    CHttpBase::AddHostIpMapping(L"  cdn.localhost ", L" 10.0.0.2\t");
    CHttpBase::AddHostIpMapping(L"cdn.localhost", L"10.0.0.2");
    CHttpBase::AddHostIpMapping(L"cdn.localhost", L"9.0.0.1");
    EXPECT_TRUE(CHttpBase::HasHostIpMapping(L"cdn.localhost"));
    EXPECT_FALSE(CHttpBase::HasHostIpMapping(L"  cdn.localhost "));
    EXPECT_FALSE(CHttpBase::HasHostIpMapping(L"CDN.localhost"));
    const auto& set = CHttpBase::GetHostMappingIpSet(L"cdn.localhost");
    EXPECT_EQ(std::vector<std::wstring>(set.begin(), set.end()), (std::vector<std::wstring>{L"10.0.0.2", L"9.0.0.1"}));
    CHttpBase::AddHostIpMapping(L"cdn.localhost", L"10.0.0.3");
    EXPECT_EQ(set.size(), 3u);  // the same set grows in place
    const auto& none = CHttpBase::GetHostMappingIpSet(L"none.localhost");
    EXPECT_TRUE(none.empty());
    // Unknown hosts share one empty set, so a lookup adds no entry of its own for them.
    EXPECT_EQ(&none, &CHttpBase::GetHostMappingIpSet(L"other.localhost"));
}

TEST(HostTable, BuiltinTableStaysOnLoopback) {
    size_t count = 0;
    const HostAddressPair* pairs = BuiltinImageHostTable(&count);
    ASSERT_EQ(count, 14u);
    std::set<std::wstring> hosts, addresses;
    for (size_t i = 0; i < count; ++i) {
        const std::wstring host = pairs[i].host, ip = pairs[i].ip;
        hosts.insert(host);
        addresses.insert(ip);
        EXPECT_EQ(ip.rfind(L"127.", 0), 0u) << ip;
        EXPECT_GE(host.size(), 10u);
        EXPECT_EQ(host.substr(host.size() - 10), L".localhost") << host;
    }
    // Fourteen pairs over twelve hosts and eleven addresses: a host may have several addresses,
    // and hosts may share one.
    EXPECT_EQ(hosts.size(), 12u);
    EXPECT_EQ(addresses.size(), 11u);
    RegisterBuiltinImageHosts();
    RegisterBuiltinImageHosts();  // again: unchanged
    EXPECT_EQ(CHttpBase::GetHostMappingIpSet(L"img.localhost").size(), 2u);
    EXPECT_EQ(CHttpBase::GetHostMappingIpSet(L"pic.localhost"), CHttpBase::GetHostMappingIpSet(L"www.pic.localhost"));
}
