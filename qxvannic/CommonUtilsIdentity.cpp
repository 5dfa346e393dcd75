#include "qxvannic/CommonUtilsIdentity.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/SystemInfo.h"
#include "platform/WholeFile.h"
#include "qxvannic/CommonUtilsRandom.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/Md5.h"
#include "tavrin/UnloadOrder.h"

namespace CommonUtils {
namespace {

const wchar_t kSource[] = L"CommonUtils";
// Appears only in ReadTgid's log line. The text-mode behaviour it names is carried out by
// DecodeUtf8Text on the raw bytes.
const wchar_t kTgidMode[] = L"rt, ccs=UTF-8";
// A line read takes at most this many characters; a longer line arrives in pieces.
constexpr size_t kTgidReadChars = 1023;
constexpr size_t kMacBytes = 6;

// The MAC look-ups: each keeps its last text until the library unloads; the cache points at
// the text of the first look-up that answered. One lock covers them all.
struct MacState {
    // Held for the whole of GetMacAddr, including the slow look-up, so concurrent first callers
    // wait and then share one result.
    std::mutex lock;
    // Points into this same object, at fromAdapters or fromSnmp. Null means no look-up has
    // answered yet, and the next call tries again.
    const std::wstring* cache = nullptr;
    std::wstring fromAdapters;
    std::wstring fromSnmp;
};

MacState& Mac() {
    static auto* state = tavrin::FreedLast(new MacState());
    return *state;
}

// Makes ids differ when one process draws several within the same tick and second, where the
// clock-based parts repeat.
std::atomic<int> g_uniqueIdCount{0};

// A random number drawn once per process (again in a forked child), so that processes started
// in the same millisecond make different unique ids.
struct ProcessSeed {
    std::mutex lock;
    // The process the value was drawn for. No process that calls getpid sees 0, so the first call
    // draws.
    pid_t owner = 0;
    uint64_t value = 0;
};

uint64_t ProcessRandomSeed() {
    static auto* seed = tavrin::FreedLast(new ProcessSeed());
    std::lock_guard<std::mutex> guard(seed->lock);
    if (seed->owner != getpid()) {
        seed->owner = getpid();
        while (getrandom(&seed->value, sizeof seed->value, 0) < 0 && errno == EINTR) {
        }
    }
    return seed->value;
}

// Compares major before minor: 6.1 gives false, 6.2 and 10.0 give true, and 5.2 gives false
// although its minor is above 1.
bool IsAboveWindows7(const platform::OsVersionRecord& record) {
    return record.major > 6 || (record.major == 6 && record.minor > 1);
}

// The true version numbers; out-arguments may be null.
bool GetRtlOSVersion(unsigned* major, unsigned* minor, unsigned* servicePackMajor) {
    const platform::TrueOsVersionQuery query = platform::FindTrueOsVersionQuery();
    platform::OsVersionRecord record;
    // The query itself may be unavailable, so it is tested before it is called. On either failure
    // the out-arguments keep the caller's values.
    if (!query || !query(record)) return false;
    if (major) *major = record.major;
    if (minor) *minor = record.minor;
    if (servicePackMajor) *servicePackMajor = record.servicePackMajor;
    return true;
}

// An empty result means the version is not in this list, which sends GetSystemName on to
// ClassicSystemName. Version 10.0 with service pack 0 on a workstation gives "Windows 10 SP0".
std::wstring ModernSystemName(unsigned major, unsigned minor, unsigned servicePack, bool server) {
    const wchar_t* format = nullptr;
    if (major == 6 && minor == 2) format = server ? L"Windows Server 2012 SP%d" : L"Windows 8 SP%d";
    else if (major == 6 && minor == 3) format = server ? L"Windows Server 2012 R2 SP%d" : L"Windows 8.1 SP%d";
    else if (major == 10 && minor == 0) format = server ? L"Windows Server Technical Preview SP%d" : L"Windows 10 SP%d";
    return format ? CodeConversion::QxStrFormat(format, servicePack) : std::wstring();
}

// Names a version from the plain record alone. A known major with an unlisted minor gives "",
// while an unlisted major gives "unknown os". The 6.2 and 6.3 entries serve as the fallback for
// when the true version cannot be had or has no modern name.
std::wstring ClassicSystemName(const platform::OsVersionRecord& record) {
    const bool workstation = record.productType == platform::kProductWorkstation;
    switch (record.major) {
        case 4:
            if (record.minor == 0 && record.platformId == platform::kPlatformNt) return L"Windows NT 4.0";
            if (record.minor == 0 && record.platformId == platform::kPlatformWin9x) return L"Windows 95";
            if (record.minor == 10) return L"Windows 98";
            if (record.minor == 90) return L"Windows Me";
            return L"";
        case 5:
            if (record.minor == 0) return L"Windows 2000";
            if (record.minor == 1) return CodeConversion::QxStrFormat(L"Windows XP %s", record.servicePack);
            if (record.minor == 2) {
                // 5.2 is shared by the 64-bit XP and Server 2003, so the product type and the
                // processor have to tell them apart.
                if (workstation && platform::ProcessorArchitecture() == platform::kProcessorArchitectureAmd64) {
                    return L"Windows XP Professional x64 Edition";
                }
                return platform::IsServerR2() ? L"Windows Server 2003 R2" : L"Windows Server 2003";
            }
            return L"";
        case 6:
            switch (record.minor) {
                case 0: return workstation ? L"Windows Vista" : L"Windows Server 2008";
                case 1: return workstation ? L"Windows 7" : L"Windows Server 2008 R2";
                case 2: return workstation ? L"Windows 8" : L"Windows Server 2012";
                case 3: return workstation ? L"Windows 8.1" : L"Windows Server 2012 R2";
                default: return L"";
            }
        default:
            return L"unknown os";
    }
}

// Uses the first six bytes and fills a shorter address with zeros: the two bytes AB CD give
// "abcd00000000". Going through unsigned char keeps bytes from 80 up at two digits instead of
// sign-extending them.
std::wstring MacText(const std::string& physicalAddress) {
    unsigned char bytes[kMacBytes] = {};
    for (size_t i = 0; i < kMacBytes && i < physicalAddress.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(physicalAddress[i]);
    }
    return CodeConversion::QxStrFormat(L"%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                                       bytes[4], bytes[5]);
}

// Interfaces that never give the MAC text: short addresses, the "DEST" placeholder of dial-up
// adapters and all-zero addresses.
bool IsUsableSnmpAddress(const std::string& octets) {
    if (octets.size() < kMacBytes) return false;
    static const char kDialUpPlaceholder[] = {'D', 'E', 'S', 'T', '\0'};
    // Both lengths are given explicitly because the placeholder's closing NUL is part of the
    // comparison; four matching letters followed by another byte do not count.
    if (octets.compare(0, sizeof(kDialUpPlaceholder), kDialUpPlaceholder, sizeof(kDialUpPlaceholder)) == 0) {
        return false;
    }
    // The search gives npos for an all-zero address, which is not below 6. An address whose first
    // non-zero byte comes after the sixth is refused too, since MacText would print only zeros.
    return octets.find_first_not_of('\0') < kMacBytes;
}

// Caller holds the MAC lock. The last qualifying Ethernet interface wins.
const std::wstring* QueryMacFromSnmp(MacState& mac) {
    const auto table = platform::WalkMibInterfaceTable();
    // Null tells GetMacAddr to cache nothing. A table that was read but has no qualifying row
    // still returns a pointer, to an empty text, and that answer is kept.
    if (!table) return nullptr;
    for (const platform::MibInterfaceRow& row : *table) {
        if (row.type != platform::kIfTypeEthernet || !IsUsableSnmpAddress(row.physicalAddress)) continue;
        mac.fromSnmp = MacText(row.physicalAddress);
    }
    return &mac.fromSnmp;
}

// Caller holds the MAC lock. The first operational adapter with a physical address.
const std::wstring* QueryMacFromAdapters(MacState& mac) {
    std::vector<platform::NetworkAdapter> adapters;
    if (platform::ListNetworkAdapters(adapters)) {
        // Stops at the first match, unlike the SNMP walk, and does not look at the interface type.
        // A failed listing or no match leaves the text empty and falls through to SNMP.
        for (const platform::NetworkAdapter& adapter : adapters) {
            if (adapter.operational && !adapter.physicalAddress.empty()) {
                mac.fromAdapters = MacText(adapter.physicalAddress);
                break;
            }
        }
    }
    if (!mac.fromAdapters.empty()) return &mac.fromAdapters;
    return QueryMacFromSnmp(mac);
}

// The line reads of a UTF-8 text stream, fed a piece of the file at a time: a leading byte-order
// mark is dropped, CR LF reads as LF, and a read ends after a line break or kTgidReadChars
// characters. Only the last read is kept.
class TextReads {
public:
    void Take(const char* data, size_t size) {
        m_bytes.append(data, size);
        if (!m_started && m_bytes.size() < sizeof(kBom) - 1) return;  // the mark may still come
        Decode(SyncPoint());
    }
    // The last read, once the whole file was taken.
    std::wstring Last() {
        Decode(m_bytes.size());
        if (m_heldCr) Append(L'\r');
        m_heldCr = false;
        return m_read;
    }

private:
    static constexpr char kBom[] = "\xEF\xBB\xBF";

    // Where the bytes can be cut without splitting a UTF-8 sequence: before a lead byte among
    // the last three (a continuation byte never starts a sequence; ASCII always ends one).
    size_t SyncPoint() const {
        for (size_t back = 1; back <= 3 && back <= m_bytes.size(); ++back) {
            const auto byte = static_cast<unsigned char>(m_bytes[m_bytes.size() - back]);
            if (byte >= 0xC0) return m_bytes.size() - back;
            if (byte < 0x80) break;
        }
        return m_bytes.size();
    }

    void Decode(size_t end) {
        size_t begin = 0;
        if (!m_started) {
            m_started = true;
            if (m_bytes.compare(0, sizeof(kBom) - 1, kBom) == 0) begin = sizeof(kBom) - 1;
        }
        if (end < begin) end = begin;
        for (const wchar_t ch : CodeConversion::utf82w(m_bytes.substr(begin, end - begin))) {
            if (m_heldCr && ch != L'\n') Append(L'\r');
            m_heldCr = ch == L'\r';
            if (!m_heldCr) Append(ch);
        }
        m_bytes.erase(0, end);
    }

    void Append(wchar_t ch) {
        if (m_readDone) m_read.clear();
        m_read += ch;
        m_readDone = ch == L'\n' || m_read.size() == kTgidReadChars;
    }

    std::string m_bytes;  // not decoded yet
    bool m_started = false;
    bool m_heldCr = false;  // a CR that a LF may still join
    std::wstring m_read;
    bool m_readDone = false;
};

}  // namespace

std::wstring GetSystemName(bool prefixed) {
    platform::OsVersionRecord record;
    if (!platform::QueryOsVersion(record)) return L"";
    // The plain record only decides whether to ask further. A record of 6.2 with a true answer of
    // 10.0 is named from 10.0.
    if (IsAboveWindows7(record)) {
        const bool server = !platform::ProductTypeIs(platform::kProductWorkstation);
        unsigned major = 0, minor = 0, servicePack = 0;
        std::wstring name;
        if (GetRtlOSVersion(&major, &minor, &servicePack)) name = ModernSystemName(major, minor, servicePack, server);
        if (!name.empty()) return prefixed ? CodeConversion::QxStrFormat(L"Microsoft %s", name) : name;
    }
    const std::wstring name = ClassicSystemName(record);
    return prefixed ? CodeConversion::QxStrFormat(L"Microsoft %s", name) : name;
}

int GetOSMajorVersion() {
    platform::OsVersionRecord record;
    if (!platform::QueryOsVersion(record)) return 6;
    unsigned major = 0;
    // The true version replaces the record's only above 6.1, and the record's own major is the
    // fallback if that query fails.
    if (IsAboveWindows7(record) && GetRtlOSVersion(&major, nullptr, nullptr)) return static_cast<int>(major);
    return static_cast<int>(record.major);
}

bool IsWow64() {
    return platform::IsWow64Process();
}

std::wstring GetMacAddr() {
    MacState& mac = Mac();
    std::lock_guard<std::mutex> guard(mac.lock);
    // Systems below major 6 go straight to SNMP; the others try the adapter list first. An
    // unreadable version counts as 6 and so takes the adapter route.
    if (!mac.cache) mac.cache = GetOSMajorVersion() < 6 ? QueryMacFromSnmp(mac) : QueryMacFromAdapters(mac);
    return mac.cache ? *mac.cache : std::wstring();
}

std::string GetHostName() {
    std::string name;
    platform::GetLocalHostName(name);
    return name;
}

std::string GetHostIp() {
    std::string name;
    if (!platform::GetLocalHostName(name)) {
        QXLOG(2, kSource, L"GetHostIp gethostname() failed. code: %d", platform::GetLastError());
        return "";
    }
    std::string address;
    // A name that does not resolve gives "" without a log line, unlike a failed name query.
    return platform::ResolveFirstIpv4(name, address) ? address : "";
}

std::string GetDNSserver() {
    std::vector<std::string> servers;
    const uint32_t error = platform::ListDnsServers(servers);
    if (error != 0) {
        QXLOG(2, kSource, L"GetDNSserver error = %u", error);
        return "";
    }
    std::string list;
    for (const std::string& server : servers) list += CodeConversion::QxStrFormatA("%s;", server);
    return list;
}

std::wstring ReadTgid(const std::wstring& path) {
    if (path.empty()) return L"";
    TextReads reads;
    if (!platform::ReadRegularFileInPieces(path, [&reads](const char* data, size_t size) { reads.Take(data, size); })) {
        QXLOG(2, kSource, L"ReadTGID open file failed:%s, mode:%s", path, kTgidMode);
        return L"";
    }
    // Each read replaces the answer, so the last one is the answer.
    std::wstring last = reads.Last();
    CodeConversion::trim(last);
    return last;
}

std::wstring CreateRandString() {
    // Reseeding with whole seconds restarts the sequence, which is why calls within one second
    // return equal text. GetUniqueId therefore adds parts that do not depend on this.
    detail::SeedRandom(static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr))));
    int values[8];
    for (int& value : values) value = detail::NextRandom();
    // The width is a minimum of two digits, so the length varies with the values. The last number
    // drawn is printed first.
    return CodeConversion::QxStrFormat(L"%02x%02x%02x%02x%02x%02x%02x%02x", values[7], values[6], values[5],
                                       values[4], values[3], values[2], values[1], values[0]);
}

std::string GetUniqueId() {
    std::wstring text = GetMacAddr();
    text += CodeConversion::i642t(static_cast<long long>(platform::GetTickCount()));
    text += CreateRandString();
    text += CodeConversion::QxStrFormat(L"%d", g_uniqueIdCount.fetch_add(1));
    text += std::to_wstring(ProcessRandomSeed());
    const std::string bytes = CodeConversion::t2s(text, 0);
    CMd5 md5(bytes.data(), bytes.size());
    const std::string digest = md5.hex_digest();
    // Takes the middle half of a 32-digit digest, digits 9 to 24. A digest too short for that cut
    // is returned whole.
    return digest.size() >= 24 ? digest.substr(8, 16) : digest;
}

}  // namespace CommonUtils
