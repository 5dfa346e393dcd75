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
using detail::Listing;
using detail::ListFolder;

// Selects files by age or extension to measure, delete or find them, and reads file content to
// tell image types, compute a digest or log a hexadecimal dump. Two kinds of scan exist: a
// recursive sum, which can delete as it goes, and flat scans over a Listing of one folder. Both
// work through the open folder and delete by raw name, so an entry is reached without building its
// path again. Content readers share one open helper and read at explicit offsets. Failures end in
// an empty, zero or false answer, not in an error.
constexpr const wchar_t* kSource = L"FileUtils";
constexpr size_t kDumpBytes = 8192;
constexpr int64_t kJustNowSeconds = 5;

// A path with a drive ("D:\x") as it stands, any other below the program's folder; "" when
// that folder is unknown, so nothing is scanned in its place.
std::wstring BelowProgramUnlessDrive(const std::wstring& path) {
    // The length test keeps path[1] in range and demands something after the colon, so "D:" alone
    // is placed below the program's folder, as is a path that starts with a separator.
    if (path.size() > 2 && path[1] == L':') return path;
    const std::wstring& program = CommonUtils::GetAppPath();
    return program.empty() ? std::wstring() : program + L"\\" + path;
}

int64_t LastWriteTime(const platform::FindData& entry) { return CommonUtils::FileTimeToTimet(entry.lastWriteTime); }

// A time before 1970 is negative and turns into a huge unsigned number, so such a file fails every
// limit except 0, which lets everything pass.
bool PassesLimit(int64_t time, uint64_t limit) { return limit == 0 || static_cast<uint64_t>(time) <= limit; }

// The bytes of the tree's files whose last-write time passes the limit; with remove those
// files are deleted and only the deleted ones count. Links to folders and other file systems
// are not entered. A size is only given for a whole tree: 0 when any folder of it cannot be
// entered or listed; what was deleted counts in any case.
uint64_t SumFilesByTime(const std::wstring& folder, uint64_t limit, bool remove) {
    const platform::Folder top = platform::Folder::Open(folder, true);
    uint64_t total = 0;
    const bool whole = top.IsValid() && platform::WalkFolder(top, [&](const platform::Folder& in,
                                                                      const platform::FolderEntry& entry) {
        if (!IsFolderEntry(entry) && PassesLimit(LastWriteTime(entry.info), limit) &&
            (!remove || in.DeleteFile(entry.rawName)))
            total += entry.info.size;
        return true;
    });
    return whole || remove ? total : 0;
}

// The canonical listing of an existing folder.
bool ListExistingFolder(const std::wstring& folder, Listing& listing) {
    return ListFolder(FormatDirPath(folder), listing);
}

platform::FileHandle OpenForReading(const std::wstring& path) {
    return platform::OpenFile(path, platform::kAccessRead, platform::kShareRead | platform::kShareWrite,
                              platform::Disposition::kOpenExisting);
}

// The bytes at offset as lower-case hexadecimal digits; "" when they cannot be read.
std::string HexAt(platform::FileHandle& file, int64_t offset) {
    static const char kDigits[] = "0123456789abcdef";
    unsigned char buffer[kDumpBytes];
    // A failed read gives a negative count, so the loop is skipped and the text stays empty. The
    // buffer is unsigned so that the shift yields 0 to 15: byte 0x3A becomes "3a".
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
    Listing listing;
    if (!ListFolder(folder, listing)) return;
    std::vector<std::wstring> wanted;
    CodeConversion::Split(extensions, L";", wanted, false);
    // Both sides are lowered, here and for each file below, so ".LOG" in the list matches "a.log".
    for (std::wstring& extension : wanted) extension = CodeConversion::_ttolower(extension);
    for (const platform::FolderEntry& entry : listing.entries) {
        if (IsFolderEntry(entry)) continue;
        // Age is judged by creation time here, whereas the tree scans use the last write. A file
        // copied in recently can therefore be kept although its content is old.
        const int64_t created = CommonUtils::FileTimeToTimet(entry.info.creationTime);
        if (limit != 0 && static_cast<uint64_t>(created) > limit) continue;
        const std::wstring extension = CodeConversion::_ttolower(GetPathExt(entry.info.name, L"."));
        // A file without an extension is never deleted, even if the list holds an empty item.
        if (!extension.empty() && std::find(wanted.begin(), wanted.end(), extension) != wanted.end())
            listing.folder.DeleteFile(entry.rawName);
    }
}

uint64_t GetDirFilesSizeByTime(const std::wstring& folder, uint64_t limit) {
    return SumFilesByTime(BelowProgramUnlessDrive(folder), limit, false);
}

// The same walk and limit as GetDirFilesSizeByTime, so that call can tell beforehand roughly what
// this one will free.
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
    Listing listing;
    if (!ListExistingFolder(folder, listing)) return std::wstring();
    // Points into listing.entries, which must stay unchanged until the name is copied at the
    // return.
    const platform::FindData* latest = nullptr;
    int64_t latestTime = 0;
    for (const platform::FolderEntry& entry : listing.entries) {
        // The strict comparison keeps the first of equal times: for 50, 70, 70 the second file
        // wins. As latestTime starts at 0, a file dated 1970 or earlier is never chosen.
        if (IsFolderEntry(entry) || LastWriteTime(entry.info) <= latestTime) continue;
        latest = &entry.info;
        latestTime = LastWriteTime(entry.info);
    }
    return latest ? latest->name : std::wstring();
}

bool HasFileCreateJustNow(const std::wstring& folder, const std::wstring& extension) {
    Listing listing;
    if (!ListExistingFolder(folder, listing)) return false;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const platform::FolderEntry& entry : listing.entries) {
        // Compares the last write, not the creation. The window reaches both ways, so a file
        // stamped slightly ahead of this clock still counts: at now 100, times 95 to 105 pass.
        const int64_t written = LastWriteTime(entry.info);
        if (!IsFolderEntry(entry) && written >= now - kJustNowSeconds && written <= now + kJustNowSeconds &&
            GetPathExt(entry.info.name, L".") == extension)
            return true;
    }
    return false;
}

std::string GetFileTypeExt(const std::wstring& path) {
    static const struct {
        const char* magic;
        const char* type;
    } kImageTypes[] = {{"\x89PNG", "png"}, {"\xFF\xD8\xFF", "jpg"}, {"BM", "bmp"}, {"GIF8", "gif"}};
    // One byte larger than the read, so the last byte stays 0 and strlen can't run past the array.
    // An unopened file leaves all zeros and falls out at the length test, as does a file whose
    // first or second byte is 0.
    char head[11] = {};
    platform::FileHandle file = OpenForReading(path);
    if (file.IsValid()) file.ReadAt(0, head, 10);
    if (std::strlen(head) < 2) return std::string();
    for (const auto& image : kImageTypes)
        if (std::memcmp(head, image.magic, std::strlen(image.magic)) == 0) return image.type;
    return std::string();
}

// Through the layer's open, so a FIFO, device or folder fails at once and share modes hold.
std::wstring GetFileMD5(const std::wstring& path) {
    platform::FileHandle file = OpenForReading(path);
    if (!file.IsValid()) return std::wstring();
    CMd5 md5;
    std::vector<char> buffer(64 * 1024);
    // Advances by the bytes really read, so short reads are fine, and only a count of 0 ends the
    // loop. A read error discards the partial digest, since a hash of half a file would look
    // valid.
    for (int64_t offset = 0;;) {
        const int64_t count = file.ReadAt(offset, buffer.data(), buffer.size());
        if (count < 0) return std::wstring();
        if (count == 0) break;
        md5.update(buffer.data(), static_cast<size_t>(count));
        offset += count;
    }
    const std::string digest = md5.raw_digest();
    // Encodes the raw digest bytes, not their hexadecimal text, so the result can't be compared
    // directly with a usual MD5 hex string.
    return CodeConversion::Base64EncodeEx(digest.data(), digest.size());
}

void LogFileHeadAndTail(const std::wstring& path) {
    std::string head, tail;
    platform::FileHandle file = OpenForReading(path);
    if (file.IsValid()) {
        head = HexAt(file, 0);
        const int64_t size = file.SeekToEnd();
        const int64_t dump = static_cast<int64_t>(kDumpBytes);
        // For 10000 bytes the tail starts at 1808 and overlaps the head; at 8192 bytes or fewer
        // both dumps are the same. A file that can't be opened still gets its two log lines, with
        // empty dumps.
        if (size >= 0) tail = HexAt(file, size <= dump ? 0 : size - dump);
    }
    QXLOG(0, kSource, L"file:%s head:%s", path, head);
    QXLOG(0, kSource, L"file:%s tail:%s", path, tail);
}

}  // namespace FileUtils
