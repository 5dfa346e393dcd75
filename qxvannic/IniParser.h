#pragma once

#include <map>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// A UTF-16 INI file read into memory once: little-endian, or big-endian after the mark FE FF.
// Section and key names are kept in lower case; values as read, trimmed. Writes go through to
// the file and then to memory.
class QXVANNIC_API CIniParser {
public:
    // Reads and parses the file, merging into what is already held. The path is kept for
    // SetValue and DeleteSection whatever the outcome.
    bool Open(const std::wstring& path);
    // Lines end with a line feed, or with a CR alone in a text without line feeds. True when at
    // least one section is held afterwards.
    bool ParseContent(const std::wstring& content);
    // Looks the lower-cased names up (not trimmed).
    std::wstring GetValue(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue) const;
    // Writes to the file first; memory changes only when that succeeded.
    bool SetValue(const std::wstring& section, const std::wstring& key, const std::wstring& value);
    // Drops the section from memory, then from the file.
    bool DeleteSection(const std::wstring& section);
    // Appends the held section names, sorted.
    void GetAllSection(std::vector<std::wstring>& sections) const;

private:
    using Section = std::map<std::wstring, std::wstring>;

    std::wstring m_filePath;
    std::map<std::wstring, Section> m_sections;
};
