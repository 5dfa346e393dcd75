#include "platform/DriveMap.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/LastError.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

// What drive paths read as syntax, a separator or a wildcard, stands in names as U+DC00 plus
// the character.
constexpr wchar_t kEscapedSyntax = 0xDC00;
bool IsPathSyntax(wchar_t c) { return c == L'\\' || c == L'*' || c == L'?'; }

struct DriveTable {
    std::shared_mutex lock;
    std::map<wchar_t, std::string> folders{{L'C', "/"}};
};

DriveTable& Table() {
    static auto* table = tavrin::FreedLast(new DriveTable());  // used by loggers during unload
    return *table;
}

wchar_t Upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - 32 : c; }
bool IsLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

std::string Slashes(const std::wstring& text) {
    std::wstring separated = text;
    for (wchar_t& c : separated)
        if (c == L'\\') c = L'/';
    return NameToPosix(separated);
}

std::string WithoutTrailingSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// Resolves ".." steps by name, as Windows does, never above the drive's root; a text without
// such a step stays as it is.
std::string WithoutParentSteps(const std::string& rest) {
    // For "a/../../b", "a" is pushed and popped again, the second ".." finds nothing to remove,
    // and the result is "b".
    std::vector<std::string> parts;
    bool stepped = false;
    for (size_t start = 0;;) {
        const size_t end = rest.find('/', start);
        const std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            stepped = true;
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!stepped) return rest;
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The drive of the working folder; C: when no mapped folder holds it.
wchar_t CurrentDrive() {
    const std::string current = CurrentPosixFolder();
    if (current.empty()) return L'C';
    const std::wstring drivePath = FromPosixPath(current);
    return drivePath.size() >= 2 && drivePath[1] == L':' ? drivePath[0] : L'C';
}

}  // namespace

std::wstring NameFromPosix(const std::string& name) {
    std::wstring text = CodeConversion::fs2w(name);
    for (wchar_t& c : text)
        if (IsPathSyntax(c)) c = kEscapedSyntax + c;
    return text;
}

std::string NameToPosix(const std::wstring& name) {
    std::wstring text = name;
    for (wchar_t& c : text)
        if (c > kEscapedSyntax && IsPathSyntax(c - kEscapedSyntax)) c -= kEscapedSyntax;
    return CodeConversion::w2fs(text);
}

void MapDrive(wchar_t letter, const std::string& folder) {
    DriveTable& table = Table();
    std::unique_lock<std::shared_mutex> guard(table.lock);
    if (folder.empty()) table.folders.erase(Upper(letter));
    else table.folders[Upper(letter)] = WithoutTrailingSlash(folder);
}

std::string DriveFolder(wchar_t letter) {
    DriveTable& table = Table();
    std::shared_lock<std::shared_mutex> guard(table.lock);
    const auto it = table.folders.find(Upper(letter));
    return it == table.folders.end() ? std::string() : it->second;
}

std::string ToPosixPath(const std::wstring& path) {
    if (path.find(L'\0') != std::wstring::npos) {
        SetLastError(kErrorInvalidName);  // the system would read only the text before it
        return std::string();
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        SetLastError(kErrorBadNetPath);  // there are no network shares to reach
        return std::string();
    }
    if (!path.empty() && IsSeparator(path[0])) return ToPosixPath(std::wstring{CurrentDrive(), L':'} + path);
    if (path.size() < 2 || !IsLetter(path[0]) || path[1] != L':') return Slashes(path);
    const std::string folder = DriveFolder(path[0]);
    if (folder.empty()) {
        SetLastError(kErrorInvalidDrive);
        return std::string();
    }
    std::string rest = Slashes(path.substr(2));
    size_t skip = 0;
    while (skip < rest.size() && rest[skip] == '/') ++skip;
    rest.erase(0, skip);
    rest = WithoutParentSteps(rest);
    if (rest.empty()) return folder;
    return folder == "/" ? "/" + rest : folder + "/" + rest;
}

std::string CurrentPosixFolder() {
    std::unique_ptr<char, decltype(&free)> current(getcwd(nullptr, 0), &free);  // of any length
    if (!current) SetLastErrorFromErrno(errno);
    return current ? std::string(current.get()) : std::string();
}

std::string PosixPathOf(const std::wstring& path) {
    if (path.empty() || path[0] != L'/') return ToPosixPath(path);
    if (path.find(L'\0') != std::wstring::npos) {
        SetLastError(kErrorInvalidName);
        return std::string();
    }
    return NameToPosix(path);
}

std::wstring FromPosixPath(const std::string& path) {
    DriveTable& table = Table();
    std::shared_lock<std::shared_mutex> guard(table.lock);
    wchar_t best = 0;
    size_t bestLength = 0;
    for (const auto& [letter, folder] : table.folders) {
        const bool inside = folder == "/"
            ? (!path.empty() && path[0] == '/')
            : (path.compare(0, folder.size(), folder) == 0 &&
               (path.size() == folder.size() || path[folder.size()] == '/'));
        if (inside && (best == 0 || folder.size() > bestLength)) {
            best = letter;
            bestLength = folder.size();
        }
    }
    std::wstring rest = NameFromPosix(best ? path.substr(bestLength == 1 ? 0 : bestLength) : path);
    for (wchar_t& c : rest)
        if (c == L'/') c = L'\\';
    if (!best) return rest;
    if (rest.empty() || rest[0] != L'\\') rest.insert(0, 1, L'\\');
    return std::wstring(1, best) + L":" + rest;
}

}  // namespace platform
