#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Export.h"

// Free helpers of namespace FileUtils: Windows path strings ("X:\a\b", kept over the drive
// map), file and folder operations, and shell operations and dialogs. Failures are returned,
// with a log line where noted. Every function may be called from any thread.
namespace FileUtils {

// ---- Path strings: no file is touched, nothing is logged. ----
// Canonical form: backslashes only, no doubled or trailing backslash, "\.." steps resolved.

// In place on a zero-terminated buffer: add true appends a backslash unless the text ends with
// one (the buffer must hold one more character); add false removes one trailing backslash.
QXVANNIC_API void AddBacklash(wchar_t* path, bool add);
// Two leading backslashes.
QXVANNIC_API bool IsNetworkPath(const std::wstring& path);
// A network path, or a second character that is a colon ("D:", "D:x", "D:\x").
QXVANNIC_API bool IsFullPath(const std::wstring& path);
// Resolves "\.." steps after a non-empty component; stops at the first one it cannot resolve.
QXVANNIC_API std::wstring FormatPath(std::wstring path);
// The canonical form ('D:/a//b/' -> 'D:\a\b').
QXVANNIC_API std::wstring FormatDirPath(const std::wstring& path);
// The canonical path up to its last backslash; "" when it holds none.
QXVANNIC_API std::wstring GetDirPath(const std::wstring& path);
// GetDirPath applied levels times; the path unchanged for levels of 0 or less.
QXVANNIC_API std::wstring GetParentPath(const std::wstring& path, int levels);
// The canonical path's last component; with lowerExt its extension lower-cased.
QXVANNIC_API std::wstring GetFileName(const std::wstring& path, bool lowerExt = false);
// From the last occurrence of separator on (separator included); "" when absent.
QXVANNIC_API std::wstring GetPathExt(const std::wstring& path, const std::wstring& separator);
// Up to the last occurrence of separator; the whole path when absent.
QXVANNIC_API std::wstring DelPathExt(const std::wstring& path, const std::wstring& separator);
// Lower-cases the text from its last dot on.
QXVANNIC_API std::wstring PathExtToLower(const std::wstring& path);
// base + "\" + more within the classic 260-character limit: a base of 260 characters or more
// gives "", a combination longer than 259 characters gives the base unchanged.
QXVANNIC_API std::wstring PathAppendEx(const std::wstring& base, const std::wstring& more);

// ---- Files and folders. Log source "FileUtils". ----

QXVANNIC_API bool IsPathFileExists(const std::wstring& path);
QXVANNIC_API bool IsDirectory(const std::wstring& path);
// Both read and write the entry itself: a link has no read-only attribute, and its target's is
// left alone.
QXVANNIC_API bool IsFileReadOnly(const std::wstring& path);
QXVANNIC_API bool RemoveFileReadOnlyAttribute(const std::wstring& path);
// Size in bytes; the directory entry's size when the file is held without sharing; 0 when
// unknown.
QXVANNIC_API int64_t GetFileSize(const std::wstring& path);
// Creates every missing level of an absolute local folder path; true when all exist.
QXVANNIC_API bool CreateDir(const std::wstring& path);
// Creates an empty file and its folder; cover replaces an existing file.
QXVANNIC_API bool CreateEmptyFile(const std::wstring& path, bool cover);
// A new file holding only the UTF-16LE byte-order mark; false when the path exists. A failed
// write leaves no file.
QXVANNIC_API bool CreateUnicodeFile(const std::wstring& path);
// Retry family: retries + 1 tries (a negative count counts as 0) with growing sleeps.
// DeleteLocalFile treats a link whose target is gone as existing; CopyLocalFile writes a
// temporary file beside the target and renames it over, so a failed copy keeps the old file.
QXVANNIC_API bool DeleteLocalFile(const std::wstring& path, int retries);
QXVANNIC_API bool CopyLocalFile(const std::wstring& source, const std::wstring& target, int retries);
QXVANNIC_API bool MoveLocalFile(const std::wstring& source, const std::wstring& target, int retries);
// Deletes a folder's content (and the folder when removeSelf); symbolic links inside are
// removed, never followed, and other file systems are not entered. A folder named without a
// closing backslash that is a link is only the link. The variant keeps the excepted folder
// ("...\name\" form).
QXVANNIC_API bool DeleteDirRecursive(const std::wstring& folder, bool removeSelf);
QXVANNIC_API bool DeleteDirRecursive(const std::wstring& folder, bool removeSelf, const std::wstring& excepted);
// Copies a folder tree; refuses a target that is the source or inside it (by identity, so
// through any drive letter). Relative links that stay inside the tree are copied as links;
// other links and other file systems are left out with a log line. Files at the target are
// replaced, never written through a link.
QXVANNIC_API bool CopyDirRecursive(const std::wstring& source, const std::wstring& target);
// Copies a file (into a folder target under its own name) or a folder tree.
QXVANNIC_API bool CopyDirFile(const std::wstring& source, const std::wstring& target);

// ---- Shell operations and dialogs. ----

// Through the shell's file operation; silent answers every question itself. One path of up
// to 1022 characters each; a trailing backslash is dropped. ShellDelete of a link whose
// target is gone deletes the link.
QXVANNIC_API bool ShellDelete(const wchar_t* path, bool allowUndo, bool silent);
QXVANNIC_API bool ShellCopy(const wchar_t* source, const wchar_t* target, bool silent);
QXVANNIC_API bool ShellMove(const wchar_t* source, const wchar_t* target, bool silent);
// Fails when the target exists.
QXVANNIC_API bool ShellRename(const wchar_t* source, const wchar_t* target, bool silent);
// The "open" verb; greater than 32 on success.
QXVANNIC_API int ShellExcuteOpen(const wchar_t* file, const wchar_t* parameters, int showCommand);
// Shows the path selected in a file manager window; greater than 32 on success.
QXVANNIC_API int ExploreFile(const wchar_t* path);
QXVANNIC_API bool ShellExploreFile(const wchar_t* path);
// The chosen file's path, or with multiple selection "folder|name|name"; "" when cancelled
// or failed.
QXVANNIC_API std::wstring SelectFile(void* owner, const wchar_t* initialFolder, const wchar_t* filter,
                                     const wchar_t* defaultExt, const wchar_t* title, bool multiple);
// The chosen folder ("D:\" for a drive root); "" when cancelled.
QXVANNIC_API std::wstring SelectFolder(void* owner, const wchar_t* initialFolder, const wchar_t* title);

}  // namespace FileUtils

#include "FileUtilsScan.h"
#include "FileUtilsVolume.h"
