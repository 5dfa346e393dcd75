#include "platform/Modules.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

struct ExecutableOverride {
    std::mutex lock;
    std::string path;
};

ExecutableOverride& Override() {
    static auto* state = tavrin::FreedLast(new ExecutableOverride());
    return *state;
}

// Leaves room for a terminator: with maxChars 4, a five-character path comes back as its first 3
// characters and the last error is set. A maxChars of 0 gives an empty string and leaves the last
// error alone.
std::wstring CutToBuffer(std::wstring path, size_t maxChars) {
    if (maxChars == 0) return std::wstring();
    if (path.size() > maxChars - 1) {
        path.resize(maxChars - 1);
        SetLastError(kErrorInsufficientBuffer);
    }
    return path;
}

int CollectModule(dl_phdr_info* info, size_t, void* data) {
    auto* modules = static_cast<std::vector<ModuleImage>*>(data);
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        low = std::min<uintptr_t>(low, info->dlpi_addr + header.p_vaddr);
        high = std::max<uintptr_t>(high, info->dlpi_addr + header.p_vaddr + header.p_memsz);
    }
    // Without a PT_LOAD segment low is still UINTPTR_MAX and high is 0, so the entry is skipped.
    // Returning 0 keeps dl_iterate_phdr going.
    if (high <= low) return 0;
    ModuleImage image;
    image.base = low;
    image.size = high - low;
    // The main program is reported first, so a list that is still empty identifies it.
    const bool executable = modules->empty();
    const std::string posix = executable ? detail::ExecutablePosixPath() : std::string(info->dlpi_name);
    image.path = FromPosixPath(posix.empty() ? std::string(info->dlpi_name) : posix);
    modules->push_back(image);
    return 0;
}

}  // namespace

std::wstring GetModuleFileName(ModuleHandle module, size_t maxChars) {
    std::string posix;
    if (!module) {
        posix = detail::ExecutablePosixPath();
    } else {
        Dl_info info{};
        if (dladdr(module, &info) && info.dli_fname) {
            std::vector<ModuleImage> modules;
            ListModules(modules);
            const uintptr_t address = reinterpret_cast<uintptr_t>(module);
            // The executable's own entry carries no name of its own.
            if (!modules.empty() && address >= modules[0].base && address < modules[0].base + modules[0].size)
                posix = detail::ExecutablePosixPath();
            else
                posix = info.dli_fname;
        }
    }
    if (posix.empty()) {
        SetLastError(kErrorInvalidHandle);
        return std::wstring();
    }
    return CutToBuffer(FromPosixPath(posix), maxChars);
}

bool GetExecutableImage(ModuleImage& image) {
    std::vector<ModuleImage> modules;
    if (!ListModules(modules) || modules.empty()) return false;
    image = modules.front();
    return true;
}

bool ListModules(std::vector<ModuleImage>& modules) {
    modules.clear();
    dl_iterate_phdr(&CollectModule, &modules);
    if (modules.empty()) SetLastError(kErrorNotFound);
    return !modules.empty();
}

namespace detail {

void OverrideExecutablePath(const std::string& posixPath) {
    std::lock_guard<std::mutex> guard(Override().lock);
    Override().path = posixPath;
}

std::string ExecutablePosixPath() {
    {
        std::lock_guard<std::mutex> guard(Override().lock);
        if (!Override().path.empty()) return Override().path;
    }
    return ExecutablePathOf(static_cast<uint32_t>(getpid()));
}

}  // namespace detail
}  // namespace platform
