#include "qxvannic/CommonUtilsProcess.h"

#include <atomic>
#include <set>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Security.h"
#include "platform/Windows.h"
#include "qxvannic/CommonUtilsIdentity.h"
#include "qxvannic/CommonUtilsPaths.h"
#include "qxvannic/FileUtils.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace CommonUtils {
namespace {

const wchar_t kSource[] = L"CommonUtils";
constexpr size_t kModulePathChars = 260;
// Enough to read a module path; StopProcess adds the terminate right when it has a folder to
// check.
constexpr uint32_t kQueryRights = platform::kProcessQueryInformation | platform::kProcessVmRead;

// The own process's elevation, asked once.
std::atomic<bool> g_elevationAsked{false};
std::atomic<bool> g_elevated{false};

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return CodeConversion::_ttolower(a) == CodeConversion::_ttolower(b);
}

// Joining before normalising lets the folder come with either slash and with or without a trailing
// one: "D:/games/" and "a.exe" join to "D:/games/\a.exe" and give "D:\games\a.exe".
std::wstring ExpectedModulePath(const std::wstring& folder, const std::wstring& name) {
    return FileUtils::FormatDirPath(folder + L"\\" + name);
}

// The normalised module path of an open process.
std::wstring NormalisedModulePath(platform::ProcessHandle process) {
    return FileUtils::FormatDirPath(platform::GetProcessModulePath(process, kModulePathChars));
}

// A snapshot with at least one entry; false when it cannot be taken or read.
bool Snapshot(std::vector<platform::ProcessEntry>& entries) {
    return platform::TakeProcessSnapshot(entries) && !entries.empty();
}

// Orders texts by their UTF-16 code units, as the system's ordinal comparison does.
struct Utf16Less {
    static std::u16string Units(const std::wstring& text) {
        std::u16string units;
        for (const wchar_t ch : text) {
            const uint32_t c = static_cast<uint32_t>(ch);
            if (c < 0x10000) {
                units += static_cast<char16_t>(c);
            } else {
                // A character above 0xFFFF becomes a surrogate pair: 0x1F600 less 0x10000 is
                // 0xF600, which gives 0xD83D and 0xDE00. It therefore sorts before 0xFF5E,
                // although its code point is larger. Where wchar_t has 16 bits this branch is not
                // reached.
                units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
        }
        return units;
    }
    bool operator()(const std::wstring& a, const std::wstring& b) const { return Units(a) < Units(b); }
};

// The range is half open: an address equal to base + size is already outside, so adjacent images
// cannot both claim it.
bool ImageHolds(const platform::ModuleImage& image, uintptr_t address) {
    return image.base <= address && address < image.base + image.size;
}

}  // namespace

unsigned GetProcessNumberFromName(const std::wstring& name, const std::wstring& folder) {
    if (name.empty()) return 0;
    std::vector<platform::ProcessEntry> entries;
    if (!Snapshot(entries)) return 0;
    const std::wstring expected = ExpectedModulePath(folder, name);
    unsigned count = 0;
    for (const platform::ProcessEntry& entry : entries) {
        if (entry.exeFile != name) continue;
        // Without a folder the name alone decides and no process is opened.
        if (folder.empty()) {
            ++count;
            continue;
        }
        platform::ProcessHandle process = platform::OpenProcess(entry.processId, kQueryRights);
        if (!process) {
            QXLOG(2, kSource, L"GetProcessNumberFromName OpenProcess Error! %s %s", name, folder);
            // StopProcess skips a process it cannot open, so for the same arguments it can report
            // fewer than are counted here.
            ++count;
            continue;
        }
        if (EqualIgnoringCase(NormalisedModulePath(process), expected)) ++count;
        platform::CloseHandle(process);
    }
    return count;
}

int GameRunningCount(const std::wstring& name, const std::wstring& folder) {
    return static_cast<int>(GetProcessNumberFromName(name, folder));
}

// The empty folder selects the count by name alone, so a program of that name in any folder makes
// this true.
bool IsProcessRunning(const std::wstring& name) { return GetProcessNumberFromName(name, L"") != 0; }

bool IsGameRuning(const std::wstring& name) { return IsProcessRunning(name); }

int StopProcess(const std::wstring& name, const std::wstring& folder) {
    std::vector<platform::ProcessEntry> entries;
    if (!Snapshot(entries)) return 0;
    const std::wstring expected = ExpectedModulePath(folder, name);
    int count = 0;
    for (const platform::ProcessEntry& entry : entries) {
        if (entry.exeFile != name) continue;
        if (folder.empty()) {
            platform::ProcessHandle process = platform::OpenListedProcess(entry, platform::kProcessTerminate);
            if (!process) {
                QXLOG(2, kSource, L"StopProcess OpenProcess 1 Error! lastError = %u", platform::GetLastError());
                continue;
            }
            ++count;
            platform::TerminateProcess(process, 0);
            platform::CloseHandle(process);
            continue;
        }
        platform::ProcessHandle process =
            platform::OpenListedProcess(entry, platform::kProcessTerminate | kQueryRights);
        if (!process) {
            QXLOG(2, kSource, L"StopProcess OpenProcess 2 Error! lastError = %u", platform::GetLastError());
            continue;
        }
        if (EqualIgnoringCase(NormalisedModulePath(process), expected)) {
            ++count;
            platform::TerminateProcess(process, 0);
        }
        platform::CloseHandle(process);
    }
    return count;
}

unsigned GetProcessId(const std::wstring& path, bool matchFullPath) {
    const std::wstring name = FileUtils::GetFileName(path, false);
    const std::wstring expected = FileUtils::FormatDirPath(path);
    std::vector<platform::ProcessEntry> entries;
    if (!platform::TakeProcessSnapshot(entries)) {
        QXLOG(2, kSource, L"CreateToolhelp32Snapshot Error! %s", path);
        return 0;
    }
    if (entries.empty()) {
        QXLOG(2, kSource, L"Process32First Error! %s", path);
        return 0;
    }
    for (const platform::ProcessEntry& entry : entries) {
        if (!EqualIgnoringCase(entry.exeFile, name)) continue;
        if (!matchFullPath) return entry.processId;
        platform::ProcessHandle process = platform::OpenListedProcess(entry, kQueryRights);
        if (!process) {
            QXLOG(2, kSource, L"OpenProcess Error! %s", path);
            continue;
        }
        const std::wstring modulePath = NormalisedModulePath(process);
        platform::CloseHandle(process);
        if (EqualIgnoringCase(modulePath, expected)) return entry.processId;
    }
    return 0;
}

bool IsProcessId(unsigned processId) {
    platform::ProcessHandle process = platform::OpenProcess(processId, kQueryRights);
    platform::CloseHandle(process);
    return process != nullptr;
}

// Needs no rights to the process: an id that IsProcessId reports false for, because opening is
// denied, is still found here.
int IsProcessIdexists(unsigned processId) {
    std::vector<platform::ProcessEntry> entries;
    if (!Snapshot(entries)) return 0;
    for (const platform::ProcessEntry& entry : entries)
        if (entry.processId == processId) return 1;
    return 0;
}

int GetRunningProcessNames(std::vector<std::wstring>& names) {
    std::vector<platform::ProcessEntry> entries;
    if (!platform::TakeProcessSnapshot(entries)) {
        QXLOG(2, kSource, L"CreateToolhelp32Snapshot Error!");
        return 0;
    }
    if (entries.empty()) {
        QXLOG(2, kSource, L"Process32First Error!");
        return 0;
    }
    // Names already in the vector stay, and a program that runs twice is appended twice.
    for (const platform::ProcessEntry& entry : entries) names.push_back(entry.exeFile);
    return 1;
}

std::wstring CheckRuningProcess(std::vector<std::wstring>& wanted) {
    if (wanted.empty()) return std::wstring();
    std::vector<std::wstring> running;
    // One retry after a failure. A failed call returns before it appends anything, so the second
    // attempt starts with an empty list.
    if (!GetRunningProcessNames(running) && !GetRunningProcessNames(running)) {
        QXLOG(2, kSource, L"GetRunningProcessNames Error!");
        return std::wstring();
    }
    QXLOG(2, kSource, L"CheckRuningProcess");
    const std::set<std::wstring> wantedNames(wanted.begin(), wanted.end());
    // The set drops repeated names and fixes the order: with b.exe, a.exe and b.exe running and
    // both wanted, the result is "a.exe;b.exe;".
    std::set<std::wstring, Utf16Less> found;
    for (const std::wstring& name : running)
        if (wantedNames.count(name)) found.insert(name);
    std::wstring result;
    for (const std::wstring& name : found) result += name + L";";
    return result;
}

std::wstring CheckRuningProcess(std::wstring& wanted) {
    if (wanted.empty()) return std::wstring();
    std::vector<std::wstring> names;
    CodeConversion::Split(wanted, L";", names, true);
    return CheckRuningProcess(names);
}

std::wstring GetProcessNameByID(unsigned long processId) {
    if (processId == 0) return std::wstring();
    platform::ProcessHandle process = platform::OpenProcess(static_cast<uint32_t>(processId), kQueryRights);
    if (!process) return std::wstring();
    // Only the last component is used below, so the form of the folder part does not matter. A
    // failed query and a failed open both end in an empty name.
    const std::wstring image = platform::GetProcessImageFileName(process, kModulePathChars);
    platform::CloseHandle(process);
    return image.empty() ? std::wstring() : FileUtils::GetFileName(image, false);
}

bool ActivateProcess(unsigned processId) {
    std::vector<platform::WindowHandle> windows;
    if (!platform::ListTopLevelWindows(windows)) return false;
    for (const platform::WindowHandle window : windows) {
        // The loop does not stop at a match, so with several windows the last one listed is the
        // last to be brought forward.
        if (platform::WindowProcessId(window) != processId) continue;
        if (platform::IsWindowMinimized(window)) platform::RestoreWindow(window);
        platform::SetForegroundWindow(window);
        platform::BringWindowToTop(window);
    }
    // Also true when no listed window belongs to the process.
    return true;
}

bool AdjustProcessTokenPrivilege() {
    platform::TokenHandle token = platform::OpenProcessToken(platform::CurrentProcess(),
                                                             platform::kTokenAdjustPrivileges | platform::kTokenQuery);
    // A system that does not implement the token call has no privilege to enable, which counts as
    // success; every other failure to open the token is false.
    if (!token) return platform::GetLastError() == platform::kErrorCallNotImplemented;
    uint64_t debugPrivilege = 0;
    // Privileges are enabled by a numeric id that the system assigns, so the name has to be looked
    // up first.
    if (!platform::LookupPrivilegeValue(L"SeDebugPrivilege", debugPrivilege)) {
        platform::CloseToken(token);
        return false;
    }
    const bool adjusted = platform::EnablePrivilege(token, debugPrivilege);
    platform::CloseToken(token);
    return adjusted;
}

bool IsAdministrator(platform::ProcessHandle process) {
    // Token elevation came with Windows major version 6; older systems get false without a query.
    if (GetOSMajorVersion() < 6) return false;
    const bool own = process == nullptr;
    if (own && g_elevationAsked.load()) return g_elevated.load();
    // own is settled before this line, because process is no longer null after it.
    if (own) process = platform::CurrentProcess();
    bool elevated = false;
    platform::TokenHandle token = platform::OpenProcessToken(process, platform::kTokenQuery);
    if (!token) {
        QXLOG(2, kSource, L"OpenProcessToken error ProcessHandle:%x, LastError:%u", static_cast<const void*>(process),
              platform::GetLastError());
    } else {
        uint32_t elevation = 0, length = 0;
        if (!platform::QueryTokenElevation(token, elevation, length)) {
            QXLOG(2, kSource, L"GetTokenInformation error ProcessHandle:%x, LastError:%u",
                  static_cast<const void*>(process), platform::GetLastError());
        } else {
            // The value counts only if the query returned exactly the four bytes of a uint32_t.
            elevated = length == sizeof(uint32_t) && elevation != 0;
        }
        platform::CloseToken(token);
    }
    // The cache holds a single answer, for the own process; a passed handle is queried on every
    // call.
    if (own) {
        // The answer is stored before the flag, so a thread that sees the flag set also reads the
        // finished answer. In the other order it could read the initial false. Two threads may
        // both query at first, which only repeats the work.
        g_elevated.store(elevated);
        g_elevationAsked.store(true);
    }
    return elevated;
}

int RunProcess(const wchar_t* application, const wchar_t* commandLine, platform::ProcessInformation* information,
               const wchar_t* folder, bool hide, unsigned wait, bool closeProcess) {
    const uint32_t start = platform::GetTickCount();
    platform::ProcessInformation created;
    const uint32_t error =
        platform::CreateProcess(application, commandLine ? commandLine : L"", folder, hide, created);
    // Nothing was started, so there is no handle to close, and information is left unwritten.
    if (error != platform::kErrorSuccess) return static_cast<int>(error);
    // A wait of 0 skips waiting altogether. Only a timeout terminates the program, and the
    // function still returns 0 in that case.
    if (wait != 0 && platform::WaitForProcess(created.process, wait) == platform::WaitResult::kTimeout) {
        platform::TerminateProcess(created.process, 0);
        QXLOG(0, kSource, L"run process wait time out,pApp=%s,terminateIfTimeout=%d", application, wait);
    }
    platform::CloseHandle(created.thread);
    created.thread = nullptr;
    if (closeProcess) {
        platform::CloseHandle(created.process);
        created.process = nullptr;
    }
    // Closed handles reach the caller as null, never as freed objects.
    if (information) *information = created;
    const uint32_t end = platform::GetTickCount();
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100
    // gives 0x200, which is 512 ms.
    QXLOG(0, kSource, L"RunProcess App:%s, spend_time:%u, %u, %u", application, end - start, start, end);
    return 0;
}

std::wstring GetCrashModuleName(const platform::ExceptionPointers* exception) {
    if (!exception || !exception->exceptionRecord) return std::wstring();
    const uintptr_t address = reinterpret_cast<uintptr_t>(exception->exceptionRecord->address);
    platform::ModuleImage executable;
    // Tested before the module list, so an address in the executable gives the fixed name and not
    // its file name.
    if (platform::GetExecutableImage(executable) && ImageHolds(executable, address)) return L"ThisExe";
    std::vector<platform::ModuleImage> modules;
    if (!platform::ListModules(modules)) return std::wstring();
    for (const platform::ModuleImage& module : modules) {
        if (!ImageHolds(module, address)) continue;
        std::wstring path = module.path.substr(0, kModulePathChars - 1);
        CodeConversion::trim(path);
        return FileUtils::GetFileName(path, false);
    }
    // Reached when no image holds the address, for example after a call through a null function
    // pointer.
    return std::wstring();
}

void LogProcesses() {
    std::vector<platform::ProcessEntry> entries;
    if (!Snapshot(entries)) return;
    for (const platform::ProcessEntry& entry : entries) QXLOG(0, kSource, L"logprocess:%s", entry.exeFile);
}

void LogRunPathFiles() {
    const std::wstring& folder = GetAppPath();
    std::vector<platform::FindData> entries;
    // Without the program folder the listing would be of the drive's root.
    if (folder.empty() || !platform::FindFiles(folder + L"\\*.*", entries)) return;
    for (const platform::FindData& entry : entries) {
        if (entry.attributes & platform::kAttrDirectory) {
            // The dot test also drops "." and ".."; files whose names begin with a dot are still
            // logged.
            if (!entry.name.empty() && entry.name[0] != L'.') QXLOG(0, kSource, L"directory:./%s", entry.name);
        } else {
            QXLOG(0, kSource, L"file:./%s", entry.name);
        }
    }
}

}  // namespace CommonUtils
