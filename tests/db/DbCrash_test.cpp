// Database work that meets a fault at one of its writes in turn: a kill of the process, an I/O
// error of that write alone, or of every write (or sync) from it on (a device gone). The file
// left behind opens with its key, passes integrity_check, is never set aside, and holds exactly
// the steps reported done: none that failed, none lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "db/SQLite3Base.h"
#include "qxvannic/db/SQLOper.h"
#include "support/DbTestFiles.h"
#include "support/RecorderVfs.h"
#include "support/TempDrive.h"

namespace {

const char kDefaultPhrase[] = "{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}";
const char kNewPhrase[] = "the new key";

// The connection a scenario works through: the wrapper, or the operations object.
struct Session {
    std::unique_ptr<CSQLite3DB> db;
    std::unique_ptr<CSQLOper> oper;
};
// One step of work; true once its change is reported done.
using Step = std::function<bool(Session&)>;

Step Sql(const std::string& sql) {
    return [sql](Session& s) {
        try {
            return s.db->execDML(sql.c_str());
        } catch (const CSQLite3Exception&) {
            return false;
        }
    };
}

Step Modify(const std::wstring& sql) {
    return [sql](Session& s) { return s.oper->ExcuteModify(sql); };
}

// n rows of 300 random bytes for tx, more than the page cache holds.
std::string InsertRows(int tx, int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
           ") INSERT INTO t SELECT " + std::to_string(tx) + ", randomblob(300) FROM n";
}

// A transaction that adds rows and rewrites the first ones.
Step Transaction(int tx, int n) {
    return Sql("BEGIN; " + InsertRows(tx, n) + "; UPDATE t SET v=randomblob(310) WHERE tx=0; COMMIT;");
}

std::vector<Step> InsertsAndVacuum() {
    return {Transaction(1, 40), Transaction(2, 40), Sql("DELETE FROM t WHERE tx=1"), Sql("VACUUM"), Transaction(3, 5)};
}

struct Scenario {
    const char* name;
    bool encrypted;
    const char* journalMode;  // for the wrapper's connection
    bool throughOper;
    std::vector<Step> steps;
    int rekeyStep;  // the step that puts the file under kNewPhrase; -1 for none
    bool newFile = false;  // the steps start without a file
};

const Scenario kScenarios[] = {
    {"plain", false, "delete", false, InsertsAndVacuum(), -1},
    {"encrypted", true, "delete", false, InsertsAndVacuum(), -1},
    {"encrypted_truncate", true, "truncate", false, InsertsAndVacuum(), -1},
    {"encrypted_persist", true, "persist", false, InsertsAndVacuum(), -1},
    {"rekey", true, "delete", false, {Transaction(1, 40), Sql(std::string("PRAGMA rekey='") + kNewPhrase + "'"),
                                      Transaction(2, 20)}, 1},
    {"operations", true, "delete", true,
     {Modify(L"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<40) "
             L"INSERT INTO t SELECT 1, randomblob(300) FROM n"),
      Modify(L"UPDATE t SET v=randomblob(310) WHERE tx=0"), Modify(L"PRAGMA rekey='the new key'"),
      Modify(L"DELETE FROM t WHERE tx=1")},
     2},
    {"encrypted_new_file", true, "delete", false, {Sql("CREATE TABLE t(tx, v)"), Transaction(1, 40), Transaction(2, 40)},
     -1, true},
};

// At one write: a kill, an I/O error of that write, or of every write from it on; or an I/O
// error of every sync from one on.
enum class Fault { kKill, kIoErrorOnce, kIoErrorOnwards, kSyncErrorOnwards };

// What the child tells the parent, one byte each.
constexpr char kStepDone = 'x';
constexpr char kStepFailed = 'f';
constexpr char kFaultNeverMet = 'n';

class DbCrash : public ::testing::TestWithParam<std::tuple<int, Fault>> {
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

    struct Outcome {
        int done = 0;             // steps reported done
        bool failed = false;      // a step reported failure (the child stopped there)
        bool faultMet = true;     // the fault's write came
        bool asPlanned = false;   // the child ended as the fault should end it
    };

    // Runs the steps in a child whose faultAt-th write meets the fault (0: none); the child
    // stops at the first step that fails.
    Outcome RunChild(const Scenario& s, size_t steps, Fault fault, int faultAt) {
        Outcome out;
        int report[2];
        if (pipe(report) != 0) return out;
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            const auto tell = [&](char c) {
                if (write(report[1], &c, 1) != 1) _exit(4);
            };
            RecorderVfs recorder;
            bool met = false;
            const auto failing = [&met, fault, faultAt](int n) {
                if (n < faultAt || (n > faultAt && fault == Fault::kIoErrorOnce)) return SQLITE_OK;
                met = true;
                if (fault == Fault::kKill) raise(SIGKILL);
                return fault == Fault::kSyncErrorOnwards ? SQLITE_IOERR_FSYNC : SQLITE_IOERR_WRITE;
            };
            if (faultAt > 0 && fault == Fault::kSyncErrorOnwards) recorder.SetSyncFault("", failing);
            else if (faultAt > 0) recorder.SetWriteFault("", failing);
            Session session;
            CSQLite3DB::SetPassPhrase(kDefaultPhrase);
            if (s.throughOper) {
                session.oper = std::make_unique<CSQLOper>();
                if (!session.oper->Load(path, s.encrypted, 0) || !session.oper->ExcuteModify(L"PRAGMA cache_size=8"))
                    _exit(3);
            } else {
                session.db = std::make_unique<CSQLite3DB>();
                try {
                    session.db->open(path.c_str(), s.encrypted);
                    session.db->execDML((std::string("PRAGMA cache_size=8; PRAGMA journal_mode=") + s.journalMode).c_str());
                } catch (const CSQLite3Exception&) {
                    _exit(3);
                }
            }
            for (size_t k = 0; k < steps; ++k) {
                if (!s.steps[k](session)) {
                    tell(kStepFailed);
                    break;
                }
                tell(kStepDone);
            }
            if (!met) tell(kFaultNeverMet);
            _exit(0);
        }
        close(report[1]);
        char byte;
        while (read(report[0], &byte, 1) == 1) {
            out.done += byte == kStepDone;
            out.failed = out.failed || byte == kStepFailed;
            out.faultMet = out.faultMet && byte != kFaultNeverMet;
        }
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        out.asPlanned = !out.faultMet ? exited : fault == Fault::kKill ? killed : exited;
        return out;
    }

    void Run(const Scenario& s, Fault fault) {
        path = drive.Path(L"crash.db");
        const std::string posix = drive.PosixPath("crash.db");
        const auto restart = [&] {
            if (s.newFile) std::filesystem::remove(posix);
            else std::filesystem::copy_file(posix + ".start", posix, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::remove(posix + "-journal");
        };
        if (!s.newFile) {
            CSQLite3DB db;
            Open(db, s.encrypted, kDefaultPhrase);
            db.execDML("CREATE TABLE t(tx, v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30) "
                       "INSERT INTO t SELECT 0, randomblob(300) FROM n;");
            db.close();
            std::filesystem::copy_file(posix, posix + ".start");
        }
        // The state after each number of steps, from runs without a fault.
        restart();
        std::vector<std::string> states = {AnyKeyState(s.encrypted)};
        for (size_t k = 1; k <= s.steps.size(); ++k) {
            restart();
            const Outcome clean = RunChild(s, k, fault, 0);
            ASSERT_TRUE(clean.asPlanned && clean.done == int(k) && !clean.failed);
            states.push_back(AnyKeyState(s.encrypted));
            ASSERT_EQ(states.back().compare(0, 4, "new ") == 0, s.rekeyStep >= 0 && int(k) > s.rekeyStep);
            ASSERT_NE(states.back().find("ok "), std::string::npos) << states.back();
        }

        int faults = 0;
        for (int faultAt = 1;; ++faultAt) {
            SCOPED_TRACE("fault at write " + std::to_string(faultAt));
            restart();
            const Outcome run = RunChild(s, s.steps.size(), fault, faultAt);
            ASSERT_TRUE(run.asPlanned);
            if (!run.faultMet) break;
            ++faults;
            if (fault != Fault::kKill) {
                EXPECT_TRUE(run.failed) << "an I/O error that no step reported";
            }
            // A first look with a wrong key (the host's mistake) plays a journal back but changes
            // nothing; a new file that was never committed reads as empty under any key.
            if (s.encrypted) {
                const std::string wrong = State(true, "a wrong key");
                EXPECT_TRUE(wrong.empty() || (s.newFile && wrong == states[0])) << wrong;
            }
            const std::string state = AnyKeyState(s.encrypted);
            // A killed step may have been done without being reported; a failed one must not,
            // but for the engine's own rule: in the truncate and persist journal modes a sync
            // that fails after the commit point fails a commit that has happened.
            const bool mayBeDone = fault == Fault::kKill ||
                                   (fault == Fault::kSyncErrorOnwards && std::string(s.journalMode) != "delete");
            const bool asReported = state == states[size_t(run.done)];
            const bool unreported = mayBeDone && size_t(run.done) + 1 < states.size() &&
                                    state == states[size_t(run.done) + 1];
            EXPECT_TRUE(asReported || unreported) << "steps reported done " << run.done << ": " << state
                                                  << "\nexpected " << states[size_t(run.done)];
            // The host's way back in: the file is never set aside after a fault.
            CSQLite3DB::SetPassPhrase(state.compare(0, 4, "new ") == 0 ? kNewPhrase : kDefaultPhrase);
            CSQLOper oper;
            EXPECT_TRUE(oper.Load(path, s.encrypted, 1));
            oper.Close();
            CSQLite3DB::SetPassPhrase(kDefaultPhrase);
            EXPECT_FALSE(std::filesystem::exists(posix + ".malform"));
            if (HasFailure()) return;
        }
        EXPECT_GT(faults, int(s.steps.size()));
    }

    TempDrive drive;
    std::wstring path;
};

TEST_P(DbCrash, ReportedStepsAreThereAndNoOthers) { Run(kScenarios[std::get<0>(GetParam())], std::get<1>(GetParam())); }

const char* FaultName(Fault f) {
    switch (f) {
    case Fault::kKill: return "kill";
    case Fault::kIoErrorOnce: return "io_error_once";
    case Fault::kIoErrorOnwards: return "io_error_onwards";
    case Fault::kSyncErrorOnwards: return "sync_error_onwards";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DbCrash,
                         ::testing::Combine(::testing::Range(0, int(std::size(kScenarios))),
                                            ::testing::Values(Fault::kKill, Fault::kIoErrorOnce, Fault::kIoErrorOnwards,
                                                              Fault::kSyncErrorOnwards)),
                         [](const testing::TestParamInfo<std::tuple<int, Fault>>& info) {
                             return std::string(kScenarios[std::get<0>(info.param)].name) + "_" +
                                    FaultName(std::get<1>(info.param));
                         });

}  // namespace
