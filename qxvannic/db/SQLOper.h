#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "qxvannic/db/SQLite3Base.h"
#include "tavrin/ProtoValue.h"

// The operations object of one database file: opens it (setting a damaged file aside), keeps at
// most one transaction open, runs modifications with or without a commit, queries with an
// optional repair of a damaged table, and backs up. Engine failures are logged and answered
// with false or null. One thread at a time uses an object; IsOpen may be read from any thread.
class QXVANNIC_API CSQLOper {
public:
    CSQLOper();
    ~CSQLOper();
    CSQLOper(const CSQLOper&) = delete;
    CSQLOper& operator=(const CSQLOper&) = delete;

    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }
    // Non-zero turns the "sqltick" timing lines on.
    void LogTest(int on) { m_nLogTest.store(on, std::memory_order_relaxed); }

    // Creates the file's folder and opens the file. A damaged file, or one written with another
    // key, is set aside (".malform", ".malform.1", ... with its journal) and a fresh database
    // opened in its place while retryCount is at least 1; a file that a connection anywhere
    // holds open is never set aside (the open fails with 5). True when open afterwards.
    bool Load(const std::wstring& path, bool encrypt, int retryCount);
    // Why the last Load failed: the engine's code, 5 for a file held open elsewhere; 0 after
    // one that succeeded.
    int LoadError() const { return m_nLoadError; }
    // False only when closing failed; the connection then stays open.
    bool Close();
    // toFile true: this database into the file at path; false: the file into this database.
    bool BackupDB(const std::wstring& path, bool toFile);

    bool BeginTransaction();
    // True when the open transaction was committed, or none was open.
    bool CommitTransaction();
    bool RollbackTransaction();

    bool ExcuteModifyNoCommit(const std::wstring& sql);
    bool ExcuteModifyNoCommit(const std::wstring& sql, const ProtoValue& params);
    // Runs the statement and commits the open transaction with it. A commit refused (another
    // connection is reading) leaves the change in the open transaction for a later commit; one
    // that the engine undid (a full disk, an I/O error) has lost it, and the call is false.
    bool ExcuteModify(const std::wstring& sql);
    bool ExcuteModify(const std::wstring& sql, const ProtoValue& params);

    // A query positioned on its first row, deleted by the caller; null on failure. With a
    // tableName the open transaction's writes are committed first, and a query that reports a
    // damaged image empties (else drops) that table.
    CSQLite3Result* ExcuteQuery(const std::wstring& sql, const std::wstring& tableName);
    CSQLite3Result* ExcuteQuery(const std::wstring& sql, const ProtoValue& params);

    // Groups the statements of one request. Inside it a failing modification is undone alone
    // (the engine's statement rollback) and the group's later statements still run; outside,
    // a failing modification rolls back the whole open transaction. When the engine itself
    // rolls back the open transaction (a full disk, an I/O error), the changes since the last
    // commit are lost and the group's code is 1002.
    void BeginRequestScope();
    // Closes the group: the code of its first failed modification or commit (the engine's or
    // the wrapper's; 1001 for a modification refused while closed; 1002 once the batch was
    // lost), 0 when none failed.
    int EndRequestScope();

private:
    bool RunModification(const std::wstring& sql, const ProtoValue* params, bool commit);
    // After a modification threw: logs it; outside a request rolls back the transaction.
    void ModificationFailed(const std::wstring& sql, const CSQLite3Exception& e);
    // Keeps the code of the request's first failure, or this one with overrides.
    void NoteScopeFailure(int code, bool overrides = false);
    // Runs COMMIT or ROLLBACK of the open transaction; a failure is logged with the line given,
    // noted in the request scope and its code returned, 0 otherwise.
    int EndTransaction(const char* sql, const wchar_t* failureLine);
    // Clears the transaction flags when the engine has no transaction open any more.
    void ForgetEndedTransaction();
    // After a failed statement: true when the engine has rolled back the open transaction and
    // with it earlier changes; logs the loss and reports it as the request's code (1002).
    bool BatchLost();
    CSQLite3Result* RunQuery(const std::wstring& sql, const std::wstring* tableName, const ProtoValue* params);
    void RepairTable(const std::wstring& tableName);
    bool SetAside(const std::wstring& path);
    // Closes the connection whatever the open flag says (a failed open leaves a handle).
    bool CloseConnection();
    bool TimingOn() const { return m_nLogTest.load(std::memory_order_relaxed) != 0; }

    CSQLite3DB m_db;
    std::atomic<bool> m_bOpen{false};
    bool m_bInTransaction = false;
    bool m_bBatchWritten = false;  // a modification has run in the open transaction
    int m_nLoadError = 0;
    std::atomic<int> m_nLogTest{0};

    bool m_bScopeActive = false;  // inside BeginRequestScope/EndRequestScope
    int m_nScopeError = 0;        // code of the scope's first failure
};
