// Folder scans by time, type sniffing, hashing and dumps.
#include "FileUtilsScan.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "CommonUtilsFormat.h"
#include "CommonUtilsPaths.h"
#include "FileUtils.h"
#include "FileUtilsListing.h"
#include "platform/FileSystem.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/Md5.h"

namespace FileUtils {
namespace {

using detail::IsFolderEntry;
using detail::IsLinkEntry;
using detail::ListFolder;

constexpr const wchar_t* kSource = L"FileUtils";
constexpr size_t kDumpBytes = 8192;
constexpr int64_t kJustNowSeconds = 5;

// A path with a drive ("D:\x") as it stands, any other below the program's folder; "" when
// that folder is unknown, so nothing is scanned in its place.
std::wstring BelowProgramUnlessDrive(const std::wstring& path) {
    if (path.size() > 2 && path[1] == L':') return path;
    const std::wstring& program = CommonUtils::GetAppPath();
    return program.empty() ? std::wstring() : program + L"\\" + path;
}

int64_t LastWriteTime(const platform::FindData& entry) { return CommonUtils::FileTimeToTimet(entry.lastWriteTime); }

bool PassesLimit(int64_t time, uint64_t limit) { return limit == 0 || static_cast<uint64_t>(time) <= limit; }

// The bytes of the tree's files whose last-write time passes the limit; with remove those
// files are deleted and only the deleted ones count. Links to folders are not entered.
uint64_t SumFilesByTime(const std::wstring& folder, uint64_t limit, bool remove) {
    std::vector<platform::FindData> entries;
    if (!platform::PathExists(folder) || !ListFolder(folder, entries)) return 0;
    uint64_t total = 0;
    for (const platform::FindData& entry : entries) {
        const std::wstring path = folder + L"\\" + entry.name;
        if (IsFolderEntry(entry)) {
            if (!IsLinkEntry(entry)) total += SumFilesByTime(path, limit, remove);
        } else if (PassesLimit(LastWriteTime(entry), limit) && (!remove || platform::DeleteFile(path))) {
            total += entry.size;
        }
    }
    return total;
}

// The canonical listing of an existing folder.
bool ListExistingFolder(const std::wstring& folder, std::vector<platform::FindData>& entries) {
    return platform::PathExists(folder) && ListFolder(FormatDirPath(folder), entries);
}

platform::FileHandle OpenForReading(const std::wstring& path) {
    return platform::OpenFile(path, platform::kAccessRead, platform::kShareRead | platform::kShareWrite,
                              platform::Disposition::kOpenExisting);
}

// The bytes at offset as lower-case hexadecimal digits; "" when they cannot be read.
std::string HexAt(platform::FileHandle& file, int64_t offset) {
    static const char kDigits[] = "0123456789abcdef";
    unsigned char buffer[kDumpBytes];
    const int64_t count = file.ReadAt(offset, buffer, sizeof buffer);
    std::string hex;
    for (int64_t i = 0; i < count; ++i) {
        hex.push_back(kDigits[buffer[i] >> 4]);
        hex.push_back(kDigits[buffer[i] & 0xF]);
    }
    return hex;
}

}  // namespace

void CleanDirFiles(const std::wstring& folder, const std::wstring& extensions, uint64_t limit) {
    std::vector<platform::FindData> entries;
    if (!platform::PathExists(folder) || !ListFolder(folder, entries)) return;
    std::vector<std::wstring> wanted;
    CodeConversion::Split(extensions, L";", wanted, false);
    for (std::wstring& extension : wanted) extension = CodeConversion::_ttolower(extension);
    for (const platform::FindData& entry : entries) {
        if (IsFolderEntry(entry)) continue;
        if (limit != 0 && static_cast<uint64_t>(CommonUtils::FileTimeToTimet(entry.creationTime)) > limit) continue;
        const std::wstring extension = CodeConversion::_ttolower(GetPathExt(entry.name, L"."));
        if (!extension.empty() && std::find(wanted.begin(), wanted.end(), extension) != wanted.end())
            platform::DeleteFile(folder + L"\\" + entry.name);
    }
}

uint64_t GetDirFilesSizeByTime(const std::wstring& folder, uint64_t limit) {
    return SumFilesByTime(BelowProgramUnlessDrive(folder), limit, false);
}

uint64_t DelDirFilesByTime(const std::wstring& folder, uint64_t limit) {
    return SumFilesByTime(BelowProgramUnlessDrive(folder), limit, true);
}

bool GetFileLastWriteTime(const std::wstring& path, int64_t& time) {
    std::vector<platform::FindData> entries;
    if (!platform::FindFiles(BelowProgramUnlessDrive(path), entries)) return false;
    time = LastWriteTime(entries.front());
    return true;
}

std::wstring GetLastWriteFileInDir(const std::wstring& folder) {
    std::vector<platform::FindData> entries;
    if (!ListExistingFolder(folder, entries)) return std::wstring();
    const platform::FindData* latest = nullptr;
    int64_t latestTime = 0;
    for (const platform::FindData& entry : entries) {
        if (IsFolderEntry(entry) || LastWriteTime(entry) <= latestTime) continue;
        latest = &entry;
        latestTime = LastWriteTime(entry);
    }
    return latest ? latest->name : std::wstring();
}

bool HasFileCreateJustNow(const std::wstring& folder, const std::wstring& extension) {
    std::vector<platform::FindData> entries;
    if (!ListExistingFolder(folder, entries)) return false;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const platform::FindData& entry : entries) {
        const int64_t written = LastWriteTime(entry);
        if (!IsFolderEntry(entry) && written >= now - kJustNowSeconds && written <= now + kJustNowSeconds &&
            GetPathExt(entry.name, L".") == extension)
            return true;
    }
    return false;
}

std::string GetFileTypeExt(const std::wstring& path) {
    static const struct {
        const char* magic;
        const char* type;
    } kImageTypes[] = {{"\x89PNG", "png"}, {"\xFF\xD8\xFF", "jpg"}, {"BM", "bmp"}, {"GIF8", "gif"}};
    char head[11] = {};
    platform::FileHandle file = OpenForReading(path);
    if (file.IsValid()) file.ReadAt(0, head, 10);
    if (std::strlen(head) < 2) return std::string();
    for (const auto& image : kImageTypes)
        if (std::memcmp(head, image.magic, std::strlen(image.magic)) == 0) return image.type;
    return std::string();
}

std::wstring GetFileMD5(const std::wstring& path) {
    if (!platform::PathExists(path)) return std::wstring();
    CMd5 md5;
    if (!md5.updateFile(path)) return std::wstring();
    const std::string digest = md5.raw_digest();
    return CodeConversion::Base64EncodeEx(digest.data(), digest.size());
}

void LogFileHeadAndTail(const std::wstring& path) {
    std::string head, tail;
    platform::FileHandle file = OpenForReading(path);
    if (file.IsValid()) {
        head = HexAt(file, 0);
        const int64_t size = file.SeekToEnd();
        const int64_t dump = static_cast<int64_t>(kDumpBytes);
        if (size >= 0) tail = HexAt(file, size <= dump ? 0 : size - dump);
    }
    QXLOG(0, kSource, L"file:%s head:%s", path, head);
    QXLOG(0, kSource, L"file:%s tail:%s", path, tail);
}

}  // namespace FileUtils
