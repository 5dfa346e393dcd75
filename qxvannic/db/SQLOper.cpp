#include "qxvannic/db/SQLOper.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "db/CodecVfs.h"
#include "db/SqlTokens.h"
#include "platform/DriveMap.h"
#include "platform/Clock.h"
#include "qxvannic/FileUtils.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace {

const wchar_t kSource[] = L"db\\SQLOper";
constexpr int kCodeCorrupt = 11;
constexpr int kCodeNotADatabase = 26;
constexpr int kCodeNoConnection = 1001;
constexpr int kCodeBatchLost = 1002;
const wchar_t kCommitFailed[] = L"提交事务异常 errorMessage：%s";

// Unsigned arithmetic survives the wrap of the tick counter: from 0xFFFFFFF0 to 0x00000010 the
// result is 32.
uint32_t Elapsed(uint32_t since) { return platform::GetTickCount() - since; }

// SQL as it may be logged: whatever carries a key replaced by '***'.
std::wstring MaskSql(const std::wstring& sql) {
    std::string text = CodeConversion::w2utf8(sql);
    const auto secrets = SqlTokens::KeyTexts(text);
    if (secrets.empty()) return sql;
    // Replacing from the last range to the first keeps the offsets of the earlier ones valid,
    // since the mask and the text it covers may differ in length.
    for (auto it = secrets.rbegin(); it != secrets.rend(); ++it) text.replace(it->first, it->second - it->first, "'***'");
    return CodeConversion::utf82w(text);
}

// An engine message about the SQL, with every word of what carries a key (quoted or not)
// masked.
std::wstring MaskMessage(const std::wstring& sql, std::wstring message) {
    const std::string text = CodeConversion::w2utf8(sql);
    for (const auto& secret : SqlTokens::KeyTexts(text)) {
        const std::string part = text.substr(secret.first, secret.second - secret.first);
        for (const SqlTokens::Token& token : SqlTokens::Split(part)) {
            for (const std::string& form : {part.substr(token.begin, token.end - token.begin), SqlTokens::Unquoted(part, token)}) {
                if (form.size() < 2) continue;  // punctuation and one-letter words say nothing
                const std::wstring wide = CodeConversion::utf82w(form);
                // Resuming at + 3 steps over the mask just written; a form such as "**" would
                // otherwise match its own mask forever.
                for (size_t at = message.find(wide); at != std::wstring::npos; at = message.find(wide, at + 3))
                    message.replace(at, wide.size(), L"***");
            }
        }
    }
    return message;
}

// "a.b" -> "\"a\".\"b\"", each part quoted as an identifier.
std::wstring QuoteTableName(const std::wstring& name) {
    std::vector<std::wstring> parts;
    CodeConversion::Split(name, L".", parts, false);
    std::wstring quoted;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) quoted += L'.';
        quoted += L'"';
        for (wchar_t c : parts[i]) {
            // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the
            // identifier early.
            if (c == L'"') quoted += L'"';
            quoted += c;
        }
        quoted += L'"';
    }
    return quoted;
}

// A rekey pragma, told by the tokenizer; text without the word (most statements) is spared
// the conversion.
bool IsRekey(const std::wstring& sql) {
    const wchar_t word[] = L"rekey";
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
    const auto at = std::search(sql.begin(), sql.end(), std::begin(word), std::end(word) - 1,
                                [&](wchar_t a, wchar_t b) { return lower(a) == b; });
    return at != sql.end() && SqlTokens::IsRekey(CodeConversion::w2utf8(sql));
}

// Recognises an ALTER TABLE that adds a column the table already has. The SQL is lowered first
// because keywords may come in either case; the message is searched, not compared, because the
// exception puts a "[code:name] " prefix before the engine's text.
bool IsDuplicateColumn(const std::wstring& sql, const CSQLite3Exception& e) {
    return CodeConversion::_ttolower(sql).find(L"alter table") != std::wstring::npos &&
           e.errorMessage().find(L"duplicate column name") != std::wstring::npos;
}

}  // namespace

CSQLOper::CSQLOper() = default;

// An open transaction is not committed here; a caller who wants to keep the batch commits before
// destroying the object.
CSQLOper::~CSQLOper() { Close(); }

bool CSQLOper::Load(const std::wstring& path, bool encrypt, int retryCount) {
    const uint32_t start = platform::GetTickCount();
    if (!IsOpen()) m_nLoadError = 0;
    if (!FileUtils::CreateDir(FileUtils::GetDirPath(path))) {
        QXLOG(2, kSource, L"创建数据库文件夹失败了 %s", path);
        if (!IsOpen()) m_nLoadError = SQLITE_CANTOPEN;
        return false;
    }
    if (!IsOpen()) {
        try {
            m_bOpen.store(m_db.open(path.c_str(), encrypt), std::memory_order_release);
            m_db.execDML("select name from sqlite_master");
        } catch (CSQLite3Exception& e) {
            QXLOG(2, kSource, L"打开数据库异常 %s errorMessage：%s", path, e.errorMessage());
            CloseConnection();
            if (retryCount >= 1 && (e.code() == kCodeCorrupt || e.code() == kCodeNotADatabase)) {
                if (SetAside(path)) return Load(path, encrypt, retryCount - 1);
                return false;
            }
            m_nLoadError = e.code();
            return false;
        }
    }
    const uint32_t elapsed = Elapsed(start);
    if (TimingOn() && IsOpen() && elapsed != 0)
        QXLOG(0, kSource, L"sqltick:%u, Load, sFilePath:%s, bEncrypt:%d, nRetryCount:%d", elapsed, path,
              encrypt ? 1 : 0, retryCount);
    return IsOpen();
}

bool CSQLOper::SetAside(const std::wstring& path) {
    std::string target;
    const int rc = CodecVfs::SetAside(platform::ToPosixPath(path), &target);
    if (rc == SQLITE_OK) {
        QXLOG(2, kSource, L"damaged database set aside: %s -> %s", path, CodeConversion::utf82w(target));
        return true;
    }
    m_nLoadError = rc;
    if (rc == SQLITE_BUSY)
        QXLOG(2, kSource, L"database %s is open in another connection: not opened and left as it is (code %d); "
              L"close it there, or open it with its key", path, rc);
    else
        QXLOG(2, kSource, L"database %s could not be set aside: not opened (code %d)", path, rc);
    return false;
}

bool CSQLOper::Close() {
    const uint32_t start = platform::GetTickCount();
    if (IsOpen() && !CloseConnection()) return false;
    const uint32_t elapsed = Elapsed(start);
    if (TimingOn() && elapsed != 0) QXLOG(0, kSource, L"sqltick:%u, Close", elapsed);
    return true;
}

bool CSQLOper::CloseConnection() {
    if (m_bInTransaction && m_bBatchWritten)
        QXLOG(2, kSource, L"closing with the transaction open: its changes since the last commit are lost");
    try {
        m_db.close();
    } catch (CSQLite3Exception& e) {
        QXLOG(0, kSource, L"关闭数据库异常 errorMessage：%s", e.errorMessage());
        return false;
    }
    m_bOpen.store(false, std::memory_order_release);
    // The engine has discarded whatever transaction was open.
    m_bInTransaction = false;
    return true;
}

bool CSQLOper::BackupDB(const std::wstring& path, bool toFile) {
    if (!IsOpen()) return false;
    try {
        // The wrapper answers -1 for an empty path, which becomes false without a log line; its
        // other failures arrive as exceptions.
        return m_db.BackupDB(path.c_str(), toFile) == 0;
    } catch (CSQLite3Exception& e) {
        QXLOG(0, kSource, L"备份数据库异常 %s %d errorMessage：%s", path, toFile ? 1 : 0, e.errorMessage());
        return false;
    }
}

bool CSQLOper::BeginTransaction() {
    if (!IsOpen()) return false;
    if (m_bInTransaction) ForgetEndedTransaction();
    if (!m_bInTransaction) {
        try {
            m_bInTransaction = m_db.execDML("BEGIN");
            m_bBatchWritten = false;
        } catch (CSQLite3Exception& e) {
            QXLOG(0, kSource, L"开启事务异常 errorMessage：%s", e.errorMessage());
        }
    }
    return m_bInTransaction;
}

bool CSQLOper::CommitTransaction() {
    const uint32_t start = platform::GetTickCount();
    if (!IsOpen()) return false;
    const int code = EndTransaction("COMMIT", kCommitFailed);
    const uint32_t elapsed = Elapsed(start);
    if (TimingOn() && elapsed != 0) QXLOG(0, kSource, L"sqltick:%u, CommitTransaction", elapsed);
    return code == 0 && !m_bInTransaction;
}

bool CSQLOper::RollbackTransaction() {
    if (!IsOpen()) return false;
    EndTransaction("ROLLBACK", L"回滚事务异常 errorMessage：%s");
    return !m_bInTransaction;
}

int CSQLOper::EndTransaction(const char* sql, const wchar_t* failureLine) {
    ForgetEndedTransaction();  // a statement of the caller's may have ended it already
    if (!m_bInTransaction) return 0;
    try {
        if (m_db.execDML(sql)) m_bInTransaction = false;
    } catch (CSQLite3Exception& e) {
        QXLOG(0, kSource, failureLine, e.errorMessage());
        BatchLost();
        NoteScopeFailure(e.code());
        return e.code();
    }
    return 0;
}

bool CSQLOper::BatchLost() {
    const bool held = m_bInTransaction && m_bBatchWritten;
    ForgetEndedTransaction();
    if (!held || m_bInTransaction) return false;
    m_bBatchWritten = false;
    QXLOG(2, kSource, L"the engine rolled back the open transaction: its changes since the last commit are lost");
    NoteScopeFailure(kCodeBatchLost, true);
    return true;
}

// Works in one direction: it clears the flag when SQLite is back in autocommit mode and never sets
// it.
void CSQLOper::ForgetEndedTransaction() {
    // A statement of the caller's or the engine itself (after a full disk, an I/O error) may
    // have ended the transaction; a flag left set would stop every later BEGIN.
    if (m_db.handle() && sqlite3_get_autocommit(m_db.handle())) m_bInTransaction = false;
}

// The change is visible to later queries on this connection at once, but is lost if the connection
// closes before a commit.
bool CSQLOper::ExcuteModifyNoCommit(const std::wstring& sql) { return RunModification(sql, nullptr, false); }

bool CSQLOper::ExcuteModifyNoCommit(const std::wstring& sql, const ProtoValue& params) {
    return RunModification(sql, &params, false);
}

bool CSQLOper::ExcuteModify(const std::wstring& sql) { return RunModification(sql, nullptr, true); }

bool CSQLOper::ExcuteModify(const std::wstring& sql, const ProtoValue& params) {
    return RunModification(sql, &params, true);
}

bool CSQLOper::RunModification(const std::wstring& sql, const ProtoValue* params, bool commit) {
    const uint32_t t0 = platform::GetTickCount();
    if (!IsOpen()) {
        NoteScopeFailure(kCodeNoConnection);
        return false;
    }
    if (!IsRekey(sql)) {
        BeginTransaction();
    } else if (EndTransaction("COMMIT", kCommitFailed) != 0) {
        // A rekey rewrites every page, which the engine cannot do inside a transaction: it
        // runs on its own, after the open batch.
        QXLOG(0, kSource, L"rekey not run: the open batch could not be committed first");
        return false;
    }
    try {
        if (params) m_db.ExcuteModify(sql, *params);
        else m_db.ExcuteModify(sql);
    } catch (CSQLite3Exception& e) {
        ModificationFailed(sql, e);
        return false;
    }
    m_bBatchWritten = true;
    if (!commit) {
        if (TimingOn())
            QXLOG(0, kSource, params ? L"sqltick:%u, ExcuteModifyNoCommitWithParam, sql:%s"
                                     : L"sqltick:%u, ExcuteModifyNoCommit, sql:%s",
                  Elapsed(t0), MaskSql(sql));
        return true;
    }
    const uint32_t t1 = platform::GetTickCount();
    // A refused commit leaves the change in the open transaction for a later one; a commit that
    // the engine undid has lost it.
    const bool kept = CommitTransaction() || m_bInTransaction;
    const uint32_t t2 = platform::GetTickCount();
    if (TimingOn())
        QXLOG(0, kSource, params ? L"sqltick:%u, ExcuteModifyWithParam, sql:%s, %u, %u, %u"
                                 : L"sqltick:%u, ExcuteModify, sql:%s, %u, %u, %u",
              t2 - t0, MaskSql(sql), t0, t1, t2);
    return kept;
}

void CSQLOper::ModificationFailed(const std::wstring& sql, const CSQLite3Exception& e) {
    const bool duplicateColumn = IsDuplicateColumn(sql, e);
    if (!duplicateColumn)
        QXLOG(0, kSource, L"数据库操作出现异常，回滚事务 sql：%s errorMessage：%s", MaskSql(sql),
              MaskMessage(sql, e.errorMessage()));
    if (!m_bScopeActive) {
        RollbackTransaction();
        return;
    }
    // The engine has undone the failing statement alone, unless a full disk or an I/O error
    // made it undo the whole transaction; then the request is told. A column that is already
    // there fails nothing.
    if (!BatchLost() && !duplicateColumn) NoteScopeFailure(e.code());
}

void CSQLOper::NoteScopeFailure(int code, bool overrides) {
    if (m_bScopeActive && (m_nScopeError == 0 || overrides)) m_nScopeError = code;
}

// Scopes do not nest: a second call before EndRequestScope discards the code recorded so far.
void CSQLOper::BeginRequestScope() {
    m_bScopeActive = true;
    m_nScopeError = 0;
}

int CSQLOper::EndRequestScope() {
    m_bScopeActive = false;
    const int code = m_nScopeError;
    m_nScopeError = 0;
    return code;
}

CSQLite3Result* CSQLOper::ExcuteQuery(const std::wstring& sql, const std::wstring& tableName) {
    return RunQuery(sql, &tableName, nullptr);
}

CSQLite3Result* CSQLOper::ExcuteQuery(const std::wstring& sql, const ProtoValue& params) {
    return RunQuery(sql, nullptr, &params);
}

CSQLite3Result* CSQLOper::RunQuery(const std::wstring& sql, const std::wstring* tableName, const ProtoValue* params) {
    if (!IsOpen()) return nullptr;
    const bool repairable = tableName && !tableName->empty();
    // Once the engine has reported a damaged image inside a transaction it refuses to commit
    // it: the batch's writes go first, so that a repair cannot take them along.
    if (repairable && m_db.handle() && sqlite3_txn_state(m_db.handle(), nullptr) == SQLITE_TXN_WRITE)
        CommitTransaction();
    const uint32_t start = platform::GetTickCount();
    try {
        CSQLite3Result* result = params ? m_db.ExcuteQuery(sql, *params) : m_db.ExcuteQuery(sql);
        const uint32_t elapsed = Elapsed(start);
        if (TimingOn() && elapsed != 0)
            QXLOG(0, kSource, params ? L"sqltick:%u, ExcuteQueryWithParam, sql:%s" : L"sqltick:%u, ExcuteQuery, sql:%s",
                  elapsed, MaskSql(sql));
        return result;
    } catch (CSQLite3Exception& e) {
        BatchLost();
        if (repairable && e.code() == kCodeCorrupt) RepairTable(*tableName);
        QXLOG(0, kSource, L"数据库操作出现异常 sql：%s errorMessage：%s", MaskSql(sql), MaskMessage(sql, e.errorMessage()));
        return nullptr;
    }
}

void CSQLOper::RepairTable(const std::wstring& tableName) {
    // The repair's statements are no part of the request: a failing delete rolls back the
    // transaction that the damage spoilt, so that the drop can run.
    const bool inScope = m_bScopeActive;
    m_bScopeActive = false;
    const std::wstring quoted = QuoteTableName(tableName);
    // Delete comes first because it loses the rows but keeps the table's definition; drop also
    // takes the definition, so later statements on that table fail until it is created again. Both
    // commit at once.
    if (ExcuteModify(CodeConversion::QxStrFormat(L"delete from %s", quoted))) {
        QXLOG(0, kSource, L"数据表 %s 损坏, 执行 delete 成功", tableName);
    } else if (ExcuteModify(CodeConversion::QxStrFormat(L"drop table %s", quoted))) {
        QXLOG(0, kSource, L"数据表 %s 损坏, 执行 drop 成功", tableName);
    } else {
        QXLOG(0, kSource, L"数据表 %s 损坏, 执行 drop 失败", tableName);
    }
    m_bScopeActive = inScope;
}
