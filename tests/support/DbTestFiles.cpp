/*
 * Helps database tests run a Python reference script and read SQLite data, through plain sqlite3
 * calls or the CSQLite3DB wrapper. Results come back as strings or numbers that a test can compare
 * directly. Rows flattens a wrapper query into text, and QueryError runs Rows just to learn the
 * code of the exception it throws.
 */
#include "support/DbTestFiles.h"

#include <sqlite3.h>

#include <cstdio>
#include <sys/wait.h>
#include <memory>

#include "db/SQLite3Base.h"
#include "tavrin/CodeConversion.h"

namespace DbTestFiles {

namespace {

std::string Quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') {
            // A single-quoted shell word has no escapes, so it is closed, an escaped quote added
            // and a new one opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

int RunReference(const std::vector<std::string>& args, std::string* output) {
    std::string command = "python3 " + Quote(std::string(QX_TEST_SOURCE_DIR) + "/db/db_reference.py");
    for (const auto& arg : args) command += " " + Quote(arg);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    const int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return "error:" + std::to_string(rc);
    rc = sqlite3_step(stmt);
    std::string value;
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        // A NULL value gives an empty string, the same as a query without rows.
        value = text ? reinterpret_cast<const char*>(text) : "";
    } else if (rc != SQLITE_DONE) {
        value = "error:" + std::to_string(rc);
    }
    sqlite3_finalize(stmt);
    return value;
}

sqlite3* OpenPlain(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it still has to be
        // closed.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

std::string Rows(CSQLite3DB& db, const std::wstring& sql) {
    std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(sql));
    std::string out;
    // Rows are joined by semicolons and columns by bars, as in 1|NULL;2|x.
    for (bool first = true; !result->eof(); result->nextRow(), first = false) {
        if (!first) out += ";";
        for (int c = 0; c < result->GetCols(); ++c) {
            if (c) out += "|";
            out += CodeConversion::w2utf8(result->getStringField(c, L"NULL"));
        }
    }
    return out;
}

int QueryError(CSQLite3DB& db, const std::wstring& sql) {
    try {
        Rows(db, sql);
    } catch (const CSQLite3Exception& e) {
        return e.code();
    }
    return 0;
}

bool LooksEncrypted(const std::string& bytes, const std::string& marker) {
    return bytes.find("SQLite format 3") == std::string::npos && bytes.find(marker) == std::string::npos;
}

}  // namespace DbTestFiles
