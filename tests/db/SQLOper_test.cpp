#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "SQLOperTestSupport.h"
#include "db/SqlTokens.h"
#include "platform/Clock.h"
#include "qxvannic/db/SQLOper.h"
#include "support/LogCapture.h"
#include "tavrin/CodeConversion.h"

using sqltest::Array;
using sqltest::CountRows;

namespace {

class SQLOperTest : public ::testing::Test {
protected:
    void SetUp() override { platform::clock::UseManual(500000); }
    // The object goes first, while the manual clock is still in force and the drive still exists.
    void TearDown() override {
        oper.reset();
        platform::clock::UseReal();
    }

    // The same file under two names: the drive-letter path handed to the database code, and the
    // host path used to inspect or plant files. The fixture doesn't create the data folder, so a
    // test that writes there before Load has to create it.
    std::wstring DbPath(const std::wstring& name = L"game.db") const { return drive.Path(L"data\\" + name); }
    std::string PosixPath(const std::string& name = "game.db") const { return drive.PosixPath("data/" + name); }
    // The unique name column is what later tests use to provoke constraint failures. A failed
    // ASSERT here leaves just this helper, not the calling test.
    void OpenWithTable() {
        ASSERT_TRUE(oper->Load(DbPath(), true, 1));
        ASSERT_TRUE(oper->ExcuteModify(L"create table t(id integer primary key, name text unique)"));
    }
    // Yields -1 when the query gives no row and -2 when it throws, so neither can pass for a real
    // count.
    long long Committed() const { return CountRows(DbPath(), L"t"); }

    // Declared before oper because members are destroyed in reverse order: the drive must outlive
    // a connection that has files on it.
    TempDrive drive{L'T'};
    std::unique_ptr<CSQLOper> oper = std::make_unique<CSQLOper>();
};

}  // namespace

TEST_F(SQLOperTest, LoadNeedsAnAbsoluteFolderAndKeepsTheFirstDatabase) {
    {
        LogCapture log;
        EXPECT_FALSE(oper->Load(L"data\\game.db", true, 1));
        EXPECT_FALSE(oper->IsOpen());
        const auto records = log.Records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().level, 2);
        EXPECT_EQ(records.back().message, L"创建数据库文件夹失败了 data\\game.db");
    }
    OpenWithTable();
    EXPECT_TRUE(std::filesystem::exists(PosixPath()));
    // Loading while open reports success without touching the new path. The missing other.db and
    // the row that lands in game.db prove the first connection stayed.
    EXPECT_TRUE(oper->Load(DbPath(L"other.db"), true, 1));
    EXPECT_FALSE(std::filesystem::exists(PosixPath("other.db")));
    EXPECT_TRUE(oper->ExcuteModify(L"insert into t values(1, 'still the first')"));
    EXPECT_TRUE(oper->Close());
    EXPECT_FALSE(oper->IsOpen());
    EXPECT_EQ(Committed(), 1);
}

TEST_F(SQLOperTest, FailedOpenLeavesNoConnectionBehind) {
    std::filesystem::create_directories(PosixPath("game.db"));  // a folder where the file should be
    EXPECT_FALSE(oper->Load(DbPath(), true, 1));
    EXPECT_FALSE(oper->IsOpen());
    // With the folder gone the same object must be able to start over. A half-open connection left
    // by the failure would make the next Load return true without opening anything, and creating
    // the table would then fail.
    std::filesystem::remove(PosixPath("game.db"));
    OpenWithTable();
    EXPECT_TRUE(oper->Close());
}

TEST_F(SQLOperTest, UnreadableFileIsSetAsideOnlyWhileRetriesRemain) {
    struct Case {
        const char* what;
        bool plainFile;  // a real database without the cipher, else bytes that are no database
        int retries;
        bool opens;
    };
    // Both kinds of unreadable file are paired with one retry and with none. The retry count alone
    // decides whether the file may be moved away and a new database started.
    const Case cases[] = {
        {"garbage, retry", false, 1, true},
        {"garbage, no retry", false, 0, false},
        {"other key, retry", true, 1, true},
        {"other key, no retry", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty folder: the .malform copy from a retry case would otherwise
        // break the following no-retry case, which expects none.
        std::filesystem::remove_all(PosixPath(""));
        std::filesystem::create_directories(PosixPath(""));
        if (c.plainFile) {
            CSQLite3DB plain;
            plain.open(DbPath().c_str(), false);
            plain.ExcuteModify(L"create table old(x)");
            plain.close();
        } else {
            WriteFileBytes(PosixPath(), std::string(3000, '\x5a'));
        }
        const std::string before = ReadFileBytes(PosixPath());
        LogCapture log;
        // A separate object per case, since one that is already open would ignore the next Load.
        CSQLOper fresh;
        EXPECT_EQ(fresh.Load(DbPath(), true, c.retries), c.opens);
        EXPECT_EQ(fresh.IsOpen(), c.opens);
        // The failure is logged even when the retry then succeeds, so a replaced database leaves a
        // trace.
        EXPECT_TRUE(log.Contains(L"打开数据库异常 " + DbPath() + L" errorMessage：", L"db\\SQLOper"));
        if (c.opens) {
            // The old file is moved byte for byte, not repaired or cut short, so its content can
            // still be recovered.
            EXPECT_EQ(ReadFileBytes(PosixPath("game.db.malform")), before);
            EXPECT_TRUE(fresh.ExcuteModify(L"create table fresh(x)"));
        } else {
            EXPECT_EQ(ReadFileBytes(PosixPath()), before);
            EXPECT_FALSE(std::filesystem::exists(PosixPath("game.db.malform")));
        }
    }
}

TEST_F(SQLOperTest, SetAsideKeepsEarlierCopiesAndTakesTheJournalAlong) {
    std::filesystem::create_directories(PosixPath(""));
    WriteFileBytes(PosixPath("game.db.malform"), "first copy");
    // Suffix 1 has a journal but no database file. It must still count as taken, or the new
    // journal would overwrite this one; hence the move lands on suffix 2.
    WriteFileBytes(PosixPath("game.db.malform.1-journal"), "journal of a second copy");
    WriteFileBytes(PosixPath(), std::string(2048, '\x11'));
    // A zeroed journal is no hot journal, so the engine leaves it where it is.
    WriteFileBytes(PosixPath("game.db-journal"), std::string(512, '\0'));
    ASSERT_TRUE(oper->Load(DbPath(), true, 1));
    EXPECT_EQ(ReadFileBytes(PosixPath("game.db.malform")), "first copy");
    EXPECT_EQ(ReadFileBytes(PosixPath("game.db.malform.2")), std::string(2048, '\x11'));
    EXPECT_EQ(ReadFileBytes(PosixPath("game.db.malform.2-journal")), std::string(512, '\0'));
    EXPECT_TRUE(oper->ExcuteModify(L"create table fresh(x)"));
    EXPECT_TRUE(oper->Close());
    // The old journal went along with its database. Left behind, it would sit beside the new file
    // under the name SQLite uses for that file's own journal.
    EXPECT_FALSE(std::filesystem::exists(PosixPath("game.db-journal")));
}

// A commit refused while another connection reads leaves the change in the open transaction:
// the modification is true, and the next commit keeps it.
TEST_F(SQLOperTest, ModifyWhoseCommitIsRefusedKeepsTheChangeForTheNextCommit) {
    OpenWithTable();
    ASSERT_TRUE(oper->ExcuteModify(L"pragma busy_timeout = 0"));
    ASSERT_TRUE(oper->ExcuteModify(L"insert into t values(1, 'a')"));
    auto reader = std::make_unique<CSQLite3DB>();
    reader->open(DbPath().c_str(), true);
    std::unique_ptr<CSQLite3Result> reading(reader->ExcuteQuery(L"select * from t"));
    LogCapture log;
    EXPECT_TRUE(oper->ExcuteModify(L"insert into t values(2, 'b')"));
    EXPECT_TRUE(log.Contains(L"database is locked", L"db\\SQLOper"));
    reading.reset();
    reader->close();
    EXPECT_TRUE(oper->CommitTransaction());
    EXPECT_EQ(Committed(), 2);
}

TEST_F(SQLOperTest, FailingModificationRollsBackTheWholeTransactionOutsideARequest) {
    OpenWithTable();
    LogCapture log;
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(1, 'a')"));
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(?, ?)", Array({2, L"b"})));
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(3, 'c')"));
    // Name 'a' already belongs to row 1, so the unique constraint fails and rows 1 to 3 of the
    // open batch go too.
    EXPECT_FALSE(oper->ExcuteModifyNoCommit(L"insert into t values(4, 'a')"));
    EXPECT_TRUE(log.Contains(L"数据库操作出现异常，回滚事务 sql：insert into t values(4, 'a') errorMessage："));
    // Succeeds although the rollback has left nothing to commit.
    EXPECT_TRUE(oper->CommitTransaction());
    EXPECT_EQ(Committed(), 0);
}

TEST_F(SQLOperTest, RequestScopeUndoesOnlyTheFailingStatement) {
    OpenWithTable();
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(1, 'earlier request')"));
    oper->BeginRequestScope();
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(2, 'b')"));
    // Collides with the row inserted before the scope began, which shows that row is still in the
    // batch. The next statement does the same for row 2, written inside the scope.
    EXPECT_FALSE(oper->ExcuteModifyNoCommit(L"insert into t values(3, 'earlier request')"));
    EXPECT_FALSE(oper->ExcuteModifyNoCommit(L"insert into t values(7, 'b')"));
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(4, 'd')"));
    // 19 is SQLite's constraint error. The successful insert of row 4 after the failures doesn't
    // clear it.
    EXPECT_EQ(oper->EndRequestScope(), 19);
    oper->BeginRequestScope();
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(5, 'e')"));
    // A new scope starts without the error of the previous one.
    EXPECT_EQ(oper->EndRequestScope(), 0);
    EXPECT_TRUE(oper->CommitTransaction());
    // The sum identifies the surviving rows: 1 + 2 + 4 + 5 = 12, where a surviving 3 or 7 would
    // raise it.
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select sum(id) from t"), 1 + 2 + 4 + 5);

    oper->Close();
    oper->BeginRequestScope();
    EXPECT_FALSE(oper->ExcuteModifyNoCommit(L"insert into t values(6, 'f')"));
    EXPECT_EQ(oper->EndRequestScope(), 1001);
}

TEST_F(SQLOperTest, AddingAnExistingColumnFailsSilently) {
    OpenWithTable();
    LogCapture log;
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(1, 'a')"));
    EXPECT_FALSE(oper->ExcuteModifyNoCommit(L"ALTER TABLE t ADD COLUMN name text"));
    EXPECT_TRUE(oper->CommitTransaction());
    EXPECT_EQ(Committed(), 0);  // outside a request the transaction is rolled back
    // Inside a request nothing else is undone or refused.
    oper->BeginRequestScope();
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(2, 'b')"));
    EXPECT_FALSE(oper->ExcuteModifyNoCommit(L"alter table t add column name text"));
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(3, 'c')"));
    // The duplicate column is not counted as an error of the request, unlike a constraint failure,
    // so schema upgrades can be repeated.
    EXPECT_EQ(oper->EndRequestScope(), 0);
    EXPECT_TRUE(oper->CommitTransaction());
    EXPECT_EQ(Committed(), 2);
    // Covers the first half too, where a rollback did happen but was not announced.
    EXPECT_EQ(log.Count(L"回滚事务"), 0u);
}

TEST_F(SQLOperTest, TransactionFlagFollowsATransactionEndedByAStatement) {
    OpenWithTable();
    EXPECT_TRUE(oper->BeginTransaction());
    // SQLite refuses a nested BEGIN, so the second call has to notice the open transaction and
    // simply succeed.
    EXPECT_TRUE(oper->BeginTransaction());
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(1, 'a')"));
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"commit"));  // ends the transaction behind its back
    EXPECT_TRUE(oper->CommitTransaction());
    // Must open a new transaction. With a stale flag the insert would run in autocommit mode and
    // the second connection would count 2 instead of 1.
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(2, 'b')"));
    EXPECT_EQ(Committed(), 1);  // batched again
    EXPECT_TRUE(oper->RollbackTransaction());
    EXPECT_EQ(Committed(), 1);
}

TEST_F(SQLOperTest, KeysNeverReachTheLog) {
    struct Case {
        const wchar_t* sql;
        const wchar_t* secret;  // must appear in no log line
    };
    const Case cases[] = {
        {L"PRAGMA key = 'sekrit-one' trailing", L"sekrit-one"},
        {L"pragma main.rekey = \"sekrit-two\" trailing", L"sekrit-two"},
        {L"PRAGMA hexkey(sekrit3) x", L"sekrit3"},
        {L"PRAGMA \"key\"='quoted-1'", L"quoted-1"},
        {L"PRAGMA [rekey]='quoted-2'", L"quoted-2"},
        {L"pragma `key`('quoted-3')", L"quoted-3"},
        {L"PRAGMA 'KEY' = 'quoted-4'", L"quoted-4"},
        {L"PRAGMA main.\"hexkey\"='abcdef0123'", L"abcdef0123"},
        {L"PRAGMA \"main\" . [HexReKey] = 'quoted-5'", L"quoted-5"},
        {L"/* a */ PRAGMA /* b */ Key /* c */ = commented-6", L"commented-6"},
        {L"EXPLAIN PRAGMA key = 'explained-7'", L"explained-7"},
        {L"explain query plan pragma rekey('explained-8')", L"explained-8"},
        {L"attach database 'T:\\none\\x.db' as other key 'sekrit-four' junk", L"sekrit-four"},
        {L"ATTACH 'T:\\none\\x.db' AS o KEY \"attach key 9\"", L"attach key 9"},
        {L"ATTACH 'T:\\none\\x.db' AS o KEY [attach-10]", L"attach-10"},
        {L"ATTACH 'T:\\none\\x.db' AS o KEY `attach-11`", L"attach-11"},
        {L"ATTACH 'T:\\none\\x.db' AS \"key\" KEY 'attach''12'", L"attach'12"},
        {L"EXPLAIN ATTACH 'T:\\none\\x.db' AS o KEY 'attach-13'", L"attach-13"},
        {L"ATTACH 'T:\\none\\x.db' AS o KEY attach14 ||", L"attach14"},
        {L"ATTACH 'T:\\none\\x.db' KEY 'attach-15' AS a", L"attach-15"},
        {L"ATTACH KEY attach16 AS a", L"attach16"},
        {L"insert into t values(1, 'plain'); PRAGMA key = sekrit5 sekrit5", L"sekrit5"},
    };
    OpenWithTable();
    LogCapture log;
    oper->LogTest(1);
    for (const Case& c : cases) {
        oper->ExcuteModifyNoCommit(c.sql);
        oper->ExcuteModify(c.sql);
        delete oper->ExcuteQuery(c.sql, std::wstring());
    }
    // Other pragmas and names that only look alike are logged as they are.
    oper->ExcuteModifyNoCommit(L"PRAGMA keyx = 'shown-1'");
    oper->ExcuteModifyNoCommit(L"PRAGMA \"ke\"\"y\" = 'shown-2'");
    EXPECT_GT(log.Count(L"sqltick:"), 0u);
    EXPECT_GT(log.Count(L"errorMessage："), 0u);
    EXPECT_TRUE(log.Contains(L"shown-1"));
    EXPECT_TRUE(log.Contains(L"shown-2"));
    for (const LogRecord& record : log.Records()) {
        SCOPED_TRACE(testing::Message() << CodeConversion::w2utf8(record.message));
        for (const Case& c : cases) EXPECT_EQ(record.message.find(c.secret), std::wstring::npos);
    }
}

TEST_F(SQLOperTest, DamagedTableIsEmptiedOrDroppedWhenNamed) {
    OpenWithTable();
    ASSERT_TRUE(oper->ExcuteModify(L"create table victim(v)"));
    // Keeps the record small enough for DamageFirstRecord: a 2-byte header plus 50 bytes is a
    // payload of 52, so payload size and rowid 1 take one byte each and the header size sits at
    // offset 2 of the cell. Overwritten with 127, it exceeds the whole record.
    ASSERT_TRUE(oper->ExcuteModify(L"insert into victim values(randomblob(50))"));
    ASSERT_TRUE(oper->ExcuteModify(L"insert into t values(1, 'kept')"));
    std::unique_ptr<CSQLite3Result> root(oper->ExcuteQuery(L"select rootpage from sqlite_master where name = ?",
                                                          Array({L"victim"})));
    ASSERT_TRUE(root);
    const auto page = static_cast<uint32_t>(root->getIntField(0));
    // Finishes the statement before the connection is closed.
    root.reset();
    // The damage is done to the file while no connection is open, and reopening makes sure the
    // page is read from disk and not from a cache.
    oper->Close();
    sqltest::DamageFirstRecord(PosixPath(), page);
    ASSERT_TRUE(oper->Load(DbPath(), true, 1));

    LogCapture log;
    // Parameters: no repair. A name that is no identifier: quoted, it names no table.
    EXPECT_EQ(oper->ExcuteQuery(L"select * from victim", Array({})), nullptr);
    EXPECT_EQ(oper->ExcuteQuery(L"select * from victim", std::wstring(L"t where 1")), nullptr);
    EXPECT_TRUE(log.Contains(L"数据表 t where 1 损坏, 执行 drop 失败"));
    // Spliced in unquoted, the name would have given "delete from t where 1" and emptied this
    // healthy table.
    EXPECT_EQ(CountRows(DbPath(), L"t"), 1);
    EXPECT_EQ(log.Count(L"数据库操作出现异常 sql：select * from victim"), 2u);

    // A schema-qualified name is accepted. The query still returns null after the successful
    // repair, so the caller has to run it again.
    EXPECT_EQ(oper->ExcuteQuery(L"select * from victim", std::wstring(L"main.victim")), nullptr);
    EXPECT_TRUE(log.Contains(L"数据表 main.victim 损坏, 执行 delete 成功"));
    std::unique_ptr<CSQLite3Result> after(oper->ExcuteQuery(L"select count(*) from t", std::wstring()));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->getIntField(0), 1);
}

TEST_F(SQLOperTest, TimingLinesOfModificationsAppearEvenAtZeroMilliseconds) {
    OpenWithTable();
    oper->LogTest(1);
    LogCapture log;
    oper->ExcuteModifyNoCommit(L"insert into t values(1, 'a')");
    oper->ExcuteModifyNoCommit(L"insert into t values(?, 'b')", Array({2}));
    oper->ExcuteModify(L"insert into t values(3, 'c')");
    oper->ExcuteModify(L"insert into t values(?, 'd')", Array({4}));
    // Queries, commit, close and load stay silent at zero milliseconds, which is why the expected
    // list holds just the four modifications.
    delete oper->ExcuteQuery(L"select * from t", std::wstring());
    delete oper->ExcuteQuery(L"select * from t where id = ?", Array({1}));
    oper->CommitTransaction();
    oper->Close();
    oper->Load(DbPath(), true, 1);
    std::vector<std::wstring> lines;
    for (const LogRecord& record : log.Records()) lines.push_back(record.message);
    // The clock stands at 500000, so the elapsed time is 0 and the three stamps are equal. Bound
    // values are not logged; the SQL keeps its question mark.
    const std::vector<std::wstring> expected = {
        L"sqltick:0, ExcuteModifyNoCommit, sql:insert into t values(1, 'a')",
        L"sqltick:0, ExcuteModifyNoCommitWithParam, sql:insert into t values(?, 'b')",
        L"sqltick:0, ExcuteModify, sql:insert into t values(3, 'c'), 500000, 500000, 500000",
        L"sqltick:0, ExcuteModifyWithParam, sql:insert into t values(?, 'd'), 500000, 500000, 500000",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(SQLOperTest, ClosedObjectRefusesEverythingQuietly) {
    LogCapture log;
    EXPECT_FALSE(oper->BeginTransaction());
    EXPECT_FALSE(oper->CommitTransaction());
    EXPECT_FALSE(oper->RollbackTransaction());
    EXPECT_FALSE(oper->ExcuteModifyNoCommit(L"select 1"));
    EXPECT_FALSE(oper->ExcuteModify(L"select 1", Array({})));
    EXPECT_EQ(oper->ExcuteQuery(L"select 1", std::wstring()), nullptr);
    EXPECT_EQ(oper->ExcuteQuery(L"select 1", Array({})), nullptr);
    EXPECT_FALSE(oper->BackupDB(DbPath(L"backup.db"), true));
    // Closing an object that was never opened counts as success, unlike the other calls here.
    EXPECT_TRUE(oper->Close());
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(SQLOperTest, BackupCopiesBothWays) {
    OpenWithTable();
    ASSERT_TRUE(oper->ExcuteModify(L"insert into t values(1, 'a')"));
    ASSERT_TRUE(oper->BackupDB(DbPath(L"backup.db"), true));
    // Read with the cipher on, so the copy is encrypted like its source.
    EXPECT_EQ(CountRows(DbPath(L"backup.db"), L"t"), 1);
    ASSERT_TRUE(oper->ExcuteModify(L"insert into t values(2, 'b')"));
    // With false the copy runs the other way: the file replaces the content of the open database,
    // and row 2, added after the backup, disappears.
    ASSERT_TRUE(oper->BackupDB(DbPath(L"backup.db"), false));
    EXPECT_EQ(Committed(), 1);
    LogCapture log;
    EXPECT_FALSE(oper->BackupDB(L"", true));
    EXPECT_FALSE(oper->BackupDB(drive.Path(L"missing\\folder\\b.db"), true));
    EXPECT_TRUE(log.Contains(L"备份数据库异常 " + drive.Path(L"missing\\folder\\b.db") + L" 1 errorMessage："));
}

// Only a rekey pragma as the statement is one; text that merely mentions the word is not.
TEST(SqlTokensRekey, ToldByTheStatementNotByTheWord) {
    const struct {
        const char* sql;
        bool rekey;
    } cases[] = {
        {"PRAGMA rekey='x'", true},
        {"  /* note */ pragma HexReKey = '00'", true},
        {"pragma \"main\".[rekey]('x'); select 1", true},
        {"pragma key='rekey'", false},
        {"select 'pragma rekey=1'", false},
        {"insert into rekey values(1)", false},
        {"-- pragma rekey='x'\ninsert into t values(1)", false},
        {"select 1; pragma rekey='x'", false},  // a modification runs only its first statement
    };
    for (const auto& c : cases) EXPECT_EQ(SqlTokens::IsRekey(c.sql), c.rekey) << c.sql;
}
