#include "platform/SpecialFolders.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/SettingsFolder.h"
#include "platform/WholeFile.h"

namespace platform {

// An id is found only through a row of kFolders that points to it, so a new id needs a row there
// as well.
const Guid kKnownFolderDesktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
const Guid kKnownFolderDocuments = {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
const Guid kKnownFolderDownloads = {0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
const Guid kKnownFolderMusic = {0x4BD8D571, 0x6D19, 0x48D3, {0xBE, 0x97, 0x42, 0x22, 0x20, 0x08, 0x0E, 0x43}};
const Guid kKnownFolderPictures = {0x33E28130, 0x4E1E, 0x4676, {0x83, 0x5A, 0x98, 0x39, 0x5C, 0x3B, 0xC3, 0xBB}};
const Guid kKnownFolderVideos = {0x18989B1D, 0x99B5, 0x455B, {0x84, 0x1C, 0xAB, 0x7C, 0x74, 0xE4, 0xDD, 0xFC}};
const Guid kKnownFolderTemplates = {0xA63293E8, 0x664E, 0x48DB, {0xA0, 0x79, 0xDF, 0x75, 0x9E, 0x05, 0x09, 0xF7}};
const Guid kKnownFolderProfile = {0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
const Guid kKnownFolderRoamingAppData = {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
const Guid kKnownFolderLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
const Guid kKnownFolderInternetCache = {0x352481E8, 0x33BE, 0x4251, {0xBA, 0x85, 0x60, 0x07, 0xCA, 0xED, 0xCF, 0x9D}};
const Guid kKnownFolderFonts = {0xFD228CB7, 0xAE11, 0x4AE3, {0x86, 0x4C, 0x16, 0xF3, 0x91, 0x0A, 0xB8, 0xFE}};
const Guid kKnownFolderStartMenu = {0x625B53C3, 0xAB48, 0x4EC1, {0xBA, 0x1F, 0xA1, 0xEF, 0x41, 0x46, 0xFC, 0x19}};
const Guid kKnownFolderPrograms = {0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};
const Guid kKnownFolderStartup = {0xB97D20BB, 0xF46A, 0x4C97, {0xBA, 0x10, 0x5E, 0x36, 0x08, 0x43, 0x08, 0x54}};
const Guid kKnownFolderCommonStartMenu = {0xA4115719, 0xD62E, 0x491D, {0xAA, 0x7C, 0xE7, 0x4B, 0x8B, 0xE3, 0xB0, 0x67}};
const Guid kKnownFolderCommonPrograms = {0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}};
const Guid kKnownFolderCommonStartup = {0x82A5EA35, 0xD9CD, 0x47C5, {0x96, 0x29, 0xE1, 0x5D, 0x2F, 0x71, 0x4E, 0x6E}};
const Guid kKnownFolderCommonTemplates = {0xB94237E7, 0x57AC, 0x4347, {0x91, 0x51, 0xB0, 0x8C, 0x6C, 0x32, 0xD1, 0xF7}};
const Guid kKnownFolderPublic = {0xDFDF76A2, 0xC82A, 0x4D63, {0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73, 0x85}};
const Guid kKnownFolderPublicDesktop = {0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}};
const Guid kKnownFolderPublicDocuments = {0xED4824AF, 0xDCE4, 0x45A8, {0x81, 0xE2, 0xFC, 0x79, 0x65, 0x08, 0x36, 0x34}};
const Guid kKnownFolderPublicMusic = {0x3214FAB5, 0x9757, 0x4298, {0xBB, 0x61, 0x92, 0xA9, 0xDE, 0xAA, 0x44, 0xFF}};
const Guid kKnownFolderPublicPictures = {0xB6EBFB86, 0x6907, 0x413C, {0x9A, 0xF7, 0x4F, 0xC2, 0xAB, 0xF0, 0x7C, 0xC5}};
const Guid kKnownFolderPublicVideos = {0x2400183A, 0x6185, 0x49FB, {0xA2, 0xD8, 0x4A, 0x39, 0x2A, 0x60, 0x2B, 0xA3}};
const Guid kKnownFolderProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
const Guid kKnownFolderProgramFiles = {0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
const Guid kKnownFolderProgramFilesX86 = {0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};
const Guid kKnownFolderProgramFilesCommon = {0xF7F1ED05, 0x9F6D, 0x47A2, {0xAA, 0xAE, 0x29, 0xD3, 0x17, 0xC6, 0xF0, 0x66}};
const Guid kKnownFolderProgramFilesCommonX86 = {0xDE974D24, 0xD9C6, 0x4D3E, {0xBF, 0x91, 0xF4, 0x45, 0x51, 0x20, 0xB9, 0x17}};
const Guid kKnownFolderWindows = {0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
const Guid kKnownFolderSystem = {0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
const Guid kKnownFolderSystemX86 = {0xD65231B0, 0xB2F1, 0x4857, {0xA4, 0xCE, 0xA8, 0xE7, 0xC6, 0xEA, 0x7D, 0x27}};

// The numbers are compared field by field and the last eight bytes as one block;
// GetKnownFolderPath relies on this to find its row.
bool operator==(const Guid& a, const Guid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && memcmp(a.data4, b.data4, 8) == 0;
}

namespace {

// kUserDir: a user directory of user-dirs.dirs; kRoot: a system folder.
enum class Base { kUserDir, kHome, kConfig, kData, kCache, kRoot, kShell };

// One place, reachable by number, by id or by both. A row that lacks one of them is found only
// through the other lookup.
struct FolderRow {
    int number;            // -1: none
    // A pointer, so that a row can have no id; it must be checked before it is followed.
    const Guid* id;        // null: none
    Base base;
    const char* relative;  // below the base; for a user directory its name under home by default
    // Set for each kUserDir row, where UserDirectory builds a string from it, and null for the
    // other bases, which do not read it.
    const char* userDir;   // the user directory's key
};

// Searched from the top, and the first match wins. The desktop id stands in two rows because two
// numbers share it, and both rows lead to the same directory. Several entries share a folder on
// purpose of the mapping: the x86 variants of the program and system folders resolve to the same
// place as the plain ones.
const FolderRow kFolders[] = {
    {kFolderDesktop, &kKnownFolderDesktop, Base::kUserDir, "Desktop", "XDG_DESKTOP_DIR"},
    {kFolderDesktopDirectory, &kKnownFolderDesktop, Base::kUserDir, "Desktop", "XDG_DESKTOP_DIR"},
    {kFolderPersonal, &kKnownFolderDocuments, Base::kUserDir, "Documents", "XDG_DOCUMENTS_DIR"},
    {kFolderMyDocuments, nullptr, Base::kUserDir, "Documents", "XDG_DOCUMENTS_DIR"},
    {-1, &kKnownFolderDownloads, Base::kUserDir, "Downloads", "XDG_DOWNLOAD_DIR"},
    {kFolderMyMusic, &kKnownFolderMusic, Base::kUserDir, "Music", "XDG_MUSIC_DIR"},
    {kFolderMyPictures, &kKnownFolderPictures, Base::kUserDir, "Pictures", "XDG_PICTURES_DIR"},
    {kFolderMyVideo, &kKnownFolderVideos, Base::kUserDir, "Videos", "XDG_VIDEOS_DIR"},
    {kFolderTemplates, &kKnownFolderTemplates, Base::kUserDir, "Templates", "XDG_TEMPLATES_DIR"},
    {kFolderProfile, &kKnownFolderProfile, Base::kHome, "", nullptr},
    {kFolderAppData, &kKnownFolderRoamingAppData, Base::kConfig, "", nullptr},
    {kFolderLocalAppData, &kKnownFolderLocalAppData, Base::kData, "", nullptr},
    {kFolderInternetCache, &kKnownFolderInternetCache, Base::kCache, "", nullptr},
    {kFolderFonts, &kKnownFolderFonts, Base::kRoot, "usr/share/fonts", nullptr},
    {kFolderStartMenu, &kKnownFolderStartMenu, Base::kShell, "Start Menu", nullptr},
    {kFolderPrograms, &kKnownFolderPrograms, Base::kShell, "Start Menu/Programs", nullptr},
    {kFolderStartup, &kKnownFolderStartup, Base::kShell, "Start Menu/Programs/Startup", nullptr},
    {kFolderCommonStartMenu, &kKnownFolderCommonStartMenu, Base::kShell, "Common Start Menu", nullptr},
    {kFolderCommonPrograms, &kKnownFolderCommonPrograms, Base::kShell, "Common Start Menu/Programs", nullptr},
    {kFolderCommonStartup, &kKnownFolderCommonStartup, Base::kShell, "Common Start Menu/Programs/Startup", nullptr},
    {kFolderCommonDesktopDirectory, &kKnownFolderPublicDesktop, Base::kShell, "Public Desktop", nullptr},
    {-1, &kKnownFolderPublic, Base::kShell, "Public", nullptr},
    {kFolderCommonDocuments, &kKnownFolderPublicDocuments, Base::kShell, "Public/Documents", nullptr},
    {kFolderCommonMusic, &kKnownFolderPublicMusic, Base::kShell, "Public/Music", nullptr},
    {kFolderCommonPictures, &kKnownFolderPublicPictures, Base::kShell, "Public/Pictures", nullptr},
    {kFolderCommonVideo, &kKnownFolderPublicVideos, Base::kShell, "Public/Videos", nullptr},
    {kFolderCommonTemplates, &kKnownFolderCommonTemplates, Base::kShell, "Public/Templates", nullptr},
    {kFolderCommonAppData, &kKnownFolderProgramData, Base::kShell, "ProgramData", nullptr},
    {kFolderProgramFiles, &kKnownFolderProgramFiles, Base::kShell, "Program Files", nullptr},
    {kFolderProgramFilesX86, &kKnownFolderProgramFilesX86, Base::kShell, "Program Files", nullptr},
    {kFolderProgramFilesCommon, &kKnownFolderProgramFilesCommon, Base::kShell, "Program Files/Common Files", nullptr},
    {kFolderProgramFilesCommonX86, &kKnownFolderProgramFilesCommonX86, Base::kShell, "Program Files/Common Files",
     nullptr},
    {kFolderWindows, &kKnownFolderWindows, Base::kShell, "Windows", nullptr},
    {kFolderSystem, &kKnownFolderSystem, Base::kShell, "Windows/System32", nullptr},
    {kFolderSystemX86, &kKnownFolderSystemX86, Base::kShell, "Windows/System32", nullptr},
};

// Only an absolute value counts; an unset, empty or relative one gives the fallback under home, as
// the XDG base directory rules ask. With home /home/u and XDG_DATA_HOME unset, the data folder is
// /home/u/.local/share.
std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    return value && value[0] == '/' ? std::string(value) : HomeFolder() + "/" + fallback;
}

// A value between the double quotes of a shell line: a backslash before $, `, " or another
// backslash stands for that character.
std::string WithoutShellEscapes(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && std::strchr("$`\"\\", value[i + 1])) ++i;
        out.push_back(value[i]);
    }
    return out;
}

// The user directory of key in user-dirs.dirs (key="$HOME/..." or key="/..."), else ~/fallback.
std::string UserDirectory(const char* key, const char* fallback) {
    std::string text;
    ReadRegularFile(XdgFolder("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs", text);
    std::istringstream dirs(text);
    const std::string prefix = std::string(key) + "=\"";
    std::string line;
    while (std::getline(dirs, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        value = value.compare(0, 5, "$HOME") == 0 ? HomeFolder() + WithoutShellEscapes(value.substr(5))
                                                  : WithoutShellEscapes(value);
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (!value.empty() && value[0] == '/') return value;
    }
    return HomeFolder() + "/" + fallback;
}

// Gives the location as text only and does not check that it exists. User directories return early
// because their relative part is just the fallback name and must not be appended to a configured
// path.
std::string PosixFolder(const FolderRow& row) {
    std::string base;
    switch (row.base) {
    case Base::kUserDir: return UserDirectory(row.userDir, row.relative);
    case Base::kHome: base = HomeFolder(); break;
    case Base::kConfig: base = XdgFolder("XDG_CONFIG_HOME", ".config"); break;
    case Base::kData: base = XdgFolder("XDG_DATA_HOME", ".local/share"); break;
    case Base::kCache: base = XdgFolder("XDG_CACHE_HOME", ".cache"); break;
    // The empty base and the slash added below make an absolute path: "usr/share/fonts" becomes
    // "/usr/share/fonts".
    case Base::kRoot: base = ""; break;
    case Base::kShell: base = SettingsFolder() + "/shell"; break;
    }
    // A row with an empty relative part means the base itself, returned without a trailing slash.
    return *row.relative ? base + "/" + row.relative : base;
}

}  // namespace

HResult GetSpecialFolderPath(int folder, std::wstring& path) {
    // Cleared first, so the caller finds an empty path after any failure, including a folder that
    // could not be created.
    path.clear();
    // The flags travel in the same integer as the folder number and must be removed before the
    // comparison; the create flag is read from the unmasked value further down.
    const int number = folder & ~kFolderFlagMask;
    for (const FolderRow& row : kFolders) {
        if (row.number != number) continue;
        const std::string posix = PosixFolder(row);
        // Missing parents are created too, and a folder that already exists is no error. Without
        // the flag the path is returned whether or not the folder is there.
        if (folder & kFolderFlagCreate) {
            std::error_code ec;
            std::filesystem::create_directories(posix, ec);
            if (ec) {
                // The code is an errno value on Linux, so it is translated to a Win32 error first
                // and then read back to form the result.
                SetLastErrorFromErrno(ec.value());
                return ResultFromError(GetLastError());
            }
        }
        path = FromPosixPath(posix);
        return kOk;
    }
    // Reached only when no row has the number; the last error and the result both report a bad
    // argument.
    SetLastError(kErrorInvalidParameter);
    return kInvalidArgument;
}

// Works like GetSpecialFolderPath but takes no flags: it never creates the folder, and success
// does not mean that it exists.
HResult GetKnownFolderPath(const Guid& id, std::wstring& path) {
    path.clear();
    for (const FolderRow& row : kFolders) {
        // The null test must come first, since rows known only by number have no id to compare.
        if (row.id && *row.id == id) {
            path = FromPosixPath(PosixFolder(row));
            return kOk;
        }
    }
    // An unknown id is reported as not found with kFail, unlike an unknown number, which gives
    // kInvalidArgument; callers that tell results apart have to expect both.
    SetLastError(kErrorFileNotFound);
    return kFail;
}

}  // namespace platform
