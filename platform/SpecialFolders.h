#pragma once

#include <cstdint>
#include <string>

#include "platform/ShellLink.h"
#include "tavrin/Export.h"

// The system's special folders, by folder number and by known-folder id. The user's own folders
// are the freedesktop ones (~/Desktop, ~/Documents, ~/Downloads, $XDG_CONFIG_HOME,
// $XDG_DATA_HOME); the shell's folders (start menu, programs, start-up, the shared ones) lie
// under the settings folder (shell/...).
namespace platform {

enum SpecialFolder : int {
    kFolderDesktop = 0x0000,
    kFolderPrograms = 0x0002,
    kFolderPersonal = 0x0005,
    kFolderStartup = 0x0007,
    kFolderStartMenu = 0x000b,
    kFolderDesktopDirectory = 0x0010,
    kFolderCommonPrograms = 0x0017,
    kFolderCommonDesktopDirectory = 0x0019,
    kFolderAppData = 0x001a,
    kFolderLocalAppData = 0x001c,
    kFolderFlagCreate = 0x8000,
};

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
QXVANNIC_API bool operator==(const Guid& a, const Guid& b);

QXVANNIC_API extern const Guid kKnownFolderDesktop;
QXVANNIC_API extern const Guid kKnownFolderDocuments;
QXVANNIC_API extern const Guid kKnownFolderDownloads;
QXVANNIC_API extern const Guid kKnownFolderRoamingAppData;
QXVANNIC_API extern const Guid kKnownFolderLocalAppData;
QXVANNIC_API extern const Guid kKnownFolderStartMenu;
QXVANNIC_API extern const Guid kKnownFolderPrograms;
QXVANNIC_API extern const Guid kKnownFolderStartup;

// The folder's drive path (kFolderFlagCreate added: created when missing). kInvalidArgument with
// the last error 87 for an unknown number.
QXVANNIC_API HResult GetSpecialFolderPath(int folder, std::wstring& path);
// The same by known-folder id; kFail with the last error 2 for an unknown id.
QXVANNIC_API HResult GetKnownFolderPath(const Guid& id, std::wstring& path);

}  // namespace platform
