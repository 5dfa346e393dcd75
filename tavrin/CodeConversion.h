#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/Export.h"
#include "tavrin/QXObj.h"

// Text conversions. Code page 0 (the "ANSI" page) and 65001 are UTF-8 here; invalid input
// becomes U+FFFD. Wide strings hold UTF-32 code points.
namespace CodeConversion {

QXVANNIC_API std::string t2s(const std::wstring& text, unsigned codePage = 0);
QXVANNIC_API std::string w2s(const std::wstring& text, unsigned codePage = 0);
QXVANNIC_API std::wstring s2t(const std::string& text, unsigned codePage = 0);
QXVANNIC_API std::wstring s2w(const std::string& text, unsigned codePage = 0);
QXVANNIC_API std::string t2utf8(const std::wstring& text);
QXVANNIC_API std::string w2utf8(const std::wstring& text);
QXVANNIC_API std::wstring utf82t(const std::string& text);
QXVANNIC_API std::wstring utf82w(const std::string& text);
// Names of the system (paths, program arguments) <-> wide text without loss, as Python's
// os.fsdecode and os.fsencode: UTF-8, each byte that is not part of valid UTF-8 standing as
// U+DC80..U+DCFF (which the other conversions write as U+FFFD), so a name comes back as the
// same bytes.
QXVANNIC_API std::wstring fs2w(const std::string& bytes);
QXVANNIC_API std::string w2fs(const std::wstring& text);
// UTF-16LE bytes on disk <-> wide text; surrogate pairs are combined, lone ones become U+FFFD.
QXVANNIC_API std::wstring utf16le2w(const std::string& bytes);
QXVANNIC_API std::string w2utf16le(const std::wstring& text);
// The same for UTF-16BE.
QXVANNIC_API std::wstring utf16be2w(const std::string& bytes);
QXVANNIC_API std::string w2utf16be(const std::wstring& text);

QXVANNIC_API std::wstring i642t(long long value);
// Leading decimal number (after white space, with sign); 0 when there is none.
QXVANNIC_API int s2i(const std::string& text);
QXVANNIC_API int t2i(const std::wstring& text);

// In place: strips white space (blank, tab, CR, LF, VT, FF) from both ends.
QXVANNIC_API void trim(std::wstring& text);
QXVANNIC_API void trim(std::string& text);
// In place: strips the given character from both ends.
QXVANNIC_API void trimEx(std::wstring& text, wchar_t ch);
// Locale-independent case mapping (ASCII and Latin-1 letters), as copies.
QXVANNIC_API std::wstring _ttolower(const std::wstring& text);
QXVANNIC_API std::wstring _ttoupper(const std::wstring& text);
// Percent-encodes the UTF-8 bytes of the text; unreserved characters stay.
QXVANNIC_API std::wstring _tencodeurl(const std::wstring& text);
QXVANNIC_API std::wstring Base64EncodeEx(const void* data, size_t size);

// Appends the pieces between delimiters in order; dropEmpty true leaves empty pieces out.
QXVANNIC_API void Split(const std::wstring& text, const std::wstring& delimiter,
                        std::vector<std::wstring>& pieces, bool dropEmpty = false);
QXVANNIC_API void SplitA(const std::string& text, const std::string& delimiter,
                         std::vector<std::string>& pieces, bool dropEmpty = false);

// Fills "%s" (text of either width), "%d", "%u", "%x", "%lld", "%02x", "%02d" and the like
// with the arguments in order. Missing arguments format as empty text or 0.
QXVANNIC_API std::wstring QxStrFormat(const wchar_t* format,
    const CQXOBJ& a1 = CQXOBJ(), const CQXOBJ& a2 = CQXOBJ(), const CQXOBJ& a3 = CQXOBJ(),
    const CQXOBJ& a4 = CQXOBJ(), const CQXOBJ& a5 = CQXOBJ(), const CQXOBJ& a6 = CQXOBJ(),
    const CQXOBJ& a7 = CQXOBJ(), const CQXOBJ& a8 = CQXOBJ(), const CQXOBJ& a9 = CQXOBJ());
QXVANNIC_API std::string QxStrFormatA(const char* format,
    const CQXOBJ& a1 = CQXOBJ(), const CQXOBJ& a2 = CQXOBJ(), const CQXOBJ& a3 = CQXOBJ(),
    const CQXOBJ& a4 = CQXOBJ(), const CQXOBJ& a5 = CQXOBJ(), const CQXOBJ& a6 = CQXOBJ(),
    const CQXOBJ& a7 = CQXOBJ(), const CQXOBJ& a8 = CQXOBJ(), const CQXOBJ& a9 = CQXOBJ());
// The same over an argument array (for callers that collect their own).
QXVANNIC_API std::wstring QxStrFormatV(const wchar_t* format, const CQXOBJ* const* args, size_t count);

// Reversible scramble of wide text into printable ASCII without quote, blank or backslash.
QXVANNIC_API std::string SimpleEncryptT(const std::wstring& text);
QXVANNIC_API std::wstring SimpleDecryptT(const std::string& scrambled);

}  // namespace CodeConversion
