#include "qxvannic/CommonUtilsFormat.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <vector>

#include "qxvannic/CommonUtilsRandom.h"
#include "tavrin/CodeConversion.h"

namespace CommonUtils {
namespace {

// Keeps each part within 16 bits, so the lower two cannot spill into their neighbours when packed.
constexpr int kVersionPartMax = 0xFFFE;
// GetGameAgentName spells the same prefix and suffix in its format text, so a change here must be
// made there too.
const char kAgentPrefix[] = "su_rngame_";
const char kAgentSuffix[] = "_name_";
constexpr size_t kAgentPrefixLength = sizeof(kAgentPrefix) - 1;
constexpr size_t kAgentSuffixLength = sizeof(kAgentSuffix) - 1;
// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeAt1970 = 116444736000000000LL;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000LL;

std::atomic<int> g_reseedCount{0};

// One "%d" conversion followed by an optional literal separator, as swscanf reads it.
bool ReadVersionPart(const wchar_t*& cursor, long long& value) {
    wchar_t* end = nullptr;
    // The conversion sets errno only on failure, so an old ERANGE would otherwise reject a good
    // number.
    errno = 0;
    value = std::wcstoll(cursor, &end, 10);
    if (end == cursor || errno == ERANGE) return false;
    cursor = end;
    return true;
}

// A part of an agent name as s2i reads it, except that a number above INT_MAX, where s2i stops,
// is taken whole when it fits: GetGameAgentName writes the whole unsigned range.
unsigned AgentNumber(const std::string& part) {
    const int value = CodeConversion::s2i(part);
    if (value != INT_MAX) return static_cast<unsigned>(value);
    errno = 0;
    const unsigned long long whole = std::strtoull(part.c_str(), nullptr, 10);
    return errno == 0 && whole <= UINT_MAX ? static_cast<unsigned>(whole) : static_cast<unsigned>(value);
}

std::tm LocalTime(int64_t seconds) {
    std::tm local{};
    const std::time_t value = static_cast<std::time_t>(seconds);
    // Fills the caller's struct, so threads do not share the static buffer of localtime.
    localtime_r(&value, &local);
    return local;
}

std::wstring TwoDigits(long long value) {
    return CodeConversion::QxStrFormat(L"%02d", value);
}

// The performance counter: nanoseconds of the monotonic clock.
uint64_t PerformanceCounter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

uint64_t verstr2i64(const std::wstring& version) {
    if (version.empty()) return 0;
    const wchar_t* cursor = version.c_str();
    long long parts[3];
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*cursor != L'.') return 0;
            ++cursor;
        }
        if (!ReadVersionPart(cursor, parts[i])) return 0;
        if (parts[i] < 0 || parts[i] > kVersionPartMax) return 0;
    }
    return static_cast<uint64_t>(parts[0]) << 32 | static_cast<uint64_t>(parts[1]) << 16 |
           static_cast<uint64_t>(parts[2]);
}

std::wstring FormatSize(uint64_t bytes, bool spaced) {
    static const char* const kSpaced[] = {"%.0f B", "%.2f KB", "%.2f MB", "%.2f GB", "%.2f TB"};
    static const char* const kCompact[] = {"%.0fB", "%.2fKB", "%.2fMB", "%.2fGB", "%.2fTB"};
    constexpr size_t kUnits = sizeof(kSpaced) / sizeof(kSpaced[0]);
    const char* const* formats = spaced ? kSpaced : kCompact;

    const double count = static_cast<double>(bytes);
    size_t unit = 0;
    double divisor = 1;
    // The unit changes at 1000 but divides by 1024: 999 stays "999 B", while 1000 becomes "0.98
    // KB". The second test stops at TB, where the number simply keeps growing.
    while (count >= 1000 * divisor && unit + 1 < kUnits) {
        ++unit;
        divisor *= 1024;
    }
    char text[260];
    std::snprintf(text, sizeof(text), formats[unit], count / divisor);
    return CodeConversion::s2w(text);
}

std::wstring FormateTime(int64_t seconds) {
    const std::tm local = LocalTime(seconds);
    return CodeConversion::QxStrFormat(L"%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

std::wstring FormateTime(const std::wstring& pattern, int64_t seconds) {
    const std::tm local = LocalTime(seconds);
    std::wstring result;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const wchar_t ch = pattern[i];
        if (ch != L'%' || i + 1 == pattern.size()) {
            result += ch;
            continue;
        }
        const wchar_t token = pattern[++i];
        switch (token) {
            case L'Y': result += TwoDigits(local.tm_year + 1900LL); break;  // tm_year may be INT_MAX
            case L'M': result += TwoDigits(local.tm_mon + 1); break;
            case L'D': result += TwoDigits(local.tm_mday); break;
            case L'H': result += TwoDigits(local.tm_hour); break;
            case L'N': result += TwoDigits(local.tm_min); break;
            case L'S': result += TwoDigits(local.tm_sec); break;
            default:
                result += L'%';
                result += token;
        }
    }
    return result;
}

uint64_t MakeBigInt(unsigned high, unsigned low) {
    // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined. High
    // 1 and low 2 give 4294967298.
    return static_cast<uint64_t>(high) << 32 | low;
}

unsigned HighIntOfBigInt(uint64_t value) {
    return static_cast<unsigned>(value >> 32);
}

unsigned LowIntOfBigInt(uint64_t value) {
    return static_cast<unsigned>(value);
}

int get_random_period(int low, int high) {
    // The counter changes on each call, so calls that read the same clock values still get
    // different seeds.
    const uint32_t seed = (static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(PerformanceCounter())) +
                          static_cast<uint32_t>(g_reseedCount.fetch_add(1));
    detail::SeedRandom(seed);
    // The span in 64 bits: high - low may not fit an int.
    const int64_t span = static_cast<int64_t>(high) - low;
    // An empty or reversed range gives low, though the generator has been reseeded by then.
    if (span <= 0) return low;
    // The remainder stays below the span, so high is never returned: for 5 and 8 the span is 3 and
    // the result at most 7.
    return static_cast<int>(low + detail::NextRandom() % span);
}

// The numbers 1, 2, 3 and 4 give "su_rngame_1_2_3_4_name_".
std::string GetGameAgentName(unsigned a, unsigned b, unsigned c, unsigned d) {
    const std::string numbers = CodeConversion::QxStrFormatA("%u_%u_%u_%u", a, b, c, d);
    return CodeConversion::QxStrFormatA("su_rngame_%s_name_", numbers);
}

bool SplitGameAgentName(const std::string& name, std::string& middle) {
    // The prefix has 10 characters and the suffix 6, so 18 is the shortest accepted name, with a
    // middle of at least two. This also keeps the two comparisons below from overlapping. On
    // failure middle is left unchanged.
    if (name.size() < kAgentPrefixLength + kAgentSuffixLength + 2) return false;
    if (name.compare(0, kAgentPrefixLength, kAgentPrefix) != 0) return false;
    if (name.compare(name.size() - kAgentSuffixLength, kAgentSuffixLength, kAgentSuffix) != 0) return false;
    middle = name.substr(kAgentPrefixLength, name.size() - kAgentPrefixLength - kAgentSuffixLength);
    return true;
}

bool SplitGameAgentName(const std::string& name, unsigned& a, unsigned& b, unsigned& c, unsigned& d) {
    std::string middle;
    if (!SplitGameAgentName(name, middle)) return false;
    std::vector<std::string> parts;
    CodeConversion::SplitA(middle, "_", parts, false);
    if (parts.size() != 4) return false;
    a = AgentNumber(parts[0]);
    b = AgentNumber(parts[1]);
    c = AgentNumber(parts[2]);
    d = AgentNumber(parts[3]);
    return true;
}

// Checks only the frame of the name: "su_rngame_ab_name_" passes here, although the split into
// four numbers rejects it.
bool IsGameAgentName(const std::string& name) {
    std::string middle;
    return SplitGameAgentName(name, middle);
}

int64_t FileTimeToTimet(const FILETIME& fileTime) {
    const uint64_t units = static_cast<uint64_t>(fileTime.dwHighDateTime) << 32 | fileTime.dwLowDateTime;
    const uint64_t epoch = static_cast<uint64_t>(kFileTimeAt1970);
    // Each branch subtracts the smaller value from the larger, so the unsigned difference cannot
    // wrap. Fractions are cut toward zero: 15000000 units after 1970 give 1, and as many before
    // give -1.
    if (units >= epoch) return static_cast<int64_t>((units - epoch) / kFileTimeUnitsPerSecond);
    return -static_cast<int64_t>((epoch - units) / kFileTimeUnitsPerSecond);
}

// Puts the mask before the visible end of the account. Without an "@" the last five characters
// stay, so "abcdefgh" with mask "***" gives "***defgh". Otherwise four characters before the last
// "@" and all that follows stay, so "longname@host" gives "***name@host". Shorter accounts appear
// whole behind the mask, and an empty one gives an empty result without it.
void EncodeAccount(const std::wstring& account, std::wstring& result, const std::wstring& mask) {
    if (account.empty()) {
        result.clear();
        return;
    }
    constexpr size_t kVisibleWithoutAt = 5;
    constexpr size_t kVisibleBeforeAt = 4;
    const size_t at = account.rfind(L'@');
    size_t tail = 0;
    if (at == std::wstring::npos) {
        tail = account.size() > kVisibleWithoutAt ? account.size() - kVisibleWithoutAt : 0;
    } else if (at >= kVisibleBeforeAt) {
        tail = at - kVisibleBeforeAt;
    }
    result = mask + account.substr(tail);
}

}  // namespace CommonUtils
