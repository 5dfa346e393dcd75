// Writers sharing one database file at once, workers of this process and another program's
// connection: every change answered as done is there, and the other program's too.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "SQLMgrTestSupport.h"
#include "SQLOperTestSupport.h"
#include "db/SQLite3Base.h"
#include "support/DbTestFiles.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

using sqltest::Array;
using sqltest::Object;
using sqltest::PumpUntil;
using sqltest::RecordingNotify;

namespace {

constexpr int kRequests = 200;

const wchar_t kSchema[] = L"create table if not exists t(w integer, n integer, primary key(w, n))";

// python3's sqlite3 inserting rows (w = -1) one transaction each, as another program would.
const char kOtherProgram[] = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
db.execute("create table if not exists t(w integer, n integer, primary key(w, n))")
for n in range(int(sys.argv[2])):
    db.execute("BEGIN IMMEDIATE")
    db.execute("insert into t values(-1, ?)", (n,))
    db.execute("COMMIT")
)py";

enum class Peer { kNone, kOtherProgram, kProcessOfOurs };

// Another process writing the file: python3's sqlite3 on a plain one, this library's wrapper on
// an encrypted one. Started before the workers open it.
pid_t StartPeer(Peer peer, const TempDrive& drive) {
    if (peer == Peer::kNone) return -1;
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (peer == Peer::kOtherProgram) {
        const std::string count = std::to_string(kRequests);
        execlp("python3", "python3", "-c", kOtherProgram, drive.PosixPath("shared.db").c_str(), count.c_str(), nullptr);
        _exit(127);
    }
    try {
        CSQLite3DB db;
        if (!db.open(drive.Path(L"shared.db").c_str(), true)) _exit(1);
        db.execDML(CodeConversion::w2utf8(kSchema).c_str());
        for (int n = 0; n < kRequests; ++n) {
            db.execDML("BEGIN IMMEDIATE");
            db.execDML(("insert into t values(-1, " + std::to_string(n) + ")").c_str());
            db.execDML("COMMIT");
        }
        db.close();
    } catch (const CSQLite3Exception&) {
        _exit(1);
    }
    _exit(0);
}

struct Worker {
    RecordingNotify notify;
    CSQLMgr mgr;
    std::vector<CRefPtr<ProtoValueCount>> requests;
};

TEST(SQLMgrSameFile, WritersAtOnceLoseNoChangeAnsweredAsDone) {
    const struct {
        const char* name;
        bool encrypted;
        int workers;
        Peer peer;
    } cases[] = {
        {"two workers, encrypted file", true, 2, Peer::kNone},
        {"two workers and another process, encrypted file", true, 2, Peer::kProcessOfOurs},
        {"a worker and another program, plain file", false, 1, Peer::kOtherProgram},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDrive drive{L'T'};
        const std::wstring path = drive.Path(L"shared.db");
        const pid_t peer = StartPeer(c.peer, drive);
        std::vector<std::unique_ptr<Worker>> workers;
        for (int w = 0; w < c.workers; ++w) {
            workers.push_back(std::make_unique<Worker>());
            Worker& worker = *workers.back();
            worker.mgr.SetNotify(&worker.notify);
            worker.mgr.StartThread();
            CRefPtr<ProtoValueCount> open(new ProtoValueCount(
                Object({{L"strDBLocalPath", path},
                        {L"noEncrypt", c.encrypted ? 0 : 1},
                        {L"strSqlList", Array({kSchema})}})));
            worker.mgr.PostMsg(SQL_MSG_OPEN, 0, 0, open);
            ASSERT_TRUE(PumpUntil([&] { return worker.notify.Count("loaded") == 1; }));
            ASSERT_TRUE(worker.mgr.IsOpen());
        }
        for (int n = 0; n < kRequests; ++n) {
            for (int w = 0; w < c.workers; ++w) {
                CRefPtr<ProtoValueCount> request(new ProtoValueCount(Object(
                    {{L"strSql", L"insert into t values(?, ?)"}, {L"params", Array({w, n})}, {L"bCommit", n % 3 == 0 ? 1 : 0}})));
                workers[w]->mgr.PostMsg(SQL_MSG_MODIFY, 0, 0, request);
                workers[w]->requests.push_back(request);
            }
        }
        for (auto& worker : workers)
            ASSERT_TRUE(PumpUntil([&] { return worker->notify.Count("modify") >= kRequests; }, 120000));
        if (peer > 0) {
            int status = 0;
            ASSERT_EQ(peer, waitpid(peer, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process failed";
        }
        for (auto& worker : workers) {
            worker->mgr.CommitAndClose();
            EXPECT_EQ(worker->notify.Count("closed"), 0u);
        }
        CSQLite3DB db;
        ASSERT_TRUE(db.open(path.c_str(), c.encrypted));
        int done = 0;
        for (int w = 0; w < c.workers; ++w) {
            for (int n = 0; n < kRequests; ++n) {
                if (workers[w]->requests[n]->value()[L"code"].integer() != 0) continue;
                ++done;
                EXPECT_EQ(DbTestFiles::Rows(db, L"select count(*) from t where w = " + std::to_wstring(w) +
                                                    L" and n = " + std::to_wstring(n)),
                          "1")
                    << "worker " << w << ", change " << n << ": answered as done, not there";
            }
        }
        EXPECT_EQ(done, c.workers * kRequests) << "a busy file must make the writer wait, not fail";
        EXPECT_EQ(DbTestFiles::Rows(db, L"select count(*) from t where w >= 0"), std::to_string(done));
        if (peer > 0) EXPECT_EQ(DbTestFiles::Rows(db, L"select count(*) from t where w = -1"), std::to_string(kRequests));
        EXPECT_EQ(DbTestFiles::Rows(db, L"pragma integrity_check"), "ok");
        db.close();
    }
}

}  // namespace
