#include "platform/ShellLink.h"

#include <filesystem>

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/SettingsFolder.h"
#include "platform/Shell.h"
#include "platform/WholeFile.h"
#include "tavrin/CodeConversion.h"

namespace platform {
namespace {

constexpr int kVerbSucceeded = 42;  // any value above 32
const char kLinkHeader[] = "[QXShellLink]\n";
const char kTargetKey[] = "Target=";

// The mode has a meaning only while count is above zero; the next first initialisation may choose
// another.
struct ApartmentState {
    int count = 0;
    Apartment mode = Apartment::kSingleThreaded;
};
thread_local ApartmentState t_apartment;

// A failure that left no error code still has to come back as a failure, hence kFail instead of a
// converted zero, which would be kOk.
HResult LastErrorResult() {
    const uint32_t code = GetLastError();
    return code == kErrorSuccess ? kFail : ResultFromError(code);
}

std::wstring TaskbarFolder() { return FromPosixPath(SettingsFolder() + "/shell/Taskbar"); }

bool EndsWithLinkExtension(const std::wstring& path) {
    return path.size() >= 4 && CodeConversion::_ttolower(path.substr(path.size() - 4)) == L".lnk";
}

// The item a taskbar verb acts on: a link's target, else the path itself (also for a link file
// that holds no link). False when a link file cannot be read (a folder, a device).
bool PinnedItem(const std::wstring& path, std::wstring& item) {
    item = path;
    if (!EndsWithLinkExtension(path)) return true;
    ShellLink link;
    const HResult loaded = link.Load(path);
    // kFail means the file was read but is not in the link format, so the path itself stays the
    // item; other failures stop the verb.
    if (loaded != kOk && loaded != kFail) return false;
    std::wstring target;
    link.GetPath(target, 0x8000);
    if (!target.empty()) item = target;
    return true;
}

void RecordVerb(const wchar_t* verb, const std::wstring& path) {
    ShellCall call;
    call.kind = verb;
    call.path = path;
    shellspy::Record(call);
}

// The taskbar folder, open, and the raw names of its pinned links with their targets.
struct PinnedLinks {
    Folder folder;
    std::vector<std::pair<std::string, std::wstring>> links;
};

PinnedLinks ListPinnedLinks() {
    PinnedLinks pins;
    pins.folder = Folder::Open(TaskbarFolder(), true);
    std::vector<FolderEntry> entries;
    if (!pins.folder.IsValid() || !pins.folder.List(entries)) return pins;
    for (const FolderEntry& entry : entries) {
        if ((entry.info.attributes & kAttrDirectory) || !EndsWithLinkExtension(entry.info.name)) continue;
        ShellLink link;
        std::wstring target;
        if (Succeeded(link.Load(pins.folder, entry.rawName)) && link.GetPath(target, 0x8000) == kOk)
            pins.links.emplace_back(entry.rawName, target);
    }
    return pins;
}

}  // namespace

HResult InitializeCom(Apartment apartment) {
    if (t_apartment.count > 0 && t_apartment.mode != apartment) return kChangedMode;
    t_apartment.mode = apartment;
    // Two calls in one mode give kOk and then kFalse and leave the count at 2, so the apartment
    // lasts until the second UninitializeCom.
    return t_apartment.count++ == 0 ? kOk : kFalse;
}

void UninitializeCom() {
    // A surplus call is ignored, since a negative count would spoil the next initialisation.
    if (t_apartment.count > 0) --t_apartment.count;
}

bool IsComInitialized() { return t_apartment.count > 0; }

HResult ShellLink::Create(std::unique_ptr<ShellLink>& link) {
    if (!IsComInitialized()) return kNotInitialized;
    link.reset(new ShellLink());
    return kOk;
}

HResult ShellLink::SetPath(const std::wstring& target) {
    // The target is stored on one line, and Load would take a line break inside it as the end.
    if (target.find_first_of(L"\r\n") != std::wstring::npos) return kInvalidArgument;
    m_target = target;
    return kOk;
}

HResult ShellLink::GetPath(std::wstring& target, size_t maxChars) const {
    // Zero is handled apart because maxChars - 1 would wrap around and return the whole target.
    // With 4, "C:\a" becomes "C:\"; a cut target still gives kOk.
    target = maxChars == 0 ? std::wstring() : m_target.substr(0, maxChars - 1);
    return m_target.empty() ? kFalse : kOk;
}

HResult ShellLink::Load(const std::wstring& path) {
    std::string text;
    if (!ReadRegularFile(path, text)) return LastErrorResult();
    const HResult parsed = Parse(text);
    if (parsed == kOk) m_file = path;
    return parsed;
}

HResult ShellLink::Load(const Folder& folder, const std::string& name) {
    FileHandle file = folder.OpenFile(name, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting);
    if (!file.IsValid()) return LastErrorResult();
    std::string text;
    char chunk[4096];
    for (;;) {
        const int64_t n = file.ReadAt(static_cast<int64_t>(text.size()), chunk, sizeof chunk);
        if (n < 0) return LastErrorResult();
        if (n == 0) return Parse(text);
        text.append(chunk, static_cast<size_t>(n));
    }
}

HResult ShellLink::Parse(const std::string& text) {
    const std::string header = kLinkHeader;
    const size_t key = header.size();
    if (text.compare(0, key, header) != 0 || text.compare(key, sizeof kTargetKey - 1, kTargetKey) != 0)
        return kFail;
    const size_t start = key + sizeof kTargetKey - 1;
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return kFail;
    m_target = CodeConversion::fs2w(text.substr(start, end - start));
    return kOk;
}

HResult ShellLink::Save(const std::wstring& path, bool remember) {
    const std::string text = std::string(kLinkHeader) + kTargetKey + CodeConversion::w2fs(m_target) + "\n";
    if (!WriteFileReplacing(path, text, LinkAtPath::kReplace)) return LastErrorResult();
    if (remember) m_file = path;
    return kOk;
}

int PinToTaskbar(const std::wstring& path) {
    // Recorded before the checks, so the spy also sees requests that fail.
    RecordVerb(L"TaskbarPin", path);
    if (path.empty() || !PathExists(path)) return static_cast<int>(kErrorFileNotFound);
    std::wstring item;
    if (!PinnedItem(path, item)) return static_cast<int>(kErrorAccessDenied);
    // Without a separator the search gives npos, and adding 1 wraps to 0, which keeps the whole
    // text. "C:\Apps\tool.exe" is stored as "tool.exe.lnk".
    std::wstring name = item.substr(item.find_last_of(L"\\/") + 1);
    if (!EndsWithLinkExtension(name)) name += L".lnk";
    std::error_code ec;
    // The error is not looked at here: if the folder could not be made, the Save below fails and
    // reports it.
    std::filesystem::create_directories(SettingsFolder() + "/shell/Taskbar", ec);
    ShellLink link;
    link.SetPath(item);
    return Succeeded(link.Save(TaskbarFolder() + L"\\" + name, false)) ? kVerbSucceeded
                                                                      : static_cast<int>(kErrorAccessDenied);
}

int UnpinFromTaskbar(const std::wstring& path) {
    RecordVerb(L"TaskbarUnPin", path);
    if (path.empty() || !PathExists(path)) return static_cast<int>(kErrorFileNotFound);
    std::wstring item;
    if (!PinnedItem(path, item)) return static_cast<int>(kErrorAccessDenied);
    item = CodeConversion::_ttolower(item);
    const PinnedLinks pins = ListPinnedLinks();
    bool removed = true;
    for (const auto& [name, target] : pins.links)
        if (CodeConversion::_ttolower(target) == item) removed = pins.folder.DeleteFile(name) && removed;
    return removed ? kVerbSucceeded : static_cast<int>(kErrorAccessDenied);
}

std::vector<std::wstring> TaskbarPins() {
    std::vector<std::wstring> targets;
    for (const auto& pin : ListPinnedLinks().links) targets.push_back(pin.second);
    return targets;
}

}  // namespace platform
