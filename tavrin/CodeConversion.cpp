#include "tavrin/CodeConversion.h"

#include <algorithm>
#include <cwctype>

namespace CodeConversion {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Surrogates, D800 to DFFF, are excluded because they are halves of UTF-16 pairs and not
// characters.
bool IsValidCodePoint(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// The size of the code point decides on one to four bytes: the lead byte carries the top bits,
// each following byte six more. U+20AC becomes E2 82 AC. An invalid value is written as U+FFFD,
// that is EF BF BD.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (!IsValidCodePoint(cp)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code points that stand for one byte that is not UTF-8 in a system name.
constexpr uint32_t kEscapedByteFirst = 0xDC80, kEscapedByteLast = 0xDCFF;

// unescape: escaped bytes are written back as the bytes they stand for.
std::string ToUtf8(const std::wstring& text, bool unescape = false) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t ch : text) {
        const uint32_t cp = static_cast<uint32_t>(ch);
        if (unescape && cp >= kEscapedByteFirst && cp <= kEscapedByteLast) out += static_cast<char>(cp - 0xDC00);
        else AppendUtf8(out, cp);
    }
    return out;
}

// Decodes UTF-8; each maximal invalid subsequence becomes one U+FFFD, or with escape each of
// its bytes the escaped byte.
std::wstring FromUtf8(const std::string& text, bool escape = false) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3; cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4; cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            if (escape) out += static_cast<wchar_t>(0xDC00 + b);
            else out += kReplacement;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const unsigned char c = p[i + k];
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (k == len) {
            out += static_cast<wchar_t>(cp);
        } else if (escape) {
            for (size_t j = 0; j < k; ++j) out += static_cast<wchar_t>(0xDC00 + p[i + j]);
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

bool IsSpace(wchar_t ch) { return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n' || ch == L'\v' || ch == L'\f'; }

// The second loop stops at begin, so text made up entirely of stripped characters ends up empty.
template <class Str>
void TrimIf(Str& text, bool (*strip)(typename Str::value_type)) {
    size_t begin = 0, end = text.size();
    while (begin < end && strip(text[begin])) ++begin;
    while (end > begin && strip(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
}

// Appends to pieces without clearing it. "a,,b" split at "," gives "a", "" and "b", or just "a"
// and "b" with dropEmpty. A trailing delimiter yields a last empty piece, and empty text yields
// one empty piece, unless dropEmpty is set.
template <class Str>
void SplitImpl(const Str& text, const Str& delimiter, std::vector<Str>& pieces, bool dropEmpty) {
    // An empty delimiter would be found at every start without moving it on, so the loop below
    // would not end; the text counts as a single piece instead.
    if (delimiter.empty()) {
        if (!(dropEmpty && text.empty())) pieces.push_back(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(delimiter, start);
        Str piece = text.substr(start, pos == Str::npos ? Str::npos : pos - start);
        if (!(dropEmpty && piece.empty())) pieces.push_back(std::move(piece));
        if (pos == Str::npos) break;
        start = pos + delimiter.size();
    }
}

// Widths and precisions are bounded, so a format can never ask for a huge allocation.
constexpr long long kMaxFieldSize = 4096;

// printf-style formatting over CQXOBJ arguments; "%s" takes either width.
template <class Char>
std::basic_string<Char> Format(const Char* format, const CQXOBJ* const* args, size_t count) {
    using Str = std::basic_string<Char>;
    Str out;
    if (!format) return out;
    size_t next = 0;
    auto arg = [&]() -> const CQXOBJ& {
        static const CQXOBJ empty;
        return next < count ? *args[next++] : empty;
    };
    auto widen = [](const std::string& s) {
        return Str(s.begin(), s.end());
    };
    for (const Char* p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const Char* start = p++;
        if (*p == '%') {
            out += '%';
            continue;
        }
        bool left = false, zero = false, plus = false, space = false, alt = false;
        for (;; ++p) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else if (*p == '+') plus = true;
            else if (*p == ' ') space = true;
            else if (*p == '#') alt = true;
            else break;
        }
        // A width or precision from "*" or digits, 0 when neither is there. Digits saturate
        // past the bound, so reading never overflows.
        auto readCount = [&]() -> long long {
            if (*p == '*') {
                ++p;
                return arg().asSigned();
            }
            long long count = 0;
            for (; *p >= '0' && *p <= '9'; ++p) count = std::min(count * 10 + (*p - '0'), kMaxFieldSize + 1);
            return count;
        };
        long long width = readCount();
        if (width < 0) {  // a negative "*" width left-justifies
            left = true;
            width = width < -kMaxFieldSize ? kMaxFieldSize : -width;
        }
        width = std::min(width, kMaxFieldSize);
        long long precision = -1;  // none
        if (*p == '.') {
            ++p;
            precision = std::min(readCount(), kMaxFieldSize);
            if (precision < 0) precision = -1;  // a negative "*" precision counts as none
        }
        for (;; ++p) {
            if (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z' || *p == 'j' || *p == 't' || *p == 'w') continue;
            if (*p == 'I' && p[1] == '6' && p[2] == '4') { p += 2; continue; }
            if (*p == 'I' && p[1] == '3' && p[2] == '2') { p += 2; continue; }
            break;
        }
        Str body;
        Str sign;
        const Char conv = *p;
        switch (conv) {
        case 'd': case 'i': {
            const long long v = arg().asSigned();
            const unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            body = widen(std::to_string(mag));
            if (v < 0) sign = Str(1, '-');
            else if (plus) sign = Str(1, '+');
            else if (space) sign = Str(1, ' ');
            break;
        }
        case 'u': body = widen(std::to_string(arg().asUnsigned())); break;
        case 'x': case 'X': case 'o': case 'p': {
            unsigned long long v = arg().asUnsigned();
            const unsigned base = conv == 'o' ? 8 : 16;
            const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            std::string s;
            do { s += digits[v % base]; v /= base; } while (v);
            std::reverse(s.begin(), s.end());
            if (conv == 'p') {
                s.insert(0, 16 > s.size() ? 16 - s.size() : 0, '0');
                s.insert(0, "0x");
            } else if (alt && s != "0" && conv != 'o') {
                sign = widen(conv == 'X' ? "0X" : "0x");  // goes before the zeros, as a sign
            }
            body = widen(s);
            break;
        }
        case 'c': body = Str(1, static_cast<Char>(arg().asSigned())); break;
        case 's': case 'S': {
            const CQXOBJ& a = arg();
            if constexpr (sizeof(Char) == 1) body = a.asNarrow();
            else body = a.asWide();
            if (precision >= 0 && static_cast<size_t>(precision) < body.size()) body.resize(precision);
            break;
        }
        default:
            // Unknown conversion: keep the text as written.
            out.append(start, p + (*p ? 1 : 0));
            if (!*p) return out;
            continue;
        }
        const bool integer = conv != 's' && conv != 'S' && conv != 'c' && conv != 'p';
        if (integer && precision == 0 && body == Str(1, '0')) body.clear();  // no digit for 0
        if (conv != 's' && conv != 'S' && conv != 'c' && precision >= 0 &&
            body.size() < static_cast<size_t>(precision)) {
            body.insert(0, precision - body.size(), '0');
        }
        if (conv == 'o' && alt && (body.empty() || body[0] != '0')) body.insert(0, 1, '0');
        const size_t len = sign.size() + body.size();
        const size_t pad = width > 0 && static_cast<size_t>(width) > len ? width - len : 0;
        if (left) {
            out += sign + body + Str(pad, ' ');
        } else if (zero && precision < 0 && conv != 's' && conv != 'S' && conv != 'c') {
            out += sign + Str(pad, '0') + body;
        } else {
            out += Str(pad, ' ') + sign + body;
        }
    }
    return out;
}

}  // namespace

// In these four functions the code page argument is ignored; the narrow side is UTF-8 whatever the
// caller passes.
std::string t2s(const std::wstring& text, unsigned) { return ToUtf8(text); }
std::string w2s(const std::wstring& text, unsigned) { return ToUtf8(text); }
std::wstring s2t(const std::string& text, unsigned) { return FromUtf8(text); }
std::wstring s2w(const std::string& text, unsigned) { return FromUtf8(text); }
std::string t2utf8(const std::wstring& text) { return ToUtf8(text); }
std::string w2utf8(const std::wstring& text) { return ToUtf8(text); }
std::wstring utf82t(const std::string& text) { return FromUtf8(text); }
std::wstring utf82w(const std::string& text) { return FromUtf8(text); }

std::wstring fs2w(const std::string& bytes) { return FromUtf8(bytes, true); }

std::string w2fs(const std::wstring& text) { return ToUtf8(text, true); }

namespace {
// UTF-16 bytes with the two bytes of every unit swapped: one byte order to the other.
std::string SwappedUnits(std::string bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}
}  // namespace

std::wstring utf16be2w(const std::string& bytes) { return utf16le2w(SwappedUnits(bytes)); }

std::string w2utf16be(const std::wstring& text) { return SwappedUnits(w2utf16le(text)); }

std::wstring utf16le2w(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
        // A high surrogate counts only when a low one follows. D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600, and the extra ++i skips the second unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t v = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // Reached by a surrogate without its partner. Only that unit is replaced, so the unit
        // after it is still decoded normally.
        out += (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : static_cast<wchar_t>(u);
    }
    // A last odd byte is half a unit; it is reported as one U+FFFD and not dropped silently.
    if (bytes.size() % 2) out += kReplacement;
    return out;
}

std::string w2utf16le(const std::wstring& text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&out](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (wchar_t ch : text) {
        uint32_t cp = static_cast<uint32_t>(ch);
        if (!IsValidCodePoint(cp)) cp = kReplacement;
        // Values above FFFF need two units. 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
        // 0x3D and lower ten bits 0x200 give D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::wstring i642t(long long value) { return std::to_wstring(value); }

int s2i(const std::string& text) { return t2i(FromUtf8(text)); }

// Reads up to the first character that is not a digit, so " -12px" gives -12. Numbers outside the
// int range yield the nearest limit.
int t2i(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Clamped at each digit so that long input cannot overflow value. The limit is one above
        // the highest int because its negative is exactly the lowest int; the positive case is cut
        // down below.
        if (value > 0x80000000LL) value = 0x80000000LL;  // saturate at the int range
    }
    if (negative) value = -value;
    if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
    return static_cast<int>(value);
}

void trim(std::wstring& text) { TrimIf<std::wstring>(text, [](wchar_t c) { return IsSpace(c); }); }
// The cast keeps bytes from 0x80 up from turning into negative values when char is signed.
void trim(std::string& text) { TrimIf<std::string>(text, [](char c) { return IsSpace(static_cast<unsigned char>(c)); }); }

void trimEx(std::wstring& text, wchar_t ch) {
    size_t begin = 0, end = text.size();
    while (begin < end && text[begin] == ch) ++begin;
    while (end > begin && text[end - 1] == ch) --end;
    text = text.substr(begin, end - begin);
}

namespace {
wchar_t FoldLower(wchar_t c) {
    // In Latin-1 the capitals C0 to DE lie 32 below their small letters; D7 is the multiplication
    // sign and stays.
    if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    return c;
}
wchar_t FoldUpper(wchar_t c) {
    // F7 is the division sign. DF and FF fall outside the range because their capitals are not 32
    // lower.
    if ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
    return c;
}
}  // namespace

std::wstring _ttolower(const std::wstring& text) {
    std::wstring out(text);
    std::transform(out.begin(), out.end(), out.begin(), FoldLower);
    return out;
}

std::wstring _ttoupper(const std::wstring& text) {
    std::wstring out(text);
    std::transform(out.begin(), out.end(), out.begin(), FoldUpper);
    return out;
}

std::wstring _tencodeurl(const std::wstring& text) {
    static const char* hex = "0123456789ABCDEF";
    std::wstring out;
    // Works on UTF-8 bytes, not characters, so U+00E9 becomes "%C3%A9" and a blank "%20".
    for (unsigned char b : ToUtf8(text)) {
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '_' || b == '.' || b == '~') {
            out += static_cast<wchar_t>(b);
        } else {
            out += L'%';
            out += static_cast<wchar_t>(hex[b >> 4]);
            out += static_cast<wchar_t>(hex[b & 15]);
        }
    }
    return out;
}

std::wstring Base64EncodeEx(const void* data, size_t size) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const unsigned char*>(data);
    std::wstring out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        // Packs three bytes into 24 bits, with zeros for those past the end, and cuts them into
        // four 6-bit indexes. The bytes of "Ma" give 19, 22 and 4, written as "TWE=".
        const uint32_t n = (p[i] << 16) | (i + 1 < size ? p[i + 1] << 8 : 0) | (i + 2 < size ? p[i + 2] : 0);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < size ? table[(n >> 6) & 63] : '=';
        out += i + 2 < size ? table[n & 63] : '=';
    }
    return out;
}

void Split(const std::wstring& text, const std::wstring& delimiter, std::vector<std::wstring>& pieces, bool dropEmpty) {
    SplitImpl(text, delimiter, pieces, dropEmpty);
}

void SplitA(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces, bool dropEmpty) {
    SplitImpl(text, delimiter, pieces, dropEmpty);
}

std::wstring QxStrFormatV(const wchar_t* format, const CQXOBJ* const* args, size_t count) {
    return Format(format, args, count);
}

std::wstring QxStrFormat(const wchar_t* format, const CQXOBJ& a1, const CQXOBJ& a2, const CQXOBJ& a3,
                         const CQXOBJ& a4, const CQXOBJ& a5, const CQXOBJ& a6, const CQXOBJ& a7,
                         const CQXOBJ& a8, const CQXOBJ& a9) {
    // Only pointers are stored. Default arguments are temporaries that live until the caller's
    // full expression ends, so they outlast this call.
    const CQXOBJ* args[] = {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9};
    return Format(format, args, 9);
}

std::string QxStrFormatA(const char* format, const CQXOBJ& a1, const CQXOBJ& a2, const CQXOBJ& a3,
                         const CQXOBJ& a4, const CQXOBJ& a5, const CQXOBJ& a6, const CQXOBJ& a7,
                         const CQXOBJ& a8, const CQXOBJ& a9) {
    const CQXOBJ* args[] = {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9};
    return Format(format, args, 9);
}

// The scramble: UTF-8 bytes XORed with a position-dependent key, written as upper-case hex.
namespace {
// The cast wraps the key at 256. Both directions must use the same byte index, or the text does
// not come back.
unsigned char ScrambleKey(size_t i) { return static_cast<unsigned char>(0x5A + i * 7); }
}  // namespace

// Each byte gives two hex digits: "AA" is 41 41, XORed with 5A and 61 to 1B and 20, so the result
// is "1B20".
std::string SimpleEncryptT(const std::wstring& text) {
    static const char* hex = "0123456789ABCDEF";
    const std::string bytes = ToUtf8(text);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]) ^ ScrambleKey(i);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Accepts hex digits of either case. A last unpaired digit is ignored, and one character that is
// not a hex digit makes the whole result empty.
std::wstring SimpleDecryptT(const std::string& scrambled) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i + 1 < scrambled.size(); i += 2) {
        const int hi = nibble(scrambled[i]), lo = nibble(scrambled[i + 1]);
        if (hi < 0 || lo < 0) return std::wstring();
        // bytes.size() is the index of the byte about to be added, the same index that
        // SimpleEncryptT used for it.
        bytes += static_cast<char>(((hi << 4) | lo) ^ ScrambleKey(bytes.size()));
    }
    return FromUtf8(bytes);
}

}  // namespace CodeConversion
