#include "db/SqlTokens.h"

#include <cctype>
#include <initializer_list>
#include <strings.h>

namespace SqlTokens {
namespace {

// The cast keeps isalnum defined for bytes above 127, and the 0x80 test keeps a multibyte UTF-8
// name together as one word.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || (c & 0x80); }

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

char Closing(char quote) { return quote == '[' ? ']' : quote; }

// Skips blanks and comments from pos; false at the end of the text.
bool SkipBlanks(const std::string& sql, size_t& pos) {
    const size_t n = sql.size();
    for (;;) {
        while (pos < n && std::isspace(static_cast<unsigned char>(sql[pos]))) ++pos;
        if (pos + 1 < n && sql[pos] == '-' && sql[pos + 1] == '-') {
            while (pos < n && sql[pos] != '\n') ++pos;
        } else if (pos + 1 < n && sql[pos] == '/' && sql[pos + 1] == '*') {
            const size_t close = sql.find("*/", pos + 2);
            // An unclosed block comment swallows the rest of the text, so no tokens come from it.
            pos = close == std::string::npos ? n : close + 2;
        } else {
            return pos < n;
        }
    }
}

// The end of the quoted token that starts at begin (the end of the text when it is open).
size_t QuotedEnd(const std::string& sql, size_t begin) {
    const char close = Closing(sql[begin]);
    for (size_t pos = begin + 1; pos < sql.size(); ++pos) {
        if (sql[pos] != close) continue;
        // A doubled quote stays inside the token, so 'it''s' is one token of seven bytes. Square
        // brackets have no such escape and end at the first ].
        if (close != ']' && pos + 1 < sql.size() && sql[pos + 1] == close) {
            ++pos;
            continue;
        }
        return pos + 1;
    }
    return sql.size();
}

bool IsOneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names)
        if (strcasecmp(name.c_str(), candidate) == 0) return true;
    return false;
}

// The name token of the pragma in tokens [first, last) (first is PRAGMA), past a schema; last
// when there is none.
size_t PragmaName(const std::string& sql, const std::vector<Token>& tokens, size_t first, size_t last) {
    size_t name = first + 1;
    if (name + 2 < last && IsChar(sql, tokens[name + 1], '.')) name += 2;  // schema.name
    return name < last ? name : last;
}

// The first token of a key pragma's value in tokens [first, last) (first is PRAGMA); last for
// any other pragma.
size_t PragmaKey(const std::string& sql, const std::vector<Token>& tokens, size_t first, size_t last) {
    const size_t name = PragmaName(sql, tokens, first, last);
    if (name >= last || !IsOneOf(Unquoted(sql, tokens[name]), {"key", "hexkey", "rekey", "hexrekey"})) return last;
    size_t value = name + 1;
    if (value < last && (IsChar(sql, tokens[value], '=') || IsChar(sql, tokens[value], '('))) ++value;
    return value;
}

}  // namespace

std::vector<Token> Split(const std::string& sql) {
    std::vector<Token> tokens;
    size_t pos = 0;
    while (SkipBlanks(sql, pos)) {
        Token token;
        token.begin = pos;
        if (IsQuote(sql[pos])) {
            pos = QuotedEnd(sql, pos);
        } else if (IsWordChar(sql[pos])) {
            while (pos < sql.size() && IsWordChar(sql[pos])) ++pos;
            token.word = true;
        } else {
            ++pos;
        }
        token.end = pos;
        tokens.push_back(token);
    }
    return tokens;
}

bool IsWord(const std::string& sql, const Token& token, const char* word) {
    const size_t length = token.end - token.begin;
    // The lengths must match first, otherwise the word KEYS would pass as KEY.
    return token.word && length == std::char_traits<char>::length(word) &&
           strncasecmp(sql.data() + token.begin, word, length) == 0;
}

bool IsChar(const std::string& sql, const Token& token, char c) {
    return !token.word && token.end - token.begin == 1 && sql[token.begin] == c;
}

std::string Unquoted(const std::string& sql, const Token& token) {
    const char quote = sql[token.begin];
    if (token.word || !IsQuote(quote)) return sql.substr(token.begin, token.end - token.begin);
    const char close = Closing(quote);
    size_t end = token.end;
    // The length test keeps a lone opening quote from being taken for its own closing quote.
    if (end - token.begin >= 2 && sql[end - 1] == close) --end;
    std::string text;
    for (size_t pos = token.begin + 1; pos < end; ++pos) {
        text += sql[pos];
        if (close != ']' && sql[pos] == close && pos + 1 < end && sql[pos + 1] == close) ++pos;
    }
    return text;
}

size_t AttachKey(const std::string& sql, const std::vector<Token>& tokens, size_t first, size_t last) {
    int depth = 0;
    int afterAs = -1;  // tokens seen since AS at depth 0
    for (size_t k = first + 1; k < last; ++k) {
        const Token& token = tokens[k];
        if (IsChar(sql, token, '(')) ++depth;
        if (IsChar(sql, token, ')')) --depth;
        if (depth != 0) continue;
        // At least one token must follow AS before KEY counts, because the schema itself may be
        // called key. In ATTACH 'f' AS key KEY 'x' token 3 is skipped as the name, token 4
        // matches, and 5 is returned.
        if (afterAs > 0 && IsWord(sql, token, "KEY")) return k + 1;
        if (afterAs >= 0) {
            ++afterAs;
        } else if (IsWord(sql, token, "AS")) {
            afterAs = 0;
        }
    }
    return last;
}

namespace {

// The token after the first KEY word in tokens (first, last), last when there is none: for the
// log a key clause may stand anywhere, also in a statement the engine refuses.
size_t AfterKeyWord(const std::string& sql, const std::vector<Token>& tokens, size_t first, size_t last) {
    for (size_t k = first + 1; k < last; ++k)
        if (IsWord(sql, tokens[k], "KEY")) return k + 1;
    return last;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> KeyTexts(const std::string& sql) {
    const std::vector<Token> tokens = Split(sql);
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t first = 0; first < tokens.size();) {
        size_t last = first;
        while (last < tokens.size() && !IsChar(sql, tokens[last], ';')) ++last;
        size_t k = first;
        if (k < last && IsWord(sql, tokens[k], "EXPLAIN")) {
            ++k;
            if (k + 1 < last && IsWord(sql, tokens[k], "QUERY") && IsWord(sql, tokens[k + 1], "PLAN")) k += 2;
        }
        size_t value = last;
        if (k < last && IsWord(sql, tokens[k], "PRAGMA")) value = PragmaKey(sql, tokens, k, last);
        else if (k < last && IsWord(sql, tokens[k], "ATTACH")) value = AfterKeyWord(sql, tokens, k, last);
        if (value < last) ranges.emplace_back(tokens[value].begin, tokens[last - 1].end);
        first = last + 1;
    }
    return ranges;
}

bool IsRekey(const std::string& sql) {
    const std::vector<Token> tokens = Split(sql);
    size_t last = 0;
    while (last < tokens.size() && !IsChar(sql, tokens[last], ';')) ++last;
    if (last == 0 || !IsWord(sql, tokens[0], "PRAGMA")) return false;
    const size_t name = PragmaName(sql, tokens, 0, last);
    return name < last && IsOneOf(Unquoted(sql, tokens[name]), {"rekey", "hexrekey"});
}

}  // namespace SqlTokens
