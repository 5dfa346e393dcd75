// The codec VFS under SQLite: journals, rollbacks, crashes, temporary files and what is
// refused for encrypted files. A recorder VFS below it sees every byte that reaches a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "db/SQLite3Base.h"
#include "support/DbTestFiles.h"
#include "support/RecorderVfs.h"
#include "support/TempDrive.h"

namespace {

// Fill and the statements in the tests spell this text out in their SQL, so it has to change in
// all of them together, or the search for plaintext looks for something never stored.
const char kMarker[] = "MARKER-51d2e8";
// The reference tool gets this phrase for files the library wrote with no SetPassPhrase call
// before, so it must equal the library's built-in one.
const char kDefaultPhrase[] = "{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}";

class DbCodecVfs : public ::testing::Test {
protected:
    // On a new table the ids run from 1 to rows without gaps, which the expected counts below rely
    // on. Each text is at least 96 characters long (14 of marker and space, the number, a space,
    // 80 hex digits), so 400 rows far exceed a cache of a few 1024-byte pages. UNIQUE adds an
    // index and lets a test make an update fail.
    void Fill(CSQLite3DB& db, int rows) {
        ASSERT_TRUE(db.execDML("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)"));
        ASSERT_TRUE(db.execDML(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                                std::to_string(rows) + ") INSERT INTO t(v) SELECT 'MARKER-51d2e8 ' || i || ' ' || "
                                "hex(randomblob(40)) FROM n")
                                   .c_str()));
    }
    // The updates that get undone append to v and the deletes remove rows, so a change left behind
    // shows in the length sum, the count or the id sum.
    std::string Digest(CSQLite3DB& db) {
        return DbTestFiles::Rows(db, L"SELECT count(*), sum(length(v)), sum(id) FROM t");
    }
    // The second string opens the header of every plain SQLite file, so its absence shows that
    // page 1 is encrypted as well. Call it after close, when the pending writes are done.
    void ExpectNoPlaintextWritten() {
        EXPECT_FALSE(recorder.AnyFileContains(kMarker));
        EXPECT_FALSE(recorder.AnyFileContains("SQLite format 3"));
    }

    // Members are destroyed in reverse order, so the recorder goes before the drive; the
    // connections are locals of the test bodies and are gone before both.
    TempDrive drive;
    RecorderVfs recorder;
};

TEST_F(DbCodecVfs, NoPlaintextReachesAnyFile) {
    CSQLite3DB db;
    ASSERT_TRUE(db.open(drive.Path(L"enc.db").c_str(), true));
    // Eight pages hold only a small part of the table, so changed pages have to leave the cache in
    // the middle of a transaction.
    ASSERT_TRUE(db.execDML("PRAGMA cache_size=8"));
    Fill(db, 400);
    // Statement journal (a multi-row update that fails half way), a temporary table, a sort
    // larger than the cache, a rollback with spilled pages, VACUUM, persistent journals.
    EXPECT_THROW(db.execDML("UPDATE t SET v = 'MARKER-51d2e8 dup' WHERE id > 10"), CSQLite3Exception);
    ASSERT_TRUE(db.execDML("CREATE TEMP TABLE tmp AS SELECT v || ' temp' AS w FROM t"));
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM (SELECT w FROM tmp ORDER BY random())"), "400");
    ASSERT_TRUE(db.execDML("BEGIN; UPDATE t SET v = v || ' MARKER-51d2e8 changed'; ROLLBACK;"));
    ASSERT_TRUE(db.execDML("VACUUM"));
    ASSERT_TRUE(db.execDML("PRAGMA journal_mode=PERSIST; UPDATE t SET v = v || '+' WHERE id < 50;"));
    ASSERT_TRUE(db.execDML("PRAGMA journal_mode=TRUNCATE; DELETE FROM t WHERE id < 5;"));
    EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
    // 400 rows less ids 1 to 4; the failed update and the rollback must have left the number of
    // rows alone.
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "396");
    db.close();

    ExpectNoPlaintextWritten();
    // Without a journal among the recorded files the search above would say nothing about
    // journals.
    bool sawJournal = false;
    for (const auto& [name, bytes] : recorder.Written()) sawJournal |= name.find("-journal") != std::string::npos;
    EXPECT_TRUE(sawJournal);
}

TEST_F(DbCodecVfs, RollbackWithSpilledPagesRestoresTheData) {
    CSQLite3DB db;
    ASSERT_TRUE(db.open(drive.Path(L"enc.db").c_str(), true));
    Fill(db, 600);
    const std::string before = Digest(db);
    // With five cached pages, changed pages reach the database file before ROLLBACK, so the
    // originals must come back from the encrypted journal and not just from memory. The update
    // adds 60 characters to each row and the delete takes 200 of the 600.
    ASSERT_TRUE(db.execDML("PRAGMA cache_size=5; BEGIN; UPDATE t SET v = v || hex(randomblob(30)); "
                           "DELETE FROM t WHERE id % 3 = 0; ROLLBACK;"));
    EXPECT_EQ(Digest(db), before);
    EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
    db.close();
    ExpectNoPlaintextWritten();
}

// A child process dies inside a commit; then the reference tool and the library each recover the
// file from the same journal, and both must arrive at the state before the transaction.
TEST_F(DbCodecVfs, ChildKilledMidCommitLeavesAJournalTheReferenceReplays) {
    const std::string dbFile = drive.PosixPath("enc.db");
    std::string before;
    {
        CSQLite3DB db;
        ASSERT_TRUE(db.open(drive.Path(L"enc.db").c_str(), true));
        Fill(db, 500);
        before = Digest(db);
        // Closed before the fork: an SQLite connection must not be carried into a child process.
        db.close();
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Dies on the fourth page written to the database file, after the journal is synced.
        recorder.SetWriteFault("enc.db", [](int n) {
            // SIGKILL cannot be caught, so no cleanup runs and the journal stays behind. The fault
            // is set in the child's copy of the recorder only; the parent's goes on without it.
            if (n == 4) raise(SIGKILL);
            return SQLITE_OK;
        });
        CSQLite3DB db;
        db.open(drive.Path(L"enc.db").c_str(), true);
        try {
            db.execDML("BEGIN; UPDATE t SET v = v || ' changed'; DELETE FROM t WHERE id % 2 = 0; COMMIT;");
        } catch (...) {
        }
        // Reached only if the fault never fired. The child then ends as a normal exit, which
        // WIFSIGNALED below reports as a failure, and _exit keeps it from running the rest of the
        // test program.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(std::filesystem::exists(dbFile + "-journal"));
    ExpectNoPlaintextWritten();

    // The reference checks the checksums over the stored images and plays the journal back.
    std::filesystem::copy_file(dbFile, drive.PosixPath("copy.db"));
    std::string records;
    // The replay goes into copy.db, so the database file keeps its half-written state for the
    // library's own recovery further down.
    ASSERT_EQ(DbTestFiles::RunReference({"journal", kDefaultPhrase, dbFile + "-journal", drive.PosixPath("copy.db")},
                                        &records),
              0);
    EXPECT_GT(std::stoi(records), 3);
    ASSERT_EQ(DbTestFiles::RunReference({"decrypt", kDefaultPhrase, drive.PosixPath("copy.db"),
                                         drive.PosixPath("plain.db")}),
              0);
    sqlite3* plain = DbTestFiles::OpenPlain(drive.PosixPath("plain.db"));
    EXPECT_EQ(DbTestFiles::Scalar(plain, "PRAGMA integrity_check"), "ok");
    // The transaction deleted the 250 even ids, so 500 rows mean that it was undone as a whole.
    EXPECT_EQ(DbTestFiles::Scalar(plain, "SELECT count(*) FROM t"), "500");
    sqlite3_close(plain);

    // The library rolls the hot journal back with the right key; another key cannot read.
    CSQLite3DB::SetPassPhrase("wrong");
    {
        CSQLite3DB db;
        // Opening succeeds even with the wrong phrase; the error comes with the first query, which
        // has to read a page.
        ASSERT_TRUE(db.open(drive.Path(L"enc.db").c_str(), true));
        EXPECT_EQ(DbTestFiles::QueryError(db, L"SELECT count(*) FROM t"), SQLITE_NOTADB);
        db.close();
    }
    // The phrase is shared by the whole class, so it is put back before the next open, for this
    // test and those after it.
    CSQLite3DB::SetPassPhrase(kDefaultPhrase);
    CSQLite3DB db;
    ASSERT_TRUE(db.open(drive.Path(L"enc.db").c_str(), true));
    // This first read triggers the rollback of the journal. Equal digests also show that the
    // attempt with the wrong phrase did no lasting harm.
    EXPECT_EQ(Digest(db), before);
    EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
    db.close();
    // The journal may be gone or empty; either way there is nothing left to replay.
    EXPECT_FALSE(std::filesystem::exists(dbFile + "-journal") &&
                 std::filesystem::file_size(dbFile + "-journal") > 0);
}

TEST_F(DbCodecVfs, WalIsRefusedForEncryptedFiles) {
    CSQLite3DB db;
    ASSERT_TRUE(db.open(drive.Path(L"enc.db").c_str(), true));
    Fill(db, 50);
    EXPECT_NE(DbTestFiles::Rows(db, L"PRAGMA journal_mode=WAL"), "wal");
    // Exclusive locking would run WAL without shared memory: the header change is refused.
    ASSERT_TRUE(db.execDML("PRAGMA locking_mode=EXCLUSIVE"));
    {
        // SQLite reports the new mode, then fails to commit the header that would switch.
        std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(L"PRAGMA journal_mode=WAL"));
        int rc = SQLITE_ROW;
        while (rc == SQLITE_ROW) rc = result->nextRow();
        // The low byte is the primary code: an extended code such as SQLITE_IOERR_WRITE, 778,
        // gives 10, SQLITE_IOERR.
        EXPECT_EQ(rc & 0xff, SQLITE_IOERR);
    }
    // The refused switch must leave the connection usable for ordinary commits.
    ASSERT_TRUE(db.execDML("INSERT INTO t(v) VALUES('MARKER-51d2e8 after')"));
    db.close();
    EXPECT_FALSE(std::filesystem::exists(drive.PosixPath("enc.db-wal")));
    CSQLite3DB again;
    ASSERT_TRUE(again.open(drive.Path(L"enc.db").c_str(), true));
    EXPECT_EQ(DbTestFiles::Rows(again, L"SELECT count(*) FROM t"), "51");
    // WAL mode is recorded in the file header, so a new connection would report wal if the switch
    // had reached the file.
    EXPECT_EQ(DbTestFiles::Rows(again, L"PRAGMA journal_mode"), "delete");
    again.close();
}

TEST_F(DbCodecVfs, PageSizeOfANonEmptyEncryptedFileStays) {
    CSQLite3DB db;
    ASSERT_TRUE(db.open(drive.Path(L"enc.db").c_str(), true));
    Fill(db, 100);
    EXPECT_THROW(db.execDML("PRAGMA page_size=4096; VACUUM;"), CSQLite3Exception);
    db.close();
    CSQLite3DB again;
    ASSERT_TRUE(again.open(drive.Path(L"enc.db").c_str(), true));
    EXPECT_EQ(DbTestFiles::Rows(again, L"PRAGMA page_size"), "1024");
    EXPECT_EQ(DbTestFiles::Rows(again, L"PRAGMA integrity_check"), "ok");
    EXPECT_EQ(DbTestFiles::Rows(again, L"SELECT count(*) FROM t"), "100");
    again.close();
}

TEST_F(DbCodecVfs, PlainDatabasesPassThroughUnchanged) {
    CSQLite3DB db;
    ASSERT_TRUE(db.open(drive.Path(L"plain.db").c_str(), false));
    Fill(db, 20);
    EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA page_size"), "1024");
    db.close();
    // Read through the plain SQLite interface, which shows that the file holds ordinary pages, in
    // the page size and encoding the library chooses.
    sqlite3* plain = DbTestFiles::OpenPlain(drive.PosixPath("plain.db"));
    EXPECT_EQ(DbTestFiles::Scalar(plain, "SELECT count(*) FROM t"), "20");
    EXPECT_EQ(DbTestFiles::Scalar(plain, "PRAGMA encoding"), "UTF-16le");
    sqlite3_close(plain);
}

}  // namespace
