#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tavrin/Export.h"

// Access tokens and privileges: an in-process emulation whose state tests set. By default a
// token opens, a process is elevated when its effective user is root, and the privileges of the
// table below are known; an elevated token holds all of them.
namespace platform {

enum TokenAccess : uint32_t { kTokenQuery = 0x0008, kTokenAdjustPrivileges = 0x0020 };
constexpr uint32_t kErrorNotAllAssigned = 1300;
constexpr uint32_t kErrorNoSuchPrivilege = 1313;

struct EmulatedSecurity {
    uint32_t openTokenError = 0;          // not 0: opening a token fails with this code
    uint32_t elevationQueryError = 0;     // not 0: the elevation query fails with this code
    std::optional<bool> elevated;         // none: elevated when the process's effective user is root
    uint32_t elevationLength = 4;         // the length the elevation query reports
    uint32_t adjustError = 0;             // not 0: enabling a privilege fails with this code
};
QXVANNIC_API void SetEmulatedSecurity(const EmulatedSecurity& security);
QXVANNIC_API EmulatedSecurity GetEmulatedSecurity();

struct TokenObject;
using TokenHandle = TokenObject*;

// Opens the token of a process (needs the query right on the handle). Null with the last error set.
QXVANNIC_API TokenHandle OpenProcessToken(ProcessHandle process, uint32_t access);
QXVANNIC_API void CloseToken(TokenHandle token);
// The elevation value (not 0: elevated) and the length the query reports; needs kTokenQuery.
QXVANNIC_API bool QueryTokenElevation(TokenHandle token, uint32_t& elevation, uint32_t& returnedLength);
// The local id of a privilege name ("SeDebugPrivilege", ...); false with 1313 for an unknown name.
QXVANNIC_API bool LookupPrivilegeValue(const std::wstring& name, uint64_t& id);
// Enables one privilege (needs kTokenAdjustPrivileges). True also when the token does not hold it,
// with the last error 1300, as the system answers; otherwise the last error is 0.
QXVANNIC_API bool EnablePrivilege(TokenHandle token, uint64_t id);
// The names of the privileges enabled so far in this process.
QXVANNIC_API std::vector<std::wstring> EnabledPrivileges();
// How many elevation queries have run (a test reads it).
QXVANNIC_API unsigned ElevationQueryCount();

}  // namespace platform
