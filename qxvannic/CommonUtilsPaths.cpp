#include "qxvannic/CommonUtilsPaths.h"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/DiskSpace.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/ProfileString.h"
#include "platform/Registry.h"
#include "platform/ShellLink.h"
#include "qxvannic/FileUtils.h"
#include "qxvannic/FileUtilsListing.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/UnloadOrder.h"

namespace CommonUtils {
namespace {

const wchar_t kSource[] = L"CommonUtils";
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kLinkExtension[] = L".lnk";
constexpr size_t kPathChars = 260;         // shortcut, search and target paths
constexpr size_t kHostModuleChars = 512;   // the executable's path
// Counted in bytes, so the buffer holds 256 UTF-16 units.
constexpr uint32_t kRunValueBytes = 512;

// The program and main folders: filled once, then never changed, so the references handed out
// stay valid.
struct FolderCache {
    std::mutex lock;
    std::wstring appPath;
    std::wstring mainPath;
};

FolderCache& Folders() {
    static auto* cache = tavrin::FreedLast(new FolderCache());
    return *cache;
}

// Initialises the apartment for one function's work; uninitialises it when that succeeded.
class ComScope {
public:
    explicit ComScope(platform::Apartment apartment) : m_result(platform::InitializeCom(apartment)) {}
    ~ComScope() {
        // kFalse means the thread's apartment was already initialised; that call still counts and
        // must be balanced. A failed call must not be, or it would undo an initialisation made by
        // someone else.
        if (m_result == platform::kOk || m_result == platform::kFalse) platform::UninitializeCom();
    }
    // A copy would uninitialise a second time for one initialisation.
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    platform::HResult m_result;
};

// path\more within a 260-character buffer; false when it would not fit.
bool AppendPath(std::wstring& path, const std::wstring& more) {
    const std::wstring combined = FileUtils::PathAppendEx(path, more);
    if (combined.empty()) return false;
    // An unchanged path means nothing was appended, which is a failure when there was something to
    // append. If more is empty or only backslashes, an unchanged path is a valid result.
    if (combined == path && more.find_first_not_of(L'\\') != std::wstring::npos) return false;
    path = combined;
    return true;
}

// folder\name.lnk; false when it would not fit.
bool ShortcutPath(const std::wstring& folder, const std::wstring& name, std::wstring& path) {
    path = folder;
    // The limit of 260 leaves room for a terminating NUL. With the four characters of the
    // extension, a joined path of 255 passes (259) and one of 256 is refused.
    if (!AppendPath(path, name) || path.size() + wcslen(kLinkExtension) >= kPathChars) return false;
    // Added as plain text, so a dot in the name is kept: "a.b" becomes "a.b.lnk". On a false
    // return the out-argument has already been overwritten and should be ignored.
    path += kLinkExtension;
    return true;
}

// The target of a shortcut, by path or by folder and entry name; "" on any failure.
template <typename... Where>
std::wstring ResolveShortcut(const Where&... where) {
    std::unique_ptr<platform::ShellLink> link;
    std::wstring target;
    if (platform::Succeeded(platform::ShellLink::Create(link)) && platform::Succeeded(link->Load(where...)))
        link->GetPath(target, kPathChars);
    return target;
}

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return CodeConversion::_ttolower(a) == CodeConversion::_ttolower(b);
}

bool EndsWithIgnoringCase(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && EqualIgnoringCase(text.substr(text.size() - end.size()), end);
}

// The program folder's value for an executable path; "" when it cannot be read.
std::wstring ProgramFolder() {
    const std::wstring path = platform::GetModuleFileName(nullptr, kHostModuleChars);
    return path.empty() ? std::wstring() : FileUtils::GetDirPath(FileUtils::FormatDirPath(path));
}

}  // namespace

const std::wstring& GetAppPath() {
    FolderCache& cache = Folders();
    std::lock_guard<std::mutex> guard(cache.lock);
    // An empty result is not treated as cached, so a failed read is tried again on the next call.
    if (cache.appPath.empty()) cache.appPath = ProgramFolder();
    return cache.appPath;
}

const std::wstring& GetQXMainPath() {
    // Must come before the lock is taken: GetAppPath locks the same mutex, which is not recursive,
    // so calling it under the guard would deadlock.
    const std::wstring& appPath = GetAppPath();
    FolderCache& cache = Folders();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.mainPath.empty()) cache.mainPath = FileUtils::GetDirPath(appPath);
    return cache.mainPath;
}

std::wstring GetAppFullPath() {
    const std::wstring path = platform::GetModuleFileName(nullptr, kHostModuleChars);
    return path.empty() ? std::wstring() : FileUtils::FormatDirPath(path);
}

std::wstring GetAppName(platform::ModuleHandle module) {
    const std::wstring path = platform::GetModuleFileName(module, kPathChars);
    return path.empty() ? std::wstring() : FileUtils::GetFileName(path, false);
}

std::wstring GetSpecialFolder(int csidl) {
    const ComScope com(platform::Apartment::kMultiThreaded);
    std::wstring path;
    // A path of 260 characters or more counts as a failure even if the system call succeeded,
    // which keeps the result within the limit the shortcut functions use.
    if (!platform::Succeeded(platform::GetSpecialFolderPath(csidl, path)) || path.size() >= kPathChars) {
        QXLOG(2, kSource, L"Can't Get Special Folder:0x%x, lastError:%u", csidl, platform::GetLastError());
        return std::wstring();
    }
    return path;
}

// Unlike GetSpecialFolder, this neither limits the length nor logs a failure; the result code is
// not passed on.
std::wstring GetKnownFolderPath(const platform::Guid& id) {
    const ComScope com(platform::Apartment::kMultiThreaded);
    std::wstring path;
    platform::GetKnownFolderPath(id, path);
    return path;
}

bool SetStartWithOS(const std::wstring& name, const std::wstring& command, bool reg) {
    platform::RegistryKey key;
    if (key.Open(platform::RegistryRoot::kCurrentUser, kRunKey, platform::kKeyAllAccess) != platform::kErrorSuccess)
        return false;
    if (reg) {
        // UTF-16 units, without the terminating NUL.
        const std::string data = CodeConversion::w2utf16le(command);
        return key.SetValue(name, platform::kRegSz, data.data(), static_cast<uint32_t>(data.size())) ==
               platform::kErrorSuccess;
    }
    const uint32_t error = key.DeleteValue(name);
    return error == platform::kErrorSuccess || error == platform::kErrorFileNotFound;  // a missing value is removed
}

bool IsStartWithOS(const std::wstring& name, const std::wstring& exePath, const std::wstring& alternative) {
    platform::RegistryKey key;
    if (key.Open(platform::RegistryRoot::kCurrentUser, kRunKey, platform::kKeyAllAccess) != platform::kErrorSuccess)
        return false;
    std::vector<char> buffer(kRunValueBytes, '\0');
    uint32_t type = platform::kRegNone;
    uint32_t size = kRunValueBytes;
    // A value of another registry type is treated as not registered, because the decoding below
    // expects plain UTF-16 text.
    if (key.QueryValue(name, &type, buffer.data(), &size) != platform::kErrorSuccess || type != platform::kRegSz)
        return false;
    // Clearing the lowest bit drops an odd last byte, so only whole UTF-16 units are decoded: 11
    // bytes are read as 10.
    std::wstring text = CodeConversion::utf16le2w(std::string(buffer.data(), size & ~1u));
    text = text.substr(0, text.find(L'\0'));
    CodeConversion::trim(text);
    // Cuts off the arguments after the last blank, then the quotes: "D:\Client\a.exe" in quotes
    // followed by /auto leaves D:\Client\a.exe. Trimming first keeps a trailing blank from being
    // taken as the separator.
    const size_t blank = text.find_last_of(L' ');
    std::wstring path = blank == std::wstring::npos ? text : text.substr(0, blank);
    CodeConversion::trimEx(path, L'"');
    // Only the start of the executable path has to match. An unquoted D:\My Games\a.exe without
    // arguments is cut to D:\My, which still begins the full path.
    if (exePath.size() >= path.size() && EqualIgnoringCase(exePath.substr(0, path.size()), path)) return true;
    // This search is case-sensitive, unlike the comparison above, and an empty alternative is
    // excluded because it would be found in every path.
    return !alternative.empty() && path.find(alternative) != std::wstring::npos;
}

std::wstring GetGamePath(const std::wstring& subfolder, const std::wstring& name) {
    const std::wstring programs = GetSpecialFolder(platform::kFolderPrograms);
    if (programs.empty()) return std::wstring();
    QXLOG(0, kSource, L"获取到开始菜单栏路径:%s ", programs);
    std::wstring folder = programs, shortcut;
    if (!AppendPath(folder, subfolder) || !ShortcutPath(folder, name, shortcut)) return std::wstring();
    std::wstring target;
    {
        // A single-threaded apartment can be opened here because GetSpecialFolder has already
        // closed its multi-threaded one; a thread cannot be in both. The block ends the scope as
        // soon as the target is read.
        const ComScope com(platform::Apartment::kSingleThreaded);
        target = ResolveShortcut(shortcut);
    }
    if (target.empty()) return std::wstring();
    QXLOG(0, kSource, L"检测到有快捷方式:%s->%s ", shortcut, target);
    // A shortcut can outlive its program, so the target is checked before its folder is returned.
    if (!platform::PathExists(target)) return std::wstring();
    const std::wstring gameFolder = FileUtils::GetDirPath(target);
    QXLOG(0, kSource, L"快捷方式指向文件存在，返回游戏路径 %s", gameFolder);
    return gameFolder;
}

std::wstring CreateShortCut(const std::wstring& folder, const std::wstring& name, const std::wstring& target) {
    if (!platform::PathExists(folder)) FileUtils::CreateDir(folder);
    std::wstring shortcut;
    if (!ShortcutPath(folder, name, shortcut)) return std::wstring();
    std::unique_ptr<platform::ShellLink> link;
    // The order matters: link is usable only after Create succeeds, and the target has to be set
    // before the save. The chain stops at the first failure.
    if (!platform::Succeeded(platform::ShellLink::Create(link)) || !platform::Succeeded(link->SetPath(target)) ||
        !platform::Succeeded(link->Save(shortcut, true)))
        return std::wstring();
    return shortcut;
}

bool DeleteShortCut(const std::wstring& folder, const std::wstring& name) {
    std::wstring shortcut;
    // The path is built as in CreateShortCut, so the same folder and name lead to the same file. A
    // missing file or a path that does not fit is passed over.
    if (ShortcutPath(folder, name, shortcut) && platform::PathExists(shortcut)) platform::DeleteFile(shortcut);
    return true;
}

// Entries are read and deleted by their names in the open folder, never through a path made of
// them; links are not shortcut files of the folder.
bool DeleteShortCut(int csidl, const std::wstring& target) {
    const std::wstring folder = GetSpecialFolder(csidl);
    FileUtils::detail::Listing listing;
    // Without the folder the listing would be of the current one.
    if (folder.empty() || !FileUtils::detail::ListFolder(folder, listing)) return false;
    const ComScope com(platform::Apartment::kSingleThreaded);
    for (const platform::FolderEntry& entry : listing.entries) {
        if (FileUtils::detail::IsFolderEntry(entry) || entry.IsLink() ||
            !EndsWithIgnoringCase(entry.info.name, kLinkExtension) || entry.info.name.find(L"lnk") == std::wstring::npos)
            continue;
        if (EqualIgnoringCase(ResolveShortcut(listing.folder, entry.rawName), target)) {
            listing.folder.ClearReadOnly(entry.rawName);
            return listing.folder.DeleteFile(entry.rawName);
        }
    }
    return false;
}

// Only a result above 32 counts as success; 32 itself is a failure.
bool CreateTaskbarPin(const std::wstring& path) { return platform::PinToTaskbar(path) > 32; }

bool DeleteTaskbarPin(const std::wstring& folder, const std::wstring& name) {
    std::wstring shortcut;
    // The unpin call receives the shortcut file, not the program it points to. A path that does
    // not fit returns false without calling it.
    return ShortcutPath(folder, name, shortcut) && platform::UnpinFromTaskbar(shortcut) > 32;
}

// Entries are deleted by their names in the open folder, never through a path made of them.
void DeleteFileType(const std::wstring& folder, const std::wstring& pattern) {
    std::wstring search = folder;
    FileUtils::detail::Listing listing;
    // The search text is used only to check that the folder leaves room for a name; the listing is
    // made from folder itself.
    if (!AppendPath(search, L"*.*") || !FileUtils::detail::ListFolder(folder, listing)) return;
    for (const platform::FolderEntry& entry : listing.entries) {
        std::wstring path = folder;
        // The joined path is again only a length check: files whose full path does not fit are
        // left alone. An empty pattern is found at position 0 in every name.
        if (!FileUtils::detail::IsFolderEntry(entry) && entry.info.name.find(pattern) != std::wstring::npos &&
            AppendPath(path, entry.info.name))
            listing.folder.DeleteFile(entry.rawName);
    }
}

uint64_t GetDiskFreeSpaceExW(const std::wstring& path) {
    // "D:\Client" is reduced to "D:". A path shorter than two characters names no drive and is
    // passed on as empty text.
    const std::wstring drive = path.size() < 2 ? std::wstring() : path.substr(0, 2);
    uint64_t available = 0;
    return platform::GetDiskFreeSpace(drive, &available, nullptr, nullptr) ? available : 0;
}

std::wstring GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                      unsigned long size, const wchar_t* file) {
    // With no room for even a NUL there is nothing to read into, and the buffer below would have
    // no first element.
    if (size == 0) return std::wstring();
    std::vector<wchar_t> buffer(size, L'\0');
    platform::ReadProfileString(section, key, defaultValue, buffer.data(), static_cast<uint32_t>(size),
                                file ? file : L"");
    return std::wstring(buffer.data());
}

bool WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value, const wchar_t* file) {
    // Only a null file is replaced, by empty text; section, key and value are passed on as given.
    if (platform::WriteProfileString(section, key, value, file ? file : L"")) return true;
    QXLOG(2, kSource, L"WritePrivateProfileString Failed, GetLastError:%d parm1:%s parm2:%s parm3:%s parm4:%s",
          platform::GetLastError(), section, key, value, file);
    return false;
}

std::wstring GetPrivateProfileSectionNamesW(unsigned long size, const wchar_t* file) {
    if (size == 0) return std::wstring();
    std::vector<wchar_t> buffer(size, L'\0');
    const uint32_t written = platform::ReadProfileSectionNames(buffer.data(), static_cast<uint32_t>(size), file ? file : L"");
    std::wstring names;
    // The buffer holds NUL-terminated names back to back, closed by an empty one. With "net", "ui"
    // and "log" the pointer moves by 4, 3 and 4, giving "net|ui|log"; it stops at an empty name or
    // at the end of what was written.
    for (const wchar_t* name = buffer.data(); name < buffer.data() + written && *name; name += wcslen(name) + 1) {
        if (!names.empty()) names += L'|';
        names += name;
    }
    return names;
}

}  // namespace CommonUtils
