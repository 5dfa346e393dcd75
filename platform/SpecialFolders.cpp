#include "platform/SpecialFolders.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/SettingsFolder.h"

namespace platform {

const Guid kKnownFolderDesktop = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
const Guid kKnownFolderDocuments = {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
const Guid kKnownFolderDownloads = {0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
const Guid kKnownFolderRoamingAppData = {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
const Guid kKnownFolderLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
const Guid kKnownFolderStartMenu = {0x625B53C3, 0xAB48, 0x4EC1, {0xBA, 0x1F, 0xA1, 0xEF, 0x41, 0x46, 0xFC, 0x19}};
const Guid kKnownFolderPrograms = {0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};
const Guid kKnownFolderStartup = {0xB97D20BB, 0xF46A, 0x4C97, {0xBA, 0x10, 0x5E, 0x36, 0x08, 0x43, 0x08, 0x54}};

bool operator==(const Guid& a, const Guid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && memcmp(a.data4, b.data4, 8) == 0;
}

namespace {

enum class Base { kHome, kConfig, kData, kShell };

struct FolderRow {
    int number;         // -1: none
    const Guid* id;     // null: none
    Base base;
    const char* relative;
};

const FolderRow kFolders[] = {
    {kFolderDesktop, &kKnownFolderDesktop, Base::kHome, "Desktop"},
    {kFolderDesktopDirectory, &kKnownFolderDesktop, Base::kHome, "Desktop"},
    {kFolderPersonal, &kKnownFolderDocuments, Base::kHome, "Documents"},
    {-1, &kKnownFolderDownloads, Base::kHome, "Downloads"},
    {kFolderAppData, &kKnownFolderRoamingAppData, Base::kConfig, ""},
    {kFolderLocalAppData, &kKnownFolderLocalAppData, Base::kData, ""},
    {kFolderStartMenu, &kKnownFolderStartMenu, Base::kShell, "Start Menu"},
    {kFolderPrograms, &kKnownFolderPrograms, Base::kShell, "Start Menu/Programs"},
    {kFolderStartup, &kKnownFolderStartup, Base::kShell, "Start Menu/Programs/Startup"},
    {kFolderCommonPrograms, nullptr, Base::kShell, "Common Start Menu/Programs"},
    {kFolderCommonDesktopDirectory, nullptr, Base::kShell, "Public Desktop"},
};

std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    return value && value[0] == '/' ? std::string(value) : HomeFolder() + "/" + fallback;
}

std::string PosixFolder(const FolderRow& row) {
    std::string base;
    switch (row.base) {
    case Base::kHome: base = HomeFolder(); break;
    case Base::kConfig: base = XdgFolder("XDG_CONFIG_HOME", ".config"); break;
    case Base::kData: base = XdgFolder("XDG_DATA_HOME", ".local/share"); break;
    case Base::kShell: base = SettingsFolder() + "/shell"; break;
    }
    return *row.relative ? base + "/" + row.relative : base;
}

}  // namespace

HResult GetSpecialFolderPath(int folder, std::wstring& path) {
    path.clear();
    const int number = folder & ~kFolderFlagCreate;
    for (const FolderRow& row : kFolders) {
        if (row.number != number) continue;
        const std::string posix = PosixFolder(row);
        if (folder & kFolderFlagCreate) {
            std::error_code ec;
            std::filesystem::create_directories(posix, ec);
            if (ec) {
                SetLastErrorFromErrno(ec.value());
                return ResultFromError(GetLastError());
            }
        }
        path = FromPosixPath(posix);
        return kOk;
    }
    SetLastError(kErrorInvalidParameter);
    return kInvalidArgument;
}

HResult GetKnownFolderPath(const Guid& id, std::wstring& path) {
    path.clear();
    for (const FolderRow& row : kFolders) {
        if (row.id && *row.id == id) {
            path = FromPosixPath(PosixFolder(row));
            return kOk;
        }
    }
    SetLastError(kErrorFileNotFound);
    return kFail;
}

}  // namespace platform
