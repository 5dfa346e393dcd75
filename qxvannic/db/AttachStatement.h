#pragma once

#include <string>

// Reading the KEY clause of "ATTACH [DATABASE] file AS name KEY expr", which SQLite parses and
// ignores, so that the wrapper can give the attached file its key.
namespace AttachStatement {

// True for an ATTACH statement; keyExpr receives the text of its KEY expression, empty when
// it has none.
bool Parse(const std::string& sql, std::string* keyExpr);
// ATTACH takes a lone identifier (bare, [..] or `..` quoted; not NULL) as the text it names.
bool IdentifierText(const std::string& expr, std::string* text);

}  // namespace AttachStatement
