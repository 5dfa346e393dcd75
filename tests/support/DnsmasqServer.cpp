/*
 * Starts dnsmasq as a child process and holds the constructor until it replies over UDP. The
 * records become command-line options, next to a fixed probe name that WaitUntilAnswering asks for
 * repeatedly. A positive m_pid means there is a child to stop, and the destructor relies on that
 * when it sends SIGTERM and reaps the process.
 */
#include "support/DnsmasqServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/DnsFakeServer.h"

extern char** environ;

namespace {

// One A question for name; true when address:53 sends any reply within 200 ms.
bool Answers(const std::string& address, const std::string& name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const std::string query = dnswire::Header("\x12\x34", 0x0100, 1, 0) + dnswire::Question(dnswire::Name(name));
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd ready{fd, POLLIN, 0};
    // This wait also paces WaitUntilAnswering, which has no sleep of its own: at 200 ms a try, its
    // 5 seconds allow about 25 questions.
    const bool answered = poll(&ready, 1, 200) > 0;
    close(fd);
    return answered;
}

}  // namespace

DnsmasqServer::DnsmasqServer(const std::string& address, const std::vector<HostRecord>& hosts,
                             const std::vector<Cname>& cnames)
    : m_address(address) {
    std::vector<std::string> args{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts", "--no-poll", "--bind-interfaces", "--listen-address=" + address,
                                  "--port=53", "--user=root", "--pid-file=", "--no-dhcp-interface=lo",
                                  "--host-record=probe.dnsmasq.test,127.9.9.9"};
    // A host with two addresses yields two options with the same name.
    for (const HostRecord& host : hosts)
        for (const std::string& ip : host.ips) args.push_back("--host-record=" + host.name + "," + ip);
    for (const Cname& cname : cnames) args.push_back("--cname=" + cname.alias + "," + cname.target);

    std::vector<char*> argv;
    // argv borrows the buffers of these strings, so args must not change until the spawn has
    // returned.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&m_pid, "dnsmasq", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling an
        // unrelated process.
        m_pid = -1;
        return;
    }
    m_ok = WaitUntilAnswering("probe.dnsmasq.test");
}

DnsmasqServer::~DnsmasqServer() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
}

bool DnsmasqServer::WaitUntilAnswering(const std::string& probeName) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Answers(m_address, probeName)) return true;
        int status = 0;
        // A child that dies early ends the wait at once instead of using up the 5 seconds. After a
        // timeout m_pid stays set, so the destructor still stops the process.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;  // it ended: nothing left to stop
            return false;
        }
    }
    return false;
}
