#pragma once

#include <cstdint>
#include <string>

#include "platform/ShellLink.h"
#include "tavrin/Export.h"

// The system's special folders, by folder number and by known-folder id. The user's own folders
// are the freedesktop ones: the user directories of $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/Desktop, ~/Documents, ...), $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_CACHE_HOME; the
// system's fonts are /usr/share/fonts; the shell's and the machine's folders (start menu, the
// shared folders, program files, the system folders) lie under the settings folder (shell/...).
namespace platform {

enum SpecialFolder : int {
    kFolderDesktop = 0x0000,
    kFolderPrograms = 0x0002,
    kFolderPersonal = 0x0005,
    kFolderStartup = 0x0007,
    kFolderStartMenu = 0x000b,
    kFolderMyDocuments = 0x000c,
    kFolderMyMusic = 0x000d,
    kFolderMyVideo = 0x000e,
    kFolderDesktopDirectory = 0x0010,
    kFolderFonts = 0x0014,
    kFolderTemplates = 0x0015,
    kFolderCommonStartMenu = 0x0016,
    kFolderCommonPrograms = 0x0017,
    kFolderCommonStartup = 0x0018,
    kFolderCommonDesktopDirectory = 0x0019,
    kFolderAppData = 0x001a,
    kFolderLocalAppData = 0x001c,
    kFolderInternetCache = 0x0020,
    kFolderCommonAppData = 0x0023,
    kFolderWindows = 0x0024,
    kFolderSystem = 0x0025,
    kFolderProgramFiles = 0x0026,
    kFolderMyPictures = 0x0027,
    kFolderProfile = 0x0028,
    kFolderSystemX86 = 0x0029,
    kFolderProgramFilesX86 = 0x002a,
    kFolderProgramFilesCommon = 0x002b,
    kFolderProgramFilesCommonX86 = 0x002c,
    kFolderCommonTemplates = 0x002d,
    kFolderCommonDocuments = 0x002e,
    kFolderCommonMusic = 0x0035,
    kFolderCommonPictures = 0x0036,
    kFolderCommonVideo = 0x0037,
    // Flags added to a number; the others of kFolderFlagMask are accepted and change nothing.
    kFolderFlagDontVerify = 0x4000,
    kFolderFlagCreate = 0x8000,
    kFolderFlagMask = 0xff00,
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
QXVANNIC_API extern const Guid kKnownFolderMusic;
QXVANNIC_API extern const Guid kKnownFolderPictures;
QXVANNIC_API extern const Guid kKnownFolderVideos;
QXVANNIC_API extern const Guid kKnownFolderTemplates;
QXVANNIC_API extern const Guid kKnownFolderProfile;
QXVANNIC_API extern const Guid kKnownFolderRoamingAppData;
QXVANNIC_API extern const Guid kKnownFolderLocalAppData;
QXVANNIC_API extern const Guid kKnownFolderInternetCache;
QXVANNIC_API extern const Guid kKnownFolderFonts;
QXVANNIC_API extern const Guid kKnownFolderStartMenu;
QXVANNIC_API extern const Guid kKnownFolderPrograms;
QXVANNIC_API extern const Guid kKnownFolderStartup;
QXVANNIC_API extern const Guid kKnownFolderCommonStartMenu;
QXVANNIC_API extern const Guid kKnownFolderCommonPrograms;
QXVANNIC_API extern const Guid kKnownFolderCommonStartup;
QXVANNIC_API extern const Guid kKnownFolderCommonTemplates;
QXVANNIC_API extern const Guid kKnownFolderPublic;
QXVANNIC_API extern const Guid kKnownFolderPublicDesktop;
QXVANNIC_API extern const Guid kKnownFolderPublicDocuments;
QXVANNIC_API extern const Guid kKnownFolderPublicMusic;
QXVANNIC_API extern const Guid kKnownFolderPublicPictures;
QXVANNIC_API extern const Guid kKnownFolderPublicVideos;
QXVANNIC_API extern const Guid kKnownFolderProgramData;
QXVANNIC_API extern const Guid kKnownFolderProgramFiles;
QXVANNIC_API extern const Guid kKnownFolderProgramFilesX86;
QXVANNIC_API extern const Guid kKnownFolderProgramFilesCommon;
QXVANNIC_API extern const Guid kKnownFolderProgramFilesCommonX86;
QXVANNIC_API extern const Guid kKnownFolderWindows;
QXVANNIC_API extern const Guid kKnownFolderSystem;
QXVANNIC_API extern const Guid kKnownFolderSystemX86;

// The folder's drive path, whether it exists or not (so kFolderFlagDontVerify changes nothing);
// kFolderFlagCreate added: created when missing. kInvalidArgument with the last error 87 for an
// unknown number.
QXVANNIC_API HResult GetSpecialFolderPath(int folder, std::wstring& path);
// The same by known-folder id; kFail with the last error 2 for an unknown id.
QXVANNIC_API HResult GetKnownFolderPath(const Guid& id, std::wstring& path);

}  // namespace platform
