#include "db/SQLite3Base.h"

#include <sqlite3.h>

#include <mutex>

#include "db/AttachStatement.h"
#include "db/CodecVfs.h"
#include "db/DbCodecHooks.h"
#include "platform/DriveMap.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace {

const wchar_t kSource[] = L"db\\SQLite3Base";
// Both wrapper codes lie above SQLite's primary result codes, which end at 101 (SQLITE_DONE), so a
// handler can tell them apart from those.
constexpr int kWrapperError = 1000;
constexpr int kWrapperNullPtr = 1001;
constexpr size_t kMaxMessage = 2048;

// Both accessors of g_passPhrase take this lock, and PassPhrase returns a copy, so a reader never
// sees a phrase that is half replaced.
std::mutex g_passPhraseLock;
std::string g_passPhrase = "{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}";

[[noreturn]] void Throw(int code, const std::wstring& message, int line) {
    CSQLite3Exception error(code, message);
    error.setErrorSrc(kSource, line);
    throw error;
}
// A macro because __LINE__ has to expand where the error is found; inside Throw it would give the
// same line for every error.
#define QX_THROW(code, message) Throw((code), (message), __LINE__)

std::string Utf8(const std::wstring& text) { return CodeConversion::w2utf8(text); }

// The path as SQLite gets it: drive paths mapped; a relative "file:" name stays a file name.
std::string DatabasePath(const wchar_t* path) {
    const std::wstring wide(path);
    // Taken out before the path mapping, which is meant for file names; SQLite needs this name
    // unchanged to create a database in memory.
    if (wide == L":memory:") return ":memory:";
    std::string posix = platform::ToPosixPath(wide);
    // SQLite can read a leading "file:" as a URI; "file:a.db" therefore becomes "./file:a.db".
    if (posix.compare(0, 5, "file:") == 0) posix = "./" + posix;
    return posix;
}

CodecVfs::AttachKey PassPhraseKey() {
    CodecVfs::AttachKey key;
    key.bytes = CSQLite3DB::PassPhrase();
    key.length = int(key.bytes.size());
    return key;
}

[[noreturn]] void FinalizeAndThrow(sqlite3_stmt* stmt, int code, const std::wstring& message, int line) {
    sqlite3_finalize(stmt);
    Throw(code, message, line);
}

// Binds element k of the array to parameter k. 0, SQLite's code or 1000 for another type.
int BindValue(sqlite3_stmt* stmt, int index, const ProtoValue& value) {
    switch (value.type()) {
    case ProtoValue::TypeInteger: return sqlite3_bind_int64(stmt, index, value.integer());
    case ProtoValue::TypeReal: return sqlite3_bind_double(stmt, index, value.real());
    case ProtoValue::TypeString: {
        const std::string text = Utf8(value.wideRef());
        // SQLITE_TRANSIENT makes SQLite take its own copy, which it needs because text dies at the
        // return. The explicit length keeps characters after an embedded NUL.
        return sqlite3_bind_text(stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    default: return kWrapperError;
    }
}

void BindParams(sqlite3_stmt* stmt, const ProtoValue& params, const wchar_t* notArray) {
    if (!params.isArray()) FinalizeAndThrow(stmt, kWrapperError, notArray, __LINE__);
    const auto& elements = params.elements();
    for (size_t k = 0; k < elements.size(); ++k) {
        const int rc = BindValue(stmt, int(k + 1), elements[k]);
        if (rc != SQLITE_OK) FinalizeAndThrow(stmt, rc, L"Error binding param", __LINE__);
    }
}

// The parameter of the statement that parameter j of a key expression stands for.
int OriginalParameter(sqlite3_stmt* original, sqlite3_stmt* expr, int j) {
    // The key expression is compiled as a statement of its own, so its parameters are numbered
    // anew. Named ones are looked up by name in the ATTACH, and "?3" keeps its number 3.
    const char* name = sqlite3_bind_parameter_name(expr, j);
    if (name && name[0] != '?') return sqlite3_bind_parameter_index(original, name);
    if (name) return std::atoi(name + 1);
    // A plain "?" is counted from the end, because the KEY clause closes the statement: in "ATTACH
    // ? AS x KEY ?" the expression has one parameter and the statement two, so j = 1 gives 2 - 1 +
    // 1 = 2.
    return sqlite3_bind_parameter_count(original) - sqlite3_bind_parameter_count(expr) + j;
}

// ATTACH ... KEY: evaluates the key before the statement runs and hands it to the file the
// ATTACH opens. Throws "Invalid key value" for a number.
void PrepareAttachKey(sqlite3* db, sqlite3_stmt* stmt, const ProtoValue* params) {
    const char* sql = sqlite3_sql(stmt);
    std::string keyExpr;
    if (!sql || !AttachStatement::Parse(sql, &keyExpr)) return;
    CodecVfs::AttachKey key;
    std::string name;
    if (AttachStatement::IdentifierText(keyExpr, &name)) {
        key.bytes = name;
        key.length = int(name.size());
    } else if (!keyExpr.empty()) {
        sqlite3_stmt* eval = nullptr;
        const std::string select = "SELECT " + keyExpr;
        int rc = sqlite3_prepare_v2(db, select.c_str(), -1, &eval, nullptr);
        if (rc != SQLITE_OK || !eval) FinalizeAndThrow(stmt, rc ? rc : SQLITE_ERROR, GetSQLite3ErrMsg(db), __LINE__);
        for (int j = 1; params && params->isArray() && j <= sqlite3_bind_parameter_count(eval); ++j) {
            const int k = OriginalParameter(stmt, eval, j);
            if (k >= 1 && size_t(k) <= params->size()) BindValue(eval, j, (*params)[size_t(k - 1)]);
        }
        rc = sqlite3_step(eval);
        if (rc != SQLITE_ROW) {
            const std::wstring message = GetSQLite3ErrMsg(db);
            sqlite3_finalize(eval);
            FinalizeAndThrow(stmt, rc, message, __LINE__);
        }
        switch (sqlite3_column_type(eval, 0)) {
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const void* bytes = sqlite3_column_type(eval, 0) == SQLITE_TEXT
                                    ? static_cast<const void*>(sqlite3_column_text(eval, 0))
                                    : sqlite3_column_blob(eval, 0);
            const int n = sqlite3_column_bytes(eval, 0);
            key.bytes.assign(static_cast<const char*>(bytes), size_t(n));
            key.length = n;
            break;
        }
        case SQLITE_NULL: break;
        default:
            sqlite3_finalize(eval);
            FinalizeAndThrow(stmt, SQLITE_ERROR, L"Invalid key value", __LINE__);
        }
        sqlite3_finalize(eval);
    }
    if (key.length < 0) {
        void* none = nullptr;
        sqlite3CodecGetKey(db, 0, &none, &key.length);
    }
    CodecVfs::SetNextAttachKey(db, key);
}

// Prepares one statement; a rekey that an earlier statement asked for and did not get to run
// is dropped first, so that only this statement's key pragma can leave one.
int Prepare(sqlite3* db, const char* sql, int length, sqlite3_stmt** stmt, const char** tail) {
    std::string stale;
    CodecVfs::TakePendingRekey(db, &stale);
    return sqlite3_prepare_v2(db, sql, length, stmt, tail);
}

// Steps a statement once with the ATTACH key and key pragmas taken care of.
int StepStatement(sqlite3* db, sqlite3_stmt* stmt, const ProtoValue* params) {
    // The key is set just before the step and cleared after it whatever the result, so a failed
    // ATTACH cannot leave its key to the next one. If preparing throws, no key has been set yet
    // and the statement is already finalized.
    PrepareAttachKey(db, stmt, params);
    const int rc = sqlite3_step(stmt);
    CodecVfs::ClearNextAttachKey(db);
    return rc;
}

// Runs the rekey the statement's key pragma asked for; a failure throws (the old key stays).
void RunPendingRekey(sqlite3* db, sqlite3_stmt* stmtToFinalize = nullptr) {
    const int rc = DbRunPendingRekey(db);
    if (rc == SQLITE_OK) return;
    FinalizeAndThrow(stmtToFinalize, rc, L"rekey failed, the database keeps its old key: " + GetSQLite3ErrMsg(db),
                     __LINE__);
}

}  // namespace

// ---- CSQLite3Exception ----------------------------------------------------------------------

CSQLite3Exception::CSQLite3Exception(int code, const std::wstring& message) : IException(code) {
    // Code 11 with "database disk image is malformed" gives "[11:SQLITE_CORRUPT] database disk
    // image is malformed". The limit below counts this prefix too.
    std::wstring text = L"[" + std::to_wstring(code) + L":" + errorCodeAsString(code) + L"] " + message;
    if (text.size() > kMaxMessage) text.resize(kMaxMessage);
    m_message = text;
}

CSQLite3Exception::CSQLite3Exception(const CSQLite3Exception& other) = default;
CSQLite3Exception& CSQLite3Exception::operator=(const CSQLite3Exception& other) = default;
CSQLite3Exception::~CSQLite3Exception() = default;

const wchar_t* CSQLite3Exception::errorCodeAsString(int code) {
    // The position is the code, so the order must not change. The table covers 0 to 25; code 26
    // and extended codes such as 266 go on to the switch and come out as UNKNOWN_ERROR.
    static const wchar_t* const kNames[] = {
        L"SQLITE_OK",       L"SQLITE_ERROR",    L"SQLITE_INTERNAL", L"SQLITE_PERM",      L"SQLITE_ABORT",
        L"SQLITE_BUSY",     L"SQLITE_LOCKED",   L"SQLITE_NOMEM",    L"SQLITE_READONLY",  L"SQLITE_INTERRUPT",
        L"SQLITE_IOERR",    L"SQLITE_CORRUPT",  L"SQLITE_NOTFOUND", L"SQLITE_FULL",      L"SQLITE_CANTOPEN",
        L"SQLITE_PROTOCOL", L"SQLITE_EMPTY",    L"SQLITE_SCHEMA",   L"SQLITE_TOOBIG",    L"SQLITE_CONSTRAINT",
        L"SQLITE_MISMATCH", L"SQLITE_MISUSE",   L"SQLITE_NOLFS",    L"SQLITE_AUTH",      L"SQLITE_FORMAT",
        L"SQLITE_RANGE"};
    if (code >= 0 && code < int(sizeof kNames / sizeof kNames[0])) return kNames[code];
    switch (code) {
    case SQLITE_ROW: return L"SQLITE_ROW";
    case SQLITE_DONE: return L"SQLITE_DONE";
    case kWrapperError: return L"CPPSQLITE_ERROR";
    case kWrapperNullPtr: return L"CPPSQLITE_NULLPTR";
    default: return L"UNKNOWN_ERROR";
    }
}

// ---- CSQLite3Result -------------------------------------------------------------------------

CSQLite3Result::CSQLite3Result(sqlite3_stmt* statement, sqlite3* connection, bool eof)
    : m_bEof(eof), m_pStmt(statement), m_pDB(connection), m_nCols(statement ? sqlite3_column_count(statement) : 0),
      m_texts(size_t(m_nCols)), m_hasText(size_t(m_nCols), false) {}

// Delete a result soon even when rows are left: outside a transaction, an unfinished query holds
// its read lock until it is finalized.
CSQLite3Result::~CSQLite3Result() {
    if (m_pStmt) sqlite3_finalize(m_pStmt);
}

int CSQLite3Result::nextRow() {
    if (!m_pStmt) return -1;
    m_hasText.assign(m_hasText.size(), false);
    const int rc = sqlite3_step(m_pStmt);
    if (rc == SQLITE_DONE) {
        m_bEof = true;
        const int rekeyed = DbRunPendingRekey(m_pDB);
        if (rekeyed == SQLITE_OK) return rc;
        QXLOG(2, kSource, L"CSQLite3Result::nextRow() rekey failed, the database keeps its old key! code:%d msg:%s",
              rekeyed, GetSQLite3ErrMsg(m_pDB));
        return rekeyed;
    }
    if (rc == SQLITE_ROW) return rc;
    const std::wstring message = GetSQLite3ErrMsg(m_pDB);
    sqlite3_finalize(m_pStmt);
    m_pStmt = nullptr;
    m_bEof = true;
    QXLOG(2, kSource, L"CSQLite3Result::nextRow() Failed! code:%d msg:%s", rc, message);
    return rc;
}

// Guards the getters: a bad index or a finished statement reads as NULL, so they return the
// caller's default and never pass a wrong column to SQLite.
bool CSQLite3Result::columnReadable(int column) const { return m_pStmt && column >= 0 && column < m_nCols; }

int CSQLite3Result::fieldDataType(int column) {
    if (!columnReadable(column)) return SQLITE_NULL;
    return sqlite3_column_type(m_pStmt, column);
}

bool CSQLite3Result::fieldIsNull(int column) { return fieldDataType(column) == SQLITE_NULL; }

long long CSQLite3Result::getIntField(int column, long long nullValue) {
    if (fieldIsNull(column)) return nullValue;
    return sqlite3_column_int64(m_pStmt, column);
}

double CSQLite3Result::getFloatField(int column, double nullValue) {
    if (fieldIsNull(column)) return nullValue;
    return sqlite3_column_double(m_pStmt, column);
}

// The pointer refers to the cached string: it lasts until the column is read again after nextRow,
// or until the result is deleted. Repeated reads within one row return the same text without
// converting it again.
const wchar_t* CSQLite3Result::getStringField(int column, const wchar_t* nullValue) {
    if (fieldIsNull(column)) return nullValue;
    const size_t i = size_t(column);
    if (!m_hasText[i]) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, column));
        const int bytes = sqlite3_column_bytes(m_pStmt, column);
        m_texts[i] = text ? CodeConversion::utf82w(std::string(text, size_t(bytes))) : std::wstring();
        m_hasText[i] = true;
    }
    return m_texts[i].c_str();
}

// ---- CSQLite3DB -----------------------------------------------------------------------------

CSQLite3DB::CSQLite3DB() : m_pDB(nullptr), m_nBusyTimeoutMs(60000) {}

CSQLite3DB::~CSQLite3DB() = default;

// Reaches only files opened afterwards, so it belongs before the first open. A file encrypted with
// another phrase no longer reads as a database, and CSQLOper::Load may then set it aside.
void CSQLite3DB::SetPassPhrase(const std::string& phrase) {
    std::lock_guard<std::mutex> guard(g_passPhraseLock);
    g_passPhrase = phrase;
}

std::string CSQLite3DB::PassPhrase() {
    std::lock_guard<std::mutex> guard(g_passPhraseLock);
    return g_passPhrase;
}

// False means only that the path was null or empty; other failures throw. An earlier connection
// has to be closed first, because m_pDB is overwritten.
bool CSQLite3DB::open(const wchar_t* path, bool encrypt) {
    if (!path || !*path) return false;
    const std::string target = DatabasePath(path);
    const CodecVfs::AttachKey key = encrypt ? PassPhraseKey() : CodecVfs::AttachKey();
    int rc = target.empty() ? SQLITE_CANTOPEN
                            : CodecVfs::Open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, key, &m_pDB);
    if (rc != SQLITE_OK) {
        // A failed open can still yield a handle, which carries the error text and has to be
        // closed. The text is copied before that, as it goes with the handle.
        const std::wstring message = m_pDB ? GetSQLite3ErrMsg(m_pDB) : std::wstring(L"unable to open database file");
        if (m_pDB) CodecVfs::Close(m_pDB);
        m_pDB = nullptr;
        QX_THROW(rc, message);
    }
    sqlite3_busy_timeout(m_pDB, m_nBusyTimeoutMs);
    // New files get 1024-byte pages and UTF-16le text; existing files keep theirs.
    sqlite3_exec(m_pDB, "PRAGMA page_size=1024; PRAGMA encoding='UTF-16le'", nullptr, nullptr, nullptr);
    return true;
}

void CSQLite3DB::close() {
    if (!m_pDB) return;
    const int rc = CodecVfs::Close(m_pDB);
    // The handle is kept on failure, so the caller can delete its remaining results and close
    // again.
    if (rc != SQLITE_OK) QX_THROW(rc, GetSQLite3ErrMsg(m_pDB));
    m_pDB = nullptr;
}

void CSQLite3DB::setBusyTimeout(int ms) {
    m_nBusyTimeoutMs = ms;
    if (m_pDB) sqlite3_busy_timeout(m_pDB, ms);
}

bool CSQLite3DB::execDML(const char* sql) {
    if (!m_pDB || !sql) return false;
    const char* next = sql;
    while (next && *next) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = Prepare(m_pDB, next, -1, &stmt, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            QX_THROW(rc, GetSQLite3ErrMsg(m_pDB));
        }
        next = tail;
        if (!stmt) continue;
        rc = StepStatement(m_pDB, stmt, nullptr);
        while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
        const int finalized = sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) QX_THROW(finalized ? finalized : rc, GetSQLite3ErrMsg(m_pDB));
        RunPendingRekey(m_pDB);
    }
    return true;
}

sqlite3_stmt* CSQLite3DB::compile(const wchar_t* szSQL) {
    if (!m_pDB || !szSQL) QX_THROW(kWrapperNullPtr, L"CSQLite3DB::compile m_pDB or szSQL ptr is null");
    const std::string sql = Utf8(szSQL);
    sqlite3_stmt* stmt = nullptr;
    const int rc = Prepare(m_pDB, sql.c_str(), int(sql.size()) + 1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        const std::wstring message = GetSQLite3ErrMsg(m_pDB);
        sqlite3_finalize(stmt);
        QX_THROW(rc, message);
    }
    return stmt;
}

bool CSQLite3DB::ExcuteModify(const std::wstring& sql) {
    sqlite3_stmt* stmt = compile(sql.c_str());
    if (!stmt) QX_THROW(kWrapperNullPtr, L"CSQLite3DB::ExcuteModify1 compile pVM==NULL");
    const int rc = StepStatement(m_pDB, stmt, nullptr);
    const std::wstring message = rc == SQLITE_ROW || rc == SQLITE_DONE ? std::wstring() : GetSQLite3ErrMsg(m_pDB);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) QX_THROW(rc, message);
    RunPendingRekey(m_pDB);
    return true;
}

bool CSQLite3DB::ExcuteModify(const std::wstring& sql, const ProtoValue& params) {
    sqlite3_stmt* stmt = compile(sql.c_str());
    if (!stmt) QX_THROW(kWrapperNullPtr, L"CSQLite3DB::ExcuteModify compile pVM==NULL");
    BindParams(stmt, params, L"CSQLite3DB::ExcuteModify params error");
    const int rc = StepStatement(m_pDB, stmt, &params);
    const std::wstring message = rc == SQLITE_DONE ? std::wstring() : GetSQLite3ErrMsg(m_pDB);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) QX_THROW(rc, message);
    RunPendingRekey(m_pDB);
    return true;
}

CSQLite3Result* CSQLite3DB::ExcuteQuery(const std::wstring& sql) {
    sqlite3_stmt* stmt = compile(sql.c_str());
    if (!stmt) QX_THROW(kWrapperNullPtr, L"CSQLite3DB::ExcuteQuery2 compile pVM==NULL");
    const int rc = StepStatement(m_pDB, stmt, nullptr);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        const std::wstring message = GetSQLite3ErrMsg(m_pDB);
        FinalizeAndThrow(stmt, rc, message, __LINE__);
    }
    if (rc == SQLITE_DONE) RunPendingRekey(m_pDB, stmt);
    return new CSQLite3Result(stmt, m_pDB, rc == SQLITE_DONE);
}

CSQLite3Result* CSQLite3DB::ExcuteQuery(const std::wstring& sql, const ProtoValue& params) {
    sqlite3_stmt* stmt = compile(sql.c_str());
    if (!stmt) QX_THROW(kWrapperNullPtr, L"CSQLite3DB::ExcuteQuery compile pVM==NULL");
    BindParams(stmt, params, L"CSQLite3DB::ExcuteQuery params error");
    const int rc = StepStatement(m_pDB, stmt, &params);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        const std::wstring message = GetSQLite3ErrMsg(m_pDB);
        FinalizeAndThrow(stmt, rc, message, __LINE__);
    }
    if (rc == SQLITE_DONE) RunPendingRekey(m_pDB, stmt);
    return new CSQLite3Result(stmt, m_pDB, rc == SQLITE_DONE);
}

int CSQLite3DB::BackupDB(const wchar_t* path, bool toFile) {
    if (!m_pDB || !path || !*path) return -1;
    const std::string target = DatabasePath(path);
    sqlite3* file = nullptr;
    // The other file is opened with the shared pass phrase whatever encrypt was when this database
    // was opened.
    int rc = target.empty() ? SQLITE_CANTOPEN
                            : CodecVfs::Open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, PassPhraseKey(), &file);
    sqlite3* failing = file;
    if (rc == SQLITE_OK) {
        // The direction is just a swap of roles; with toFile false the content of this database is
        // replaced by that of the file.
        sqlite3* source = toFile ? m_pDB : file;
        sqlite3* destination = toFile ? file : m_pDB;
        if (sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main")) {
            // -1 copies all pages in one call. Errors of the copy are left in the destination
            // connection, which is why its code, and not the result of this call, is read below.
            sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
        }
        rc = sqlite3_errcode(destination);
        failing = destination;
    }
    // Copied before the file is closed, because failing may be that very handle.
    const std::wstring message = rc == SQLITE_OK ? std::wstring()
                                 : failing       ? GetSQLite3ErrMsg(failing)
                                                 : std::wstring(L"unable to open database file");
    if (file) CodecVfs::Close(file);
    if (rc != SQLITE_OK) QX_THROW(rc, message);
    return 0;
}

// SQLite keeps only the error of the latest call on a connection, so this has to run before
// anything else uses it.
std::wstring GetSQLite3ErrMsg(sqlite3* connection) {
    const char* message = sqlite3_errmsg(connection);
    return message ? CodeConversion::utf82w(message) : std::wstring();
}
