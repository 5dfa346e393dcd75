// Key pragmas, ATTACH ... KEY and rekey: which key each file ends up under, checked through
// the library and through the independent reference.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <vector>

#include "db/DbCodecHooks.h"
#include "db/SQLite3Base.h"
#include "support/DbTestFiles.h"
#include "support/RecorderVfs.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace {

const char kDefaultPhrase[] = "{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}";
const char kPlain[] = "";  // "readable without a key"

class DbKeys : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a phrase set by one test can't leak into the next
    // through the static setting.
    void TearDown() override { CSQLite3DB::SetPassPhrase(kDefaultPhrase); }

    std::string Posix(const std::string& name) const { return drive.PosixPath(name); }
    std::wstring Path(const std::string& name) const { return drive.Path(CodeConversion::utf82w(name)); }

    // Opens name encrypted with phrase, or plain for kPlain.
    void Open(CSQLite3DB& db, const std::string& name, const std::string& phrase) {
        // An empty phrase selects a plain open through the second argument of open, and the
        // default phrase is then set merely as a neutral value.
        CSQLite3DB::SetPassPhrase(phrase.empty() ? kDefaultPhrase : phrase);
        ASSERT_TRUE(db.open(Path(name).c_str(), !phrase.empty()));
        // Resetting at once works because the connection keeps the key it was opened with:
        // ReadableWith reads its rows after this line and still gets them under the given phrase.
        CSQLite3DB::SetPassPhrase(kDefaultPhrase);
    }

    void Create(const std::string& name, const std::string& phrase, int rows = 30) {
        CSQLite3DB db;
        Open(db, name, phrase);
        // The recursive query counts from 1 to rows. Each value has 100 random hex characters
        // behind a short prefix, so 600 rows hold over 60000 characters, or more than 58 pages of
        // 1024 bytes. The rekey tests count on that size.
        ASSERT_TRUE(db.execDML(("CREATE TABLE t(v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                "WHERE i<" + std::to_string(rows) + ") INSERT INTO t SELECT 'row ' || i || "
                                "hex(randomblob(50)) FROM n;").c_str()));
        db.close();
    }

    // The file reads with exactly this key (kPlain: only without one), in the library and in
    // the reference; the row count comes back.
    std::string ReadableWith(const std::string& name, const std::string& phrase) {
        const std::string path = Posix(name);
        std::string plainCopy = path;
        if (!phrase.empty()) {
            // The reference decrypts into a copy beside the original, so the library below still
            // opens the untouched file.
            plainCopy = Posix(name + ".ref");
            // Problems come back as text rather than as assertions, so the caller's EXPECT_EQ
            // fails and prints the reason next to the expected count.
            if (DbTestFiles::RunReference({"decrypt", phrase, path, plainCopy}) != 0) return "reference failed";
        }
        sqlite3* plain = DbTestFiles::OpenPlain(plainCopy);
        const std::string reference = DbTestFiles::Scalar(plain, "SELECT count(*) FROM t");
        sqlite3_close(plain);

        CSQLite3DB db;
        Open(db, name, phrase);
        std::string rows;
        // A key that doesn't fit shows up as an exception from the first query, not from Open, and
        // is turned into text for the comparison at the end.
        try {
            rows = DbTestFiles::Rows(db, L"SELECT count(*) FROM t");
        } catch (const CSQLite3Exception& e) {
            rows = "error:" + std::to_string(e.code());
        }
        db.close();
        // Another key must not read it.
        CSQLite3DB other;
        // A plain file is tried with the default phrase and an encrypted one without a key. Both
        // must end in SQLITE_NOTADB.
        Open(other, name, phrase.empty() ? std::string(kDefaultPhrase) : std::string());
        const int otherCode = DbTestFiles::QueryError(other, L"SELECT count(*) FROM t");
        other.close();
        if (otherCode != SQLITE_NOTADB) return "other key gave " + std::to_string(otherCode);
        // The bare count is returned when library and reference agree; otherwise both values go
        // into the text, so it can't match an expected number.
        return rows == reference ? rows : rows + " vs reference " + reference;
    }

    TempDrive drive;
};

TEST_F(DbKeys, KeyPragmas) {
    // The hex forms give the key's bytes: 6b 31 is "k1". In 'zz' both digits count as 3, which
    // makes the single byte 0x33, the character "3". No value or an empty one leaves the file
    // plain.
    struct Case {
        const char* statement;
        const char* phrase;  // the key the new file ends up under
    } cases[] = {
        {"PRAGMA key='k1'", "k1"},
        {"PRAGMA KEY = \"k1\"", "k1"},
        {"PRAGMA hexkey='6b31'", "k1"},
        {"PRAGMA hexkey='zz'", "3"},    // no hex check: 'z' counts as 3
        {"PRAGMA hexkey='6b31f'", "k1"},  // the unpaired last character is dropped
        {"PRAGMA key", kPlain},
        {"PRAGMA key=''", kPlain},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        const std::string name = "k" + std::to_string(n++) + ".db";
        CSQLite3DB db;
        Open(db, name, kPlain);
        // The key has to be set before the first table is created, since that statement writes the
        // first page and fixes the key the file is under.
        ASSERT_TRUE(db.execDML(c.statement));
        ASSERT_TRUE(db.execDML("CREATE TABLE t(v); INSERT INTO t VALUES('x');"));
        db.close();
        EXPECT_EQ(ReadableWith(name, c.phrase), "1");
    }
}

// A key pragma given by mistake while the connection holds the file (a transaction open, or
// exclusive locking mode) fails: the pages it holds were read under the key in use, and writing
// them under another would leave a file that neither key reads. The key in use again is taken.
TEST_F(DbKeys, KeyCannotChangeWhileTheConnectionHoldsTheFile) {
    const std::string sameKey = std::string("PRAGMA key='") + kDefaultPhrase + "'";
    const struct {
        const char* holding;
        std::string pragma;
        bool refused;
        const char* after;
    } cases[] = {
        {"BEGIN; UPDATE t SET v='a'", "PRAGMA key='typo'", true, "UPDATE t SET v='b'; COMMIT"},
        {"BEGIN; SELECT count(*) FROM t", "PRAGMA main.hexkey='7479706f'", true, "UPDATE t SET v='b'; COMMIT"},
        {"PRAGMA locking_mode=EXCLUSIVE; UPDATE t SET v='a'", "PRAGMA key='typo'", true, "UPDATE t SET v='b'"},
        {"BEGIN; UPDATE t SET v='a'", sameKey, false, "UPDATE t SET v='b'; COMMIT"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.holding) + " / " + c.pragma);
        const std::string name = "held" + std::to_string(n++) + ".db";
        Create(name, kDefaultPhrase, 200);
        CSQLite3DB db;
        Open(db, name, kDefaultPhrase);
        ASSERT_TRUE(db.execDML(c.holding));
        int code = 0;
        try {
            db.execDML(c.pragma.c_str());
        } catch (const CSQLite3Exception& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.refused ? SQLITE_ERROR : 0);
        EXPECT_TRUE(db.execDML(c.after));
        db.close();
        EXPECT_EQ(ReadableWith(name, kDefaultPhrase), "200");
    }
}

TEST_F(DbKeys, KeyPragmaWithASchemaNameKeysTheMainDatabase) {
    CSQLite3DB db;
    Open(db, "main.db", kPlain);
    ASSERT_TRUE(db.ExcuteModify(L"ATTACH '" + Path("aux.db") + L"' AS aux KEY ''"));
    ASSERT_TRUE(db.execDML("PRAGMA aux.key='k2'; CREATE TABLE t(v); INSERT INTO t VALUES(1);"
                           "CREATE TABLE aux.t(v); INSERT INTO aux.t VALUES(1);"));
    db.close();
    EXPECT_EQ(ReadableWith("main.db", "k2"), "1");
    EXPECT_EQ(ReadableWith("aux.db", kPlain), "1");
}

TEST_F(DbKeys, AttachKeyClauses) {
    struct Case {
        // Without a clause, or with NULL, the attached file takes over the main database's key,
        // which may be none. x'616b' is the two bytes of "ak", the || expression is evaluated
        // first, and a bare, bracketed or double-quoted name counts as its text.
        std::string clause;
        const char* mainPhrase;
        const char* phrase;  // of the attached file
    } cases[] = {
        {"", kDefaultPhrase, kDefaultPhrase},
        {"KEY NULL", kDefaultPhrase, kDefaultPhrase},
        {"KEY 'ak'", kDefaultPhrase, "ak"},
        {"KEY x'616b'", kDefaultPhrase, "ak"},
        {"KEY 'a' || 'k'", kDefaultPhrase, "ak"},
        {"KEY ak", kDefaultPhrase, "ak"},
        {"KEY [ak]", kDefaultPhrase, "ak"},
        {"KEY \"ak\"", kDefaultPhrase, "ak"},
        {"KEY ''", kDefaultPhrase, kPlain},
        {"", kPlain, kPlain},
        {"KEY 'ak'", kPlain, "ak"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clause + " main " + c.mainPhrase);
        const std::string mainName = "m" + std::to_string(n) + ".db";
        // The counter advances here and not on the line above, so both files of a case carry the
        // same number.
        const std::string name = "a" + std::to_string(n++) + ".db";
        Create(mainName, c.mainPhrase);
        CSQLite3DB db;
        Open(db, mainName, c.mainPhrase);
        ASSERT_TRUE(db.ExcuteModify(L"ATTACH DATABASE '" + Path(name) + L"' AS other " + CodeConversion::utf82w(c.clause)));
        // Copying from main.t makes one connection read under the main key while it writes under
        // the attached one. The 30 rows counted later came through both.
        ASSERT_TRUE(db.execDML("CREATE TABLE other.t(v); INSERT INTO other.t SELECT v FROM main.t; DETACH other;"));
        db.close();
        EXPECT_EQ(ReadableWith(name, c.phrase), "30");
    }
}

TEST_F(DbKeys, AttachKeyFromParametersAndInvalidKeys) {
    Create("main.db", kDefaultPhrase);
    CSQLite3DB db;
    Open(db, "main.db", kDefaultPhrase);
    ProtoValue params = ProtoValue::MakeArray();
    params.append(Path("p.db"));
    params.append(std::wstring(L"pk"));
    // Path and key are bound as values here, so the key reaches the codec as a text parameter and
    // not as part of the statement.
    ASSERT_TRUE(db.ExcuteModify(L"ATTACH ? AS p KEY ?", params));
    ASSERT_TRUE(db.execDML("CREATE TABLE p.t(v); INSERT INTO p.t VALUES(1); DETACH p;"));

    // These are spliced into the SQL without quotes and so arrive as an integer, a float and a
    // negative number. Each must be refused instead of being turned into text and used as a key.
    for (const wchar_t* key : {L"1", L"1.5", L"-2"}) {
        try {
            db.ExcuteModify(L"ATTACH '" + Path("bad.db") + L"' AS bad KEY " + key);
            // Non-fatal on purpose, so the remaining key values are still tried.
            ADD_FAILURE() << "attached with KEY " << key;
        } catch (const CSQLite3Exception& e) {
            EXPECT_EQ(e.code(), SQLITE_ERROR);
            EXPECT_NE(e.message().find(L"Invalid key value"), std::wstring::npos);
        }
    }
    // A refused key must leave no half-attached schema behind on the connection.
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM pragma_database_list WHERE name='bad'"), "0");
    db.close();
    EXPECT_EQ(ReadableWith("p.db", "pk"), "1");
}

TEST_F(DbKeys, RekeyMatrix) {
    // A rekey without a value keeps the current key, while an empty string removes encryption. 6e
    // 65 77 are the bytes of "new". Rekeying to the same phrase is covered as well.
    struct Case {
        const char* from;
        const char* statement;
        const char* to;
    } cases[] = {
        {kDefaultPhrase, "PRAGMA rekey='new key'", "new key"},
        {kDefaultPhrase, "PRAGMA hexrekey='6e6577'", "new"},
        {kDefaultPhrase, "PRAGMA rekey=''", kPlain},
        {kDefaultPhrase, "PRAGMA rekey", kDefaultPhrase},
        {kDefaultPhrase, "PRAGMA rekey='{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}'", kDefaultPhrase},
        {kPlain, "PRAGMA rekey='fresh'", "fresh"},
        {kPlain, "PRAGMA rekey", kPlain},
        {kPlain, "PRAGMA rekey=''", kPlain},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.statement) + " from " + c.from);
        const std::string name = "r" + std::to_string(n++) + ".db";
        Create(name, c.from, 600);
        CSQLite3DB db;
        Open(db, name, c.from);
        // n was already raised above, so the first case (n = 1) goes through execDML, the second
        // through ExcuteQuery, and so on in turn.
        if (n % 2) {
            ASSERT_TRUE(db.execDML(c.statement));
        } else {
            // Through a query: the rekey runs once the statement is done.
            std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(CodeConversion::utf82w(c.statement)));
            EXPECT_TRUE(result->eof());
        }
        // The connection goes on reading and writing under the new key.
        ASSERT_TRUE(db.execDML("INSERT INTO t VALUES('after')"));
        EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
        db.close();
        // 600 rows from Create and the one inserted after the rekey. That last row shows that
        // later writes use the new key too.
        EXPECT_EQ(ReadableWith(name, c.to), "601");
    }
}

TEST_F(DbKeys, RekeyOfAStatementThatFailedNeverRunsLater) {
    Create("r.db", kDefaultPhrase);
    CSQLite3DB db;
    Open(db, "r.db", kDefaultPhrase);
    // The statement has no placeholder for the value passed along, so it fails after the rekey was
    // asked for. A request left pending on the connection would then be carried out by the next
    // statement, the insert below.
    EXPECT_THROW(db.ExcuteModify(L"PRAGMA rekey='late'", ProtoValue(1)), CSQLite3Exception);
    ASSERT_TRUE(db.execDML("INSERT INTO t VALUES('next')"));
    db.close();
    EXPECT_EQ(ReadableWith("r.db", kDefaultPhrase), "31");
}

TEST_F(DbKeys, RekeyBlockedByAnotherConnectionKeepsTheOldKey) {
    Create("r.db", kDefaultPhrase, 300);
    CSQLite3DB reader;
    Open(reader, "r.db", kDefaultPhrase);
    std::unique_ptr<CSQLite3Result> open(reader.ExcuteQuery(L"SELECT v FROM t"));  // holds a shared lock
    ASSERT_FALSE(open->eof());

    CSQLite3DB db;
    Open(db, "r.db", kDefaultPhrase);
    db.setBusyTimeout(50);
    EXPECT_EQ(DbCodecRekey(db.handle(), "new", 3), SQLITE_BUSY);
    // Every route of the pragma reports the failure.
    EXPECT_EQ(DbTestFiles::QueryError(db, L"PRAGMA rekey='new'"), SQLITE_BUSY);
    for (const std::function<void()>& route : std::vector<std::function<void()>>{
             [&] { db.execDML("PRAGMA rekey='new'"); },
             [&] { db.ExcuteModify(L"PRAGMA rekey='new'"); },
             [&] { db.ExcuteModify(L"PRAGMA rekey='new'", ProtoValue::MakeArray()); },
         }) {
        try {
            route();
            ADD_FAILURE() << "the rekey's failure was not reported";
        } catch (const CSQLite3Exception& e) {
            EXPECT_EQ(e.code(), SQLITE_BUSY);
            EXPECT_NE(e.message().find(L"old key"), std::wstring::npos) << e.message();
        }
    }
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "300");
    db.close();
    open.reset();
    reader.close();
    EXPECT_EQ(ReadableWith("r.db", kDefaultPhrase), "300");
}

TEST_F(DbKeys, RekeyFailingMidCommitLeavesEveryPageUnderTheOldKey) {
    // Declared outside the loop, so it outlives each connection that writes through it.
    RecorderVfs recorder;
    // The empty target stands for decrypting the file, so the failure is tried in both directions.
    // *to tells the two apart and gives fnew.db and fplain.db.
    for (const char* to : {"new", ""}) {
        SCOPED_TRACE(to);
        const std::string name = std::string("f") + (*to ? "new" : "plain") + ".db";
        Create(name, kDefaultPhrase, 800);
        CSQLite3DB db;
        Open(db, name, kDefaultPhrase);
        // The fifth page written to the database file finds the disk full.
        recorder.SetWriteFault(name, [](int n) { return n == 5 ? SQLITE_FULL : SQLITE_OK; });
        EXPECT_EQ(DbCodecRekey(db.handle(), to, int(strlen(to))), SQLITE_FULL);
        // Lifted before the checks, so an error they report comes from the state of the file and
        // not from the fault.
        recorder.ClearWriteFault();
        EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "800");
        EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
        db.close();
        // Reading all 800 rows with the old key, by the library and by the reference, rules out a
        // file that holds pages under both keys.
        EXPECT_EQ(ReadableWith(name, kDefaultPhrase), "800");
    }
}

// A small page cache spills rewritten pages to the file before the commit; the rekey reads
// them back in their new form, and a failure after spills still leaves the old key.
TEST_F(DbKeys, RekeyOfAFileLargerThanThePageCache) {
    RecorderVfs recorder;
    struct Case {
        const char* from;
        const char* to;
        int failingWrite;  // 0: none
    } cases[] = {
        {kDefaultPhrase, "new", 0}, {kDefaultPhrase, "", 0}, {kPlain, "fresh", 0},
        {kDefaultPhrase, "new", 30}, {kDefaultPhrase, "", 30}, {kPlain, "fresh", 30},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to + " failing at " + std::to_string(c.failingWrite));
        const std::string name = "s" + std::to_string(n++) + ".db";
        Create(name, c.from, 600);
        CSQLite3DB db;
        Open(db, name, c.from);
        // Ten pages are far fewer than the 600 rows fill, so changed pages have to leave the cache
        // while the rekey is still running.
        ASSERT_TRUE(db.execDML("PRAGMA cache_size=10"));
        // Copied into a local so the lambda can hold it by value. Writes are numbered from 1, so 0
        // matches none of them and the rekey goes through.
        const int failing = c.failingWrite;
        recorder.SetWriteFault(name, [failing](int write) { return write == failing ? SQLITE_FULL : SQLITE_OK; });
        EXPECT_EQ(DbCodecRekey(db.handle(), c.to, int(strlen(c.to))), failing ? SQLITE_FULL : SQLITE_OK);
        recorder.ClearWriteFault();
        EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
        ASSERT_TRUE(db.execDML("INSERT INTO t VALUES('after')"));
        db.close();
        // A failed rekey must leave the file under c.from and a finished one under c.to. Either
        // way the insert above makes 601 rows.
        EXPECT_EQ(ReadableWith(name, failing ? c.from : c.to), "601");
    }
}

// Another connection commits a new table and a row while the rekey begins to read the file
// (after each of its first reads in turn, until the rekey's lock refuses it): the rekey keeps
// that commit, never copies around it.
TEST_F(DbKeys, RekeyKeepsACommitMadeAsItBegins) {
    RecorderVfs recorder;
    for (int at = 1; at <= 8; ++at) {
        SCOPED_TRACE(at);
        const std::string name = "c" + std::to_string(at) + ".db";
        Create(name, kDefaultPhrase, 300);
        CSQLite3DB db;
        CSQLite3DB other;
        Open(db, name, kDefaultPhrase);
        Open(other, name, kDefaultPhrase);
        other.setBusyTimeout(0);
        bool inserted = false;
        recorder.SetReadOnlyReadHook(name, [&](int read) {
            if (read != at) return;
            try {
                inserted = other.execDML("CREATE TABLE u(v); INSERT INTO t VALUES('committed meanwhile')");
            } catch (const CSQLite3Exception&) {
            }
        });
        const int rc = DbCodecRekey(db.handle(), "new", 3);
        recorder.SetReadOnlyReadHook("", nullptr);
        other.close();
        EXPECT_EQ(rc, SQLITE_OK);
        EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
        EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM sqlite_master WHERE name='u'"), inserted ? "1" : "0");
        const std::string rows = inserted ? "301" : "300";
        EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), rows);
        db.close();
        EXPECT_EQ(ReadableWith(name, rc == SQLITE_OK ? "new" : kDefaultPhrase), rows);
    }
}

// Without a journal, or with one in memory, a rekey failing halfway would leave pages under
// both keys: it journals on disk, and the connection keeps its mode.
TEST_F(DbKeys, RekeyJournalsOnDiskWhateverTheJournalMode) {
    RecorderVfs recorder;
    for (const char* mode : {"off", "memory"}) {
        for (const int failing : {30, 0}) {
            SCOPED_TRACE(std::string(mode) + " failing at " + std::to_string(failing));
            const std::string name = std::string("j") + mode + std::to_string(failing) + ".db";
            Create(name, kDefaultPhrase, 800);
            CSQLite3DB db;
            Open(db, name, kDefaultPhrase);
            ASSERT_EQ(DbTestFiles::Rows(db, L"PRAGMA journal_mode=" + CodeConversion::utf82w(mode)), mode);
            ASSERT_TRUE(db.execDML("PRAGMA cache_size=10"));
            recorder.SetWriteFault(name, [failing](int write) { return write == failing ? SQLITE_FULL : SQLITE_OK; });
            EXPECT_EQ(DbCodecRekey(db.handle(), "new", 3), failing ? SQLITE_FULL : SQLITE_OK);
            recorder.ClearWriteFault();
            EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
            EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA journal_mode"), mode);
            db.close();
            EXPECT_EQ(ReadableWith(name, failing ? kDefaultPhrase : "new"), "800");
        }
    }
}

TEST_F(DbKeys, RelativeFileUriNamesAFile) {
    // "file:" at the start of a path is a file name, not a URI that could choose another VFS.
    const std::string folder = drive.folder();
    // With a null buffer getcwd allocates the string itself, which is why it is freed at the end.
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    {
        // The scope ends the connection before the working directory changes back, because the
        // path given to open is relative to it.
        CSQLite3DB db;
        ASSERT_TRUE(db.open(L"file:x.db?vfs=unix-none", true));
        ASSERT_TRUE(db.execDML("CREATE TABLE t(v); INSERT INTO t VALUES(1);"));
        db.close();
    }
    ASSERT_EQ(chdir(previous), 0);
    free(previous);
    // Looks for the whole string, including the part after the question mark, as a file name in
    // the drive folder, and for the default key on it.
    EXPECT_EQ(ReadableWith("file:x.db?vfs=unix-none", kDefaultPhrase), "1");
}

}  // namespace
