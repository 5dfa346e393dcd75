#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Export.h"

// Folder scans, type sniffing, hashing and dumps of namespace FileUtils. Times are whole
// seconds since 1970 (UTC); a time limit of 0 means none, and a file passes a limit when its
// time is at or before it. Extensions carry their dot (".log"). Nothing is reported as an
// error: a missing folder or file gives the empty, zero or false answer.
namespace FileUtils {

// Deletes the files directly in folder whose extension matches an entry of the ";"-separated
// list (without case) and whose creation time passes the limit. Sub-folders are left alone.
QXVANNIC_API void CleanDirFiles(const std::wstring& folder, const std::wstring& extensions, uint64_t limit);

// The next two walk the whole tree; a folder without a drive ("logs") lies in the program's
// folder. Links to folders and other mounts are not entered.
// Bytes of the files whose last-write time passes the limit; 0 when a folder of the tree
// cannot be entered or listed (a size is never that of part of the tree).
QXVANNIC_API uint64_t GetDirFilesSizeByTime(const std::wstring& folder, uint64_t limit);
// Deletes the files whose last-write time passes the limit; the bytes of those deleted.
// Folders stay. The walk stops at a folder that cannot be entered or listed.
QXVANNIC_API uint64_t DelDirFilesByTime(const std::wstring& folder, uint64_t limit);
// The last-write time of the first match of path (a path without a drive lies in the
// program's folder); time is untouched when nothing matches.
QXVANNIC_API bool GetFileLastWriteTime(const std::wstring& path, int64_t& time);

// The name of the file in folder written last (the first listed of equal times); "" when
// there is none.
QXVANNIC_API std::wstring GetLastWriteFileInDir(const std::wstring& folder);
// True when a file of folder with exactly this extension was written within 5 seconds of now.
QXVANNIC_API bool HasFileCreateJustNow(const std::wstring& folder, const std::wstring& extension);

// "png", "jpg", "bmp" or "gif" from the file's first bytes; "" otherwise.
QXVANNIC_API std::string GetFileTypeExt(const std::wstring& path);
// The file's MD5 digest, Base64-encoded; "" when it cannot be read (at once for a FIFO,
// device or folder, and for a file held without sharing read access).
QXVANNIC_API std::wstring GetFileMD5(const std::wstring& path);
// Logs the first and the last 8192 bytes of the file as hexadecimal text (level 0).
QXVANNIC_API void LogFileHeadAndTail(const std::wstring& path);

}  // namespace FileUtils
