// The stored format against the independent reference (Python hashlib + openssl enc), both
// ways, and what SQLite sees through the codec.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/SQLite3Base.h"
#include "support/DbTestFiles.h"
#include "support/TempDrive.h"

namespace {

// The tests below spell this text out again, in WriteSample's wide literal and in the SQL strings,
// so a change here has to be made there as well. Otherwise LooksEncrypted would search for text
// that no row holds.
const char kMarker[] = "MARKER-7f3a9c";
// The first two tests open databases without setting a phrase, so this must equal the phrase the
// library starts with. The same value is handed to the reference tool as its key.
const char kDefaultPhrase[] = "{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}";

class DbFormat : public ::testing::Test {
protected:
    std::wstring Path(const std::wstring& name) const { return drive.Path(name); }
    std::string Posix(const std::string& name) const { return drive.PosixPath(name); }

    // A database written by the library with rows carrying the marker over several pages.
    void WriteSample(const std::wstring& name, bool encrypt) {
        CSQLite3DB db;
        // A failing ASSERT in this helper returns from the helper alone; the calling test carries
        // on with whatever was written so far.
        ASSERT_TRUE(db.open(Path(name).c_str(), encrypt));
        ASSERT_TRUE(db.execDML("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX tv ON t(v);"));
        // One transaction around the 200 inserts, so they reach the file in a single commit
        // instead of one commit per row.
        ASSERT_TRUE(db.execDML("BEGIN"));
        for (int i = 0; i < 200; ++i) {
            ProtoValue params = ProtoValue::MakeArray();
            params.append(i);
            // Each value has 18 characters of marker and " row ", one to three digits and 100 fill
            // characters, so 119 to 121 in total. Stored once in the table and again in the index
            // tv, 200 of them go well past the 10 KB the first test asks for.
            params.append(std::wstring(L"MARKER-7f3a9c row ") + std::to_wstring(i) + std::wstring(100, L'x'));
            ASSERT_TRUE(db.ExcuteModify(L"INSERT INTO t VALUES(?, ?)", params));
        }
        ASSERT_TRUE(db.execDML("COMMIT"));
        db.close();
    }

    TempDrive drive;
};

TEST_F(DbFormat, ReferenceDecryptsWhatTheLibraryWrote) {
    WriteSample(L"lib.db", true);
    const std::string raw = ReadFileBytes(Posix("lib.db"));
    ASSERT_GT(raw.size(), 10 * 1024u);
    EXPECT_TRUE(DbTestFiles::LooksEncrypted(raw, kMarker));
    // The encrypted file must still be whole 1024-byte pages, so the codec may not append anything
    // to the file or to a page.
    EXPECT_EQ(raw.size() % 1024, 0u);

    ASSERT_EQ(DbTestFiles::RunReference({"decrypt", kDefaultPhrase, Posix("lib.db"), Posix("plain.db")}), 0);
    sqlite3* plain = DbTestFiles::OpenPlain(Posix("plain.db"));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(DbTestFiles::Scalar(plain, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(DbTestFiles::Scalar(plain, "SELECT count(*) FROM t WHERE v LIKE 'MARKER-7f3a9c%'"), "200");
    // Page size and encoding come out of the decrypted database header, which shows that the first
    // page was restored along with the rows.
    EXPECT_EQ(DbTestFiles::Scalar(plain, "PRAGMA page_size"), "1024");
    EXPECT_EQ(DbTestFiles::Scalar(plain, "PRAGMA encoding"), "UTF-16le");
    sqlite3_close(plain);
}

TEST_F(DbFormat, LibraryReadsWhatTheReferenceEncrypted) {
    // 512 and 65536 are the smallest and largest page sizes SQLite allows. The header has two
    // bytes for the size and stores 65536 as 1, so that case needs its own handling.
    for (int pageSize : {512, 1024, 4096, 65536}) {
        SCOPED_TRACE(pageSize);
        const std::string plainPath = Posix("src" + std::to_string(pageSize) + ".db");
        const std::string encName = "enc" + std::to_string(pageSize) + ".db";
        sqlite3* plain = DbTestFiles::OpenPlain(plainPath);
        ASSERT_NE(plain, nullptr);
        // The page size has to be set before the first table is created, because a database that
        // already has pages keeps its size. The recursive query counts i from 1 to 300 and adds
        // one row for each.
        const std::string sql = "PRAGMA page_size=" + std::to_string(pageSize) +
                                "; CREATE TABLE t(v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                "WHERE i<300) INSERT INTO t SELECT 'MARKER-7f3a9c ' || i || hex(randomblob(60)) FROM n;";
        ASSERT_EQ(sqlite3_exec(plain, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(plain);
        ASSERT_EQ(DbTestFiles::RunReference({"encrypt", kDefaultPhrase, plainPath, Posix(encName)}), 0);
        EXPECT_TRUE(DbTestFiles::LooksEncrypted(ReadFileBytes(Posix(encName)), kMarker));

        CSQLite3DB db;
        // Widening the name character by character is enough because it is plain ASCII.
        ASSERT_TRUE(db.open(Path(std::wstring(encName.begin(), encName.end())).c_str(), true));
        EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
        EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "300");
        EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA page_size"), std::to_string(pageSize));
        // Writing keeps the file in the format the reference reads.
        ASSERT_TRUE(db.execDML("INSERT INTO t VALUES('MARKER-7f3a9c added')"));
        db.close();
        // The reference writes over the original plain file, whose connection was closed above.
        // Counting 301 rows there means the 300 originals and the added one all survived the round
        // trip.
        ASSERT_EQ(DbTestFiles::RunReference({"decrypt", kDefaultPhrase, Posix(encName), plainPath}), 0);
        plain = DbTestFiles::OpenPlain(plainPath);
        EXPECT_EQ(DbTestFiles::Scalar(plain, "SELECT count(*) FROM t"), "301");
        sqlite3_close(plain);
    }
}

TEST_F(DbFormat, WrongKeyOrNoKeyGivesNotADatabase) {
    WriteSample(L"enc.db", true);
    WriteSample(L"plain.db", false);
    struct Case {
        const wchar_t* file;
        bool encrypt;
        const char* phrase;
        int code;
    } cases[] = {
        {L"enc.db", true, kDefaultPhrase, 0},      {L"enc.db", true, "another phrase", SQLITE_NOTADB},
        {L"enc.db", false, kDefaultPhrase, SQLITE_NOTADB}, {L"plain.db", true, kDefaultPhrase, SQLITE_NOTADB},
        {L"plain.db", false, kDefaultPhrase, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.encrypt << " " << c.phrase);
        // The phrase is static state of the class and has to be in place before open, which is
        // where the connection gets its key.
        CSQLite3DB::SetPassPhrase(c.phrase);
        CSQLite3DB db;
        // Opening succeeds in all five cases, even with the wrong key, since SQLite does not read
        // the file until the first statement. The mismatch shows up in the query below as
        // SQLITE_NOTADB, and 0 stands for a query that worked.
        ASSERT_TRUE(db.open(Path(c.file).c_str(), c.encrypt));
        EXPECT_EQ(DbTestFiles::QueryError(db, L"SELECT count(*) FROM t"), c.code);
        db.close();
    }
    // Puts back the phrase that other tests in the same process rely on.
    CSQLite3DB::SetPassPhrase(kDefaultPhrase);
}

}  // namespace
