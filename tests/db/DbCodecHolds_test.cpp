// Database files held open by a connection, here or in another process: never set aside.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "db/SQLite3Base.h"
#include "qxvannic/db/SQLOper.h"
#include "support/DbTestFiles.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"

namespace {

const char kDefaultPhrase[] = "{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}";

enum class Fault { kOtherPhrase, kDamaged };

long OpenDescriptors() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}
enum class Holder { kThisProcess, kOtherProcess };

// A connection to a file in this process, or in a child process that opens it, reports, then
// on a word from the parent inserts a row and exits with 0 when that worked.
class HeldFile {
public:
    HeldFile(Holder holder, const std::wstring& path) : m_holder(holder) {
        if (holder == Holder::kThisProcess) {
            m_db.open(path.c_str(), true);
            return;
        }
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        m_child = fork();
        if (m_child == 0) {
            close(up[0]);
            close(down[1]);
            int status = 1;
            try {
                CSQLite3DB db;
                db.open(path.c_str(), true);
                char c = 'o';
                if (write(up[1], &c, 1) != 1) _exit(2);
                if (read(down[0], &c, 1) != 1) _exit(3);
                if (c == 'w') db.execDML("INSERT INTO t VALUES('from the holder')");
                db.close();
                status = 0;
            } catch (...) {
            }
            _exit(status);
        }
        close(up[1]);
        close(down[0]);
        m_toChild = down[1];
        char c = 0;
        m_ready = read(up[0], &c, 1) == 1;
        close(up[0]);
    }

    bool ready() const { return m_holder == Holder::kThisProcess ? m_db.handle() != nullptr : m_ready; }

    // Writes a row (write true) and lets the file go; true when all of that worked.
    bool Finish(bool write) {
        if (m_holder == Holder::kThisProcess) {
            bool ok = true;
            try {
                if (write) m_db.execDML("INSERT INTO t VALUES('from the holder')");
            } catch (const CSQLite3Exception&) {
                ok = false;
            }
            m_db.close();
            return ok;
        }
        const char c = write ? 'w' : 'q';
        const bool sent = ::write(m_toChild, &c, 1) == 1;
        close(m_toChild);
        int status = -1;
        waitpid(m_child, &status, 0);
        return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    Holder m_holder;
    CSQLite3DB m_db;
    pid_t m_child = -1;
    int m_toChild = -1;
    bool m_ready = false;
};

class DbCodecHolds : public testing::Test {
protected:
    void TearDown() override { CSQLite3DB::SetPassPhrase(kDefaultPhrase); }
    TempDrive drive;
};

TEST_F(DbCodecHolds, AFileOpenElsewhereIsNeverSetAside) {
    int n = 0;
    for (Fault fault : {Fault::kOtherPhrase, Fault::kDamaged}) {
        for (Holder holder : {Holder::kThisProcess, Holder::kOtherProcess}) {
            const bool healthy = fault == Fault::kOtherPhrase;
            SCOPED_TRACE(std::string(healthy ? "other phrase" : "damaged") +
                         (holder == Holder::kThisProcess ? ", held here" : ", held by another process"));
            const std::string name = "h" + std::to_string(n++) + ".db";
            const std::wstring path = drive.Path(std::wstring(name.begin(), name.end()));
            const std::string posix = drive.PosixPath(name);
            if (healthy) {
                CSQLite3DB db;
                ASSERT_TRUE(db.open(path.c_str(), true));
                ASSERT_TRUE(db.execDML("CREATE TABLE t(v); INSERT INTO t VALUES('first')"));
                db.close();
            } else {
                WriteFileBytes(posix, std::string(4096, 'x'));
            }
            HeldFile held(holder, path);
            ASSERT_TRUE(held.ready());
            const std::string before = ReadFileBytes(posix);

            LogCapture log;
            if (healthy) CSQLite3DB::SetPassPhrase("a phrase given by mistake");
            CSQLOper oper;
            EXPECT_FALSE(oper.Load(path, true, 1));
            const auto descriptors = OpenDescriptors();
            EXPECT_FALSE(oper.Load(path, true, 1));  // a failed open keeps nothing open
            EXPECT_EQ(OpenDescriptors(), descriptors);
            EXPECT_FALSE(oper.IsOpen());
            EXPECT_EQ(oper.LoadError(), SQLITE_BUSY);
            EXPECT_TRUE(log.Contains(L"is open in another connection"));
            EXPECT_TRUE(ReadFileBytes(posix) == before) << "the file changed";
            EXPECT_FALSE(std::filesystem::exists(posix + ".malform"));

            // The holder goes on writing; once it has let go, the file is set aside as before.
            EXPECT_TRUE(held.Finish(healthy));
            EXPECT_TRUE(oper.Load(path, true, 1));
            EXPECT_EQ(oper.LoadError(), 0);
            EXPECT_TRUE(oper.Close());
            CSQLite3DB::SetPassPhrase(kDefaultPhrase);
            ASSERT_TRUE(std::filesystem::exists(posix + ".malform"));
            if (healthy) {
                CSQLite3DB db;
                ASSERT_TRUE(db.open(drive.Path(std::wstring(name.begin(), name.end()) + L".malform").c_str(), true));
                EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "2");
                db.close();
            }
        }
    }
}

// The code of a failed open names its cause, also after another failure.
TEST_F(DbCodecHolds, LoadErrorIsThatOfTheLastOpen) {
    WriteFileBytes(drive.PosixPath("file"), "not a folder");
    const std::wstring path = drive.Path(L"h.db");
    CSQLite3DB holder;
    ASSERT_TRUE(holder.open(path.c_str(), true));
    ASSERT_TRUE(holder.execDML("CREATE TABLE t(v)"));
    CSQLite3DB::SetPassPhrase("a phrase given by mistake");
    CSQLOper oper;
    EXPECT_FALSE(oper.Load(path, true, 1));
    EXPECT_EQ(oper.LoadError(), SQLITE_BUSY);
    EXPECT_FALSE(oper.Load(drive.Path(L"file\\x.db"), true, 1));  // no folder can be made there
    EXPECT_EQ(oper.LoadError(), SQLITE_CANTOPEN);
    EXPECT_TRUE(oper.Load(drive.Path(L"fresh.db"), true, 1));
    EXPECT_EQ(oper.LoadError(), 0);
    EXPECT_TRUE(oper.Close());
    holder.close();
}

// python3's sqlite3, another program that takes no holds of ours, in a transaction on a plain
// file (reading, or writing a row) until a line comes on its input; then it commits and prints
// the row count.
const char kOtherProgram[] = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
if sys.argv[2] == "write":
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT INTO t VALUES('from the other program')")
else:
    db.execute("BEGIN")
    db.execute("SELECT count(*) FROM t").fetchall()
print("held", flush=True)
sys.stdin.readline()
db.execute("COMMIT")
print(db.execute("SELECT count(*) FROM t").fetchone()[0], flush=True)
)py";

// A plain file that another program is reading or writing, opened with a key by mistake, is
// left where it is: the open fails with 5 and the program's commit lands in the file.
TEST_F(DbCodecHolds, AFileAnotherProgramIsUsingIsNeverSetAside) {
    for (const char* mode : {"read", "write"}) {
        SCOPED_TRACE(mode);
        const std::string name = std::string(mode) + ".db";
        const std::wstring path = drive.Path(std::wstring(name.begin(), name.end()));
        const std::string posix = drive.PosixPath(name);
        {
            CSQLite3DB db;
            ASSERT_TRUE(db.open(path.c_str(), false));
            ASSERT_TRUE(db.execDML("CREATE TABLE t(v); INSERT INTO t VALUES('first')"));
            db.close();
        }
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("python3", "python3", "-c", kOtherProgram, posix.c_str(), mode, nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FILE* answers = fdopen(out[0], "r");
        char line[64] = {};
        ASSERT_TRUE(fgets(line, sizeof line, answers));
        EXPECT_STREQ(line, "held\n");

        CSQLOper oper;
        EXPECT_FALSE(oper.Load(path, true, 1));
        EXPECT_EQ(oper.LoadError(), SQLITE_BUSY);
        EXPECT_FALSE(std::filesystem::exists(posix + ".malform"));

        EXPECT_EQ(write(in[1], "\n", 1), 1);
        close(in[1]);
        ASSERT_TRUE(fgets(line, sizeof line, answers));
        fclose(answers);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_STREQ(line, std::string(mode) == "write" ? "2\n" : "1\n");
        CSQLite3DB db;
        ASSERT_TRUE(db.open(path.c_str(), false));
        EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), line[0] == '2' ? "2" : "1");
        db.close();
    }
}

}  // namespace
