/*
 * Works on SQL tokens rather than raw text: Parse finds the KEY expression of an ATTACH statement,
 * and IdentifierText tells whether such an expression is a single identifier and unquotes it.
 */
#include "db/AttachStatement.h"

#include <cctype>

#include "db/SqlTokens.h"

namespace AttachStatement {

bool Parse(const std::string& sql, std::string* keyExpr) {
    keyExpr->clear();
    const std::vector<SqlTokens::Token> tokens = SqlTokens::Split(sql);
    if (tokens.empty() || !SqlTokens::IsWord(sql, tokens[0], "ATTACH")) return false;
    size_t last = 0;
    while (last < tokens.size() && !SqlTokens::IsChar(sql, tokens[last], ';')) ++last;
    const size_t key = SqlTokens::AttachKey(sql, tokens, 0, last);
    // An index not below last means no KEY clause. The expression is cut from the original text,
    // so its quotes and inner spacing survive.
    if (key < last) *keyExpr = sql.substr(tokens[key].begin, tokens[last - 1].end - tokens[key].begin);
    return true;
}

bool IdentifierText(const std::string& expr, std::string* text) {
    const std::vector<SqlTokens::Token> tokens = SqlTokens::Split(expr);
    if (tokens.size() != 1) return false;
    const SqlTokens::Token& token = tokens[0];
    const char first = expr[token.begin];
    if (token.word) {
        // A leading digit or NULL makes a literal, not a name; text is then left untouched.
        if (std::isdigit(static_cast<unsigned char>(first)) || SqlTokens::IsWord(expr, token, "NULL")) return false;
    } else if ((first != '[' && first != '`') || token.end - token.begin < 2) {
        return false;
    }
    *text = SqlTokens::Unquoted(expr, token);
    return true;
}

}  // namespace AttachStatement
