#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// Processes through /proc, posix_spawn and pidfd, in Win32 shape: process ids, handles with
// access rights, a snapshot of the running processes, creation, waiting and termination.
// Every call sets the last error on failure (Win32 codes).
namespace platform {

enum ProcessAccess : uint32_t {
    kProcessTerminate = 0x0001,
    kProcessVmRead = 0x0010,
    kProcessQueryInformation = 0x0400,
};

// An open process (or the main thread of one); null is no handle.
struct ProcessObject;
using ProcessHandle = ProcessObject*;

// The own process; never closed.
QXVANNIC_API ProcessHandle CurrentProcess();
// Opens a process by id. Query and read rights need the right to read its memory (the same
// user, or a privileged one) and fail with 5 for a process without an executable (a kernel
// thread); the terminate right needs the right to signal it. 87 for an id that does not exist.
QXVANNIC_API ProcessHandle OpenProcess(uint32_t processId, uint32_t access);
// Closes a process or thread handle; the own process handle is left alone.
QXVANNIC_API void CloseHandle(ProcessHandle handle);
QXVANNIC_API uint32_t ProcessIdOf(ProcessHandle handle);
// The rights the handle was opened with (all for the own process).
QXVANNIC_API uint32_t ProcessAccessOf(ProcessHandle handle);

// Ends the process at once (needs the terminate right). A child of this process then reports
// the given exit code.
QXVANNIC_API bool TerminateProcess(ProcessHandle handle, uint32_t exitCode);

constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;
enum class WaitResult { kSignaled, kTimeout, kFailed };
// Waits until the process has ended, at most milliseconds (kInfiniteWait: no limit).
QXVANNIC_API WaitResult WaitForProcess(ProcessHandle handle, uint32_t milliseconds);
constexpr uint32_t kStillActive = 259;
// The exit code of a child of this process (kStillActive while it runs; 128 + the signal for one
// killed by a signal it was not asked to end with). False for a process that is not a child, and
// with the last error 1168 for one whose status is unknown: the system discarded it (SIGCHLD
// ignored) or the host collected the child itself.
QXVANNIC_API bool GetExitCodeProcess(ProcessHandle handle, uint32_t& exitCode);

// The full path of the process's executable as a drive path (needs query and read rights), cut to
// maxChars - 1 characters as a fixed buffer would cut it. "" with the last error set on failure.
QXVANNIC_API std::wstring GetProcessModulePath(ProcessHandle handle, size_t maxChars);
// The same path in device form: the POSIX path with backslashes, no drive ("\usr\bin\sleep").
QXVANNIC_API std::wstring GetProcessImageFileName(ProcessHandle handle, size_t maxChars);

// One entry of a process snapshot.
struct ProcessEntry {
    uint32_t processId = 0;
    // The executable's file name; for a process whose executable cannot be read, the name the
    // system keeps for it (at most 15 characters).
    std::wstring exeFile;
    // When the process started (clock ticks after boot); with the id it names one process.
    uint64_t startTime = 0;
};
// Every running process in ascending id order; false with the last error set when /proc cannot
// be read.
QXVANNIC_API bool TakeProcessSnapshot(std::vector<ProcessEntry>& entries);

// Opens the process an entry of a snapshot lists, as OpenProcess does: 87 once it has ended,
// even when another process has taken its id since.
QXVANNIC_API ProcessHandle OpenListedProcess(const ProcessEntry& entry, uint32_t access);

// What a new process gets; the handles in it are the caller's to close.
struct ProcessInformation {
    ProcessHandle process = nullptr;
    ProcessHandle thread = nullptr;  // its main thread
    uint32_t processId = 0;
    uint32_t threadId = 0;
};
// Starts the program at application (a drive path; null or empty: the command line's first
// argument, a path or a bare name looked up on PATH) with the command line split by the Windows
// rules into its argument vector (the first argument is the program's name for itself). No
// command interpreter is involved. A relative program path (and PATH folder) is taken from the
// current folder, not from folder. No descriptor besides the standard three is inherited; folder
// (null or empty: the current one) must exist (else 267). hide is accepted for windows the
// program might open; there are none. 0, or the Win32 error code (2 missing program, 5 not
// executable, 193 bad format, 206 name or arguments too long, 32 program open for writing).
QXVANNIC_API uint32_t CreateProcess(const wchar_t* application, const std::wstring& commandLine,
                                    const wchar_t* folder, bool hide, ProcessInformation& information);

// Quotes one argument so that the Windows command-line rules read it back unchanged: inner double
// quotes escaped, backslashes before a quote doubled. Unless force is set, an argument without
// blank, tab or double quote stays as it is (an empty one too).
QXVANNIC_API std::wstring QuoteCommandLineArgument(const std::wstring& argument, bool force);

namespace detail {
// The POSIX path of a process's executable; once the file was deleted or replaced, the path it
// was started from (without the " (deleted)" the system adds). "" when it cannot be read.
std::string ExecutablePathOf(uint32_t processId);
// Has the reaper collect a child started with posix_spawn; false (last error set) when nothing
// would, the child then ended and collected at once.
bool CollectChild(uint32_t processId);
// Test hook: called each time a process snapshot has been taken.
QXVANNIC_API void SetSnapshotTakenHook(std::function<void()> hook);
}  // namespace detail

}  // namespace platform
