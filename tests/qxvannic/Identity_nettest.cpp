// The MAC look-up over real adapters, the host address and the DNS servers, each in a network,
// mount and host-name namespace of its own with known adapters and resolver files.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SystemInfo.h"
#include "qxvannic/CommonUtilsIdentity.h"
#include "support/TempDrive.h"

using namespace CommonUtils;

namespace {

class PrivateNetwork : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
        ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        Run("ip link set lo up");
    }

    static void Run(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }

    // A veth pair, both ends down, with the given addresses.
    static void AddPair(const std::string& name, const std::string& mac, const std::string& peer,
                        const std::string& peerMac) {
        Run("ip link add " + name + " address " + mac + " type veth peer name " + peer + " address " + peerMac);
    }
    static void SetUp(const std::string& name, bool up) { Run("ip link set " + name + (up ? " up" : " down")); }

    // The carrier of a fresh veth pair comes up a moment after both ends are set up, later on a
    // loaded machine: wait until the kernel reports the adapter running.
    static void WaitRunning(const std::string& name) {
        for (int i = 0; i < 1000; ++i) {
            ifaddrs* list = nullptr;
            bool running = false;
            if (getifaddrs(&list) == 0) {
                for (const ifaddrs* a = list; a; a = a->ifa_next)
                    if (a->ifa_name && name == a->ifa_name && (a->ifa_flags & IFF_RUNNING)) running = true;
                freeifaddrs(list);
            }
            if (running) return;
            usleep(10000);
        }
        FAIL() << name << " never came up";
    }

    // Puts a file of the given content over a system file, for this namespace only.
    void Replace(const std::string& systemFile, const std::string& content) {
        const std::string path = m_files.PosixPath(std::to_string(m_replaced++));
        WriteFileBytes(path, content);
        ASSERT_EQ(mount(path.c_str(), systemFile.c_str(), nullptr, MS_BIND, nullptr), 0)
            << systemFile << ": " << std::strerror(errno);
        m_mounted.push_back(systemFile);
    }
    // The files put over system files stay busy until their mounts go.
    void TearDown() override {
        for (auto it = m_mounted.rbegin(); it != m_mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }

    TempDrive m_files;
    int m_replaced = 0;
    std::vector<std::string> m_mounted;
};

std::wstring MacTextOf(const std::string& mac) {
    std::wstring text;
    for (char ch : mac) {
        if (ch != ':') text += static_cast<wchar_t>(ch);
    }
    return text;
}

}  // namespace

TEST_F(PrivateNetwork, FirstOperationalAdapterGivesTheMacText) {
    AddPair("qxa0", "02:00:00:00:0a:00", "qxa1", "02:00:00:00:0a:01");  // stays down
    AddPair("qxb0", "02:aa:bb:cc:dd:00", "qxb1", "02:aa:bb:cc:dd:01");
    SetUp("qxb0", true);
    SetUp("qxb1", true);
    WaitRunning("qxb0");
    WaitRunning("qxb1");
    const bool firstIsB0 = if_nametoindex("qxb0") < if_nametoindex("qxb1");
    const std::wstring expected = MacTextOf(firstIsB0 ? "02:aa:bb:cc:dd:00" : "02:aa:bb:cc:dd:01");
    EXPECT_EQ(GetMacAddr(), expected);

    // Kept for the process, whatever the adapters do afterwards.
    SetUp("qxb0", false);
    SetUp("qxa0", true);
    SetUp("qxa1", true);
    EXPECT_EQ(GetMacAddr(), expected);
}

TEST_F(PrivateNetwork, WithoutAnAdapterTheLookUpRunsAgain) {
    // Only the loopback adapter is up, and it has no physical address; the SNMP agent is absent.
    EXPECT_EQ(GetMacAddr(), L"");
    AddPair("qxc0", "02:00:00:00:0c:00", "qxc1", "02:00:00:00:0c:01");
    SetUp("qxc0", true);
    EXPECT_EQ(GetMacAddr(), L"");  // its peer is down, so it is not running
    SetUp("qxc1", true);
    WaitRunning("qxc0");
    WaitRunning("qxc1");
    const bool firstIsC0 = if_nametoindex("qxc0") < if_nametoindex("qxc1");
    EXPECT_EQ(GetMacAddr(), MacTextOf(firstIsC0 ? "02:00:00:00:0c:00" : "02:00:00:00:0c:01"));
}

TEST_F(PrivateNetwork, AnEmptySnmpAnswerIsFinal) {
    platform::SetMibAgent(std::vector<platform::MibInterfaceRow>{});
    EXPECT_EQ(GetMacAddr(), L"");
    AddPair("qxd0", "02:00:00:00:0d:00", "qxd1", "02:00:00:00:0d:01");
    SetUp("qxd0", true);
    SetUp("qxd1", true);
    WaitRunning("qxd0");
    EXPECT_EQ(GetMacAddr(), L"");
}

TEST_F(PrivateNetwork, HostAddressAndDnsServers) {
    Replace("/etc/nsswitch.conf", "hosts: files\n");
    Replace("/etc/hosts", "127.0.0.1 localhost\n10.20.30.40 qxvannic-test\n");
    Replace("/etc/resolv.conf",
            "# test resolvers\nsearch example.localhost\nnameserver 10.0.0.1\nnameserver fd00::53\n"
            "nameserver not-an-address\nnameserver 10.0.0.2\n");
    ASSERT_EQ(sethostname("qxvannic-test", 13), 0);
    EXPECT_EQ(GetHostName(), "qxvannic-test");
    EXPECT_EQ(GetHostIp(), "10.20.30.40");
    EXPECT_EQ(GetDNSserver(), "10.0.0.1;10.0.0.2;");  // IPv6 servers are not listed

    ASSERT_EQ(sethostname("qxvannic-unlisted", 17), 0);
    EXPECT_EQ(GetHostIp(), "");
    Replace("/etc/resolv.conf", "search example.localhost\n");
    EXPECT_EQ(GetDNSserver(), "");
}
