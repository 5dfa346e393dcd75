#include "platform/Volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/WholeFile.h"
#include "tavrin/CodeConversion.h"

namespace platform {
namespace {

// Reading root[0] before the size test is allowed even for an empty string, where it yields the
// terminating null and so no letter.
bool IsDriveRoot(const std::wstring& root) {
    const bool letter = (root[0] >= L'a' && root[0] <= L'z') || (root[0] >= L'A' && root[0] <= L'Z');
    return root.size() == 3 && letter && root[1] == L':' && (root[2] == L'\\' || root[2] == L'/');
}

// The type of the mount of that id, "" when none is listed.
std::string MountTypeOf(uint64_t mountId) {
    std::string text;
    ReadRegularFile(std::string("/proc/self/mountinfo"), text);
    std::istringstream info(text);
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        uint64_t id = 0;
        std::string field;
        if (!(fields >> id) || id != mountId) continue;
        while (fields >> field && field != "-") {
        }
        std::string type;
        return fields >> type ? type : std::string();
    }
    return std::string();
}

std::wstring WindowsName(const std::string& type) {
    static const struct {
        const char* kernel;
        const wchar_t* windows;
    } kNames[] = {{"ntfs", L"NTFS"}, {"ntfs3", L"NTFS"}, {"vfat", L"FAT32"}, {"msdos", L"FAT"},
                  {"exfat", L"exFAT"}, {"iso9660", L"CDFS"}, {"udf", L"UDF"}};
    for (const auto& name : kNames)
        if (type == name.kernel) return name.windows;
    return CodeConversion::utf82w(type);
}

}  // namespace

bool GetVolumeFileSystemName(const std::wstring& root, std::wstring& name) {
    if (!IsDriveRoot(root)) {
        SetLastError(kErrorInvalidName);
        return false;
    }
    const std::string folder = ToPosixPath(root);
    if (folder.empty()) return false;  // the drive map set the error
    // The mount that holds the folder, by its id: what was mounted over it or its parents wins.
    struct statx info{};
    if (statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &info) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(errno));
        return false;
    }
    const std::string type = info.stx_mask & STATX_MNT_ID ? MountTypeOf(info.stx_mnt_id) : std::string();
    if (type.empty()) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    name = WindowsName(type);
    return true;
}

}  // namespace platform
