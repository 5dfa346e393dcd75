#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Export.h"

// The registry: an in-process emulation that keeps every key in a folder under the settings
// folder (registry/<root>/<key path>), its values in one file there. Key and value names match
// without case. The standard keys the library uses (the current user's Run key) always exist.
// A value file is replaced through a temporary file, so a failed write leaves it intact; a line
// found damaged (cut) is taken as absent and logged; a value file that cannot be read (5 for
// anything but a regular file) fails every call on its key. Results are Win32 codes: 0 on success.
namespace platform {

enum class RegistryRoot { kClassesRoot, kCurrentUser, kLocalMachine, kUsers };
enum RegistryType : uint32_t { kRegNone = 0, kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4 };
enum RegistryAccess : uint32_t {
    kKeyQueryValue = 0x0001,
    kKeySetValue = 0x0002,
    kKeyRead = 0x20019,
    kKeyAllAccess = 0xF003F,
};
constexpr uint32_t kErrorMoreData = 234;

// An open key; closes itself. Move-only.
class QXVANNIC_API RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() = default;
    RegistryKey(RegistryKey&&) = default;
    RegistryKey& operator=(RegistryKey&&) = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens an existing key (2 when it does not exist).
    uint32_t Open(RegistryRoot root, const std::wstring& path, uint32_t access);
    bool IsOpen() const { return !m_folder.empty(); }
    void Close() { m_folder.clear(); }

    // Stores size bytes of data under the name, replacing any value of that name; creates the
    // key's storage when needed. Needs kKeySetValue.
    uint32_t SetValue(const std::wstring& name, uint32_t type, const void* data, uint32_t size);
    // As the system's query: the type, and up to *size bytes into data. With data null only the
    // size is given; a buffer too small gives 234 with *size set to the size needed. 2 when the
    // value does not exist. Needs kKeyQueryValue.
    uint32_t QueryValue(const std::wstring& name, uint32_t* type, void* data, uint32_t* size) const;
    // 2 when the value does not exist. Needs kKeySetValue.
    uint32_t DeleteValue(const std::wstring& name);

private:
    std::string m_folder;  // POSIX folder of the key
    uint32_t m_access = 0;
};

}  // namespace platform
