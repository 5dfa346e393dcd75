// The connection wrapper: statements, parameters, the cursor, exception texts and backups.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "db/SQLite3Base.h"
#include "support/DbTestFiles.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"

namespace {

// The phrase in force until SetPassPhrase changes it. The backup test hands it to the reference
// decryption, so it has to match what the wrapper uses by default.
const char kDefaultPhrase[] = "{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}";

// The code and message of what the call throws; code -1 when it does not throw.
template <typename F>
std::pair<int, std::wstring> Thrown(F&& call) {
    // Only CSQLite3Exception becomes a pair. Any other exception passes through to GoogleTest and
    // fails the test.
    try {
        call();
    } catch (const CSQLite3Exception& e) {
        return {e.code(), e.message()};
    }
    return {-1, L""};
}

// Counts the entries of /proc/self/fd, so it needs Linux. The iterator's own descriptor on that
// directory is counted too; it is there on every call, so comparing two results cancels it out.
size_t OpenDescriptors() {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

class SQLite3Base : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.open(drive.Path(L"w.db").c_str(), true));
        ASSERT_TRUE(db.execDML("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)"));
    }
    void TearDown() override {
        // Some tests close the connection themselves. Results held in locals of the test body are
        // already destroyed here, so they cannot make this close fail as busy.
        if (db.handle()) db.close();
    }
    // Declared before db so that it is destroyed after it: members go in reverse order, and the
    // database file lies on this drive.
    TempDrive drive;
    CSQLite3DB db;
};

TEST(SQLite3Exception, CodeNamesAndMessageText) {
    // The lookup takes the code as it stands. 2067 is an extended code, 19 + (8 << 8), and is not
    // reduced to its low byte, so it has no name instead of SQLITE_CONSTRAINT. 26 lies just past
    // the last named code before 100.
    const std::pair<int, const wchar_t*> names[] = {
        {0, L"SQLITE_OK"},          {5, L"SQLITE_BUSY"},       {19, L"SQLITE_CONSTRAINT"},
        {25, L"SQLITE_RANGE"},      {26, L"UNKNOWN_ERROR"},    {-1, L"UNKNOWN_ERROR"},
        {100, L"SQLITE_ROW"},       {101, L"SQLITE_DONE"},     {1000, L"CPPSQLITE_ERROR"},
        {1001, L"CPPSQLITE_NULLPTR"}, {2067, L"UNKNOWN_ERROR"},
    };
    for (const auto& [code, name] : names) EXPECT_STREQ(CSQLite3Exception::errorCodeAsString(code), name) << code;

    CSQLite3Exception e(19, L"x");
    EXPECT_EQ(e.code(), 19);
    EXPECT_EQ(e.message(), L"[19:SQLITE_CONSTRAINT] x");
    CSQLite3Exception copy(e);
    CSQLite3Exception assigned(1, L"y");
    assigned = e;
    EXPECT_EQ(copy.message(), e.message());
    EXPECT_EQ(assigned.code(), 19);
    // The limit covers the whole message: the "[1:SQLITE_ERROR] " prefix and the 5000 characters
    // together are cut to 2048.
    EXPECT_EQ(CSQLite3Exception(1, std::wstring(5000, L'z')).message().size(), 2048u);
}

TEST(SQLite3DBOpen, BadPathsAndClose) {
    CSQLite3DB db;
    EXPECT_FALSE(db.open(nullptr, true));
    EXPECT_FALSE(db.open(L"", true));
    EXPECT_EQ(db.handle(), nullptr);
    TempDrive drive;
    const size_t before = OpenDescriptors();
    const auto [code, message] = Thrown([&] { db.open(drive.Path(L"missing\\dir\\x.db").c_str(), true); });
    EXPECT_EQ(code, SQLITE_CANTOPEN);
    EXPECT_EQ(db.handle(), nullptr);  // a failed open keeps no handle
    EXPECT_EQ(OpenDescriptors(), before);
    // Without a connection the two calls differ: execDML returns false, while ExcuteQuery throws
    // the wrapper's own code 1001.
    EXPECT_FALSE(db.execDML("SELECT 1"));
    EXPECT_EQ(Thrown([&] { db.ExcuteQuery(L"SELECT 1"); }),
              std::make_pair(1001, std::wstring(L"[1001:CPPSQLITE_NULLPTR] CSQLite3DB::compile m_pDB or szSQL ptr is null")));
    db.close();  // nothing open: nothing happens
}

TEST_F(SQLite3Base, CloseWithAnOpenResultFailsAndCanBeRetried) {
    ASSERT_TRUE(db.execDML("INSERT INTO t(i) VALUES(1)"));
    auto* result = db.ExcuteQuery(L"SELECT i FROM t");
    sqlite3_vfs* vfs = nullptr;
    ASSERT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
    const std::string vfsName = vfs->zName;
    EXPECT_EQ(Thrown([&] { db.close(); }).first, SQLITE_BUSY);
    EXPECT_NE(db.handle(), nullptr);
    EXPECT_NE(sqlite3_vfs_find(vfsName.c_str()), nullptr);
    delete result;
    db.close();
    EXPECT_EQ(db.handle(), nullptr);
    EXPECT_EQ(sqlite3_vfs_find(vfsName.c_str()), nullptr);  // the connection's VFS went with it
    db.close();
}

TEST_F(SQLite3Base, StatementsAndTheirFailures) {
    // SQLite compiles empty, blank or comment-only text to no statement and reports no error, so
    // the wrapper has to raise 1001 itself. The overloads with and without parameters use
    // different texts. With parameters, a SELECT that yields a row is a failure carrying
    // SQLITE_ROW, and a parameter value that is not an array gives 1000. The abs() case compiles
    // but fails while running, because -9223372036854775808 has no positive 64-bit counterpart.
    struct Case {
        std::function<void()> call;
        int code;
        const wchar_t* text;  // contained in the message
    } cases[] = {
        {[&] { db.execDML("INSERT INTO nowhere VALUES(1)"); }, SQLITE_ERROR, L"[1:SQLITE_ERROR] no such table: nowhere"},
        {[&] { db.ExcuteModify(L""); }, 1001, L"CSQLite3DB::ExcuteModify1 compile pVM==NULL"},
        {[&] { db.ExcuteModify(L"-- only a comment"); }, 1001, L"CSQLite3DB::ExcuteModify1 compile pVM==NULL"},
        {[&] { db.ExcuteModify(L" ", ProtoValue::MakeArray()); }, 1001, L"CSQLite3DB::ExcuteModify compile pVM==NULL"},
        {[&] { db.ExcuteQuery(L""); }, 1001, L"CSQLite3DB::ExcuteQuery2 compile pVM==NULL"},
        {[&] { db.ExcuteQuery(L"", ProtoValue::MakeArray()); }, 1001, L"pVM==NULL"},
        {[&] { db.ExcuteModify(L"SELECT 1", ProtoValue::MakeArray()); }, SQLITE_ROW, L"[100:SQLITE_ROW]"},
        {[&] { db.ExcuteModify(L"INSERT INTO t(i) VALUES(?)", ProtoValue(1)); }, 1000,
         L"[1000:CPPSQLITE_ERROR] CSQLite3DB::ExcuteModify params error"},
        {[&] { db.ExcuteQuery(L"SELECT ?", ProtoValue(1)); }, 1000, L"params error"},
        {[&] { db.ExcuteModify(L"SELEC 1"); }, SQLITE_ERROR, L"syntax error"},
        {[&] { db.ExcuteModify(L"INSERT INTO t(i) VALUES(1) RETURNING abs(-9223372036854775808)"); }, SQLITE_ERROR,
         L"integer overflow"},
    };
    for (const Case& c : cases) {
        const auto [code, message] = Thrown(c.call);
        EXPECT_EQ(code, c.code) << message;
        EXPECT_NE(message.find(c.text), std::wstring::npos) << message;
    }
    // Every failure finalised its statement: the connection closes.
    db.close();
}

TEST_F(SQLite3Base, ThrowSitesNameTheirSource) {
    // Caught as the base IException, so a handler that knows nothing of SQLite can still read
    // where the throw happened. The file is given with a backslash and without its extension.
    try {
        db.execDML("nonsense");
        FAIL();
    } catch (const IException& e) {
        EXPECT_EQ(e.errorFile(), L"db\\SQLite3Base");
        EXPECT_GT(e.errorLine(), 0);
    }
}

TEST_F(SQLite3Base, OnlyTheFirstStatementRunsAndQueriesModify) {
    // SQLite compiles one statement at a time and ExcuteModify stops after the first, so the row
    // with 2 is dropped without an error. Without parameters a SELECT is accepted as well.
    EXPECT_TRUE(db.ExcuteModify(L"INSERT INTO t(i) VALUES(1); INSERT INTO t(i) VALUES(2)"));
    EXPECT_TRUE(db.ExcuteModify(L"SELECT i FROM t"));
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT group_concat(i) FROM t"), "1");
    EXPECT_TRUE(db.execDML("INSERT INTO t(i) VALUES(3); INSERT INTO t(i) VALUES(4)"));  // every statement
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT group_concat(i) FROM t"), "1,3,4");
}

TEST_F(SQLite3Base, ParametersBindByType) {
    ProtoValue params = ProtoValue::MakeArray();
    // This is 2^53 + 1, which a double cannot hold. A detour through floating point would bring
    // back 9007199254740992.
    params.append(9007199254740993LL);
    params.append(2.5);
    params.append(std::wstring(L"Grüße 你好 \U0001F600"));
    ASSERT_TRUE(db.ExcuteModify(L"INSERT INTO t(i, r, s) VALUES(?, ?, ?)", params));
    // Too few values are allowed: parameters left unbound are NULL in SQLite, which gives the one
    // row counted below.
    ASSERT_TRUE(db.ExcuteModify(L"INSERT INTO t(i, r, s) VALUES(?, ?, ?)", ProtoValue::MakeArray()));
    std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(L"SELECT i, r, s, typeof(i) FROM t WHERE i = ?", [] {
        ProtoValue p = ProtoValue::MakeArray();
        p.append(9007199254740993LL);
        return p;
    }()));
    ASSERT_FALSE(result->eof());
    EXPECT_EQ(result->getIntField(0), 9007199254740993LL);
    EXPECT_DOUBLE_EQ(result->getFloatField(1), 2.5);
    EXPECT_STREQ(result->getStringField(2), L"Grüße 你好 \U0001F600");
    // Finalises the statement now. The pointer lives to the end of the test, and the close on the
    // last line would otherwise fail as busy.
    result.reset();
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t WHERE i IS NULL AND s IS NULL"), "1");

    // A null, a narrow string and a nested array have no binding. The valid 1 in front makes
    // binding fail halfway, when the statement already exists and must still be finalised.
    for (const ProtoValue& bad : {ProtoValue(), ProtoValue(std::string("bytes")), ProtoValue::MakeArray()}) {
        ProtoValue p = ProtoValue::MakeArray();
        p.append(1);
        p.append(bad);
        const auto [code, message] = Thrown([&] { db.ExcuteModify(L"INSERT INTO t(i, s) VALUES(?, ?)", p); });
        EXPECT_EQ(code, 1000);
        EXPECT_EQ(message, L"[1000:CPPSQLITE_ERROR] Error binding param");
    }
    ProtoValue tooMany = ProtoValue::MakeArray();
    tooMany.append(1);
    tooMany.append(2);
    // Too many values are an error, unlike too few: the second one has index 2 in a statement with
    // a single parameter.
    EXPECT_EQ(Thrown([&] { db.ExcuteModify(L"INSERT INTO t(i) VALUES(?)", tooMany); }).first, SQLITE_RANGE);
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "2");
    db.close();  // nothing left unfinalised
}

TEST_F(SQLite3Base, CursorFields) {
    ASSERT_TRUE(db.execDML("INSERT INTO t VALUES(7, 1.5, 'text', x'0102', NULL), (8, 2.5, '12', NULL, NULL)"));
    std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(L"SELECT i, r, s, b, n FROM t ORDER BY i"));
    ASSERT_FALSE(result->eof());
    EXPECT_EQ(result->GetCols(), 5);
    // The columns are selected in the order of SQLite's type codes, INTEGER 1, FLOAT 2, TEXT 3,
    // BLOB 4 and NULL 5, so column c has type c + 1. A column out of range reports 5, as NULL
    // does.
    for (int c = 0; c < 5; ++c) EXPECT_EQ(result->fieldDataType(c), c + 1);
    EXPECT_EQ(result->fieldDataType(5), 5);
    EXPECT_EQ(result->fieldDataType(-1), 5);
    EXPECT_TRUE(result->fieldIsNull(4));
    EXPECT_TRUE(result->fieldIsNull(9));
    EXPECT_EQ(result->getIntField(-1, 7), 7);
    EXPECT_EQ(result->getIntField(4, 7), 7);
    EXPECT_EQ(result->getIntField(1), 1);  // converted as SQLite converts
    const wchar_t* fallback = L"fallback";
    // Compares pointers, not text: for NULL the caller gets its own fallback back.
    EXPECT_EQ(result->getStringField(4, fallback), fallback);
    const wchar_t* text = result->getStringField(2);
    EXPECT_EQ(result->getStringField(2), text);  // stays valid until nextRow
    EXPECT_STREQ(text, L"text");
    EXPECT_STREQ(result->getStringField(0), L"7");
    EXPECT_EQ(result->nextRow(), SQLITE_ROW);
    EXPECT_EQ(result->getIntField(2), 12);
    EXPECT_EQ(result->nextRow(), SQLITE_DONE);
    EXPECT_TRUE(result->eof());

    // A query without rows still gives a result object, which starts at its end but knows its
    // columns.
    std::unique_ptr<CSQLite3Result> empty(db.ExcuteQuery(L"SELECT i, s FROM t WHERE i > 100"));
    EXPECT_TRUE(empty->eof());
    EXPECT_EQ(empty->GetCols(), 2);
    EXPECT_EQ(empty->nextRow(), SQLITE_DONE);
}

TEST_F(SQLite3Base, FailingStepIsLoggedAndEndsTheCursor) {
    ASSERT_TRUE(db.execDML("INSERT INTO t(i) VALUES(1), (2)"));
    LogCapture log;
    // ExcuteQuery already steps to the first row, where i is 1 and the ELSE branch applies. The
    // overflow comes with i = 2, so it surfaces in nextRow, which returns the code and logs it
    // instead of throwing. After that the cursor is finished: nextRow gives -1 and fields give
    // their defaults.
    std::unique_ptr<CSQLite3Result> result(
        db.ExcuteQuery(L"SELECT CASE WHEN i > 1 THEN abs(-9223372036854775808) ELSE i END FROM t"));
    ASSERT_FALSE(result->eof());
    EXPECT_EQ(result->nextRow(), SQLITE_ERROR);
    EXPECT_TRUE(result->eof());
    EXPECT_EQ(result->nextRow(), -1);
    EXPECT_EQ(result->getIntField(0, 5), 5);
    EXPECT_TRUE(log.Contains(L"CSQLite3Result::nextRow() Failed! code:1 msg:integer overflow", L"db\\SQLite3Base"));
}

TEST_F(SQLite3Base, BackupsAreEncryptedWithThePassPhrase) {
    ASSERT_TRUE(db.execDML("INSERT INTO t(s) VALUES('MARKER-b4c7 one'), ('MARKER-b4c7 two')"));
    EXPECT_EQ(db.BackupDB(nullptr, true), -1);
    EXPECT_EQ(db.BackupDB(L"", true), -1);
    const size_t descriptors = OpenDescriptors();
    EXPECT_EQ(db.BackupDB(drive.Path(L"copy.db").c_str(), true), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_TRUE(DbTestFiles::LooksEncrypted(ReadFileBytes(drive.PosixPath("copy.db")), "MARKER-b4c7"));
    ASSERT_EQ(DbTestFiles::RunReference({"decrypt", kDefaultPhrase, drive.PosixPath("copy.db"), drive.PosixPath("p.db")}), 0);

    // Restore into this connection.
    ASSERT_TRUE(db.execDML("DELETE FROM t"));
    EXPECT_EQ(db.BackupDB(drive.Path(L"copy.db").c_str(), false), 0);
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "2");

    // A plain connection still writes encrypted backups; a file under another key cannot be
    // restored, and its connection is closed anyway.
    CSQLite3DB plain;
    ASSERT_TRUE(plain.open(drive.Path(L"plain.db").c_str(), false));
    ASSERT_TRUE(plain.execDML("CREATE TABLE x(v); INSERT INTO x VALUES('MARKER-b4c7')"));
    EXPECT_EQ(plain.BackupDB(drive.Path(L"copy2.db").c_str(), true), 0);
    EXPECT_TRUE(DbTestFiles::LooksEncrypted(ReadFileBytes(drive.PosixPath("copy2.db")), "MARKER-b4c7"));
    const auto [code, message] = Thrown([&] { db.BackupDB(drive.Path(L"plain.db").c_str(), false); });
    EXPECT_EQ(code, SQLITE_NOTADB) << message;
    EXPECT_EQ(OpenDescriptors(), descriptors + 2);  // only the plain connection's file and its hold
    plain.close();
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "2");
}

TEST_F(SQLite3Base, PassPhraseIsASettingAndNeverLogged) {
    LogCapture log;
    ASSERT_TRUE(db.execDML("INSERT INTO t(i) VALUES(1)"));
    // The new phrase takes effect at the next open. That open succeeds even with the wrong key,
    // and the mismatch shows only when a query reads the file.
    db.close();
    CSQLite3DB::SetPassPhrase("changed phrase");
    EXPECT_EQ(CSQLite3DB::PassPhrase(), "changed phrase");
    ASSERT_TRUE(db.open(drive.Path(L"w.db").c_str(), true));
    EXPECT_EQ(DbTestFiles::QueryError(db, L"SELECT * FROM t"), SQLITE_NOTADB);
    try {
        db.execDML("PRAGMA rekey='secret-rekey'; SELECT * FROM t;");
    } catch (const CSQLite3Exception&) {
    }
    std::unique_ptr<CSQLite3Result> failing(db.ExcuteQuery(L"PRAGMA key='secret-key'"));
    // The phrase is static, so the changed one would carry over into later tests of the same
    // process.
    CSQLite3DB::SetPassPhrase(kDefaultPhrase);
    for (const LogRecord& r : log.Records()) {
        // Matches the changed phrase, so any log message containing this word fails the test.
        EXPECT_EQ(r.message.find(L"phrase"), std::wstring::npos);
        EXPECT_EQ(r.message.find(L"secret"), std::wstring::npos);
        EXPECT_EQ(r.message.find(L"8C3D1E07"), std::wstring::npos);
    }
}

TEST_F(SQLite3Base, BusyTimeoutAppliesToTheConnection) {
    CSQLite3DB other;
    ASSERT_TRUE(other.open(drive.Path(L"w.db").c_str(), true));
    ASSERT_TRUE(other.execDML("BEGIN EXCLUSIVE"));
    db.setBusyTimeout(30);
    // The exclusive transaction keeps readers out too, so a plain count is enough to run into the
    // 30 ms limit.
    EXPECT_EQ(DbTestFiles::QueryError(db, L"SELECT count(*) FROM t"), SQLITE_BUSY);
    ASSERT_TRUE(other.execDML("COMMIT"));
    other.close();
}

}  // namespace
