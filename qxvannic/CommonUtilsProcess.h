#pragma once

#include <string>
#include <vector>

#include "platform/Modules.h"
#include "platform/Process.h"
#include "tavrin/Export.h"

// Starting, finding, counting and stopping processes by executable name (optionally by folder),
// testing process ids, activating a process's windows, the debug privilege, elevation, the module
// of a crash address, and logging the running processes and the program folder. Log source
// "CommonUtils".
namespace CommonUtils {

// Processes whose executable name equals name (case-sensitive); with a folder, only those whose
// module path is folder\name (normalised, ignoring case). A process that cannot be opened counts.
QXVANNIC_API unsigned GetProcessNumberFromName(const std::wstring& name, const std::wstring& folder);
QXVANNIC_API int GameRunningCount(const std::wstring& name, const std::wstring& folder);
QXVANNIC_API bool IsProcessRunning(const std::wstring& name);
QXVANNIC_API bool IsGameRuning(const std::wstring& name);
// Requests termination (exit code 0) of the matching processes; the count requested. Does not wait.
QXVANNIC_API int StopProcess(const std::wstring& name, const std::wstring& folder);
// The first process whose executable name is the path's file name, ignoring case (with
// matchFullPath: whose module path is the path); 0 when none.
QXVANNIC_API unsigned GetProcessId(const std::wstring& path, bool matchFullPath);
// Whether the process can be opened with query and read rights.
QXVANNIC_API bool IsProcessId(unsigned processId);
// 1 when the id is in the process list, else 0.
QXVANNIC_API int IsProcessIdexists(unsigned processId);
// Appends every running executable name in list order; 1, or 0 on failure.
QXVANNIC_API int GetRunningProcessNames(std::vector<std::wstring>& names);
// The wanted names that run, each once, in ascending order, each followed by ';'; "" when none.
QXVANNIC_API std::wstring CheckRuningProcess(std::vector<std::wstring>& wanted);
// The same with the names separated by ';'.
QXVANNIC_API std::wstring CheckRuningProcess(std::wstring& wanted);
QXVANNIC_API std::wstring GetProcessNameByID(unsigned long processId);
// Restores, raises and brings to the foreground every top-level window of the process; whether
// the windows could be enumerated.
QXVANNIC_API bool ActivateProcess(unsigned processId);
// Enables the debug privilege of the own token.
QXVANNIC_API bool AdjustProcessTokenPrivilege();
// Whether the process (null: the own one, whose answer is kept after the first query) runs elevated.
QXVANNIC_API bool IsAdministrator(platform::ProcessHandle process);
// Starts application with the command line (split by the Windows rules, never through a shell),
// in folder (null: the current one). With wait, waits up to that many milliseconds and terminates
// the program when it runs longer. information (may be null) receives the process; the handles
// closed here (always the thread, the process with closeProcess) are null in it. 0, or the error
// code of process creation.
QXVANNIC_API int RunProcess(const wchar_t* application, const wchar_t* commandLine,
                            platform::ProcessInformation* information, const wchar_t* folder, bool hide,
                            unsigned wait, bool closeProcess);
// "ThisExe" for an address in the executable, else the file name of the module that holds it; "".
QXVANNIC_API std::wstring GetCrashModuleName(const platform::ExceptionPointers* exception);
QXVANNIC_API void LogProcesses();
// Logs the entries of the program folder (one level; dot-named folders left out).
QXVANNIC_API void LogRunPathFiles();

}  // namespace CommonUtils
