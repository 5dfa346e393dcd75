#pragma once

#include <string>
#include <vector>

struct sqlite3;
class CSQLite3DB;

// Helpers of the database tests.
namespace DbTestFiles {

// Runs tests/db/db_reference.py with the arguments; its exit code, stdout into output.
int RunReference(const std::vector<std::string>& args, std::string* output = nullptr);
// First column of the first row as text ("" without a row); errors give "error:<code>".
std::string Scalar(sqlite3* db, const std::string& sql);
// Opens a file with the system SQLite, no codec; nullptr on failure.
sqlite3* OpenPlain(const std::string& path);
// Every row of a query through the wrapper: fields joined with "|", rows with ";".
std::string Rows(CSQLite3DB& db, const std::wstring& sql);
// The code of the CSQLite3Exception the query throws, 0 when it succeeds.
int QueryError(CSQLite3DB& db, const std::wstring& sql);
// The file's bytes hold neither the text nor SQLite's header text.
bool LooksEncrypted(const std::string& bytes, const std::string& marker);

}  // namespace DbTestFiles
