#pragma once

#include <string>
#include <vector>

#include "tavrin/Exception.h"
#include "tavrin/Export.h"
#include "tavrin/ProtoValue.h"

struct sqlite3;
struct sqlite3_stmt;

// Failure of a wrapper operation: an SQLite result code or one of the wrapper's own codes
// (1000 bad parameters, 1001 no connection, SQL or statement), with the text
// "[code:NAME] message".
class QXVANNIC_API CSQLite3Exception : public IException {
public:
    CSQLite3Exception(int code, const std::wstring& message);
    CSQLite3Exception(const CSQLite3Exception& other);
    CSQLite3Exception& operator=(const CSQLite3Exception& other);
    ~CSQLite3Exception() override;

    static const wchar_t* errorCodeAsString(int code);
};

// Forward-only cursor over one prepared statement; the first row is already stepped.
class QXVANNIC_API CSQLite3Result {
public:
    CSQLite3Result(sqlite3_stmt* statement, sqlite3* connection, bool eof);
    ~CSQLite3Result();
    CSQLite3Result(const CSQLite3Result&) = delete;
    CSQLite3Result& operator=(const CSQLite3Result&) = delete;

    bool eof() const { return m_bEof; }
    int GetCols() const { return m_nCols; }
    // 100 for a row, 101 at the end, -1 without a statement, else the failing code.
    int nextRow();

    // 1 integer, 2 real, 3 text, 4 blob, 5 null (also for a column out of range).
    int fieldDataType(int column);
    bool fieldIsNull(int column);
    long long getIntField(int column, long long nullValue = 0);
    double getFloatField(int column, double nullValue = 0.0);
    // Valid until the next nextRow() or the result's destruction.
    const wchar_t* getStringField(int column, const wchar_t* nullValue = L"");

private:
    bool columnReadable(int column) const;

    bool m_bEof;
    sqlite3_stmt* m_pStmt;
    sqlite3* m_pDB;
    int m_nCols;
    std::vector<std::wstring> m_texts;  // converted text of the current row, per column
    std::vector<bool> m_hasText;
};

// One SQLite connection. Encrypted databases use the page codec with the database pass phrase.
// All calls on the thread that owns the object; close() before destruction.
class QXVANNIC_API CSQLite3DB {
public:
    CSQLite3DB();
    virtual ~CSQLite3DB();
    CSQLite3DB(const CSQLite3DB&) = delete;
    CSQLite3DB& operator=(const CSQLite3DB&) = delete;

    // false for a null or empty path; throws when SQLite cannot open the file.
    bool open(const wchar_t* path, bool encrypt);
    void close();
    void setBusyTimeout(int ms);
    // Narrow (UTF-8) SQL, possibly several statements; false without a connection or SQL.
    bool execDML(const char* sql);
    bool ExcuteModify(const std::wstring& sql);
    bool ExcuteModify(const std::wstring& sql, const ProtoValue& params);
    // The caller deletes the result.
    CSQLite3Result* ExcuteQuery(const std::wstring& sql);
    CSQLite3Result* ExcuteQuery(const std::wstring& sql, const ProtoValue& params);
    // Copies this database into the file (toFile true) or the file into this database. The file
    // is always encrypted with the database pass phrase. 0 on success, -1 for bad arguments.
    int BackupDB(const wchar_t* path, bool toFile);

    sqlite3* handle() const { return m_pDB; }

    // The database pass phrase (process-wide setting); the default is the library's built-in one.
    static void SetPassPhrase(const std::string& phrase);
    static std::string PassPhrase();

private:
    sqlite3_stmt* compile(const wchar_t* szSQL);

    sqlite3* m_pDB;
    int m_nBusyTimeoutMs;
};

// sqlite3_errmsg of the connection as wide text.
QXVANNIC_API std::wstring GetSQLite3ErrMsg(sqlite3* connection);
