/*
 * Keeps one process-wide map from host name to a set of addresses and can fill it from a built-in
 * list. Pairs enter through CHttpBase::AddHostIpMapping, and the lookups read the same map.
 */
#include "qxvannic/http/HostTable.h"

#include <map>
#include <set>
#include <string>

#include "qxvannic/http/HttpBase.h"
#include "tavrin/CodeConversion.h"

namespace {

using HostIpMap = std::map<std::wstring, std::set<std::wstring>>;

// Two names of one server with two addresses each, two names of a second server sharing one
// address, and eight servers of one address each.
const HostAddressPair kImageHosts[] = {
    {L"img.localhost", L"127.0.0.11"},
    {L"img.localhost", L"127.0.0.12"},
    {L"www.img.localhost", L"127.0.0.11"},
    {L"www.img.localhost", L"127.0.0.12"},
    {L"pic.localhost", L"127.0.0.13"},
    {L"www.pic.localhost", L"127.0.0.13"},
    {L"img1.localhost", L"127.0.0.21"},
    {L"img2.localhost", L"127.0.0.22"},
    {L"img3.localhost", L"127.0.0.23"},
    {L"img4.localhost", L"127.0.0.24"},
    {L"img5.localhost", L"127.0.0.25"},
    {L"img6.localhost", L"127.0.0.26"},
    {L"img7.localhost", L"127.0.0.27"},
    {L"img8.localhost", L"127.0.0.28"},
};

// Built on first use, so it is ready even for a call made during static initialisation.
HostIpMap& Table() {
    static HostIpMap table;
    return table;
}

}  // namespace

// The count pointer may be null; otherwise it receives 14, the number of pairs, not of distinct
// names.
const HostAddressPair* BuiltinImageHostTable(size_t* count) {
    if (count) *count = sizeof(kImageHosts) / sizeof(kImageHosts[0]);
    return kImageHosts;
}

void RegisterBuiltinImageHosts() {
    for (const auto& pair : kImageHosts) CHttpBase::AddHostIpMapping(pair.host, pair.ip);
}

// Trims both parts before storing; the set drops a repeated address.
void CHttpBase::AddHostIpMapping(const std::wstring& host, const std::wstring& ip) {
    std::wstring trimmedHost = host;
    std::wstring trimmedIp = ip;
    CodeConversion::trim(trimmedHost);
    CodeConversion::trim(trimmedIp);
    Table()[trimmedHost].insert(trimmedIp);
}

bool CHttpBase::HasHostIpMapping(const std::wstring& host) { return Table().count(host) != 0; }

// Uses find because operator[] would insert the unknown name and make HasHostIpMapping true for
// it.
const std::set<std::wstring>& CHttpBase::GetHostMappingIpSet(const std::wstring& host) {
    static const std::set<std::wstring> empty;
    const auto it = Table().find(host);
    return it == Table().end() ? empty : it->second;
}
