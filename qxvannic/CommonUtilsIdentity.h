#pragma once

#include <string>

#include "tavrin/Export.h"

// What system this is and who the machine is.
namespace CommonUtils {

// The product name ("Windows 10 SP0", "Windows 7", ...), with "Microsoft " before it when
// prefixed; "" when the version cannot be read.
QXVANNIC_API std::wstring GetSystemName(bool prefixed);
// The major version; 6 when the version cannot be read.
QXVANNIC_API int GetOSMajorVersion();
// Whether this process runs as a 32-bit program on a 64-bit system.
QXVANNIC_API bool IsWow64();
// The first working adapter's physical address as 12 lowercase hex digits; "" when none was
// found. The first look-up that finds an adapter list is kept for the life of the process.
QXVANNIC_API std::wstring GetMacAddr();
QXVANNIC_API std::string GetHostName();
// The host name's first IPv4 address, dotted; "" when there is none.
QXVANNIC_API std::string GetHostIp();
// The configured DNS servers, each followed by ';' ("10.0.0.1;10.0.0.2;"); "" when none.
QXVANNIC_API std::string GetDNSserver();
// The last line of a UTF-8 text file, trimmed; "" for an empty path or a file that cannot be read.
QXVANNIC_API std::wstring ReadTgid(const std::wstring& path);
// 16 to 32 lowercase hex digits; the same text within one second (it seeds from the clock).
QXVANNIC_API std::wstring CreateRandString();
// 16 hex digits from the MAC text, the tick count, a random text, a call counter and a random
// number drawn once per process.
QXVANNIC_API std::string GetUniqueId();

}  // namespace CommonUtils
