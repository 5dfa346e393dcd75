#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qxvannic/nettools/DNSUdpQuery.h"
#include "tavrin/Export.h"
#include "tavrin/MainThreadTask.h"
#include "tavrin/SimpleThread.h"

// code 0 with the addresses joined by ";" (empty when the answer held none), or -1 with "".
typedef void (*DNSResolveCallback)(int code, void* user, const std::string& domain, const std::string& ipList);

// Runs callback(code, user, domain, ip list) on the main thread.
typedef MainThreadTask4<int, int, void*, void*, std::string, const std::string&, std::string, const std::string&>
    DNSResultTask;

// Resolves one domain to IPv4 addresses on a thread of its own with CDNSUdpQuery, against one
// given server or the built-in resolver table, and posts the result to the main thread. Start,
// stop and destruction belong to the owner's thread; a stopped run posts nothing.
class QXVANNIC_API CDNSThread : public CSimpleThread {
public:
    CDNSThread();
    // A copy takes the callback, strings and user value; it gets its own query object and runs
    // nothing until started.
    CDNSThread(const CDNSThread& other);
    CDNSThread& operator=(const CDNSThread& other);
    ~CDNSThread() override;

    // False when user or callback is null or the domain is shorter than 3 bytes; otherwise the
    // previous run is stopped (and waited for) and a new one started.
    bool StartDNSResolve(void* user, const std::string& domain, DNSResolveCallback callback);
    // The server (dotted IPv4 text) is stored first, whatever the checks decide, and stays for
    // every later run of this object.
    bool StartDNSResolve(void* user, const std::string& domain, const std::string& server, DNSResolveCallback callback);
    // Cancels the run in progress (no callback will come) and waits up to ms for its end.
    bool StopThread(uint32_t ms = kInfinite) override;

    // The built-in resolver table (dotted IPv4 texts, tried in order); a setting.
    static std::vector<std::string> GetDnsServerTable();
    static void SetDnsServerTable(const std::vector<std::string>& servers);

protected:
    void ThreadCallProc() override;

private:
    bool DNSResolveImpl();
    bool ResolveWith(const std::string& server, std::vector<std::string>& addresses);

    DNSResolveCallback m_pCallback = nullptr;
    std::string m_strDomain;
    std::string m_strDnsServer;
    void* m_pUser = nullptr;
    CDNSUdpQuery m_dnsQuery;
};
