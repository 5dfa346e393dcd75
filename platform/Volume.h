#pragma once

#include <string>

#include "tavrin/Export.h"

// Volumes behind drive roots, read from /proc/self/mountinfo.
namespace platform {

// The file system of the mount that holds a drive's folder. root is a drive root ("D:\" or
// "D:/"); anything else fails with 123, an unmapped drive with 15, a missing folder with 3.
// Windows file systems carry their Windows names ("NTFS", "FAT32", "exFAT"), others the
// kernel's ("ext4", "tmpfs").
QXVANNIC_API bool GetVolumeFileSystemName(const std::wstring& root, std::wstring& name);

}  // namespace platform
