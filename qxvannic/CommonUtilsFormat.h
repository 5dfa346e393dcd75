#pragma once

#include <cstdint>
#include <string>

#include "platform/FileTime.h"
#include "tavrin/Export.h"

// Numbers, times and names to display or wire text and back.
namespace CommonUtils {

// "a.b.c" to a << 32 | b << 16 | c; 0 when malformed or a part lies outside 0..65534.
QXVANNIC_API uint64_t verstr2i64(const std::wstring& version);
// "999 B", "1.50 KB", ... up to TB ("1.50KB" and so on without the spacing).
QXVANNIC_API std::wstring FormatSize(uint64_t bytes, bool spaced);
// Local time as "HH:MM:SS".
QXVANNIC_API std::wstring FormateTime(int64_t seconds);
// Local time filled into the pattern: %Y year, %M month, %D day, %H hour, %N minute, %S second.
QXVANNIC_API std::wstring FormateTime(const std::wstring& pattern, int64_t seconds);

QXVANNIC_API uint64_t MakeBigInt(unsigned high, unsigned low);
QXVANNIC_API unsigned HighIntOfBigInt(uint64_t value);
QXVANNIC_API unsigned LowIntOfBigInt(uint64_t value);

// A pseudo-random value in [low, high), or low when the range is empty. Reseeds the run-time
// generator on every call.
QXVANNIC_API int get_random_period(int low, int high);

// "su_rngame_a_b_c_d_name_".
QXVANNIC_API std::string GetGameAgentName(unsigned a, unsigned b, unsigned c, unsigned d);
// The text between "su_rngame_" and "_name_"; middle is untouched when the answer is false.
QXVANNIC_API bool SplitGameAgentName(const std::string& name, std::string& middle);
// The four numbers of an agent name; the outputs are untouched when the answer is false.
QXVANNIC_API bool SplitGameAgentName(const std::string& name, unsigned& a, unsigned& b, unsigned& c,
                                     unsigned& d);
QXVANNIC_API bool IsGameAgentName(const std::string& name);

// Seconds since 1970-01-01 UTC, truncated toward zero (negative before 1970).
QXVANNIC_API int64_t FileTimeToTimet(const FILETIME& fileTime);

// mask followed by the visible tail of the account: from four characters before the last '@',
// or the last five characters when there is none.
QXVANNIC_API void EncodeAccount(const std::wstring& account, std::wstring& result, const std::wstring& mask);

}  // namespace CommonUtils
