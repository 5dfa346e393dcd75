#include "platform/Registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/LastError.h"
#include "platform/SettingsFolder.h"
#include "platform/WholeFile.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace platform {
namespace {

const wchar_t* const kLogSource = L"Registry";
const char kValuesFile[] = "/.values";  // a component never starts with '.': it is encoded
// Entries must be in lower case, since IsStandardKey lowers only the path it compares.
const wchar_t* const kStandardKeys[] = {L"software\\microsoft\\windows\\currentversion\\run"};

struct RegistryValue {
    std::wstring name;
    uint32_t type = kRegNone;
    std::string data;
};

// How long a change or a read waits for those of other threads and processes.
constexpr int kLockWaitMs = 5000;

// These become folder names, so changing one cuts off the keys stored below it.
const char* RootName(RegistryRoot root) {
    switch (root) {
    case RegistryRoot::kClassesRoot: return "HKEY_CLASSES_ROOT";
    case RegistryRoot::kCurrentUser: return "HKEY_CURRENT_USER";
    case RegistryRoot::kLocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::kUsers: return "HKEY_USERS";
    }
    return "HKEY_CURRENT_USER";
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text is valid and gives no bytes, as a value with an empty name or empty data needs.
// Lower-case digits fail, as Hex writes upper case.
bool Unhex(const std::string& text, std::string& bytes) {
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = Nibble(text[i]), lo = Nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>((hi << 4) | lo);
    }
    return true;
}

// A key name component as a file name: lower case, every byte outside [a-z0-9_-] as %XX.
std::string EncodeComponent(const std::wstring& component) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Lowering the name first makes keys match without case. "My App" becomes "my%20app", and ".."
    // becomes "%2E%2E", which names no parent folder. "%" itself becomes "%25", so it cannot be
    // mistaken for an escape.
    for (const unsigned char c : CodeConversion::w2utf8(CodeConversion::_ttolower(component))) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The folder of a key; "" for a malformed path (an empty component).
std::string KeyFolder(RegistryRoot root, const std::wstring& path) {
    std::vector<std::wstring> components;
    CodeConversion::Split(path, L"\\", components, false);
    std::string folder = SettingsFolder() + "/registry/" + RootName(root);
    for (const std::wstring& component : components) {
        if (component.empty()) return std::string();
        folder += "/" + EncodeComponent(component);
    }
    return folder;
}

bool IsStandardKey(const std::wstring& path) {
    const std::wstring lower = CodeConversion::_ttolower(path);
    for (const wchar_t* key : kStandardKeys)
        if (lower == key) return true;
    return false;
}

// One value line: hex name, tab, decimal type, tab, hex data, line feed.
bool ParseValueLine(const std::string& line, RegistryValue& value) {
    // Example: the value Ab of type 1 with the byte 41 is stored as 4162, tab, 1, tab, 41. Without
    // a first tab typeEnd becomes npos too, so one test covers both.
    const size_t nameEnd = line.find('\t');
    const size_t typeEnd = nameEnd == std::string::npos ? nameEnd : line.find('\t', nameEnd + 1);
    if (typeEnd == std::string::npos) return false;
    const std::string type = line.substr(nameEnd + 1, typeEnd - nameEnd - 1);
    std::string nameBytes;
    // strtoul would accept a sign or leading blanks, so the digits are checked first.
    if (type.empty() || type.size() > 10 || type.find_first_not_of("0123456789") != std::string::npos ||
        !Unhex(line.substr(0, nameEnd), nameBytes) || !Unhex(line.substr(typeEnd + 1), value.data))
        return false;
    value.name = CodeConversion::utf82w(nameBytes);
    value.type = static_cast<uint32_t>(strtoul(type.c_str(), nullptr, 10));
    return true;
}

// A missing file holds no values; one that cannot be read gives its error. A damaged line (a
// file cut by a crash or a full disk leaves its last line without the line feed) is taken as
// absent.
uint32_t ReadValues(const std::string& folder, std::vector<RegistryValue>& values) {
    values.clear();
    const std::string path = folder + kValuesFile;
    std::string text;
    if (!ReadRegularFile(path, text)) {
        const uint32_t error = GetLastError();
        return error == kErrorFileNotFound || error == kErrorPathNotFound ? kErrorSuccess : error;
    }
    size_t begin = 0, number = 1;
    for (; begin < text.size(); ++number) {
        const size_t end = text.find('\n', begin);
        RegistryValue value;
        // A line without its line feed is refused even if it parses, since data cut after a whole
        // byte would look complete. The next edit writes back only the accepted values and so
        // removes damaged lines.
        if (end != std::string::npos && ParseValueLine(text.substr(begin, end - begin), value)) {
            values.push_back(value);
        } else {
            QXLOG(2, kLogSource, L"damaged value line %u in %s: taken as absent", number, path);
        }
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return kErrorSuccess;
}

uint32_t WriteValues(const std::string& folder, const std::vector<RegistryValue>& values) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Win32ErrorFromErrno(ec.value());
    std::string text;
    for (const RegistryValue& value : values)
        text += Hex(CodeConversion::w2utf8(value.name)) + '\t' + std::to_string(value.type) + '\t' + Hex(value.data) + '\n';
    return WriteFileReplacing(folder + kValuesFile, text, LinkAtPath::kReplace) ? kErrorSuccess : GetLastError();
}

std::vector<RegistryValue>::iterator FindValue(std::vector<RegistryValue>& values, const std::wstring& name) {
    const std::wstring lower = CodeConversion::_ttolower(name);
    for (auto it = values.begin(); it != values.end(); ++it)
        if (CodeConversion::_ttolower(it->name) == lower) return it;
    return values.end();
}

std::string RegistryFolder() { return SettingsFolder() + "/registry"; }

// Reads a key's values, lets edit change them and writes them back, holding the registry
// folder's lock. An edit that returns an error writes nothing.
uint32_t EditValues(const std::string& folder, const std::function<uint32_t(std::vector<RegistryValue>&)>& edit) {
    std::error_code ec;
    std::filesystem::create_directories(RegistryFolder(), ec);
    const FileHandle lock = LockFolder(RegistryFolder(), true, kLockWaitMs);
    if (!lock.IsValid()) return GetLastError();
    std::vector<RegistryValue> values;
    uint32_t error = ReadValues(folder, values);
    if (error == kErrorSuccess) error = edit(values);
    return error == kErrorSuccess ? WriteValues(folder, values) : error;
}

}  // namespace

uint32_t RegistryKey::Open(RegistryRoot root, const std::wstring& path, uint32_t access) {
    // Closing first means that a failed Open leaves no former key open.
    Close();
    const std::string folder = KeyFolder(root, path);
    struct stat st{};
    const bool stored = !folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // A standard key opens for the current user even without a folder, and then holds no values.
    // Nothing is created here.
    if (!stored && !(root == RegistryRoot::kCurrentUser && IsStandardKey(path))) return kErrorFileNotFound;
    m_folder = folder;
    m_access = access;
    return kErrorSuccess;
}

uint32_t RegistryKey::SetValue(const std::wstring& name, uint32_t type, const void* data, uint32_t size) {
    if (!IsOpen()) return kErrorInvalidHandle;
    if (!(m_access & kKeySetValue)) return kErrorAccessDenied;
    // Null data stores an empty value, whatever size says.
    const std::string bytes(static_cast<const char*>(data), data ? size : 0);
    return EditValues(m_folder, [&](std::vector<RegistryValue>& values) {
        const auto it = FindValue(values, name);
        if (it != values.end()) {
            // The name keeps its first spelling: setting "path" over "Path" changes only type and
            // data.
            it->type = type;
            it->data = bytes;
        } else {
            values.push_back(RegistryValue{name, type, bytes});
        }
        return kErrorSuccess;
    });
}

uint32_t RegistryKey::QueryValue(const std::wstring& name, uint32_t* type, void* data, uint32_t* size) const {
    if (!IsOpen()) return kErrorInvalidHandle;
    if (!(m_access & kKeyQueryValue)) return kErrorAccessDenied;
    if (data && !size) return kErrorInvalidParameter;
    std::vector<RegistryValue> values;
    {
        const FileHandle lock = LockFolder(RegistryFolder(), false, kLockWaitMs);  // none for a new registry
        const uint32_t error = ReadValues(m_folder, values);
        if (error != kErrorSuccess) return error;
    }
    const auto it = FindValue(values, name);
    if (it == values.end()) return kErrorFileNotFound;
    if (type) *type = it->type;
    const uint32_t needed = static_cast<uint32_t>(it->data.size());
    if (data && *size < needed) {
        *size = needed;
        return kErrorMoreData;
    }
    if (data) memcpy(data, it->data.data(), needed);
    if (size) *size = needed;
    return kErrorSuccess;
}

uint32_t RegistryKey::DeleteValue(const std::wstring& name) {
    if (!IsOpen()) return kErrorInvalidHandle;
    if (!(m_access & kKeySetValue)) return kErrorAccessDenied;
    return EditValues(m_folder, [&](std::vector<RegistryValue>& values) {
        const auto it = FindValue(values, name);
        // The error makes EditValues skip the write, so the file stays as it was.
        if (it == values.end()) return static_cast<uint32_t>(kErrorFileNotFound);
        values.erase(it);
        return static_cast<uint32_t>(kErrorSuccess);
    });
}

}  // namespace platform
