#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// What the system tells about itself: its version record (an in-process emulation, since Linux
// has none), network adapters (getifaddrs), the SNMP agent's interface table (an emulation,
// absent by default), the host name and its address, and the configured DNS servers.
namespace platform {

constexpr uint32_t kPlatformWin9x = 1;
constexpr uint32_t kPlatformNt = 2;
constexpr uint8_t kProductWorkstation = 1;
constexpr uint8_t kProductServer = 3;
constexpr uint16_t kProcessorArchitectureIntel = 0;
constexpr uint16_t kProcessorArchitectureAmd64 = 9;

struct OsVersionRecord {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platformId = 0;
    std::wstring servicePack;  // e.g. L"Service Pack 3"; may be empty
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint8_t productType = 0;
};

// The emulated system. By default no version record is available and the true-version entry
// point is missing, as on a system that cannot answer; the architecture is this build's and the
// 32-bit emulation flag is read from the running process.
struct EmulatedOs {
    std::optional<OsVersionRecord> reported;  // the version query's record; none: the query fails
    std::optional<OsVersionRecord> actual;    // the true-version entry point's record; none: missing
    uint16_t processorArchitecture = sizeof(void*) == 8 ? kProcessorArchitectureAmd64
                                                        : kProcessorArchitectureIntel;
    bool serverR2 = false;                    // the server-R2 system metric
    std::optional<bool> wow64;                // none: ask the running process
};
QXVANNIC_API void SetEmulatedOs(const EmulatedOs& os);
QXVANNIC_API EmulatedOs GetEmulatedOs();

// The reported version record; false when the query fails.
QXVANNIC_API bool QueryOsVersion(OsVersionRecord& record);
// The true-version entry point, or null when it is missing.
using TrueOsVersionQuery = bool (*)(OsVersionRecord& record);
QXVANNIC_API TrueOsVersionQuery FindTrueOsVersionQuery();
// Whether the system's product type equals the given one.
QXVANNIC_API bool ProductTypeIs(uint8_t productType);
QXVANNIC_API uint16_t ProcessorArchitecture();
QXVANNIC_API bool IsServerR2();
// Whether this process runs as a 32-bit program on a 64-bit system.
QXVANNIC_API bool IsWow64Process();

// MIB-II interface types.
constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeSoftwareLoopback = 24;

struct NetworkAdapter {
    std::string name;
    unsigned index = 0;
    bool operational = false;     // up and running
    uint32_t type = kIfTypeOther;
    std::string physicalAddress;  // hardware address bytes; empty for a loopback adapter
};
// Every adapter in interface-index order; false (last error set) when the list cannot be read.
QXVANNIC_API bool ListNetworkAdapters(std::vector<NetworkAdapter>& adapters);

struct MibInterfaceRow {
    uint32_t type = kIfTypeOther;
    std::string physicalAddress;  // octets as the agent holds them (any length)
};
// The SNMP extension agent's interface table; none: the agent cannot be loaded (the default).
QXVANNIC_API void SetMibAgent(std::optional<std::vector<MibInterfaceRow>> interfaces);
QXVANNIC_API std::optional<std::vector<MibInterfaceRow>> WalkMibInterfaceTable();

// The host name (at most 255 bytes); false (last error set) on failure.
QXVANNIC_API bool GetLocalHostName(std::string& name);
// The first IPv4 address of a name through the system resolver, dotted; false when none.
QXVANNIC_API bool ResolveFirstIpv4(const std::string& name, std::string& address);
// The IPv4 name servers of the resolver configuration in order; 0 or the Win32 error code when
// the configuration cannot be read.
QXVANNIC_API uint32_t ListDnsServers(std::vector<std::string>& servers);

}  // namespace platform
