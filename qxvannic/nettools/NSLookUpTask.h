#pragma once

#include <string>

#include "qxvannic/nettools/DNSUdpQuery.h"
#include "qxvannic/nettools/NetToolTask.h"

// Resolves the target over UDP against the given servers, or the built-in resolver table, in
// order until one answers. Posts 0 and the addresses joined by ";", or -1 and ""; a cancelled
// look-up posts nothing.
class QXVANNIC_API CNSLookUpTask : public CNetToolTask {
public:
    // servers: dotted IPv4 texts separated by ";", empty for the built-in table.
    explicit CNSLookUpTask(const std::string& servers = std::string());
    ~CNSLookUpTask() override;

    void RunTask() override;
    void CancelTask() override;

private:
    bool ResolveWith(const std::string& server, std::vector<std::string>& addresses);

    std::string m_strDnsServers;
    CDNSUdpQuery m_dnsQuery;
};
