#include "qxvannic/IniParser.h"

#include <new>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/ProfileString.h"
#include "platform/WholeFile.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace {

const wchar_t* const kLogSource = L"IniParser";
const wchar_t kByteOrderMark = 0xFEFF;

std::wstring Trimmed(std::wstring text) {
    CodeConversion::trim(text);
    return text;
}

}  // namespace

bool CIniParser::Open(const std::wstring& path) {
    m_filePath = path;
    if (path.empty()) {
        QXLOG(2, kLogSource, L"Open Failed! empty filePath");
        return false;
    }
    if (!platform::PathExists(path)) {
        QXLOG(2, kLogSource, L"Open Failed! filePath not exist %s", path);
        return false;
    }
    try {
        std::string bytes;
        if (!platform::ReadRegularFile(path, bytes)) {
            QXLOG(2, kLogSource, L"Open Failed! filePath:%s, err:%u", path, platform::GetLastError());
            return false;
        }
        bytes.resize(bytes.size() & ~size_t{1});  // a trailing odd byte is no character
        const bool bigEndian = bytes.compare(0, 2, "\xFE\xFF") == 0;
        std::wstring content = bigEndian ? CodeConversion::utf16be2w(bytes) : CodeConversion::utf16le2w(bytes);
        bytes = std::string();
        if (!content.empty() && content[0] == kByteOrderMark) content.erase(0, 1);
        return ParseContent(content);
    } catch (const std::bad_alloc&) {
        QXLOG(2, kLogSource, L"Open Failed! filePath:%s is too large for the memory left", path);
        return false;
    }
}

bool CIniParser::ParseContent(const std::wstring& content) {
    if (content.empty()) return false;
    // Lines end with a line feed, or with a carriage return alone in a text without line feeds.
    const bool crOnly = content.find(L'\n') == std::wstring::npos;
    std::vector<std::wstring> lines;
    CodeConversion::Split(content, crOnly ? L"\r" : L"\n", lines);
    std::wstring section;
    for (std::wstring& line : lines) {
        CodeConversion::trim(line);
        if (line.size() < 2 || line[0] == L'#') continue;
        if (line.front() == L'[' && line.back() == L']') {
            section = CodeConversion::_ttolower(line.substr(1, line.size() - 2));
            m_sections[section];
            continue;
        }
        const size_t equals = line.find(L'=');
        if (equals == std::wstring::npos) continue;
        const std::wstring key = Trimmed(line.substr(0, equals));
        const std::wstring value = Trimmed(line.substr(equals + 1));
        if (key.empty() || value.empty()) continue;
        m_sections[section].emplace(CodeConversion::_ttolower(key), value);  // the first occurrence wins
    }
    if (!m_sections.empty()) return true;
    QXLOG(0, kLogSource, L"empty");
    return false;
}

std::wstring CIniParser::GetValue(const std::wstring& section, const std::wstring& key,
                                  const std::wstring& defaultValue) const {
    const auto found = m_sections.find(CodeConversion::_ttolower(section));
    if (found == m_sections.end()) return defaultValue;
    const auto value = found->second.find(CodeConversion::_ttolower(key));
    return value == found->second.end() ? defaultValue : value->second;
}

bool CIniParser::SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    // A key line starting with "#" would read back as a comment.
    const bool commentKey = Trimmed(key).rfind(L'#', 0) == 0;
    // Gives the log line below a reason to report, since the file write is skipped for such a key.
    if (commentKey) platform::SetLastError(platform::kErrorInvalidParameter);
    if (commentKey || !platform::WriteProfileString(section.c_str(), key.c_str(), value.c_str(), m_filePath)) {
        QXLOG(2, kLogSource, L"CIniParser::SetValue  Failed, error:%u, section:%s, key:%s, value:%s, file:%s",
              platform::GetLastError(), section, key, value, m_filePath);
        return false;
    }
    // Assignment replaces the held value, unlike the emplace in ParseContent.
    m_sections[Trimmed(CodeConversion::_ttolower(section))][Trimmed(CodeConversion::_ttolower(key))] = value;
    return true;
}

bool CIniParser::DeleteSection(const std::wstring& section) {
    // A failed file write still leaves the section gone from memory, the reverse of SetValue,
    // which then keeps memory as it was.
    m_sections.erase(CodeConversion::_ttolower(section));
    if (!platform::WriteProfileString(section.c_str(), nullptr, nullptr, m_filePath)) {
        QXLOG(2, kLogSource, L"CIniParser::DeleteSection  Failed, error:%u, section:%s, file:%s",
              platform::GetLastError(), section, m_filePath);
        return false;
    }
    return true;
}

void CIniParser::GetAllSection(std::vector<std::wstring>& sections) const {
    for (const auto& entry : m_sections) sections.push_back(entry.first);
}
