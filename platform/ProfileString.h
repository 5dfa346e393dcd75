#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Export.h"

// Win32-style profile strings over INI files (drive paths).
// - Encoding: a file is read as UTF-16LE when it starts with the byte-order mark FF FE, as
//   UTF-16BE after FE FF, as UTF-8 when it starts with EF BB BF; without a mark it is UTF-16LE when most of its line feeds are
//   UTF-16LE ones (or, without line feeds, most of its characters are ASCII-range UTF-16LE units),
//   else UTF-8. A write keeps the file's encoding; a missing or empty file is written as UTF-16LE
//   with the mark.
// - Sections and keys match without case. Names and values are trimmed; a value in matching
//   single or double quotes is read without them. Lines starting with ";" are comments; keys before
//   the first section header belong to no section.
// - Lines end with LF or CR-LF, or with CR alone in a file without a line feed. Only the lines a
//   write changes are touched: every other line keeps its bytes, undecodable ones too; inserted
//   lines take the file's line ending (CR-LF for a new file). A write replaces the
//   file through a temporary file, so a failed one leaves it intact.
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
// folder, 15 unmapped drive, 32 held by another handle, 112 full disk), or 87 for a null
// section, a line break in a text (it would add lines of its own), a "]" in the section or a "="
// in the key (they could not be read back).
QXVANNIC_API bool WriteProfileString(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                     const std::wstring& path);

}  // namespace platform
