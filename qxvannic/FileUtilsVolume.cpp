// Drive-letter paths, disks and write-access tests.
#include "FileUtilsVolume.h"

#include <optional>
#include <vector>

#include "FileUtils.h"
#include "FileUtilsListing.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Volume.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace FileUtils {
namespace {

constexpr const wchar_t* kSource = L"FileUtils";

// With dropEmpty, "C:\a\" and "C:\a" give the same parts; without it, a leading or doubled
// backslash stays visible as an empty part.
std::vector<std::wstring> PathParts(const std::wstring& path, bool dropEmpty) {
    std::vector<std::wstring> parts;
    CodeConversion::Split(path, L"\\", parts, dropEmpty);
    return parts;
}

// Sharing nothing makes the open fail while another handle to the file is open, even when
// permissions would allow writing.
platform::FileHandle OpenForWriteTest(const std::wstring& path) {
    return platform::OpenFile(path, platform::kAccessRead | platform::kAccessWrite, platform::kShareNone,
                              platform::Disposition::kOpenAlways);
}

// Opens each file of folder for the write test, in listing order; links are not files of the
// folder and are passed over. Without a limit the first failure ends the scan; with one,
// sharing violations are passed over and at most that many files (at least one) are examined.
bool WriteTestDirFiles(const std::wstring& folder, std::optional<int> most) {
    detail::Listing listing;
    // A folder that cannot be listed fails the test; one without files passes, because the loop
    // then has nothing to refuse.
    if (!detail::ListFolder(FormatDirPath(folder), listing)) return false;
    int examined = 0;
    for (const platform::FolderEntry& entry : listing.entries) {
        if (detail::IsFolderEntry(entry) || entry.IsLink()) continue;
        const std::wstring path = folder + L"\\" + entry.info.name;
        // The file is opened through the listed folder by its raw name; the joined path above
        // serves the log lines only. kOpenExisting keeps the test from recreating a file that
        // vanished after the listing.
        if (!listing.folder
                 .OpenFile(entry.rawName, platform::kAccessRead | platform::kAccessWrite, platform::kShareNone,
                           platform::Disposition::kOpenExisting)
                 .IsValid()) {
            // Read at once, since logging may change the last error.
            const uint32_t error = platform::GetLastError();
            if (!most) {
                QXLOG(0, kSource, L"无法读写文件 %s", path);
                return false;
            }
            QXLOG(0, kSource, L"无法读写文件 %s LastError:%u", path, error);
            if (error != platform::kErrorSharingViolation) return false;
        }
        // Files passed over for a sharing violation count too; folders and links do not get here.
        // With most 3 the scan ends after the third file, and with 0 or less after the first,
        // because the count is raised before the comparison.
        if (most && ++examined >= *most) break;
    }
    return true;
}

}  // namespace

bool IsValidDirectory(const std::wstring& path) {
    static const wchar_t* const kInvalidInPart[] = {L"\\", L"/", L":", L"*", L"?", L"\"", L"<", L">", L"|"};
    // Empty parts are kept so that "\C:\a" starts with an empty part and is refused, instead of
    // passing as "C:\a".
    const std::vector<std::wstring> parts = PathParts(path, false);
    if (parts.empty() || parts[0].size() != 2 || parts[0][1] != L':') return false;
    for (size_t i = 1; i < parts.size(); ++i)
        for (const wchar_t* invalid : kInvalidInPart)
            if (parts[i].find(invalid) != std::wstring::npos) return false;
    return true;
}

bool IsSameDir(const std::wstring& first, const std::wstring& second) {
    if (!IsValidDirectory(first) || !IsValidDirectory(second)) return false;
    // "c:\Temp\" and "C:\TEMP" both become the parts "C:" and "TEMP".
    return PathParts(CodeConversion::_ttoupper(first), true) == PathParts(CodeConversion::_ttoupper(second), true);
}

bool IsSameDisk(const std::wstring& first, const std::wstring& second) {
    if (!IsValidDirectory(first) || !IsValidDirectory(second)) return false;
    return CodeConversion::_ttoupper(first.substr(0, 1)) == CodeConversion::_ttoupper(second.substr(0, 1));
}

bool IsDiskExist(const std::wstring& path) { return platform::PathExists(path.substr(0, 2)); }

std::wstring GetDiskFileSystemName(const std::wstring& path) {
    const std::wstring root = path.size() > 2 ? path.substr(0, 3) : std::wstring();
    std::wstring name;
    return platform::GetVolumeFileSystemName(root, name) ? name : std::wstring();
}

bool IsDirEmpty(const wchar_t* folder) {
    detail::Listing listing;
    return folder && detail::ListFolder(folder, listing) && listing.entries.empty();
}

bool CanAccessPath(const std::wstring& path) {
    for (std::wstring text = path; !text.empty(); text = GetDirPath(text)) {
        const uint32_t attributes = platform::GetAttributes(text);
        if (attributes == platform::kInvalidAttributes || !(attributes & platform::kAttrDirectory)) continue;
        // A new file of a name nobody can foresee, made in the open folder: nothing planted
        // there is followed or truncated.
        const platform::Folder folder = platform::Folder::Open(text, true);
        std::string name;
        if (folder.IsValid() && platform::detail::CreateTemporaryFile(folder.fd(), name, 0600).IsValid()) {
            folder.DeleteFile(name);
            return true;
        }
        QXLOG(0, kSource, L"Could not create an access test file in %s (error %u)", text, platform::GetLastError());
        return false;
    }
    return false;
}

bool CanWriteFile(const std::wstring& path) { return OpenForWriteTest(path).IsValid(); }

// No limit is nullopt rather than 0, because 0 is a limit that still examines one file.
bool CanWriteDirFiles(const std::wstring& folder) { return WriteTestDirFiles(folder, std::nullopt); }

bool CanWriteDirFiles(const std::wstring& folder, int most) { return WriteTestDirFiles(folder, most); }

}  // namespace FileUtils
