#pragma once

#include <cstdint>
#include <string>

#include "platform/Modules.h"
#include "platform/SpecialFolders.h"
#include "tavrin/Export.h"

// Where the host runs, the system's special folders, start-up registration under the current
// user's Run key, shell shortcuts and taskbar pins, deleting files by name, and free disk space.
// Log source "CommonUtils".
namespace CommonUtils {

// The executable's folder ('D:\Client\bin'), cached once found; "" while it cannot be read.
QXVANNIC_API const std::wstring& GetAppPath();
// The folder above it ('D:\Client'), cached once not empty.
QXVANNIC_API const std::wstring& GetQXMainPath();
// The executable's normalised full path; "" when it cannot be read.
QXVANNIC_API std::wstring GetAppFullPath();
// The file name of the module (an address inside it; null: the executable).
QXVANNIC_API std::wstring GetAppName(platform::ModuleHandle module);

// A special folder by number (platform::SpecialFolder); "" with a level-2 line on failure.
QXVANNIC_API std::wstring GetSpecialFolder(int csidl);
QXVANNIC_API std::wstring GetKnownFolderPath(const platform::Guid& id);

// Registers (or with reg false removes) a command line under the value name in the Run key.
// True when the key opens and the value was written or is gone (also when it was missing).
QXVANNIC_API bool SetStartWithOS(const std::wstring& name, const std::wstring& command, bool reg);
// Whether the registered command's program (the text before its last blank, without quotes)
// begins the executable path, ignoring case, or contains the alternative text.
QXVANNIC_API bool IsStartWithOS(const std::wstring& name, const std::wstring& exePath, const std::wstring& alternative);

// The folder of the target of <programs>\subfolder\name.lnk when the target exists, else "".
QXVANNIC_API std::wstring GetGamePath(const std::wstring& subfolder, const std::wstring& name);
// Writes folder\name.lnk pointing at target (creating the folder); the shortcut's path, or "".
// The calling thread must have initialised its apartment (platform::InitializeCom).
QXVANNIC_API std::wstring CreateShortCut(const std::wstring& folder, const std::wstring& name,
                                         const std::wstring& target);
// Deletes folder\name.lnk when it exists; always true.
QXVANNIC_API bool DeleteShortCut(const std::wstring& folder, const std::wstring& name);
// Deletes the first shortcut in the special folder whose target equals target, ignoring case;
// true when it was found and deleted.
QXVANNIC_API bool DeleteShortCut(int csidl, const std::wstring& target);
QXVANNIC_API bool CreateTaskbarPin(const std::wstring& path);
QXVANNIC_API bool DeleteTaskbarPin(const std::wstring& folder, const std::wstring& name);
// Deletes the files (not folders) directly in folder whose names contain pattern (case-sensitive;
// "" matches all).
QXVANNIC_API void DeleteFileType(const std::wstring& folder, const std::wstring& pattern);

// Bytes available to the caller on the drive of the path's first two characters; 0 on failure.
QXVANNIC_API uint64_t GetDiskFreeSpaceExW(const std::wstring& path);

// Profile strings of an INI file (platform/ProfileString.h). The value read into a buffer of size
// characters, up to its first NUL (a list form gives only its first name).
QXVANNIC_API std::wstring GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                                                   const wchar_t* defaultValue, unsigned long size,
                                                   const wchar_t* file);
// False with a level-2 line on failure.
QXVANNIC_API bool WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                             const wchar_t* file);
// The section names in file order joined with '|' ('net|ui|log'); "" when none.
QXVANNIC_API std::wstring GetPrivateProfileSectionNamesW(unsigned long size, const wchar_t* file);

}  // namespace CommonUtils
