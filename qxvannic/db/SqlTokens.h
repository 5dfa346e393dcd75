#pragma once

#include <string>
#include <utility>
#include <vector>

// A lexical reader of SQL text (UTF-8): what the wrapper and the log need to know of a
// statement before the engine runs it.
namespace SqlTokens {

struct Token {
    size_t begin = 0;
    size_t end = 0;
    bool word = false;  // a bare word: keyword, name or number
};

// The tokens of the text, white space and comments skipped; a string or a quoted name is one
// token, as is every other character that is no part of a word.
std::vector<Token> Split(const std::string& sql);
// A bare word equal to word in ASCII letter case.
bool IsWord(const std::string& sql, const Token& token, const char* word);
bool IsChar(const std::string& sql, const Token& token, char c);
// A string or quoted name without its quotes, doubled quotes made single; any other token as
// it stands.
std::string Unquoted(const std::string& sql, const Token& token);
// The first token of the KEY expression of the ATTACH statement in tokens [first, last),
// last when it has none.
size_t AttachKey(const std::string& sql, const std::vector<Token>& tokens, size_t first, size_t last);
// Byte ranges [begin, end) of what carries a key in each statement of the text: the value of a
// key pragma (key, hexkey, rekey, hexrekey under any quoting and schema) and what follows the
// first KEY word of an ATTACH (wherever it stands), each to the end of its statement, also
// behind EXPLAIN.
std::vector<std::pair<size_t, size_t>> KeyTexts(const std::string& sql);

// True when the text's first statement is a rekey pragma (rekey or hexrekey under any quoting
// and schema), which rewrites the file and so cannot run inside an open transaction.
bool IsRekey(const std::string& sql);

}  // namespace SqlTokens
