#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// The modules loaded into this process: the executable and the shared objects (dl_iterate_phdr).
// A module is named by any address inside it; null names the executable.
namespace platform {

using ModuleHandle = const void*;

// The module's path as a drive path, cut to maxChars - 1 characters as a fixed buffer would cut
// it; "" with the last error set when the address lies in no module.
QXVANNIC_API std::wstring GetModuleFileName(ModuleHandle module, size_t maxChars);

// Where a module's image lies in memory.
struct ModuleImage {
    uintptr_t base = 0;
    size_t size = 0;
    std::wstring path;  // drive path
};
// The executable's image.
QXVANNIC_API bool GetExecutableImage(ModuleImage& image);
// Every loaded module in load order, the executable first.
QXVANNIC_API bool ListModules(std::vector<ModuleImage>& modules);

// What a crash handler is given: the faulting address and the processor state.
struct ExceptionRecord {
    uint32_t code = 0;
    const void* address = nullptr;
};
struct ExceptionPointers {
    ExceptionRecord* exceptionRecord = nullptr;
    void* contextRecord = nullptr;
};

namespace detail {
// Test seam: the POSIX path reported for the executable ("" restores the real one).
QXVANNIC_API void OverrideExecutablePath(const std::string& posixPath);
// The executable's POSIX path (the override when set).
std::string ExecutablePosixPath();
}  // namespace detail

}  // namespace platform
