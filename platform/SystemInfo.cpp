#include "platform/SystemInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/LastError.h"
#include "platform/WholeFile.h"
#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

constexpr char kResolverConfig[] = "/etc/resolv.conf";

struct SystemState {
    std::mutex lock;
    EmulatedOs os;
    std::optional<std::vector<MibInterfaceRow>> mibInterfaces;
};

SystemState& State() {
    static auto* state = tavrin::FreedLast(new SystemState());
    return *state;
}

bool QueryTrueOsVersion(OsVersionRecord& record) {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Tested again here because SetEmulatedOs may have dropped the record after
    // FindTrueOsVersionQuery handed out this function's address. The caller's record is then left
    // untouched.
    if (!state.os.actual) return false;
    record = *state.os.actual;
    return true;
}

// A 32-bit process on a 64-bit kernel.
bool RunningUnder32BitEmulation() {
    // A build with 8-byte pointers answers false at once; only a 32-bit build goes on to compare
    // the kernel's machine name.
    if (sizeof(void*) != 4) return false;
    utsname name{};
    if (uname(&name) != 0) return false;
    const std::string machine = name.machine;
    return machine == "x86_64" || machine == "aarch64";
}

uint32_t InterfaceType(unsigned short hardwareType) {
    switch (hardwareType) {
        case ARPHRD_ETHER: return kIfTypeEthernet;
        case ARPHRD_LOOPBACK: return kIfTypeSoftwareLoopback;
        default: return kIfTypeOther;
    }
}

}  // namespace

void SetEmulatedOs(const EmulatedOs& os) {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The whole state is replaced, so changing one field means Get, edit, Set. Those are two
    // separate lockings, and a Set by another thread in between is lost.
    state.os = os;
}

EmulatedOs GetEmulatedOs() {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.os;
}

bool QueryOsVersion(OsVersionRecord& record) {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.os.reported) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    record = *state.os.reported;
    return true;
}

TrueOsVersionQuery FindTrueOsVersionQuery() {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.os.actual ? &QueryTrueOsVersion : nullptr;
}

bool ProductTypeIs(uint8_t productType) {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The actual record takes precedence: with reported type 1 and actual type 3, asking for 3
    // gives true and for 1 false. With neither record every type gives false. The reference points
    // into the shared state, so it must not outlive the guard.
    const std::optional<OsVersionRecord>& record = state.os.actual ? state.os.actual : state.os.reported;
    return record && record->productType == productType;
}

uint16_t ProcessorArchitecture() {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.os.processorArchitecture;
}

bool IsServerR2() {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.os.serverR2;
}

bool IsWow64Process() {
    {
        // The inner scope ends the lock before the process is examined, which needs no shared
        // state.
        SystemState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.os.wow64) return *state.os.wow64;
    }
    return RunningUnder32BitEmulation();
}

bool ListNetworkAdapters(std::vector<NetworkAdapter>& adapters) {
    adapters.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs lists an interface once per address, and some entries have a null address.
        // The AF_PACKET entry carries the index and hardware address, so keeping only those avoids
        // a second row for an interface's IP addresses.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        NetworkAdapter adapter;
        adapter.name = entry->ifa_name;
        adapter.index = static_cast<unsigned>(link->sll_ifindex);
        adapter.operational = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
        adapter.type = InterfaceType(link->sll_hatype);
        // A software loopback has no hardware address, though Linux shows six zero bytes.
        if (!(entry->ifa_flags & IFF_LOOPBACK)) {
            // sll_addr holds 8 bytes while sll_halen can report more; a 20-byte hardware address
            // is cut to its first 8 instead of being read past the array.
            const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
            adapter.physicalAddress.assign(reinterpret_cast<const char*>(link->sll_addr), length);
        }
        adapters.push_back(adapter);
    }
    freeifaddrs(list);
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.index < b.index; });
    return true;
}

void SetMibAgent(std::optional<std::vector<MibInterfaceRow>> interfaces) {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.mibInterfaces = std::move(interfaces);
}

std::optional<std::vector<MibInterfaceRow>> WalkMibInterfaceTable() {
    SystemState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.mibInterfaces;
}

bool GetLocalHostName(std::string& name) {
    // gethostname need not terminate a name it cuts short. Passing 255 of the 256 zeroed bytes
    // keeps the last one as terminator.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
        SetLastErrorFromErrno(errno);
        name.clear();
        return false;
    }
    name = buffer;
    return true;
}

bool ResolveFirstIpv4(const std::string& name, std::string& address) {
    if (name.find('\0') != std::string::npos) return false;  // the look-up would see only its start
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text)) != nullptr;
    freeaddrinfo(found);
    if (ok) address = text;
    return ok;
}

uint32_t ListDnsServers(std::vector<std::string>& servers) {
    servers.clear();
    std::string text;
    if (!ReadRegularFile(std::string(kResolverConfig), text)) return GetLastError();
    std::istringstream config(text);
    std::string line;
    while (std::getline(config, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        if (!(words >> keyword >> address) || keyword != "nameserver") continue;
        in_addr scratch{};
        if (inet_pton(AF_INET, address.c_str(), &scratch) == 1) servers.push_back(address);
    }
    return 0;
}

}  // namespace platform
