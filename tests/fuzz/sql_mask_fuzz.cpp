// The SQL reader that finds key material for the log and for ATTACH ... KEY, checked against
// SQLite itself: every key pragma the engine would apply (its authorizer names it) lies in a
// range the reader marks.
#include <sqlite3.h>

#include <cstring>

#include "FuzzSupport.h"
#include "db/AttachStatement.h"
#include "db/SqlTokens.h"

namespace {

bool g_sawKeyPragma = false;

int Authorize(void*, int action, const char* name, const char* value, const char*, const char*) {
    if (action == SQLITE_PRAGMA && name && value) {
        for (const char* key : {"key", "hexkey", "rekey", "hexrekey"})
            if (sqlite3_stricmp(name, key) == 0) g_sawKeyPragma = true;
    }
    return SQLITE_OK;
}

// Opened on first use and shared by all later runs.
sqlite3* Connection() {
    static sqlite3* db = [] {
        sqlite3* opened = nullptr;
        FUZZ_CHECK(sqlite3_open(":memory:", &opened) == SQLITE_OK);
        sqlite3_set_authorizer(opened, &Authorize, nullptr);
        return opened;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    // Cut at the first NUL, where sqlite3_prepare_v2 stops too, so offsets in both readings agree.
    const std::string sql(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    for (const SqlTokens::Token& token : SqlTokens::Split(sql)) FUZZ_CHECK(token.begin < token.end && token.end <= sql.size());
    const auto secrets = SqlTokens::KeyTexts(sql);
    for (const auto& [begin, end] : secrets) FUZZ_CHECK(begin <= end && end <= sql.size());
    std::string keyExpr;
    if (AttachStatement::Parse(sql, &keyExpr)) {
        std::string text;
        AttachStatement::IdentifierText(keyExpr, &text);
    }

    const char* const start = sql.c_str();
    for (const char* at = start; *at;) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        g_sawKeyPragma = false;
        const int rc = sqlite3_prepare_v2(Connection(), at, -1, &statement, &tail);
        sqlite3_finalize(statement);
        // An unmoved tail would repeat the same statement forever.
        if (rc != SQLITE_OK || !tail || tail == at) break;
        if (g_sawKeyPragma) {
            const size_t first = static_cast<size_t>(at - start), last = static_cast<size_t>(tail - start);
            bool marked = false;
            // A range counts if it begins inside the statement: for a statement at 10 to 30, one
            // beginning at 18 does, one at 30 does not.
            for (const auto& [begin, end] : secrets) marked = marked || (begin >= first && begin < last);
            FUZZ_CHECK(marked);
        }
        at = tail;
    }
    return 0;
}
