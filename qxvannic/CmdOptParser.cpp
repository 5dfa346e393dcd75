/*
 * Turns an argument vector into items, one per option character, each holding a group of arguments
 * per occurrence, and can render them back into command-line text. ParseCmd picks a table row for
 * each token, collects arguments up to the row's limit and hands the group to AddToCmd, which
 * finds or creates the item. Groups travel as raw owning pointers and end up owned by their item.
 * Items and the error both persist across parses, so a fresh result or a reset error code needs
 * Clear first.
 */
#include "qxvannic/CmdOptParser.h"

#include "platform/Process.h"
#include "platform/Shell.h"
#include "tavrin/CodeConversion.h"

namespace {

const size_t kMaxErrorMessage = 127;

// Looks at the first character only, so "-5" or "/tmp" also ends the argument group before it.
bool IsOptionToken(const std::wstring& token) {
    return !token.empty() && (token[0] == L'-' || token[0] == L'/');
}

// Table lookups stop only here, so a table without such a closing row would be read past its end.
bool IsTableEnd(const CCmdOptParser::OPT_DES& row) { return row.shortOpt == 0 || row.fullOpt == nullptr; }

// Whether the Windows command-line rules read the text, followed by a blank, as exactly one
// argument: no blank outside quotes splits it and no quote is left open at its end.
bool IsOneWellFormedArgument(const std::wstring& text) {
    const std::vector<std::wstring> alone = platform::SplitCommandLine(text);
    // An open quote would swallow the added blank and change the result: "a b without its closing
    // quote reads as a b alone, but as a b plus a blank here.
    return alone.size() == 1 && platform::SplitCommandLine(text + L' ') == alone;
}

// Quotes one argument so that the Windows command-line rules read it back unchanged: inner
// double quotes are escaped and backslashes before a quote doubled. An argument already in
// double quotes that those rules read as one argument stays as it is; one whose closing quote
// is escaped by a backslash, with no other quote inside, has its text quoted anew.
std::wstring QuoteArgument(std::wstring arg) {
    CodeConversion::trim(arg);
    const bool quoted = arg.size() >= 2 && arg.front() == L'"' && arg.back() == L'"';
    if (quoted && IsOneWellFormedArgument(arg)) return arg;
    if (quoted && arg.find(L'"', 1) == arg.size() - 1) {
        return platform::QuoteCommandLineArgument(arg.substr(1, arg.size() - 2), true);
    }
    return platform::QuoteCommandLineArgument(arg, true);
}

}  // namespace

void CmdOptItem::AddArgs(std::vector<std::wstring>* args) {
    if (args) m_groups.emplace_back(args);
}

// The item keeps ownership; callers may change the group but must not delete it.
std::vector<std::wstring>* CmdOptItem::GetArgItem(int i) const {
    if (i < 0 || i >= Count()) return nullptr;
    return m_groups[static_cast<size_t>(i)].get();
}

// Groups {a} and {b c} under f both get their own switch, so repeated occurrences stay separate. A
// group without arguments still renders its switch, unless the character is 0.
bool CmdOptItem::GetCmdLineStr(std::wstring& out) const {
    std::wstring text;
    for (const auto& group : m_groups) {
        if (m_opt != 0) {
            text += L" -";
            text += m_opt;
            text += L' ';
        }
        for (const std::wstring& arg : *group) {
            text += QuoteArgument(arg);
            text += L' ';
        }
    }
    if (text.empty()) return false;
    out = text;
    return true;
}

CCmdOptParser::CCmdOptParser(int argc, const wchar_t* const* argv, const OPT_DES* table, wchar_t defOpt,
                             bool skipProgram) {
    ParseCmd(argc, argv, table, defOpt, skipProgram);
}

void CCmdOptParser::ParseCmd(int argc, const wchar_t* const* argv, const OPT_DES* table, wchar_t defOpt,
                             bool skipProgram) {
    if (argc <= 0 || argv == nullptr || table == nullptr) {
        SetError(3, L"no args were found");
        return;
    }
    // A null entry reads as an empty text, which counts as a plain token.
    const auto token = [argv](int i) { return std::wstring(argv[i] ? argv[i] : L""); };
    // With skipProgram, "app.exe -f" starts at index 1, but a vector that begins with "-f" starts
    // at 0.
    int index = (skipProgram && !IsOptionToken(token(0))) ? 1 : 0;
    while (index < argc) {
        const std::wstring first = token(index);
        const bool option = IsOptionToken(first);
        // The defOpt lookup can fail as well: without a row for it, a plain token is reported as
        // unrecognised.
        const int row = option ? OptIndex(first, table) : GetOptIndexByShortOpt(defOpt, table);
        if (row < 0) {
            SetError(2, CodeConversion::QxStrFormat(L"unrecognized option %s", first));
            // The unknown token and the plain tokens after it are kept under character 0. For "-q
            // a b -f c" with no q row, that group is {-q, a, b} and parsing ends before -f.
            auto rest = std::make_unique<std::vector<std::wstring>>(1, first);
            for (++index; index < argc && !IsOptionToken(token(index)); ++index) rest->push_back(token(index));
            AddToCmd(0, rest.release());
            return;
        }
        const OPT_DES& des = table[row];
        auto group = std::make_unique<std::vector<std::wstring>>();
        int collected = 0;
        // An option token is stepped over here; a plain token stays in place so that the loop
        // below takes it as the first argument.
        if (option) {
            ++index;
        } else if (des.maxArgs <= 0) {
            collected = 1;  // a plain token that its row cannot take: stop instead of looping on it
        }
        // Stops at maxArgs, and leftover plain tokens go to the defOpt row on the next round. With
        // a limit of 1, "-f a b" gives a to f and b to defOpt.
        while (index < argc && collected < des.maxArgs) {
            const std::wstring arg = token(index);
            if (IsOptionToken(arg)) break;
            std::wstring trimmed = arg;
            CodeConversion::trim(trimmed);
            // Blank tokens are consumed but neither stored nor counted. Others are stored
            // untrimmed.
            if (!trimmed.empty()) {
                group->push_back(arg);
                ++collected;
            }
            ++index;
        }
        // The loop cannot exceed a limit of 0 or more, so the upper test catches the preset 1
        // above or a negative maxArgs. The current group is freed on return, while earlier groups
        // remain.
        if (collected < des.minArgs || collected > des.maxArgs) {
            SetError(1, CodeConversion::QxStrFormat(L"--%s requires at least %d and at most %d args, yours: %d",
                                                    des.fullOpt, des.minArgs, des.maxArgs, collected));
            return;
        }
        // Stored under the short character, so the "-" and "--" spellings of one option share an
        // item.
        AddToCmd(des.shortOpt, group.release());
    }
}

void CCmdOptParser::Clear() {
    m_errorCode = 0;
    m_errorMsg.clear();
    m_items.clear();
}

bool CCmdOptParser::AddToCmd(wchar_t opt, std::vector<std::wstring>* args) {
    if (args == nullptr) return false;
    std::unique_ptr<std::vector<std::wstring>> owned(args);
    CmdOptItem* item = GetCmdOptItem(opt);
    if (item == nullptr) {
        // Items are held by pointer, so one returned by GetCmdOptItem stays put while the list
        // grows; Clear destroys it.
        m_items.push_back(std::make_unique<CmdOptItem>(opt));
        item = m_items.back().get();
    }
    item->AddArgs(owned.release());
    return true;
}

CmdOptItem* CCmdOptParser::GetCmdOptItem(wchar_t opt) const {
    for (const auto& item : m_items) {
        if (item->GetOpt() == opt) return item.get();
    }
    return nullptr;
}

std::vector<std::wstring>* CCmdOptParser::GetFirtArgItem(wchar_t opt) const {
    const CmdOptItem* item = GetCmdOptItem(opt);
    return item ? item->GetArgItem(0) : nullptr;
}

// Only the first occurrence counts: an empty first group gives false even if a later one has
// arguments.
bool CCmdOptParser::GetFirtArgStr(wchar_t opt, std::wstring& out) const {
    const std::vector<std::wstring>* group = GetFirtArgItem(opt);
    if (group == nullptr || group->empty()) return false;
    out = group->front();
    return true;
}

// Order follows the first appearance of each option, so "-a 1 -b 2 -a 3" renders both a groups
// before b.
bool CCmdOptParser::GetAllCmdLineStr(std::wstring& out) const {
    std::wstring all;
    for (const auto& item : m_items) {
        std::wstring text;
        if (item->GetCmdLineStr(text)) all += text;
    }
    if (all.empty()) return false;
    out = all;
    return true;
}

bool CCmdOptParser::AddToFirstArgItem(wchar_t opt, const std::wstring& s) {
    std::vector<std::wstring>* group = GetFirtArgItem(opt);
    if (group == nullptr) {
        group = new std::vector<std::wstring>();
        // Ownership passes to the item, but the group itself does not move, so the pointer is
        // still usable for the append below.
        AddToCmd(opt, group);
    }
    group->push_back(s);
    return true;
}

int CCmdOptParser::GetOptIndexByShortOpt(wchar_t shortOpt, const OPT_DES* table) {
    for (int i = 0; !IsTableEnd(table[i]); ++i) {
        if (table[i].shortOpt == shortOpt) return i;
    }
    return -1;
}

int CCmdOptParser::GetOptIndexByFullOpt(const std::wstring& fullOpt, const OPT_DES* table) {
    for (int i = 0; !IsTableEnd(table[i]); ++i) {
        if (fullOpt == table[i].fullOpt) return i;
    }
    return -1;
}

// Only the character after a single "-" is compared, so "-file" selects the f row, while "--file"
// looks up the whole name. The length tests come first because the later ones index into the
// token.
int CCmdOptParser::OptIndex(const std::wstring& token, const OPT_DES* table) {
    if (IsTableEnd(table[0])) return -1;  // no row 0 to fall back on
    if (token.size() < 2 || token[0] != L'-') return 0;  // plain, "/...", "-"
    if (token[1] != L'-') return GetOptIndexByShortOpt(token[1], table);
    if (token.size() == 2) return 0;  // "--"
    return GetOptIndexByFullOpt(token.substr(2), table);
}

void CCmdOptParser::SetError(int code, const std::wstring& message) {
    m_errorCode = code;
    m_errorMsg = message.substr(0, kMaxErrorMessage);
}
