#include "platform/DiskSpace.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/DriveMap.h"
#include "platform/LastError.h"

namespace platform {

bool GetDiskFreeSpace(const std::wstring& path, uint64_t* availableToCaller, uint64_t* total, uint64_t* free) {
    // "D:" alone names the drive's root.
    const std::wstring drivePath = path.size() == 2 && path[1] == L':' ? path + L"\\" : path;
    const std::string posix = ToPosixPath(drivePath);
    if (posix.empty()) return false;
    struct statvfs info{};
    if (statvfs(posix.c_str(), &info) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    const uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    if (availableToCaller) *availableToCaller = static_cast<uint64_t>(info.f_bavail) * unit;
    if (total) *total = static_cast<uint64_t>(info.f_blocks) * unit;
    if (free) *free = static_cast<uint64_t>(info.f_bfree) * unit;
    return true;
}

}  // namespace platform
