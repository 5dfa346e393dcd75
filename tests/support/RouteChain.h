#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

// A line of network namespaces behind the calling thread's own (the client, made first with
// EnterPrivateNetns): `routers` forwarding namespaces, then the destination. Link k joins node k
// and node k + 1 (node 0 is the client) as 10.77.k.1 and 10.77.k.2, so the destination is
// 10.77.R.2 and router k sends its time-exceeded replies from 10.77.(k-1).2. Each namespace is
// held by a child process that ends with the object or with the test process.
class RouteChain {
public:
    explicit RouteChain(int routers);
    ~RouteChain();
    RouteChain(const RouteChain&) = delete;
    RouteChain& operator=(const RouteChain&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    std::string Destination() const;
    // Router k (from 1) as the client sees it in a trace.
    static std::string RouterAddress(int k);
    // The destination drops every echo request.
    bool SilenceDestination();
    // Runs a shell command in node (0 the client, routers + 1 the destination); true on exit 0.
    bool RunIn(int node, const std::string& command) const;
    // A socket(domain, type, protocol) that lives in node's namespace, or -1.
    int OpenSocketIn(int node, int domain, int type, int protocol) const;

private:
    bool Build();
    bool Step(int node, const std::string& command);

    int m_routers;
    std::vector<pid_t> m_holders;  // node k's holder at k - 1
    std::string m_error;
};

// Removes the right to open raw sockets from the calling thread (and the threads it creates
// afterwards); true when done.
bool DropRawSocketRight();
// Lets every group of this network namespace open datagram ICMP sockets (or none).
bool AllowDatagramPing(bool allow);
#include <gtest/gtest.h>

// In a test body: the private hosts file, or skip when the process may not (not root).
#define QX_USE_PRIVATE_HOSTS_FILE(hosts)                                      \
    do {                                                                      \
        std::string qx_hosts_reason;                                          \
        if (!UsePrivateHostsFile((hosts), &qx_hosts_reason)) {                \
            if (::geteuid() != 0) GTEST_SKIP() << qx_hosts_reason;            \
            FAIL() << qx_hosts_reason;                                        \
        }                                                                     \
    } while (0)

// In a test body: runs a set-up step (a fixture function), ending the test when it failed or skipped.
#define QX_SET_UP_OR_END(step)                                               \
    do {                                                                      \
        step;                                                                 \
        if (HasFatalFailure() || IsSkipped()) return;                         \
    } while (0)

// Puts files of the given content over /etc/hosts and /etc/nsswitch.conf ("hosts: files"), in a
// private mount namespace of the calling process. Call first, before threads exist.
bool UsePrivateHostsFile(const std::string& hosts, std::string* reason = nullptr);
