// Creating, deleting, copying and moving files and folders.
#include <algorithm>
#include <vector>

#include "FileUtils.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "tavrin/FileLogger.h"

namespace FileUtils {
namespace {

// Answers questions about paths and creates, deletes, copies and moves files and whole folder
// trees through the platform layer, reporting most failures to the log and the rest by the return
// value alone. The copying and file-creating functions first build missing folders with CreateDir,
// which accepts full local paths only. Copy and move of a single file share one retry loop, while
// both DeleteDirRecursive overloads end in one tree-deleting helper. CopyDirFile decides between
// folder and file and hands folders to CopyDirRecursive. No state is kept between calls; the error
// code travels through the platform's last error, so it has to be read soon after the failing
// call.
constexpr const wchar_t* kSource = L"FileUtils";

// Both separators count, but WithSeparator appends only a backslash: "D:\a/" stays as it is,
// "D:\a" becomes "D:\a\".
bool EndsWithSeparator(const std::wstring& path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

std::wstring WithSeparator(const std::wstring& path) {
    return EndsWithSeparator(path) ? path : path + L"\\";
}

// Counted wide, so that INT_MAX retries still make tries.
int64_t TryCount(int retries) { return int64_t{std::max(retries, 0)} + 1; }

// Runs attempt up to TryCount(retries) times with sleeps of 100 x (i + 1) ms between tries;
// error receives the last error of the last failed try.
template <typename Attempt>
bool TryWithPauses(int retries, Attempt attempt, uint32_t& error) {
    const int64_t tries = TryCount(retries);
    for (int64_t i = 0; i < tries; ++i) {
        if (attempt()) return true;
        error = platform::GetLastError();
        if (i + 1 < tries) platform::Sleep(100 * (i + 1));
    }
    return false;
}

// A folder named without a closing separator is not followed when it is a link: only the link
// is removed, its target is never emptied.
bool DeleteDirTree(const std::wstring& folder, bool removeSelf, const std::wstring* excepted) {
    // A bare root is refused but reported as done, so a path that has shrunk to one separator
    // can't empty the whole drive. A missing folder counts as deleted too.
    if (folder == L"\\" || folder == L"/") return true;
    if (!platform::PathExists(folder)) return true;
    // The walk hands out paths relative to folder, so this prefix restores the form that excepted
    // is compared with. The comparison is exact text: excepted must begin with folder as the
    // caller spelled it, with the same case and separators.
    const std::wstring text = WithSeparator(folder);
    bool keptHere = false;
    const platform::Folder top = platform::Folder::Open(folder, EndsWithSeparator(folder));
    if (top.IsValid()) {
        platform::DeleteFolderContent(top, [&](const std::wstring& below, int depth) {
            if (!excepted || text + below != *excepted) return false;
            // Only an entry kept directly in folder (depth 0) marks folder as still in use. With
            // folder "D:\a", keeping "D:\a\x" skips the removal below and gives true; keeping
            // "D:\a\b\x" does not set the flag, so RemoveDirectory is still called and its answer
            // returned.
            keptHere = keptHere || depth == 0;
            return true;
        });
    }
    if (removeSelf && !keptHere) return platform::RemoveDirectory(folder);
    return true;
}

}  // namespace

bool IsPathFileExists(const std::wstring& path) { return platform::PathExists(path); }

bool IsDirectory(const std::wstring& path) {
    if (path.empty()) return false;
    const uint32_t attributes = platform::GetAttributes(path);
    // The invalid value has to be ruled out first, or it would be tested as if it were a set of
    // attribute bits.
    return attributes != platform::kInvalidAttributes && (attributes & platform::kAttrDirectory);
}

bool IsFileReadOnly(const std::wstring& path) {
    if (!platform::PathExists(path)) return false;
    const uint32_t attributes = platform::GetAttributes(path);
    return attributes != platform::kInvalidAttributes && (attributes & platform::kAttrReadOnly);
}

bool RemoveFileReadOnlyAttribute(const std::wstring& path) {
    if (!platform::PathExists(path)) return false;
    // Masks out one bit and writes the others back, so attributes such as hidden survive.
    platform::SetAttributes(path, platform::GetAttributes(path) & ~platform::kAttrReadOnly);
    return true;
}

int64_t GetFileSize(const std::wstring& path) {
    // Opening with full read and write sharing lets a file be measured while another program
    // writes to it. A failed seek gives a negative position, which is clamped to 0.
    platform::FileHandle file = platform::OpenFile(path, platform::kAccessRead,
                                                   platform::kShareRead | platform::kShareWrite,
                                                   platform::Disposition::kOpenExisting);
    if (file.IsValid()) return std::max<int64_t>(file.SeekToEnd(), 0);
    // A file that can't be opened, for example one held without sharing, can still have its size
    // read from its folder entry. A size of 0 therefore means either an empty file or nothing
    // found.
    std::vector<platform::FindData> entries;
    if (!platform::FindFiles(path, entries)) return 0;
    return static_cast<int64_t>(entries.front().size);
}

bool CreateDir(const std::wstring& path) {
    if (path.empty()) {
        QXLOG(2, kSource, L"CreateDir fails: dir empty");
        return false;
    }
    if (IsNetworkPath(path)) {
        QXLOG(2, kSource, L"CreateDir fails: %s is network path", path);
        return false;
    }
    if (!IsFullPath(path)) {
        QXLOG(2, kSource, L"CreateDir fails: %s is not full path", path);
        return false;
    }
    // The added separator makes the loop below handle the last folder as well, since a folder is
    // created when the separator after it is reached.
    const std::wstring text = WithSeparator(path);
    std::wstring prefix;
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'/') {
            // prefix holds the text before the current separator. For "D:\a\b" the loop checks
            // "D:", "D:\a" and "D:\a\b" in turn and creates those that aren't folders yet, parents
            // before children. The first failure stops the walk, and folders already created stay.
            if (prefix.empty() || !IsDirectory(prefix)) {
                if (!platform::CreateDirectory(prefix)) {
                    QXLOG(2, kSource, L"CreateDirByQx:%s curCreateDir:%s GetLastError %u", path, prefix,
                          platform::GetLastError());
                    return false;
                }
            }
        }
        prefix.push_back(c);
    }
    return true;
}

bool CreateEmptyFile(const std::wstring& path, bool cover) {
    // The result is not checked, because CreateDir refuses network and relative paths whose folder
    // may well exist; the open below decides. With cover an existing file is emptied, without it
    // an existing file makes the open fail.
    CreateDir(GetDirPath(path));
    platform::FileHandle file = platform::OpenFile(
        path, platform::kAccessWrite, platform::kShareNone,
        cover ? platform::Disposition::kCreateAlways : platform::Disposition::kCreateNew);
    if (file.IsValid()) return true;
    QXLOG(0, kSource, L"Could not create empty file %s (cover %d, error %d)", path, cover ? 1 : 0,
          platform::GetLastError());
    return false;
}

// A failed write removes the new file, so a later call does not find it existing.
bool CreateUnicodeFile(const std::wstring& path) {
    if (platform::PathExists(path)) return false;
    platform::FileHandle file = platform::OpenFile(path, platform::kAccessWrite,
                                                   platform::kShareRead | platform::kShareWrite,
                                                   platform::Disposition::kCreateNew);
    if (!file.IsValid()) return false;
    // FF FE is the byte order mark of little-endian UTF-16, so readers can recognise the encoding
    // of the text added later.
    static const unsigned char kByteOrderMark[2] = {0xFF, 0xFE};
    if (file.Write(kByteOrderMark, sizeof kByteOrderMark)) return true;
    // The handle was opened without delete sharing, so it must be closed before the file can be
    // deleted.
    file.Close();
    platform::DeleteFile(path);
    return false;
}

// The entry itself must be missing: a link whose target is gone is still deleted.
bool DeleteLocalFile(const std::wstring& path, int retries) {
    if (platform::GetAttributes(path) == platform::kInvalidAttributes) return true;
    uint32_t error = 0;
    const int64_t tries = TryCount(retries);
    for (int64_t i = 0; i < tries; ++i) {
        if (platform::DeleteFile(path)) return true;
        error = platform::GetLastError();
        if (tries > 1) platform::Sleep(1 + 100 * i);
    }
    QXLOG(2, kSource, L"删除文件 %s 失败，code：%u", path, error);
    return false;
}

bool CopyLocalFile(const std::wstring& source, const std::wstring& target, int retries) {
    if (!platform::PathExists(source)) return false;
    // Creates the target's folder if needed and leaves any failure to show up in the copy itself.
    // The source is checked first, so a missing source leaves no new folders behind.
    CreateDir(GetDirPath(target));
    uint32_t error = 0;
    if (TryWithPauses(retries, [&] { return platform::CopyFile(source, target, true); }, error)) return true;
    QXLOG(2, kSource, L"复制文件 %s -> %s 失败，err：%d", source, target, error);
    return false;
}

// Unlike CopyLocalFile, no folder is created for the target before the move, so the caller has to
// provide it.
bool MoveLocalFile(const std::wstring& source, const std::wstring& target, int retries) {
    if (!platform::PathExists(source)) return false;
    uint32_t error = 0;
    if (TryWithPauses(retries, [&] { return platform::MoveFile(source, target, true); }, error)) return true;
    QXLOG(2, kSource, L"移动文件 %s -> %s 失败，err：%d", source, target, error);
    return false;
}

bool DeleteDirRecursive(const std::wstring& folder, bool removeSelf) {
    return DeleteDirTree(folder, removeSelf, nullptr);
}

bool DeleteDirRecursive(const std::wstring& folder, bool removeSelf, const std::wstring& excepted) {
    return DeleteDirTree(folder, removeSelf, &excepted);
}

bool CopyDirRecursive(const std::wstring& source, const std::wstring& target) {
    if (source.empty() || target.empty()) {
        QXLOG(2, kSource, L"CopyDirRecursive is null. src:%s dst:%s", source, target);
        return false;
    }
    const uint32_t attributes = platform::GetAttributes(source);
    if (attributes == platform::kInvalidAttributes || !(attributes & platform::kAttrDirectory)) {
        QXLOG(2, kSource, L"CopyDirRecursive is not directory. src:%s", source);
        return false;
    }
    const std::wstring from = WithSeparator(source), to = WithSeparator(target);
    if (from == to) return true;
    if (platform::IsSameOrInside(to, from)) return false;
    const bool made = !IsDirectory(to);
    if (made && !CreateDir(to)) return false;
    const platform::Folder sourceFolder = platform::Folder::Open(from, true);
    if (!sourceFolder.IsValid()) return true;
    const platform::Folder targetFolder = platform::Folder::Open(to, true);
    std::vector<std::wstring> skipped;
    std::wstring failed;
    const bool copied = targetFolder.IsValid() &&
                        platform::CopyFolderContent(sourceFolder, targetFolder, made ? uint32_t{platform::kCopyNewTarget} : 0u,
                                                    skipped, failed);
    for (const std::wstring& entry : skipped)
        QXLOG(2, kSource, L"CopyDirRecursive skips %s: a link out of the folder or another file system", from + entry);
    if (!copied)
        QXLOG(2, kSource, L"CopyDirRecursive CopyFile Failed. src:%s dst:%s code:%u", from + failed, to + failed,
              platform::GetLastError());
    return copied;
}

bool CopyDirFile(const std::wstring& source, const std::wstring& target) {
    const std::wstring from = FormatDirPath(source), to = FormatDirPath(target);
    if (!platform::PathExists(source)) {
        QXLOG(2, kSource, L"CopyDirFile fails: %s is not exists", from);
        return false;
    }
    if (!IsFullPath(target)) {
        QXLOG(2, kSource, L"CopyDirFile fails: %s is not full path", target);
        return false;
    }
    if (IsDirectory(source)) {
        if (platform::IsSameOrInside(to, from)) return false;
        // An existing target must be a folder, since a file in its place can't take the content; a
        // missing one is created with its parents.
        const bool targetReady = platform::PathExists(to) ? IsDirectory(to) : CreateDir(to);
        return targetReady && CopyDirRecursive(from, to);
    }
    std::wstring file = to;
    // An existing folder as target means "put the file in it": "D:\a\x.txt" copied to "D:\b"
    // becomes "D:\b\x.txt". Otherwise the target is the new file's own path, and its parent folder
    // is created when missing.
    if (IsDirectory(to)) {
        file = to + L"\\" + GetFileName(from);
    } else {
        const std::wstring folder = DelPathExt(to, L"\\");
        // When DelPathExt returns the path unchanged there is no parent part to create.
        if (folder != to && !IsPathFileExists(folder) && !CreateDir(folder)) return false;
    }
    if (platform::CopyFile(from, file, true)) return true;
    QXLOG(2, kSource, L"CopyDirFile fails: %s to %s, err:%d", from, file, platform::GetLastError());
    return false;
}

}  // namespace FileUtils
