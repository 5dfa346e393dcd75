#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Export.h"

// Win32-style profile strings over INI files (drive paths).
// - Encoding: a file is read as UTF-16LE when it starts with the byte-order mark FF FE or holds a
//   NUL byte, else as UTF-8 (with or without its mark); a write keeps the file's encoding, and a
//   missing or empty file is written as UTF-16LE with the mark.
// - Sections and keys match without case. Names and values are trimmed; a value in matching
//   single or double quotes is read without them. Lines starting with ";" are comments; keys before
//   the first section header belong to no section.
// - Only the lines a write changes are touched; inserted lines take the file's line ending
//   (CR-LF for a new file).
namespace platform {

// The value of key in section, or defaultValue (null: "") without its trailing blanks. A null key
// gives the section's key names, a null section the section names: each followed by a NUL, the
// list by one more. At most size characters are written, the final NUL included: a value that
// does not fit is cut (size - 1 returned), a list too (size - 2 returned). Returns the count
// written before the final NUL. A missing file gives the default or an empty list.
QXVANNIC_API uint32_t ReadProfileString(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                        wchar_t* buffer, uint32_t size, const std::wstring& path);
// The section names, as the list form above.
QXVANNIC_API uint32_t ReadProfileSectionNames(wchar_t* buffer, uint32_t size, const std::wstring& path);

// Sets key in section to value, adding the section (at the end) or the key (after the section's
// last line) when missing. A null value deletes the key, a null key the whole section (every
// section of that name); deleting what is not there succeeds without writing.
// False with the last error set by the file layer (3 missing folder, 5 read-only file or a
// folder, 15 unmapped drive, 32 held by another handle), or 87 for a null section or a line
// break in a text (it would add lines of its own).
QXVANNIC_API bool WriteProfileString(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                     const std::wstring& path);

}  // namespace platform
