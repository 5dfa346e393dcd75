#pragma once

#include <string>

#include "tavrin/Export.h"

// Drive letters over POSIX folders. By default C: is "/". "X:\a\b" and "X:/a/b" map to
// "<folder of X>/a/b"; a rooted path ("\a\b", "/a/b") belongs to the drive of the working folder
// (C: when no mapped folder holds it); other paths without a drive only have their backslashes
// turned. A network path ("\\host\share") names nothing here: error 53; a NUL in a path, error 123.
// Names keep their bytes both ways (NameFromPosix, NameToPosix).
namespace platform {

// folder is a POSIX path; an empty folder removes the mapping.
QXVANNIC_API void MapDrive(wchar_t letter, const std::string& folder);
QXVANNIC_API std::string DriveFolder(wchar_t letter);
// "" with last error 15 (invalid drive) when the drive is not mapped.
QXVANNIC_API std::string ToPosixPath(const std::wstring& path);
// The working folder, of any length; "" with the last error set when unknown.
QXVANNIC_API std::string CurrentPosixFolder();
// The file a setting names (a log file, a CA file): a POSIX path ("/a/b") as it stands, any other
// through ToPosixPath; "" with the last error set when it names none.
QXVANNIC_API std::string PosixPathOf(const std::wstring& path);
// A name of the system as drive-path text and back: CodeConversion::fs2w and w2fs, with what
// drive paths read as syntax standing as U+DC00 plus the character (a backslash, a separator, as
// U+DC5C; the wildcards "*" and "?" as U+DC2A and U+DC3F), so that the text joined to its
// folder's path names that entry and no other. Program arguments go to the system the same way.
QXVANNIC_API std::wstring NameFromPosix(const std::string& name);
QXVANNIC_API std::string NameToPosix(const std::wstring& name);
// Back from the system: the longest mapped folder that contains the path names the drive.
// A path under no mapped folder comes back with its slashes turned.
QXVANNIC_API std::wstring FromPosixPath(const std::string& path);

}  // namespace platform
