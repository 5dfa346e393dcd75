// The file helpers on a database file that a connection of this process is writing: what they
// open and close on it leaves the connection's locks in place, so no other process can write
// in the middle of the transaction.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "db/SQLite3Base.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/ProfileString.h"
#include "qxvannic/FileUtils.h"
#include "support/DbTestFiles.h"
#include "support/TempDrive.h"
#include "tavrin/Md5.h"

namespace {

long OpenDescriptors() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}

// Another process tries to start writing the database at path as SQLite does: a plain file
// through python3's sqlite3 (BEGIN IMMEDIATE), an encrypted one, which that cannot read, by
// taking the write lock on SQLite's reserved byte itself. "held" when it cannot, "free" when it
// can.
const char kPeer[] = R"(
import fcntl, os, sqlite3, sys
path, kind = sys.argv[1], sys.argv[2]
try:
    if kind == "plain":
        sqlite3.connect(path, timeout=0, isolation_level=None).execute("BEGIN IMMEDIATE")
    else:
        fcntl.lockf(os.open(path, os.O_RDWR), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0x40000001)
    print("free")
except sqlite3.OperationalError as e:
    print("held" if str(e) == "database is locked" else e)
except OSError:
    print("held")
)";

std::string Peer(const std::string& path, bool encrypted) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execlp("python3", "python3", "-c", kPeer, path.c_str(), encrypted ? "encrypted" : "plain", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

struct Helper {
    const char* name;
    std::function<bool(TempDrive&, const std::wstring& db)> call;  // true when it did what it should
};

bool Refused(bool done) { return !done && platform::GetLastError() == platform::kErrorSharingViolation; }

const Helper kHelpers[] = {
    {"MoveFile", [](TempDrive& d, const std::wstring& db) { return Refused(platform::MoveFile(db, d.Path(L"moved.db"), false)); }},
    {"DeleteFile", [](TempDrive&, const std::wstring& db) { return Refused(platform::DeleteFile(db)); }},
    {"IsUnheld", [](TempDrive&, const std::wstring& db) { return Refused(platform::IsUnheld(db)); }},
    {"CopyFile from it", [](TempDrive& d, const std::wstring& db) { return platform::CopyFile(db, d.Path(L"copy.db"), true); }},
    {"CopyFile onto it",
     [](TempDrive& d, const std::wstring& db) {
         WriteFileBytes(d.PosixPath("other"), "other");
         return Refused(platform::CopyFile(d.Path(L"other"), db, true));
     }},
    {"GetFileMD5", [](TempDrive&, const std::wstring& db) { return !FileUtils::GetFileMD5(db).empty(); }},
    {"GetFileSize", [](TempDrive&, const std::wstring& db) { return FileUtils::GetFileSize(db) > 0; }},
    {"CMd5::updateFile", [](TempDrive&, const std::wstring& db) { return CMd5().updateFile(db); }},
    {"ReadProfileString",
     [](TempDrive&, const std::wstring& db) {
         wchar_t value[16] = {};
         return platform::ReadProfileString(L"s", L"k", L"none", value, 16, db) == 4;
     }},
};

class DbFileHelpers : public testing::Test {
protected:
    // Starts writing a row of table t in a transaction.
    static bool StartWriting(CSQLite3DB& db) {
        try {
            return db.execDML("CREATE TABLE IF NOT EXISTS t(v); BEGIN IMMEDIATE; INSERT INTO t VALUES(1)");
        } catch (const CSQLite3Exception&) {
            return false;
        }
    }
    bool OpenAndStartWriting(CSQLite3DB& db, const std::wstring& name = L"w.db", bool encrypted = false) {
        return db.open(drive.Path(name).c_str(), encrypted) && StartWriting(db);
    }

    TempDrive drive;
    const std::wstring path = drive.Path(L"w.db");
    const std::string posix = drive.PosixPath("w.db");
};

TEST_F(DbFileHelpers, LeaveAWriteTransactionsLocksInPlace) {
    int n = 0;
    for (const bool encrypted : {false, true}) {
        for (const Helper& helper : kHelpers) {
            SCOPED_TRACE(std::string(helper.name) + (encrypted ? ", encrypted" : ", plain"));
            const std::string name = "w" + std::to_string(n++) + ".db";
            const std::wstring file(name.begin(), name.end());
            const std::string posixFile = drive.PosixPath(name);
            const long descriptors = OpenDescriptors();
            {
                CSQLite3DB db;
                ASSERT_TRUE(OpenAndStartWriting(db, file, encrypted));
                ASSERT_EQ(Peer(posixFile, encrypted), "held");
                EXPECT_TRUE(helper.call(drive, drive.Path(file)));
                EXPECT_EQ(Peer(posixFile, encrypted), "held");
                EXPECT_TRUE(db.execDML("COMMIT"));
                db.close();
            }
            // What the helper left open on the file closes with the connection.
            EXPECT_EQ(OpenDescriptors(), descriptors);
            EXPECT_EQ(Peer(posixFile, encrypted), "free");
        }
    }
}

// Helpers called again and again on an open database keep no more descriptors of it than one
// call does: a refused move or delete keeps none, and what a read parked is taken again.
TEST_F(DbFileHelpers, RepeatedCallsKeepNoMoreOpen) {
    CSQLite3DB db;
    ASSERT_TRUE(OpenAndStartWriting(db));
    for (const Helper& helper : kHelpers) EXPECT_TRUE(helper.call(drive, path)) << helper.name;
    const long descriptors = OpenDescriptors();
    for (int i = 0; i < 10; ++i) {
        for (const Helper& helper : kHelpers) EXPECT_TRUE(helper.call(drive, path)) << helper.name;
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(Peer(posix, false), "held");
    EXPECT_TRUE(db.execDML("COMMIT"));
    db.close();
}

// The rollback journal of a transaction, and the log of a database in WAL mode, are held as the
// database is: a walk, delete or move leaves them where SQLite needs them.
TEST_F(DbFileHelpers, AnOpenDatabasesJournalStays) {
    const struct {
        const wchar_t* name;
        const char* setup;
        const wchar_t* suffix;
    } kModes[] = {{L"journal.db", "PRAGMA journal_mode=DELETE", L"-journal"},
                  {L"wal.db", "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL", L"-wal"}};
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.setup);
        const std::wstring file = drive.Path(mode.name);
        const std::wstring sidecar = file + mode.suffix;
        {
            CSQLite3DB db;
            ASSERT_TRUE(db.open(file.c_str(), false));
            db.execDML(mode.setup);
            ASSERT_TRUE(StartWriting(db));
            ASSERT_TRUE(platform::PathExists(sidecar));
            EXPECT_TRUE(Refused(platform::DeleteFolderContent(platform::Folder::Open(drive.Path(), true))));
            EXPECT_TRUE(Refused(platform::DeleteFile(sidecar)));
            EXPECT_TRUE(Refused(platform::MoveFile(sidecar, drive.Path(L"moved"), false)));
            EXPECT_TRUE(platform::PathExists(sidecar));
            EXPECT_TRUE(db.execDML("COMMIT"));
            if (platform::PathExists(sidecar)) {  // a log that outlives the commit, holding its pages
                EXPECT_TRUE(Refused(platform::DeleteFile(sidecar)));
            }
            db.close();
        }
        CSQLite3DB db;
        ASSERT_TRUE(db.open(file.c_str(), false));
        db.execDML(mode.setup);
        EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "1");
        db.close();
    }
}

// Reads on another thread while connections open, write and close the file again and again.
TEST_F(DbFileHelpers, ReadsOnAnotherThreadWhileConnectionsComeAndGo) {
    const long descriptors = OpenDescriptors();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            FileUtils::GetFileMD5(path);
            CMd5().updateFile(path);
        }
    });
    for (int i = 0; i < 10; ++i) {
        CSQLite3DB db;
        ASSERT_TRUE(OpenAndStartWriting(db));
        EXPECT_EQ(Peer(posix, false), "held");
        EXPECT_TRUE(db.execDML("COMMIT"));
        db.close();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// The file stays protected while any connection of this process still has it open.
TEST_F(DbFileHelpers, ProtectionLastsUntilTheLastConnectionCloses) {
    const long descriptors = OpenDescriptors();
    CSQLite3DB reader, writer;
    ASSERT_TRUE(reader.open(path.c_str(), false));
    ASSERT_TRUE(reader.execDML("CREATE TABLE t(v)"));
    ASSERT_TRUE(writer.open(path.c_str(), false));
    EXPECT_FALSE(FileUtils::GetFileMD5(path).empty());
    reader.close();
    ASSERT_TRUE(StartWriting(writer));
    EXPECT_FALSE(FileUtils::GetFileMD5(path).empty());
    EXPECT_EQ(Peer(posix, false), "held");
    EXPECT_TRUE(writer.execDML("COMMIT"));
    writer.close();
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(Peer(posix, false), "free");
}

}  // namespace
