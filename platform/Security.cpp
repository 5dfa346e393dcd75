#include "platform/Security.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <sstream>

#include "platform/LastError.h"
#include "platform/WholeFile.h"
#include "tavrin/UnloadOrder.h"

namespace platform {

struct TokenObject {
    uint32_t access = 0;
    // Decided once at opening; a later SetEmulatedSecurity does not change a token that is already
    // open.
    bool elevated = false;
};

namespace {

// Privilege names and their local ids.
const wchar_t* const kPrivileges[] = {
    L"SeCreateTokenPrivilege", L"SeAssignPrimaryTokenPrivilege", L"SeLockMemoryPrivilege",
    L"SeIncreaseQuotaPrivilege", L"SeMachineAccountPrivilege", L"SeTcbPrivilege", L"SeSecurityPrivilege",
    L"SeTakeOwnershipPrivilege", L"SeLoadDriverPrivilege", L"SeSystemProfilePrivilege", L"SeSystemtimePrivilege",
    L"SeProfileSingleProcessPrivilege", L"SeIncreaseBasePriorityPrivilege", L"SeCreatePagefilePrivilege",
    L"SeCreatePermanentPrivilege", L"SeBackupPrivilege", L"SeRestorePrivilege", L"SeShutdownPrivilege",
    L"SeDebugPrivilege",
};
// An id is this base plus the name's index in kPrivileges, so reordering the table changes the
// ids: SeDebugPrivilege at index 18 gets 20.
constexpr uint64_t kFirstPrivilegeId = 2;

struct SecurityState {
    std::mutex lock;
    EmulatedSecurity security;
    // EnablePrivilege checks the range before inserting, so EnabledPrivileges can index the table
    // directly. A repeated enable adds nothing.
    std::set<uint64_t> enabled;
    unsigned elevationQueries = 0;
};

SecurityState& State() {
    static auto* state = tavrin::FreedLast(new SecurityState());
    return *state;
}

bool EffectiveUserIsRoot(uint32_t pid) {
    if (pid == static_cast<uint32_t>(getpid())) return geteuid() == 0;
    std::string text;
    ReadRegularFile("/proc/" + std::to_string(pid) + "/status", text);
    std::istringstream status(text);
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned real = 1, effective = 1;
        fields >> real >> effective;
        return effective == 0;
    }
    return false;
}

}  // namespace

void SetEmulatedSecurity(const EmulatedSecurity& security) {
    SecurityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.security = security;
}

EmulatedSecurity GetEmulatedSecurity() {
    SecurityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.security;
}

TokenHandle OpenProcessToken(ProcessHandle process, uint32_t access) {
    if (!process) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    if (!(ProcessAccessOf(process) & kProcessQueryInformation)) {
        SetLastError(kErrorAccessDenied);
        return nullptr;
    }
    // Works on a copy, so the lock is free again before /proc may be read below.
    const EmulatedSecurity security = GetEmulatedSecurity();
    if (security.openTokenError != 0) {
        SetLastError(security.openTokenError);
        return nullptr;
    }
    auto* token = new TokenObject();
    token->access = access;
    // A set value wins even when it is false; the process is asked when none is set.
    token->elevated = security.elevated ? *security.elevated : EffectiveUserIsRoot(ProcessIdOf(process));
    return token;
}

void CloseToken(TokenHandle token) { delete token; }

bool QueryTokenElevation(TokenHandle token, uint32_t& elevation, uint32_t& returnedLength) {
    SecurityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Counted before the checks, so refused queries count too.
    ++state.elevationQueries;
    if (!token || !(token->access & kTokenQuery)) {
        SetLastError(token ? kErrorAccessDenied : kErrorInvalidHandle);
        return false;
    }
    if (state.security.elevationQueryError != 0) {
        SetLastError(state.security.elevationQueryError);
        return false;
    }
    elevation = token->elevated ? 1 : 0;
    // Passed on as configured, whatever its value; on failure both outputs stay untouched.
    returnedLength = state.security.elevationLength;
    return true;
}

bool LookupPrivilegeValue(const std::wstring& name, uint64_t& id) {
    for (size_t i = 0; i < sizeof kPrivileges / sizeof kPrivileges[0]; ++i) {
        // The match is exact, including case.
        if (name == kPrivileges[i]) {
            id = kFirstPrivilegeId + i;
            return true;
        }
    }
    SetLastError(kErrorNoSuchPrivilege);
    return false;
}

bool EnablePrivilege(TokenHandle token, uint64_t id) {
    SecurityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!token || !(token->access & kTokenAdjustPrivileges)) {
        SetLastError(token ? kErrorAccessDenied : kErrorInvalidHandle);
        return false;
    }
    if (state.security.adjustError != 0) {
        SetLastError(state.security.adjustError);
        return false;
    }
    // Checked before elevation, so an unknown id fails for a token that is not elevated as well.
    if (id < kFirstPrivilegeId || id >= kFirstPrivilegeId + sizeof kPrivileges / sizeof kPrivileges[0]) {
        SetLastError(kErrorNoSuchPrivilege);
        return false;
    }
    // Nothing is recorded here although the result is true, so a caller must read the last error
    // to tell this from success.
    if (!token->elevated) {
        SetLastError(kErrorNotAllAssigned);
        return true;
    }
    state.enabled.insert(id);
    // Clears an older code that a caller could otherwise take for 1300.
    SetLastError(kErrorSuccess);
    return true;
}

std::vector<std::wstring> EnabledPrivileges() {
    SecurityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<std::wstring> names;
    for (const uint64_t id : state.enabled) names.emplace_back(kPrivileges[id - kFirstPrivilegeId]);
    return names;
}

unsigned ElevationQueryCount() {
    SecurityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.elevationQueries;
}

}  // namespace platform
