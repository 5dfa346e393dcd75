/*
 * Tries DNS servers in turn through one reusable UDP query until one gives addresses, then posts
 * the outcome once. CancelTask comes from another thread and needs both of its signals. The task's
 * flag stays set, while the query's own cancel ends a wait in progress but is cleared by Reset.
 */
#include "qxvannic/nettools/NSLookUpTask.h"

#include "platform/UdpSocket.h"
#include "qxvannic/nettools/DNSThread.h"
#include "tavrin/CodeConversion.h"

CNSLookUpTask::CNSLookUpTask(const std::string& servers) : m_strDnsServers(servers) {}

CNSLookUpTask::~CNSLookUpTask() { m_dnsQuery.Close(); }

void CNSLookUpTask::CancelTask() {
    // The flag first: a run that has not reset its query yet sees it afterwards.
    MarkCancelled();
    m_dnsQuery.Cancel();
}

bool CNSLookUpTask::ResolveWith(const std::string& server, std::vector<std::string>& addresses) {
    uint32_t address = 0;
    // A server text that does not parse counts as a failed try, so the loop goes on to the next.
    if (!platform::ParseIpv4(server, address)) return false;
    return m_dnsQuery.Resolve(address, m_strTarget, addresses);
}

void CNSLookUpTask::RunTask() {
    m_dnsQuery.Reset();
    std::vector<std::string> servers;
    CodeConversion::SplitA(m_strDnsServers, ";", servers, true);
    if (servers.empty()) servers = CDNSThread::GetDnsServerTable();

    std::vector<std::string> addresses;
    bool resolved = false;
    // Reset wiped out a Cancel that came before it; the task's flag still stops the run here.
    if (!IsCancelled()) {
        for (const std::string& server : servers) {
            resolved = ResolveWith(server, addresses);
            if (resolved || IsCancelled()) break;
        }
    }
    m_dnsQuery.CloseSocket();
    if (IsCancelled()) return;

    std::string joined;
    for (const std::string& address : addresses) joined += (joined.empty() ? "" : ";") + address;
    PostResult(resolved ? 0 : -1, resolved ? joined : std::string(), {});
}
