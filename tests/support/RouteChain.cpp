/*
 * Builds a routed network on one machine for trace and ping tests. The constructor runs Build,
 * which starts one holder process per namespace, joins neighbours with veth pairs and then sets
 * the routes; the first failing command ends it and is kept as the error. Later calls enter a node
 * through its holder's /proc entry, so the holders must live as long as the chain is used. The
 * free functions change the privileges, ping setting or hosts files that the calling test sees.
 */
#include "support/RouteChain.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// The first three octets of link k's /24 network; callers append the host part, as in Link(2) +
// ".1" for 10.77.2.1.
std::string Link(int k) { return "10.77." + std::to_string(k); }

// A child process in a network namespace of its own, waiting to be killed.
pid_t SpawnHolder() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel sends this signal when the thread that forked ends, so no holder outlives it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        // The byte is sent only after unshare, so the parent cannot enter the child's namespace
        // while it is still the old one.
        if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, read returns 0 instead of waiting forever when the child
    // dies without reporting.
    close(ready[1]);
    char ok = 0;
    const bool started = pid > 0 && read(ready[0], &ok, 1) == 1 && ok;
    close(ready[0]);
    if (!started && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // After a failed fork this is already -1.
    return pid;
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing before the test brings out write errors that buffering would hide.
    return static_cast<bool>(out.flush());
}

}  // namespace

RouteChain::RouteChain(int routers) : m_routers(routers) {
    if (!Build() && m_error.empty()) m_error = "set-up failed";
}

RouteChain::~RouteChain() {
    for (pid_t pid : m_holders) {
        kill(pid, SIGKILL);
        // Reaping leaves no zombie behind.
        waitpid(pid, nullptr, 0);
    }
}

std::string RouteChain::Destination() const { return Link(m_routers) + ".2"; }

std::string RouteChain::RouterAddress(int k) { return Link(k - 1) + ".2"; }

bool RouteChain::SilenceDestination() {
    return RunIn(m_routers + 1, "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all");
}

bool RouteChain::RunIn(int node, const std::string& command) const {
    // The command stands in single quotes, so it must not contain any itself.
    std::string line = "sh -c '" + command + "' >/dev/null 2>&1";
    if (node > 0) line = "nsenter --net=/proc/" + std::to_string(m_holders[node - 1]) + "/ns/net " + line;
    return std::system(line.c_str()) == 0;
}

int RouteChain::OpenSocketIn(int node, int domain, int type, int protocol) const {
    if (node == 0) return socket(domain, type, protocol);
    int fd = -1;
    // setns moves only the calling thread, so a thread of its own does it.
    std::thread opener([&] {
        // Node 0 is the caller's own namespace and has no holder, which shifts the index by one.
        const std::string path = "/proc/" + std::to_string(m_holders[node - 1]) + "/ns/net";
        const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The socket stays bound to the namespace it was created in, even after this thread ends
        // and the descriptor is used elsewhere.
        if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd = socket(domain, type, protocol);
        if (ns >= 0) close(ns);
    });
    opener.join();
    return fd;
}

bool RouteChain::Step(int node, const std::string& command) {
    if (RunIn(node, command)) return true;
    m_error = "node " + std::to_string(node) + ": " + command;
    return false;
}

bool RouteChain::Build() {
    const int nodes = m_routers + 2;
    // All holders have to exist before the links, since each link moves its far end into the next
    // node.
    for (int node = 1; node < nodes; ++node) {
        const pid_t pid = SpawnHolder();
        if (pid < 0) {
            m_error = "cannot make a namespace";
            return false;
        }
        m_holders.push_back(pid);
    }
    for (int k = 0; k + 1 < nodes; ++k) {
        const std::string left = "l" + std::to_string(k) + "a", right = "l" + std::to_string(k) + "b";
        if (!Step(k, "ip link add " + left + " type veth peer name " + right + " netns " +
                         std::to_string(m_holders[k])) ||
            !Step(k, "ip addr add " + Link(k) + ".1/24 dev " + left + " && ip link set " + left + " up") ||
            !Step(k + 1, "ip link set lo up && ip addr add " + Link(k) + ".2/24 dev " + right + " && ip link set " +
                             right + " up")) {
            return false;
        }
    }
    if (!Step(0, "ip route add default via " + Link(0) + ".2")) return false;
    for (int router = 1; router <= m_routers; ++router) {
        // Forwarding is off by default in a new namespace, and a rate limit of 0 keeps the kernel
        // from holding back time-exceeded replies during quick probes.
        std::string routes = "echo 1 > /proc/sys/net/ipv4/ip_forward && echo 0 > /proc/sys/net/ipv4/icmp_ratelimit"
                             " && ip route add 10.77.0.0/16 via " + Link(router) + ".2";
        for (int k = 0; k + 1 < router; ++k) routes += " && ip route add " + Link(k) + ".0/24 via " + Link(router - 1) + ".1";
        if (!Step(router, routes)) return false;
    }
    return Step(nodes - 1, "ip route add default via " + Link(m_routers) + ".1");
}

bool DropRawSocketRight() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface uses two 32-bit words per set; CAP_NET_RAW lies in the first.
    // Reading them before the change keeps the other capabilities.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_NET_RAW);
    return syscall(SYS_capset, &header, data) == 0;
}

bool AllowDatagramPing(bool allow) {
    // A range whose start exceeds its end holds no group, so "1 0" shuts everyone out.
    return WriteFile("/proc/sys/net/ipv4/ping_group_range", allow ? "0 2147483647\n" : "1 0\n");
}

bool UsePrivateHostsFile(const std::string& hosts, std::string* reason) {
    const auto fail = [reason](const std::string& what) {
        if (reason) *reason = what + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
    // Keeps the binds below from spreading to the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
    const struct {
        const char* system;
        std::string content;
    } files[] = {{"/etc/hosts", hosts}, {"/etc/nsswitch.conf", "hosts: files\n"}};
    for (const auto& file : files) {
        // mkstemp writes the final name into this array, so it is a fresh, writable copy on each
        // pass.
        char path[] = "/tmp/qx-etc-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return fail("mkstemp");
        close(fd);
        const bool bound = WriteFile(path, file.content) && mount(path, file.system, nullptr, MS_BIND, nullptr) == 0;
        // unlink could replace the errno that fail reports.
        const int savedErrno = errno;
        unlink(path);  // the mount keeps the file alive
        errno = savedErrno;
        if (!bound) return fail(std::string("binding ") + file.system);
    }
    return true;
}
