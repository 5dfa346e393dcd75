#pragma once

#include <string>

// Reading the KEY clause of "ATTACH [DATABASE] file AS name KEY expr", which SQLite parses and
// ignores, so that the wrapper can give the attached file its key.
namespace AttachStatement {

// True for an ATTACH statement; keyExpr receives the text of its KEY expression, empty when
// it has none.
bool Parse(const std::string& sql, std::string* keyExpr);

}  // namespace AttachStatement
