#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// The component apartment of a thread, shell link files and the taskbar's pinned items. A link
// file holds its target path in our own small text format; the taskbar keeps one link per
// pinned item under the settings folder (shell/Taskbar).
namespace platform {

class Folder;

using HResult = int32_t;
constexpr HResult kOk = 0;
constexpr HResult kFalse = 1;
constexpr HResult kFail = static_cast<HResult>(0x80004005u);
constexpr HResult kInvalidArgument = static_cast<HResult>(0x80070057u);
constexpr HResult kNotInitialized = static_cast<HResult>(0x800401F0u);
constexpr HResult kChangedMode = static_cast<HResult>(0x80010106u);
inline bool Succeeded(HResult result) { return result >= 0; }
// A Win32 error code as a result.
inline HResult ResultFromError(uint32_t code) {
    return code == 0 ? kOk : static_cast<HResult>((code & 0xFFFFu) | 0x80070000u);
}

// Per thread: the first initialisation gives kOk, later ones kFalse in the same mode and
// kChangedMode in the other; every successful one needs its uninitialisation.
enum class Apartment { kSingleThreaded, kMultiThreaded };
QXVANNIC_API HResult InitializeCom(Apartment apartment);
QXVANNIC_API void UninitializeCom();
QXVANNIC_API bool IsComInitialized();

// A shell link object: the target path it carries, loaded from and saved to link files.
class QXVANNIC_API ShellLink {
public:
    // Creates the object as the component system does; kNotInitialized when the calling thread
    // has no apartment. (The layer's own code constructs it directly.)
    static HResult Create(std::unique_ptr<ShellLink>& link);
    ShellLink() = default;

    // kInvalidArgument for a path with a line break.
    HResult SetPath(const std::wstring& target);
    // The target cut to maxChars - 1 characters; kFalse when there is none.
    HResult GetPath(std::wstring& target, size_t maxChars) const;
    // Reads a link file: one that cannot be read (missing, a folder, a device) gives the error
    // as a result, one that holds no link kFail.
    HResult Load(const std::wstring& path);
    // The same for the entry name of an open folder (a link there is not followed: 5).
    HResult Load(const Folder& folder, const std::string& name);
    // Writes the link file through a temporary file (a failed write leaves an old one intact);
    // a symbolic link at the path is replaced, never written through. remember makes it the
    // object's current file.
    HResult Save(const std::wstring& path, bool remember);
    const std::wstring& CurrentFile() const { return m_file; }

private:
    HResult Parse(const std::string& text);

    std::wstring m_target;
    std::wstring m_file;
};

// The taskbar verbs. The path must exist; pinning a link pins its target, unpinning a link
// unpins its target. Greater than 32 on success, else 2 (not found) or 5 (cannot store, a
// link file that cannot be read, or a pin that cannot be removed).
QXVANNIC_API int PinToTaskbar(const std::wstring& path);
QXVANNIC_API int UnpinFromTaskbar(const std::wstring& path);
// The targets of the pinned items, by link name.
QXVANNIC_API std::vector<std::wstring> TaskbarPins();

}  // namespace platform
