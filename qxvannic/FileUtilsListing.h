#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

// Folder listings shared by the scans and the access tests; not part of the interface.
namespace FileUtils {
namespace detail {

inline bool IsDotEntry(const platform::FindData& entry) { return entry.name == L"." || entry.name == L".."; }
// Links to folders count as folders.
inline bool IsFolderEntry(const platform::FindData& entry) { return (entry.attributes & platform::kAttrDirectory) != 0; }
inline bool IsLinkEntry(const platform::FindData& entry) { return (entry.attributes & platform::kAttrReparsePoint) != 0; }

// The entries of folder + "\*.*" in listing order, without "." and ".."; false when the
// folder cannot be listed.
inline bool ListFolder(const std::wstring& folder, std::vector<platform::FindData>& entries) {
    if (!platform::FindFiles(folder + L"\\*.*", entries)) return false;
    entries.erase(std::remove_if(entries.begin(), entries.end(), IsDotEntry), entries.end());
    return true;
}

}  // namespace detail
}  // namespace FileUtils
