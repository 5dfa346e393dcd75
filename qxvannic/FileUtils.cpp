// Path strings of namespace FileUtils.
#include "FileUtils.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "tavrin/CodeConversion.h"

namespace FileUtils {

namespace {
constexpr size_t kClassicPathLimit = 260;  // terminator included

// The root a path's steps cannot climb above: "X:\", "\\server\share\" (all of a network path
// without a share), "\", or none for a relative path.
std::wstring RootOf(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2) + L'\\';
    if (IsNetworkPath(path)) {
        const size_t server = path.find(L'\\', 2);
        const size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        return share == std::wstring::npos ? path : path.substr(0, share + 1);
    }
    return path.compare(0, 1, L"\\") == 0 ? L"\\" : L"";
}

// The path with its "." steps dropped and its ".." steps resolved by name, never above its root.
// A relative path that starts with such a step loses it and becomes rooted; a trailing backslash
// stays.
std::wstring Canonical(const std::wstring& path) {
    std::wstring root = RootOf(path);
    std::vector<std::wstring> parts;
    std::vector<std::wstring> steps;
    CodeConversion::Split(path.substr(std::min(root.size(), path.size())), L"\\", steps);
    bool endsWithName = false;
    for (const std::wstring& step : steps) {
        if (step == L".." || step == L".") {
            endsWithName = false;
            if (step == L".." && !parts.empty()) parts.pop_back();
            else if (parts.empty() && root.empty()) root = L"\\";
        } else if (!step.empty()) {
            parts.push_back(step);
            endsWithName = true;
        }
    }
    std::wstring out = root;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? L"\\" : L"") + parts[i];
    if (endsWithName && !path.empty() && path.back() == L'\\') out += L'\\';
    return out;
}
}  // namespace

void AddBacklash(wchar_t* path, bool add) {
    // An empty text stays empty even with add, so it never turns into a lone backslash.
    if (!path || !*path) return;
    const size_t length = std::wcslen(path);
    if (add) {
        if (path[length - 1] != L'\\') {
            path[length] = L'\\';
            // The backslash overwrote the old terminator, so a new one follows it: "D:\a" with its
            // 4 characters needs a buffer of 6.
            path[length + 1] = L'\0';
        }
    } else if (path[length - 1] == L'\\') {
        path[length - 1] = L'\0';
    }
}

bool IsNetworkPath(const std::wstring& path) { return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\'; }

bool IsFullPath(const std::wstring& path) { return IsNetworkPath(path) || (path.size() >= 2 && path[1] == L':'); }

std::wstring FormatPath(std::wstring path) {
    for (;;) {
        // Each round searches from the start, because a removal can bring the next step up against
        // an earlier component: "D:\a\b\..\..\c" becomes "D:\a\..\c" and then "D:\c".
        const size_t step = path.find(L"\\..");
        if (step == std::wstring::npos || step == 0) break;
        const size_t previous = path.rfind(L'\\', step - 1);
        // Stops when no component precedes the step: "D:\.." has no earlier backslash and stays as
        // it is.
        if (previous == std::wstring::npos || previous == step - 1) break;
        // Removes the component together with "\..\", keeping the backslash in front of it. That
        // is step - previous - 1 characters plus 4.
        path.erase(previous + 1, step - previous + 3);
    }
    return path;
}

std::wstring FormatDirPath(const std::wstring& path) {
    std::wstring text;
    text.reserve(path.size());
    for (wchar_t c : path) {
        if (c == L'/') c = L'\\';
        // Tested after the slash conversion, so mixed runs such as "/\" shrink to one backslash as
        // well.
        if (c == L'\\' && !text.empty() && text.back() == L'\\') continue;
        text.push_back(c);
    }
    // Runs are already collapsed, so at most one trailing backslash is left to remove.
    if (!text.empty() && text.back() == L'\\') text.pop_back();
    // Comes last because FormatPath recognises only backslashes and stops at empty components.
    return FormatPath(text);
}

std::wstring GetDirPath(const std::wstring& path) {
    if (path.empty()) return std::wstring();
    const std::wstring canonical = FormatDirPath(path);
    const size_t slash = canonical.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : canonical.substr(0, slash);
}

std::wstring GetParentPath(const std::wstring& path, int levels) {
    if (levels <= 0) return path;
    std::wstring parent = path;
    // Ends early once nothing is left: "D:\a\b" gives "D:\a", then "D:", then an empty text.
    for (int i = 0; i < levels && !parent.empty(); ++i) parent = GetDirPath(parent);
    return parent;
}

std::wstring GetFileName(const std::wstring& path, bool lowerExt) {
    const std::wstring canonical = FormatDirPath(path);
    const size_t slash = canonical.rfind(L'\\');
    const std::wstring name = slash == std::wstring::npos ? canonical : canonical.substr(slash + 1);
    return lowerExt ? PathExtToLower(name) : name;
}

std::wstring GetPathExt(const std::wstring& path, const std::wstring& separator) {
    if (separator.empty()) return std::wstring();
    const size_t at = path.rfind(separator);
    return at == std::wstring::npos ? std::wstring() : path.substr(at);
}

std::wstring DelPathExt(const std::wstring& path, const std::wstring& separator) {
    if (separator.empty()) return path;
    const size_t at = path.rfind(separator);
    return at == std::wstring::npos ? path : path.substr(0, at);
}

std::wstring PathExtToLower(const std::wstring& path) {
    const size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return path;
    return path.substr(0, dot) + CodeConversion::_ttolower(path.substr(dot));
}

std::wstring PathAppendEx(const std::wstring& base, const std::wstring& more) {
    if (base.size() >= kClassicPathLimit) return std::wstring();
    std::wstring combined = base;
    if (IsFullPath(more)) {
        combined = more;
    } else {
        size_t skip = 0;
        while (skip < more.size() && more[skip] == L'\\') ++skip;
        if (skip < more.size()) {
            if (!combined.empty() && combined.back() != L'\\') combined.push_back(L'\\');
            combined.append(more, skip, std::wstring::npos);
        }
    }
    combined = Canonical(combined);
    return combined.size() < kClassicPathLimit ? combined : base;
}

}  // namespace FileUtils
