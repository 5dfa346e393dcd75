/*
 * Finds the file system behind a drive root in four steps: check the root's form, map it to a
 * POSIX folder, resolve that folder's links, then search the mount table for the longest mount
 * point that contains it. The kernel's type name is finally translated to the Windows one where
 * the table has it. Each failing step leaves the caller's name unchanged.
 */
#include "platform/Volume.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "tavrin/CodeConversion.h"

namespace platform {
namespace {

// Reading root[0] before the size test is allowed even for an empty string, where it yields the
// terminating null and so no letter.
bool IsDriveRoot(const std::wstring& root) {
    const bool letter = (root[0] >= L'a' && root[0] <= L'z') || (root[0] >= L'A' && root[0] <= L'Z');
    return root.size() == 3 && letter && root[1] == L':' && (root[2] == L'\\' || root[2] == L'/');
}

// mountinfo escapes blanks, tabs, newlines and backslashes as three octal digits.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three more characters must follow the backslash. "/mnt/My\040Disk" becomes "/mnt/My
        // Disk", since octal 040 is 32, a blank; a backslash without three octal digits is copied
        // as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The character after the prefix must be a slash, so "/mnt/d" contains "/mnt/d/x" but not
// "/mnt/data". The root is handled apart because its own slash already ends the prefix.
bool Contains(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return true;
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The type of the innermost mount holding path; of equal mount points the later (the one on
// top) wins. "" when none is found.
std::string MountTypeOf(const std::string& path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line, best;
    size_t bestLength = 0;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, field;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        // A varying number of optional fields precedes the lone "-"; the type is the first field
        // after it.
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (!(fields >> type)) continue;
        mountPoint = Unescape(mountPoint);
        if (Contains(mountPoint, path) && mountPoint.size() >= bestLength) {
            best = type;
            bestLength = mountPoint.size();
        }
    }
    return best;
}

std::wstring WindowsName(const std::string& type) {
    static const struct {
        const char* kernel;
        const wchar_t* windows;
    } kNames[] = {{"ntfs", L"NTFS"}, {"ntfs3", L"NTFS"}, {"vfat", L"FAT32"}, {"msdos", L"FAT"},
                  {"exfat", L"exFAT"}, {"iso9660", L"CDFS"}, {"udf", L"UDF"}};
    for (const auto& name : kNames)
        if (type == name.kernel) return name.windows;
    return CodeConversion::utf82w(type);
}

}  // namespace

bool GetVolumeFileSystemName(const std::wstring& root, std::wstring& name) {
    if (!IsDriveRoot(root)) {
        SetLastError(kErrorInvalidName);
        return false;
    }
    const std::string folder = ToPosixPath(root);
    if (folder.empty()) return false;  // the drive map set the error
    // Mount points are listed by their real paths, so a folder reached through a link would
    // otherwise match the wrong mount. The returned buffer is malloc'ed and must be freed.
    char* resolved = realpath(folder.c_str(), nullptr);
    if (!resolved) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(errno));
        return false;
    }
    const std::string type = MountTypeOf(resolved);
    free(resolved);
    if (type.empty()) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    name = WindowsName(type);
    return true;
}

}  // namespace platform
