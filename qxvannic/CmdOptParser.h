#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// One parsed option: its character (0 for unrecognised tokens) and one argument group per
// occurrence, in order. Owns its groups.
class QXVANNIC_API CmdOptItem {
public:
    explicit CmdOptItem(wchar_t opt = 0) : m_opt(opt) {}
    CmdOptItem(const CmdOptItem&) = delete;
    CmdOptItem& operator=(const CmdOptItem&) = delete;

    wchar_t GetOpt() const { return m_opt; }
    int Count() const { return static_cast<int>(m_groups.size()); }
    // Takes ownership of the group; a null group is ignored.
    void AddArgs(std::vector<std::wstring>* args);
    // Group i, or null when out of range.
    std::vector<std::wstring>* GetArgItem(int i) const;
    // " -f " per occurrence (nothing for character 0), then each argument quoted and followed
    // by a blank. False, out unchanged, when that gives nothing.
    bool GetCmdLineStr(std::wstring& out) const;

private:
    wchar_t m_opt;
    std::vector<std::unique_ptr<std::vector<std::wstring>>> m_groups;
};

// Parses a wide argument vector against a table of option descriptions.
class QXVANNIC_API CCmdOptParser {
public:
    // One row of the option table. The table ends at the first row whose shortOpt is 0 or
    // whose fullOpt is null. Row 0 also takes "-", "--" and every token starting with "/".
    struct OPT_DES {
        wchar_t shortOpt;      // after "-"
        const wchar_t* fullOpt;  // after "--", case-sensitive
        int minArgs;
        int maxArgs;
    };

    CCmdOptParser() = default;
    CCmdOptParser(int argc, const wchar_t* const* argv, const OPT_DES* table, wchar_t defOpt, bool skipProgram);
    CCmdOptParser(const CCmdOptParser&) = delete;
    CCmdOptParser& operator=(const CCmdOptParser&) = delete;

    // Adds to what earlier parses found; the first error stops it (codes: 1 argument count,
    // 2 unrecognised option, 3 no input). Plain tokens go to the defOpt row; skipProgram skips
    // argv[0] unless it is an option token.
    void ParseCmd(int argc, const wchar_t* const* argv, const OPT_DES* table, wchar_t defOpt, bool skipProgram);
    const std::wstring& ErrorMsg() const { return m_errorMsg; }
    int ErrorCode() const { return m_errorCode; }
    void Clear();

    // Appends the owned group to the option's item, creating the item first. False, and
    // nothing added, for a null group.
    bool AddToCmd(wchar_t opt, std::vector<std::wstring>* args);
    CmdOptItem* GetCmdOptItem(wchar_t opt) const;
    std::vector<std::wstring>* GetFirtArgItem(wchar_t opt) const;
    bool GetFirtArgStr(wchar_t opt, std::wstring& out) const;
    // Every item's rendering, in item order; false, out unchanged, when empty.
    bool GetAllCmdLineStr(std::wstring& out) const;
    // Appends s to the option's first group, creating the group when needed. Always true.
    bool AddToFirstArgItem(wchar_t opt, const std::wstring& s);

private:
    static int GetOptIndexByShortOpt(wchar_t shortOpt, const OPT_DES* table);
    static int GetOptIndexByFullOpt(const std::wstring& fullOpt, const OPT_DES* table);
    static int OptIndex(const std::wstring& token, const OPT_DES* table);
    void SetError(int code, const std::wstring& message);

    std::vector<std::unique_ptr<CmdOptItem>> m_items;
    std::wstring m_errorMsg;
    int m_errorCode = 0;
};
