#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Export.h"

namespace platform {

// Space on the file system that holds the path (a drive such as "D:", or any drive path):
// bytes available to the caller, total bytes and free bytes (any may be null). False with the
// last error set.
QXVANNIC_API bool GetDiskFreeSpace(const std::wstring& path, uint64_t* availableToCaller, uint64_t* total,
                                   uint64_t* free);

}  // namespace platform
