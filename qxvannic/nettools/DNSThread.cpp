/*
 * Runs a DNS lookup on the object's own thread and posts the outcome to the main thread. Starting
 * stores the request and launches the thread, whose run tries one server or a snapshot of the
 * shared table until one answers. The run reads the request fields without a lock, so the code
 * that changes them stops the previous run first.
 */
#include "qxvannic/nettools/DNSThread.h"

#include <mutex>

#include "platform/UdpSocket.h"

namespace {

struct ServerTable {
    std::mutex lock;
    std::vector<std::string> servers{"223.5.5.5", "119.29.29.29", "114.114.114.114", "8.8.8.8"};
};

ServerTable& Servers() {
    static ServerTable table;
    return table;
}

std::string Join(const std::vector<std::string>& pieces) {
    std::string joined;
    for (const std::string& piece : pieces) {
        if (!joined.empty()) joined += ';';
        joined += piece;
    }
    return joined;
}

}  // namespace

std::vector<std::string> CDNSThread::GetDnsServerTable() {
    // The copy lets a run walk the list without the lock while the table is being replaced.
    std::lock_guard<std::mutex> guard(Servers().lock);
    return Servers().servers;
}

void CDNSThread::SetDnsServerTable(const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> guard(Servers().lock);
    Servers().servers = servers;
}

CDNSThread::CDNSThread() = default;

CDNSThread::CDNSThread(const CDNSThread& other)
    : CSimpleThread(),
      m_pCallback(other.m_pCallback),
      m_strDomain(other.m_strDomain),
      m_strDnsServer(other.m_strDnsServer),
      m_pUser(other.m_pUser) {}

CDNSThread& CDNSThread::operator=(const CDNSThread& other) {
    if (this == &other) return *this;
    StopThread(kInfinite);
    m_pCallback = other.m_pCallback;
    m_strDomain = other.m_strDomain;
    m_strDnsServer = other.m_strDnsServer;
    m_pUser = other.m_pUser;
    return *this;
}

CDNSThread::~CDNSThread() {
    // The run uses this object's strings and query, so nothing may be torn down before it ends;
    // after 500 ms the wait has no limit.
    if (!StopThread(500)) WaitForEnd(kInfinite);
    m_dnsQuery.Close();
}

bool CDNSThread::StartDNSResolve(void* user, const std::string& domain, DNSResolveCallback callback) {
    // These checks come before the stop, so a rejected call to this overload leaves the previous
    // run going.
    if (!user || !callback || domain.size() < 3) return false;
    if (!StopThread(500)) WaitForEnd(kInfinite);
    m_pUser = user;
    m_pCallback = callback;
    m_strDomain = domain;
    return StartThread();
}

bool CDNSThread::StartDNSResolve(void* user, const std::string& domain, const std::string& server,
                                 DNSResolveCallback callback) {
    if (IsRunning()) {
        // The run may be reading m_strDnsServer, so it has to end before the assignment, even if
        // the checks then reject the new request.
        if (!StopThread(500)) WaitForEnd(kInfinite);
    }
    m_strDnsServer = server;
    return StartDNSResolve(user, domain, callback);
}

bool CDNSThread::StopThread(uint32_t ms) {
    // The stop flag first: a run that has not reached its query yet sees it after its Reset.
    RequestStop();
    // Wakes a run that is waiting for a reply, and makes its attempts on further servers fail at
    // once.
    m_dnsQuery.Cancel();
    return CSimpleThread::StopThread(ms);
}

void CDNSThread::ThreadCallProc() { DNSResolveImpl(); }

bool CDNSThread::ResolveWith(const std::string& server, std::vector<std::string>& addresses) {
    uint32_t address = 0;
    if (!platform::ParseIpv4(server, address)) return false;
    return m_dnsQuery.Resolve(address, m_strDomain, addresses);
}

bool CDNSThread::DNSResolveImpl() {
    // A failed Reset needs no branch here: the query is then not ready, each Resolve returns false
    // and the run reports -1.
    m_dnsQuery.Reset();
    std::vector<std::string> addresses;
    bool resolved = false;
    if (!IsStopRequested()) {
        if (!m_strDnsServer.empty()) {
            resolved = ResolveWith(m_strDnsServer, addresses);
        } else {
            for (const std::string& server : GetDnsServerTable()) {
                resolved = ResolveWith(server, addresses);
                if (resolved || IsStopRequested()) break;
            }
        }
    }
    // Closes the socket but not the event, because the owner's thread may still call Cancel and
    // the next run's Reset needs the event open.
    m_dnsQuery.CloseSocket();
    if (IsStopRequested()) return true;
    if (resolved) {
        PostMainThreadTask<DNSResultTask>(m_pCallback, 0, m_pUser, m_strDomain, Join(addresses));
    } else {
        PostMainThreadTask<DNSResultTask>(m_pCallback, -1, m_pUser, m_strDomain, std::string());
    }
    return resolved;
}
