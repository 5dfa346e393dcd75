// A process killed before each write of its database work in turn: the file it leaves opens
// with its key, passes integrity_check and holds every change reported as done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/SQLite3Base.h"
#include "qxvannic/db/SQLOper.h"
#include "support/DbTestFiles.h"
#include "support/RecorderVfs.h"
#include "support/TempDrive.h"

namespace {

const char kDefaultPhrase[] = "{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}";
const char kNewPhrase[] = "the new key";

// Steps of work on an open database; each returns once its change is committed.
using Steps = std::vector<std::function<void(CSQLite3DB&)>>;

void Exec(CSQLite3DB& db, const std::string& sql) { db.execDML(sql.c_str()); }

// A transaction of n rows of 300 random bytes for tx, larger than the page cache.
std::string InsertRows(int tx, int n) {
    return "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
           ") INSERT INTO t SELECT " + std::to_string(tx) + ", randomblob(300) FROM n; UPDATE t SET v=randomblob(310) "
           "WHERE tx=0; COMMIT;";
}

Steps InsertsAndVacuum() {
    return {
        [](CSQLite3DB& db) { Exec(db, InsertRows(1, 40)); },
        [](CSQLite3DB& db) { Exec(db, InsertRows(2, 40)); },
        [](CSQLite3DB& db) { Exec(db, "DELETE FROM t WHERE tx=1"); },
        [](CSQLite3DB& db) { Exec(db, "VACUUM"); },
        [](CSQLite3DB& db) { Exec(db, InsertRows(3, 5)); },
    };
}

struct Scenario {
    const char* name;
    bool encrypted;
    const char* journalMode;
    Steps steps;
    int rekeyStep;  // the step after which the file is under kNewPhrase; -1 for none
};

class DbCrash : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override { CSQLite3DB::SetPassPhrase(kDefaultPhrase); }

    void Open(CSQLite3DB& db, bool encrypted, const char* phrase) {
        CSQLite3DB::SetPassPhrase(phrase);
        db.open(path.c_str(), encrypted);
        CSQLite3DB::SetPassPhrase(kDefaultPhrase);
    }

    // What the file holds, as text; "" when it does not open with the phrase.
    std::string State(bool encrypted, const char* phrase) {
        CSQLite3DB db;
        Open(db, encrypted, phrase);
        std::string state;
        try {
            state = DbTestFiles::Rows(db, L"PRAGMA integrity_check") + " " +
                    DbTestFiles::Rows(db, L"SELECT tx, count(*), count(DISTINCT v) FROM t GROUP BY tx ORDER BY tx");
        } catch (const CSQLite3Exception& e) {
            state = e.code() == SQLITE_NOTADB ? "" : "error " + std::to_string(e.code());
        }
        db.close();
        return state;
    }

    // State under the old key, else under the new one (marked).
    std::string AnyKeyState(bool encrypted) {
        const std::string old = State(encrypted, kDefaultPhrase);
        return old.empty() && encrypted ? "new key: " + State(true, kNewPhrase) : old;
    }

    // Runs the steps in a child killed before its killAt-th write (0: never); the number of
    // steps it reported done, -1 when it ended otherwise than as planned.
    int RunChild(const Scenario& s, int killAt, bool* finished) {
        int report[2];
        if (pipe(report) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            RecorderVfs recorder;
            if (killAt > 0)
                recorder.SetWriteFault("", [killAt](int n) {
                    if (n == killAt) raise(SIGKILL);
                    return 0;
                });
            try {
                CSQLite3DB db;
                Open(db, s.encrypted, kDefaultPhrase);
                Exec(db, std::string("PRAGMA cache_size=8; PRAGMA journal_mode=") + s.journalMode);
                for (const auto& step : s.steps) {
                    step(db);
                    if (write(report[1], "x", 1) != 1) _exit(4);
                }
                db.close();
            } catch (...) {
                _exit(3);
            }
            _exit(0);
        }
        close(report[1]);
        int done = 0;
        char byte;
        while (read(report[0], &byte, 1) == 1) ++done;
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        *finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        return *finished || killed ? done : -1;
    }

    void Run(const Scenario& s) {
        path = drive.Path(L"crash.db");
        const std::string posix = drive.PosixPath("crash.db");
        // The state after each step, from a run that is not killed.
        std::vector<std::string> states;
        std::vector<std::string> files;
        {
            std::filesystem::remove(posix);
            CSQLite3DB db;
            Open(db, s.encrypted, kDefaultPhrase);
            Exec(db, "CREATE TABLE t(tx, v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30) "
                     "INSERT INTO t SELECT 0, randomblob(300) FROM n;");
            db.close();
            std::filesystem::copy_file(posix, posix + ".start");
        }
        states.push_back(AnyKeyState(s.encrypted));
        bool finished = false;
        ASSERT_EQ(RunChild(s, 0, &finished), int(s.steps.size()));
        ASSERT_TRUE(finished);
        // Every step's state, replayed one step at a time in a child killed right after it.
        for (size_t k = 1; k <= s.steps.size(); ++k) {
            std::filesystem::copy_file(posix + ".start", posix, std::filesystem::copy_options::overwrite_existing);
            Scenario part = s;
            part.steps.resize(k);
            ASSERT_EQ(RunChild(part, 0, &finished), int(k));
            states.push_back(AnyKeyState(s.encrypted));
            ASSERT_EQ(states.back().substr(0, states.back().find(' ') + 1) == "new ", s.rekeyStep >= 0 && int(k) > s.rekeyStep);
        }
        for (const std::string& state : states) ASSERT_NE(state.find("ok "), std::string::npos) << state;

        int kills = 0;
        for (int killAt = 1;; ++killAt) {
            SCOPED_TRACE("killed before write " + std::to_string(killAt));
            std::filesystem::copy_file(posix + ".start", posix, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::remove(posix + "-journal");
            const int done = RunChild(s, killAt, &finished);
            ASSERT_GE(done, 0);
            if (finished) break;
            ++kills;
            const std::string state = AnyKeyState(s.encrypted);
            // The host's way back in: the file is never set aside after a crash.
            {
                CSQLite3DB::SetPassPhrase(state.compare(0, 4, "new ") == 0 ? kNewPhrase : kDefaultPhrase);
                CSQLOper oper;
                EXPECT_TRUE(oper.Load(path, s.encrypted, 1));
                oper.Close();
                CSQLite3DB::SetPassPhrase(kDefaultPhrase);
                EXPECT_FALSE(std::filesystem::exists(posix + ".malform"));
            }
            const bool asReported = state == states[size_t(done)];
            const bool oneMore = size_t(done) + 1 < states.size() && state == states[size_t(done) + 1];
            EXPECT_TRUE(asReported || oneMore) << "steps done " << done << ": " << state << "\nexpected "
                                               << states[size_t(done)];
            if (HasFailure()) return;
        }
        EXPECT_GT(kills, int(s.steps.size()));
    }

    TempDrive drive;
    std::wstring path;
};

const Scenario kScenarios[] = {
    {"plain", false, "delete", InsertsAndVacuum(), -1},
    {"encrypted", true, "delete", InsertsAndVacuum(), -1},
    {"encrypted_truncate", true, "truncate", InsertsAndVacuum(), -1},
    {"encrypted_persist", true, "persist", InsertsAndVacuum(), -1},
    {"rekey",
     true,
     "delete",
     {[](CSQLite3DB& db) { Exec(db, InsertRows(1, 40)); },
      [](CSQLite3DB& db) { Exec(db, std::string("PRAGMA rekey='") + kNewPhrase + "'"); },
      [](CSQLite3DB& db) { Exec(db, InsertRows(2, 20)); }},
     1},
};

TEST_P(DbCrash, ReportedChangesSurviveAKillAtAnyWrite) { Run(kScenarios[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Scenarios, DbCrash, ::testing::Range(0, int(std::size(kScenarios))),
                         [](const testing::TestParamInfo<int>& info) { return kScenarios[info.param].name; });

}  // namespace
