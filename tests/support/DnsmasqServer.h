#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A real DNS server: dnsmasq on address:53 with no upstream, answering only the records it is
// given. Meant for a private network namespace (see NetnsScope.h).
class DnsmasqServer {
public:
    struct HostRecord {
        std::string name;
        std::vector<std::string> ips;
    };
    struct Cname {
        std::string alias;
        std::string target;
    };

    DnsmasqServer(const std::string& address, const std::vector<HostRecord>& hosts,
                  const std::vector<Cname>& cnames = {});
    ~DnsmasqServer();
    DnsmasqServer(const DnsmasqServer&) = delete;
    DnsmasqServer& operator=(const DnsmasqServer&) = delete;

    // True once the server answers queries.
    bool ok() const { return m_ok; }

private:
    bool WaitUntilAnswering(const std::string& probeName);

    std::string m_address;
    pid_t m_pid = -1;
    bool m_ok = false;
};
