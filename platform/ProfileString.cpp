#include "platform/ProfileString.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <unordered_set>
#include <vector>

#include "platform/LastError.h"
#include "platform/WholeFile.h"
#include "tavrin/CodeConversion.h"

namespace platform {
namespace {

const char kUtf16Mark[] = "\xFF\xFE";
const char kUtf16BeMark[] = "\xFE\xFF";
// How long a call waits for the other readers and writers of the file's folder.
constexpr int kLockWaitMs = 5000;
const char kUtf8Mark[] = "\xEF\xBB\xBF";

// One line of an INI file: its bytes as stored, without the line end (the CR of a CR-LF stays),
// and its text.
struct Line {
    std::string bytes;
    std::wstring text;
};

enum class Encoding { kUtf8, kUtf16Le, kUtf16Be };

// An INI file as its lines, and how it was stored. Lines a write does not change keep their
// bytes.
struct ProfileFile {
    Encoding encoding = Encoding::kUtf16Le;
    std::string mark = kUtf16Mark;
    std::vector<Line> lines;
    std::string oddByte;  // a UTF-16 file's odd last byte: no character, kept as the last byte
    bool finalNewline = false;
    wchar_t separator = L'\n';  // CR for a file whose lines end with a CR alone
    bool crlf = true;

    std::wstring Decode(const std::string& bytes) const {
        switch (encoding) {
        case Encoding::kUtf8: return CodeConversion::utf82w(bytes);
        case Encoding::kUtf16Le: return CodeConversion::utf16le2w(bytes);
        case Encoding::kUtf16Be: return CodeConversion::utf16be2w(bytes);
        }
        return std::wstring();
    }
    std::string Encode(const std::wstring& text) const {
        switch (encoding) {
        case Encoding::kUtf8: return CodeConversion::w2utf8(text);
        case Encoding::kUtf16Le: return CodeConversion::w2utf16le(text);
        case Encoding::kUtf16Be: return CodeConversion::w2utf16be(text);
        }
        return std::string();
    }
    Line MakeLine(const std::wstring& text) const { return Line{Encode(text), text}; }
    std::string LineEnd() const { return Encode(std::wstring(1, separator)); }
};

enum class LineKind { Other, Section, Key };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    std::wstring name;
    std::wstring value;
};

// Splits at the first equals sign, so "a = b=c" gives the name "a" and the value "b=c". Text
// behind the "]" of a header is ignored. A header without "]", a line without "=" and one with
// nothing before the "=" are Other.
ParsedLine ParseLine(const std::wstring& line) {
    std::wstring text = line;
    CodeConversion::trim(text);
    ParsedLine parsed;
    if (text.empty() || text[0] == L';') return parsed;
    if (text[0] == L'[') {
        const size_t close = text.find(L']');
        if (close == std::wstring::npos) return parsed;
        parsed.kind = LineKind::Section;
        parsed.name = text.substr(1, close - 1);
        CodeConversion::trim(parsed.name);
        return parsed;
    }
    const size_t equals = text.find(L'=');
    if (equals == std::wstring::npos) return parsed;
    parsed.name = text.substr(0, equals);
    parsed.value = text.substr(equals + 1);
    CodeConversion::trim(parsed.name);
    CodeConversion::trim(parsed.value);
    if (!parsed.name.empty()) parsed.kind = LineKind::Key;
    return parsed;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && CodeConversion::_ttolower(a) == CodeConversion::_ttolower(b);
}

bool IsBlank(std::wstring line) {
    CodeConversion::trim(line);
    return line.empty();
}

// Without a mark a file is UTF-16LE when most of its line feed bytes are UTF-16LE line feeds
// (0A 00 at an even offset), or, without line feeds, when most of its two-byte units are
// ASCII-range characters (a NUL high byte). A stray NUL in UTF-8 text does not make it UTF-16.
bool LooksLikeUtf16(const std::string& bytes) {
    // Example: "a" and a line feed are 61 00 0A 00 in UTF-16LE. The 0A is at offset 2 with a NUL
    // behind it, so 2 * 1 > 1 holds. A tie is not enough: one such line feed out of two gives 2 >
    // 2.
    size_t lineFeeds = 0, utf16LineFeeds = 0, asciiUnits = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const bool even = i % 2 == 0;
        if (bytes[i] == '\n') {
            ++lineFeeds;
            if (even && i + 1 < bytes.size() && bytes[i + 1] == '\0') ++utf16LineFeeds;
        }
        if (!even && bytes[i] == '\0' && bytes[i - 1] != '\0') ++asciiUnits;
    }
    if (lineFeeds > 0) return 2 * utf16LineFeeds > lineFeeds;
    return 2 * asciiUnits > bytes.size() / 2;
}

// Where the encoded character unit stands in content at a whole unit's offset, or npos.
size_t FindUnit(const std::string& content, const std::string& unit, size_t from = 0) {
    for (size_t i = from; i + unit.size() <= content.size(); i += unit.size()) {
        if (content.compare(i, unit.size(), unit) == 0) return i;
    }
    return std::string::npos;
}

void SplitLines(const std::string& content, ProfileFile& file) {
    if (FindUnit(content, file.Encode(L"\n")) == std::string::npos &&
        FindUnit(content, file.Encode(L"\r")) != std::string::npos)
        file.separator = L'\r';
    const std::string lineEnd = file.LineEnd();
    size_t begin = 0;
    for (size_t end; (end = FindUnit(content, lineEnd, begin)) != std::string::npos; begin = end + lineEnd.size()) {
        const std::string bytes = content.substr(begin, end - begin);
        file.lines.push_back(Line{bytes, file.Decode(bytes)});
    }
    file.finalNewline = !file.lines.empty() && begin == content.size();
    if (begin < content.size()) {
        const std::string bytes = content.substr(begin);
        file.lines.push_back(Line{bytes, file.Decode(bytes)});
    }
}

// False with the last error set when the file exists but cannot be read; a missing file loads
// as empty. Throws bad_alloc for a file that does not fit in memory.
bool ParseProfileFile(const std::wstring& path, ProfileFile& file) {
    std::string bytes;
    if (!ReadRegularFile(path, bytes)) {
        const uint32_t error = GetLastError();
        return error == kErrorFileNotFound || error == kErrorPathNotFound;
    }
    if (bytes.empty()) return true;  // written as a new file
    if (bytes.compare(0, 2, kUtf16Mark) == 0) {
        file.encoding = Encoding::kUtf16Le;
        file.mark = kUtf16Mark;
    } else if (bytes.compare(0, 2, kUtf16BeMark) == 0) {
        file.encoding = Encoding::kUtf16Be;
        file.mark = kUtf16BeMark;
    } else if (bytes.compare(0, 3, kUtf8Mark) == 0) {
        file.encoding = Encoding::kUtf8;
        file.mark = kUtf8Mark;
    } else {
        file.encoding = LooksLikeUtf16(bytes) ? Encoding::kUtf16Le : Encoding::kUtf8;
        file.mark.clear();
    }
    std::string content = bytes.substr(file.mark.size());
    if (file.encoding != Encoding::kUtf8 && content.size() % 2) {
        file.oddByte = content.substr(content.size() - 1);
        content.pop_back();
    }
    SplitLines(content, file);
    const bool hasLineFeed = file.lines.size() > 1 || file.finalNewline;
    file.crlf = !hasLineFeed || (!file.lines[0].text.empty() && file.lines[0].text.back() == L'\r');
    return true;
}

// ParseProfileFile's answer; a file that does not fit in memory cannot be read either.
bool LoadProfileFile(const std::wstring& path, ProfileFile& file) {
    try {
        return ParseProfileFile(path, file);
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
}

bool SaveProfileFile(const std::wstring& path, const ProfileFile& file) {
    const std::string lineFeed = file.LineEnd();
    std::string bytes = file.mark;
    for (size_t i = 0; i < file.lines.size(); ++i) {
        if (i) bytes += lineFeed;
        bytes += file.lines[i].bytes;
    }
    if (file.finalNewline) bytes += lineFeed;
    return WriteFileReplacing(path, bytes + file.oddByte);
}

struct LineRange {
    size_t begin;  // the header
    size_t end;    // the next header or the end
};

std::vector<LineRange> FindSections(const ProfileFile& file, const std::wstring& section) {
    std::vector<LineRange> found;
    for (size_t i = 0; i < file.lines.size(); ++i) {
        const ParsedLine parsed = ParseLine(file.lines[i].text);
        if (parsed.kind != LineKind::Section) continue;
        if (!found.empty() && found.back().end == file.lines.size()) found.back().end = i;
        if (SameName(parsed.name, section)) found.push_back({i, file.lines.size()});
    }
    return found;
}

// Every key of the given sections, in file order; the first spelling of each name.
std::vector<ParsedLine> KeysOf(const ProfileFile& file, const std::vector<LineRange>& sections) {
    std::vector<ParsedLine> keys;
    std::unordered_set<std::wstring> seen;  // lower case
    for (const LineRange& range : sections) {
        for (size_t i = range.begin + 1; i < range.end; ++i) {
            ParsedLine parsed = ParseLine(file.lines[i].text);
            if (parsed.kind == LineKind::Key && seen.insert(CodeConversion::_ttolower(parsed.name)).second)
                keys.push_back(std::move(parsed));
        }
    }
    return keys;
}

std::vector<std::wstring> SectionNames(const ProfileFile& file) {
    std::vector<std::wstring> names;
    std::unordered_set<std::wstring> seen;  // lower case
    for (const Line& line : file.lines) {
        const ParsedLine parsed = ParseLine(line.text);
        if (parsed.kind != LineKind::Section || parsed.name.empty()) continue;  // "" would end the list
        if (seen.insert(CodeConversion::_ttolower(parsed.name)).second) names.push_back(parsed.name);
    }
    return names;
}

// Size 4 and the text "hello" store "hel" with a NUL and return 3. The test for size 0 also keeps
// size - 1 from wrapping around.
uint32_t CopyValue(const std::wstring& text, wchar_t* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    const size_t count = std::min<size_t>(text.size(), size - 1);
    std::copy_n(text.begin(), count, buffer);
    buffer[count] = L'\0';
    return static_cast<uint32_t>(count);
}

// The names a and bc make 5 characters with their NULs, 6 with the closing one. Size 6 takes them
// all and returns 5. Size 5 keeps the first 3, sets the last two to NUL and returns 3.
uint32_t CopyList(const std::vector<std::wstring>& names, wchar_t* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    std::wstring list;
    for (const std::wstring& name : names) {
        list += name;
        list += L'\0';
    }
    // One character has no room for the two NULs that end a list, and size - 2 would wrap around.
    if (size < 2) {
        buffer[0] = L'\0';
        return 0;
    }
    if (list.size() + 1 <= size) {
        std::copy(list.begin(), list.end(), buffer);
        buffer[list.size()] = L'\0';
        if (list.empty()) buffer[1] = L'\0';
        return static_cast<uint32_t>(list.size());
    }
    std::copy_n(list.begin(), size - 2, buffer);
    buffer[size - 2] = L'\0';
    buffer[size - 1] = L'\0';
    return size - 2;
}

// Takes off one pair only. A lone quote character stays, as do quotes that differ at the two ends.
std::wstring WithoutQuotes(const std::wstring& value) {
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// A name as the file's names are compared: trimmed.
std::wstring Name(const wchar_t* text) {
    std::wstring name = text;
    CodeConversion::trim(name);
    return name;
}

bool HasLineBreak(const wchar_t* text) { return text && std::wcspbrk(text, L"\r\n") != nullptr; }

// A key line that reads back as no key: an empty name, a comment, a section header.
bool IsUnreadableKey(const wchar_t* key) {
    const std::wstring name = Name(key);
    return name.empty() || name[0] == L';' || name[0] == L'[';
}

// A write the file could not hold as asked: a line break would add lines of its own, a "]" would
// end a section name, a "=" a key name, and some key names read back as other lines.
bool IsMalformed(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    // The null test comes first because wcschr needs a string. A null key or value passes, since
    // it asks for a deletion.
    return section == nullptr || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
           std::wcschr(section, L']') != nullptr ||
           (key && (std::wcschr(key, L'=') != nullptr || IsUnreadableKey(key)));
}

// Inserts a line before position pos, ending it as the file's lines end.
void InsertLine(ProfileFile& file, size_t pos, const std::wstring& text) {
    if (pos == file.lines.size()) {
        // When the last line of a CR-LF file has no line end, it gets its CR here; the line feed
        // comes from the join in SaveProfileFile. A line already ending in CR gets no second one.
        if (!file.finalNewline && file.crlf && !file.lines.empty()) {
            const Line& last = file.lines.back();
            if (last.text.empty() || last.text.back() != L'\r') file.lines.back() = file.MakeLine(last.text + L'\r');
        }
        file.finalNewline = true;
    }
    file.lines.insert(file.lines.begin() + static_cast<std::ptrdiff_t>(pos), file.MakeLine(file.crlf ? text + L'\r' : text));
}

// Rewrites the first match only, with the key as the file spells it but without the old spacing: "
// Key = 1" set to 2 becomes "Key=2".
void SetKey(ProfileFile& file, const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    const std::vector<LineRange> sections = FindSections(file, section);
    for (const LineRange& range : sections) {
        for (size_t i = range.begin + 1; i < range.end; ++i) {
            const std::wstring& line = file.lines[i].text;
            const ParsedLine parsed = ParseLine(line);
            if (parsed.kind != LineKind::Key || !SameName(parsed.name, key)) continue;
            const bool cr = !line.empty() && line.back() == L'\r';
            file.lines[i] = file.MakeLine(parsed.name + L'=' + value + (cr ? L"\r" : L""));
            return;
        }
    }
    if (sections.empty()) {
        InsertLine(file, file.lines.size(), L'[' + section + L']');
        InsertLine(file, file.lines.size(), key + L'=' + value);
        return;
    }
    size_t last = sections.front().begin;
    for (size_t i = last + 1; i < sections.front().end; ++i) {
        if (!IsBlank(file.lines[i].text)) last = i;
    }
    InsertLine(file, last + 1, key + L'=' + value);
}

// True when something was removed.
bool DeleteKey(ProfileFile& file, const std::wstring& section, const std::wstring& key) {
    // Every match has to go, in each section of the name. If one were left, the next read would
    // return its value.
    const std::vector<LineRange> sections = FindSections(file, section);
    bool removed = false;
    // Going backwards, an erase moves only lines already visited, so the ranges and indices still
    // to come stay right.
    for (auto range = sections.rbegin(); range != sections.rend(); ++range) {
        for (size_t i = range->end; i-- > range->begin + 1;) {
            const ParsedLine parsed = ParseLine(file.lines[i].text);
            if (parsed.kind == LineKind::Key && SameName(parsed.name, key)) {
                file.lines.erase(file.lines.begin() + static_cast<std::ptrdiff_t>(i));
                removed = true;
            }
        }
    }
    return removed;
}

bool DeleteSection(ProfileFile& file, const std::wstring& section) {
    const std::vector<LineRange> sections = FindSections(file, section);
    // The last range goes first so that earlier ranges keep their indices. Comments and blank
    // lines up to the next header go too.
    for (auto range = sections.rbegin(); range != sections.rend(); ++range) {
        file.lines.erase(file.lines.begin() + static_cast<std::ptrdiff_t>(range->begin),
                         file.lines.begin() + static_cast<std::ptrdiff_t>(range->end));
    }
    // With no line left, SaveProfileFile would otherwise still write a line feed.
    if (file.lines.empty()) file.finalNewline = false;
    return !sections.empty();
}

}  // namespace

uint32_t ReadProfileString(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue, wchar_t* buffer,
                           uint32_t size, const std::wstring& path) {
    ProfileFile file;
    {
        const FileHandle lock = LockFolderOfFile(path, false, kLockWaitMs);  // read as it is when the wait runs out
        if (!LoadProfileFile(path, file)) file = ProfileFile();
    }
    if (section == nullptr) return CopyList(SectionNames(file), buffer, size);
    const std::vector<ParsedLine> keys = KeysOf(file, FindSections(file, Name(section)));
    if (key == nullptr) {
        std::vector<std::wstring> names;
        for (const ParsedLine& k : keys) names.push_back(k.name);
        return CopyList(names, buffer, size);
    }
    const std::wstring wanted = Name(key);
    for (const ParsedLine& k : keys) {
        if (SameName(k.name, wanted)) return CopyValue(WithoutQuotes(k.value), buffer, size);
    }
    std::wstring fallback = defaultValue ? defaultValue : L"";
    fallback.erase(fallback.find_last_not_of(L' ') + 1);
    return CopyValue(fallback, buffer, size);
}

uint32_t ReadProfileSectionNames(wchar_t* buffer, uint32_t size, const std::wstring& path) {
    return ReadProfileString(nullptr, nullptr, nullptr, buffer, size, path);
}

bool WriteProfileString(const wchar_t* section, const wchar_t* key, const wchar_t* value, const std::wstring& path) {
    if (IsMalformed(section, key, value)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const FileHandle lock = LockFolderOfFile(path, true, kLockWaitMs);
    ProfileFile file;
    if (!lock.IsValid() || !LoadProfileFile(path, file)) return false;
    if (key == nullptr) {
        if (!DeleteSection(file, Name(section))) return true;
    } else if (value == nullptr) {
        if (!DeleteKey(file, Name(section), Name(key))) return true;
    } else {
        SetKey(file, Name(section), Name(key), value);
    }
    return SaveProfileFile(path, file);
}

}  // namespace platform
