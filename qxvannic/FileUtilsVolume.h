#pragma once

#include <string>

#include "tavrin/Export.h"

// Drive-letter paths, disks and write-access tests of namespace FileUtils.
namespace FileUtils {

// No disk access. A drive-letter path: "X:" first, no later backslash-separated part holding
// / : * ? " < > |.
QXVANNIC_API bool IsValidDirectory(const std::wstring& path);
// Both valid and equal part by part without case, empty parts ignored ("..", "." compared as
// they stand).
QXVANNIC_API bool IsSameDir(const std::wstring& first, const std::wstring& second);
// Both valid and on the same drive letter.
QXVANNIC_API bool IsSameDisk(const std::wstring& first, const std::wstring& second);

// Whether the path's drive ("D:") exists.
QXVANNIC_API bool IsDiskExist(const std::wstring& path);
// The file system of the path's drive root ("D:\"); "" when unknown or the path is too short.
QXVANNIC_API std::wstring GetDiskFileSystemName(const std::wstring& path);
// True for a folder with no entries; false for a missing one.
QXVANNIC_API bool IsDirEmpty(const wchar_t* folder);

// Creates and deletes a test file of an unforeseeable name in the nearest existing folder on
// the way up from path; true when that worked (a failure there is logged, not retried higher up).
QXVANNIC_API bool CanAccessPath(const std::wstring& path);
// Opens the file for reading and writing without sharing, creating it (empty) when missing.
QXVANNIC_API bool CanWriteFile(const std::wstring& path);
// Opens every file of folder that way (links are passed over) and logs the first that fails;
// false at that one.
QXVANNIC_API bool CanWriteDirFiles(const std::wstring& folder);
// The same over at most most files (at least one); a file held by another (sharing violation)
// is logged and passed over.
QXVANNIC_API bool CanWriteDirFiles(const std::wstring& folder, int most);

}  // namespace FileUtils
