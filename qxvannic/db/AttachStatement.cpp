#include "db/AttachStatement.h"

#include <cctype>
#include <strings.h>

namespace AttachStatement {
namespace {

struct Token {
    size_t begin = 0;
    size_t end = 0;
    bool word = false;
};

// Next token at or after pos, skipping blanks and comments; strings and quoted names are one
// token each. False at the end of the text.
bool NextToken(const std::string& sql, size_t& pos, Token& token) {
    const size_t n = sql.size();
    for (;;) {
        while (pos < n && std::isspace(static_cast<unsigned char>(sql[pos]))) ++pos;
        if (pos + 1 < n && sql[pos] == '-' && sql[pos + 1] == '-') {
            while (pos < n && sql[pos] != '\n') ++pos;
        } else if (pos + 1 < n && sql[pos] == '/' && sql[pos + 1] == '*') {
            const size_t close = sql.find("*/", pos + 2);
            pos = close == std::string::npos ? n : close + 2;
        } else {
            break;
        }
    }
    if (pos >= n) return false;
    token.begin = pos;
    const char c = sql[pos];
    auto isWordChar = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' || (ch & 0x80); };
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
        const char close = c == '[' ? ']' : c;
        ++pos;
        while (pos < n) {
            if (sql[pos] == close) {
                if (close != ']' && pos + 1 < n && sql[pos + 1] == close) {
                    pos += 2;
                    continue;
                }
                ++pos;
                break;
            }
            ++pos;
        }
        token.word = false;
    } else if (isWordChar(c)) {
        while (pos < n && isWordChar(sql[pos])) ++pos;
        token.word = true;
    } else {
        ++pos;
        token.word = false;
    }
    token.end = pos;
    return true;
}

bool IsWord(const std::string& sql, const Token& token, const char* word) {
    const size_t length = token.end - token.begin;
    return token.word && length == std::char_traits<char>::length(word) &&
           strncasecmp(sql.data() + token.begin, word, length) == 0;
}

}  // namespace

bool Parse(const std::string& sql, std::string* keyExpr) {
    keyExpr->clear();
    size_t pos = 0;
    Token token;
    if (!NextToken(sql, pos, token) || !IsWord(sql, token, "ATTACH")) return false;
    int depth = 0;
    int afterAs = -1;  // tokens seen since AS at depth 0
    while (NextToken(sql, pos, token)) {
        const char c = sql[token.begin];
        if (!token.word && c == '(') ++depth;
        if (!token.word && c == ')') --depth;
        if (depth != 0) continue;
        if (afterAs > 0 && IsWord(sql, token, "KEY")) {
            size_t end = sql.size();
            while (end > pos && (std::isspace(static_cast<unsigned char>(sql[end - 1])) || sql[end - 1] == ';')) --end;
            *keyExpr = sql.substr(pos, end - pos);
            return true;
        }
        if (afterAs >= 0) {
            ++afterAs;
        } else if (IsWord(sql, token, "AS")) {
            afterAs = 0;
        }
    }
    return true;
}

}  // namespace AttachStatement
