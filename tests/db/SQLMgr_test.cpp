#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SQLMgrTestSupport.h"
#include "SQLOperTestSupport.h"
#include "platform/Clock.h"
#include "qxvannic/db/SQLDataCenter.h"
#include "qxvannic/db/SQLMgr.h"
#include "support/LogCapture.h"
#include "support/ThreadStats.h"
#include "tavrin/MainThreadTask.h"

using sqltest::Array;
using sqltest::Call;
using sqltest::CountRows;
using sqltest::Hook;
using sqltest::Object;
using sqltest::PumpUntil;
using sqltest::RecordingNotify;

namespace {

// Start of the manual tick count. It stands still until a test calls Advance, so the commit window
// can't run out because a machine is slow.
constexpr uint32_t kStartTick = 1000000;

// Lets the worker run for a while and everything posted reach the main thread.
void Settle(int ms = 100) {
    // There is no condition to wait for. It gives unwanted callbacks the time to show up before a
    // test checks that none came.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) PumpMainLoop(5);
}

// A second connection in the middle of a read: until released, a commit of the worker's
// cannot take the file.
class BlockingReader {
public:
    explicit BlockingReader(const std::wstring& path) {
        m_db.open(path.c_str(), true);
        m_rows.reset(m_db.ExcuteQuery(L"select * from t"));
        EXPECT_FALSE(m_rows->eof());
    }
    ~BlockingReader() { Release(); }
    void Release() {
        m_rows.reset();
        m_db.close();
    }

private:
    CSQLite3DB m_db;
    std::unique_ptr<CSQLite3Result> m_rows;
};

// A record that counts its deaths.
struct CountedRecord : ISQLBaseData {
    explicit CountedRecord(std::atomic<int>* d) : deaths(d) {}
    ~CountedRecord() override { ++*deaths; }
    std::atomic<int>* deaths;
};

// The primary key and the unique name give tests two ways to make an insert fail. Table u has no
// constraints and serves to count what ran.
const wchar_t kSchema[] = L"create table t(id integer primary key, name text unique);create table u(x)";

class SQLMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Switched before the manager exists, so it never sees a real tick value next to manual
        // ones.
        platform::clock::UseManual(kStartTick);
        mgr = std::make_unique<CSQLMgr>();
        mgr->SetNotify(&notify);
    }
    void TearDown() override {
        // Order matters: the manager is closed and deleted first, then the loop is pumped so
        // answers already posted reach notify while it still exists, and real time comes back
        // last.
        if (mgr) mgr->CloseImmediately();
        mgr.reset();
        Settle(20);
        platform::clock::UseReal();
    }

    std::wstring DbPath() const { return drive.Path(L"data\\game.db"); }

    CRefPtr<ProtoValueCount> Post(int msg, const ProtoValue& value, unsigned wParam = 0) {
        CRefPtr<ProtoValueCount> request(new ProtoValueCount(value));
        mgr->PostMsg(msg, wParam, 0, request);
        return request;
    }
    // Starts the worker and opens the database with the schema and a set-up script.
    void OpenDb(const wchar_t* setUp = L"") {
        mgr->StartThread();
        Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", DbPath()}, {L"strSqlList", Array({kSchema, setUp})}}));
        ASSERT_TRUE(PumpUntil([&] { return notify.Count("loaded") == 1; }));
    }
    // Waits until the worker has finished every message posted before: an open request on the
    // open database answers through a probe of its own.
    void Sync() {
        RecordingNotify probe;
        mgr->SetNotify(&probe);
        Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", DbPath()}}));
        EXPECT_TRUE(PumpUntil([&] { return probe.Count("loaded") == 1; }));
        mgr->SetNotify(&notify);
    }
    // Posts a modification and waits until it has run to its end.
    CRefPtr<ProtoValueCount> Modify(const ProtoValue& value, size_t answers = 1, unsigned wParam = 0) {
        const size_t before = notify.Count("modify");
        auto request = Post(SQL_MSG_MODIFY, value, wParam);
        EXPECT_TRUE(PumpUntil([&] { return notify.Count("modify") == before + answers; }));
        Sync();
        return request;
    }
    CRefPtr<ProtoValueCount> Insert(int id, const wchar_t* name) {
        return Modify(Object({{L"strSql", L"insert into t values(?, ?)"}, {L"params", Array({id, name})}}));
    }
    long long Committed() const { return CountRows(DbPath(), L"t"); }

    TempDrive drive{L'T'};
    // Declared before mgr and so destroyed after it, because the manager holds its address.
    RecordingNotify notify;
    std::unique_ptr<CSQLMgr> mgr;
};

}  // namespace

TEST_F(SQLMgrTest, OpenRunsScriptsAndSkipsTheRestOfAFailingOne) {
    LogCapture log;
    mgr->StartThread();
    // A request with an empty path is dropped without an answer, so the single "loaded" below
    // belongs to the second one.
    Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", L""}}));
    Post(SQL_MSG_OPEN,
         Object({{L"strDBLocalPath", DbPath()},
                 {L"strSql", L"create table a(x)"},
                 {L"strSqlList", Array({L"create table b(x);insert into b values(1);",
                                        L"insert into b values(2);insert into nowhere values(1);insert into b values(3)",
                                        L"insert into b values(4)"})}}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("loaded") == 1; }));
    Settle(50);
    EXPECT_EQ(notify.Count("loaded"), 1u);  // the empty path answered nothing
    const Call loaded = notify.Calls().front();
    EXPECT_TRUE(loaded.onMain);
    // The request carries the address of its notify object as an integer, which is how the answer
    // finds its receiver later on the main thread.
    EXPECT_EQ(loaded.request->value()[L"pNotify"].integer(), static_cast<long long>(reinterpret_cast<uintptr_t>(&notify)));
    EXPECT_TRUE(mgr->IsOpen());
    mgr->CommitAndClose();
    // The failing statement ends its own script, so 3 is missing, but the 2 before it stays and
    // the next script still adds 4.
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select sum(x) from b"), 1 + 2 + 4);  // 3 came after the failure
    EXPECT_EQ(CountRows(DbPath(), L"a"), 0);
    EXPECT_EQ(log.Count(L"数据库操作出现异常，回滚事务"), 1u);  // trailing ";" makes no failure
}

TEST_F(SQLMgrTest, OpenSetsADamagedFileAsideAndOpensAFreshOne) {
    const std::string folder = drive.PosixPath("data");
    std::filesystem::create_directories(folder);
    // 4096 bytes of 'x' are no database header, so opening has to treat the file as damaged. A
    // leftover .malform file is there too, to force a second name.
    WriteFileBytes(folder + "/game.db", std::string(4096, 'x'));
    WriteFileBytes(folder + "/game.db.malform", "earlier copy");
    OpenDb();
    EXPECT_TRUE(mgr->IsOpen());
    // The earlier copy must not be overwritten; the newly damaged file goes to the same name with
    // .1 added.
    EXPECT_EQ(ReadFileBytes(folder + "/game.db.malform"), "earlier copy");
    EXPECT_EQ(ReadFileBytes(folder + "/game.db.malform.1"), std::string(4096, 'x'));
    Insert(1, L"a");
    EXPECT_EQ(Committed(), 1);
}

TEST_F(SQLMgrTest, OpenWhoseFolderCannotBeCreatedAnswersClosed) {
    mgr->StartThread();
    // A path without a drive, for which the folder can't be created. The answer is still "loaded",
    // so a host has to ask IsOpen to learn whether it worked.
    Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", L"relative\\game.db"}, {L"strSql", L"create table a(x)"}}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("loaded") == 1; }));
    EXPECT_FALSE(mgr->IsOpen());
    // Requests on a closed manager are answered all the same.
    Post(SQL_MSG_QUERY, Object({{L"strSql", L"select 1"}}));
    auto modify = Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into a values(1)"}}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("query") == 1 && notify.Count("modify") == 1; }));
    // Call 0 is "loaded" and call 1 the query, in posting order. An address of 0 means there is no
    // result to read.
    EXPECT_EQ(notify.Calls()[1].request->value()[L"sqlLite3Result"].integer(), 0);
    // 1001 is the code for a request that reached a closed manager.
    EXPECT_EQ(modify->value()[L"code"].integer(), 1001);
}

// A second manager given another pass phrase by mistake: the file the first one has open is
// neither set aside nor opened, and the open's answer says why.
TEST_F(SQLMgrTest, OpenOfAFileAnotherManagerHoldsFailsAndLeavesIt) {
    OpenDb();
    Insert(1, L"a");
    RecordingNotify secondNotify;
    CSQLMgr second;
    second.SetNotify(&secondNotify);
    second.StartThread();
    const std::string phrase = CSQLite3DB::PassPhrase();
    CSQLite3DB::SetPassPhrase("a phrase given by mistake");
    CRefPtr<ProtoValueCount> open(new ProtoValueCount(Object({{L"strDBLocalPath", DbPath()}})));
    second.PostMsg(SQL_MSG_OPEN, 0, 0, open);
    const bool answered = PumpUntil([&] { return secondNotify.Count("loaded") == 1; });
    CSQLite3DB::SetPassPhrase(phrase);
    ASSERT_TRUE(answered);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(open->value()[L"code"].integer(), 5);
    EXPECT_FALSE(std::filesystem::exists(drive.PosixPath("data/game.db.malform")));
    second.CloseImmediately();
    Insert(2, L"b");
    mgr->CommitAndClose();
    EXPECT_EQ(Committed(), 2);
}

TEST_F(SQLMgrTest, QueryWithStrSqlRunsOnlyItAndParsesOnTheWorker) {
    OpenDb();
    Insert(1, L"one");
    std::vector<std::wstring> seen;
    notify.parse = [&](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        // The open result travels in the request as an integer address and is cast back here. It
        // can be 0, hence the check in the loop.
        auto* result = reinterpret_cast<CSQLite3Result*>(static_cast<uintptr_t>(r->value()[L"sqlLite3Result"].integer()));
        for (; result && !result->eof(); result->nextRow()) seen.push_back(result->getStringField(0));
    };
    // With strSql present the list is ignored, which is checked at the end by table u being empty.
    Post(SQL_MSG_QUERY, Object({{L"strSql", L"select name from t where id = ?"},
                                {L"params", Array({1})},
                                {L"strSqlList", Array({L"insert into u values(1)"})}}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("query") == 1; }));
    EXPECT_EQ(seen, std::vector<std::wstring>{L"one"});
    const auto names = notify.Names();
    EXPECT_EQ(names, (std::vector<std::string>{"loaded", "modify", "parse", "query"}));
    const auto calls = notify.Calls();
    EXPECT_FALSE(calls[2].onMain);
    // -1 is passed as the parse type when the request names none.
    EXPECT_EQ(calls[2].parseType, -1);
    EXPECT_TRUE(calls[3].onMain);
    mgr->CommitAndClose();
    EXPECT_EQ(CountRows(DbPath(), L"u"), 0);
}

TEST_F(SQLMgrTest, QueryWithNeedModifyHandsTheHookTheConnection) {
    OpenDb();
    notify.parseAndModify = [](const CRefPtr<ProtoValueCount>&, CSQLOper* oper, ProtoValue*, int) {
        // Adds to the open batch without committing, so the row gets to the file through the
        // CommitAndClose below.
        oper->ExcuteModifyNoCommit(L"insert into u values(7)");
    };
    // needModify swaps the callback: ParseQueryAndModify is called in place of ParseQuery, not in
    // addition to it.
    Post(SQL_MSG_QUERY, Object({{L"strSql", L"select count(*) from t"}, {L"needModify", 1}}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("query") == 1; }));
    EXPECT_EQ(notify.Count("parse"), 0u);
    EXPECT_EQ(notify.Count("parseAndModify"), 1u);
    mgr->CommitAndClose();
    EXPECT_EQ(CountRows(DbPath(), L"u"), 1);
}

TEST_F(SQLMgrTest, QueryListRunsEachItemKindWithItsParseTypeAndModificationList) {
    OpenDb();
    Insert(1, L"one");
    Insert(2, L"two");
    std::vector<long long> results;  // non-zero when the hook saw an open result
    notify.parse = [&](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        results.push_back(r->value()[L"sqlLite3Result"].integer() != 0);
    };
    notify.target = [](const CRefPtr<ProtoValueCount>&, CSQLOper*, ProtoValue* item, int type) {
        // The hook can call off the query of its item by setting noquery. It does so for the item
        // with type 30, the third, and lets the fifth run.
        if (type == 30) (*item)[L"noquery"] = 1;
    };
    Post(SQL_MSG_QUERY,
         Object({{L"strSqlList",
                  Array({L"select * from t",
                         Object({{L"strSql", L"select * from t where id = ?"}, {L"params", Array({2})}}),
                         Object({{L"strSql", L"select * from t"}, {L"target_single_table_query", 1}}),
                         42,
                         Object({{L"strSql", L"select * from t"}, {L"target_single_table_query", 1}})})},
                 {L"parseTypes", Array({10, 20, 30, 40})},
                 {L"tableName", Array({L"t"})},
                 {L"strSqlListMd", Array({L"insert into u values(1)",
                                          Object({{L"strSql", L"insert into u values(?)"}, {L"params", Array({2})}}),
                                          7})}}));
    // The items are plain text, an object with parameters, two that ask the target hook first, and
    // a number that holds no SQL.
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("query") == 1; }));
    std::vector<int> types;
    for (const Call& call : notify.Calls())
        if (call.what == "parse" || call.what == "target") types.push_back(call.parseType);
    // Item 3 is skipped by its hook; item 5 has no parse type entry.
    EXPECT_EQ(types, (std::vector<int>{10, 20, 30, 40, -1, -1}));
    // One entry per parse, for items 1, 2, 4 and 5. The number 42 runs no query but is still
    // parsed, with a result of 0.
    EXPECT_EQ(results, (std::vector<long long>{1, 1, 0, 1}));
    Settle(20);
    EXPECT_EQ(notify.Count("query"), 1u);
    mgr->CommitAndClose();
    EXPECT_EQ(CountRows(DbPath(), L"u"), 8);  // the modification list ran after each of the four parses
}

TEST_F(SQLMgrTest, QueryRecordsParkedByTheHookAreFreedAfterTheResult) {
    std::atomic<int> deaths{0};
    OpenDb();
    CSQLDataCenter& store = CSingleton<CSQLDataCenter>::Instance();
    unsigned kept = 0;
    notify.parse = [&](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        ProtoValue& value = r->value();
        value[L"sqlResultDataId"] = store.PushVecSqlData(new CSQLDataCenter::DataVector{new CountedRecord(&deaths), nullptr});
        value[L"sqlResultMapDataId"][L"a"] = store.PushVecSqlData(new CSQLDataCenter::DataVector{new CountedRecord(&deaths)});
        value[L"sqlResultMapDataId"][L"none"] = 0;
        kept = store.PushVecSqlData(new CSQLDataCenter::DataVector{new CountedRecord(&deaths)});
    };
    int aliveInResult = -1;
    notify.onQueryResult = [&](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        aliveInResult = store.GetVecSqlData(static_cast<unsigned>(r->value()[L"sqlResultDataId"].integer())) != nullptr;
    };
    Post(SQL_MSG_QUERY, Object({{L"strSql", L"select 1"}}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("query") == 1; }));
    EXPECT_EQ(aliveInResult, 1);
    EXPECT_EQ(deaths.load(), 2);
    EXPECT_NE(store.GetVecSqlData(kept), nullptr);
}

TEST_F(SQLMgrTest, ModifyJudgedAsRepeatIsAnsweredWithoutRunning) {
    OpenDb();
    notify.judge = [](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        // noInsert set by the hook makes the manager skip the statement. The request is still
        // answered, or Modify would run into its time limit.
        if (r->value()[L"strSql"].string().find(L"dup") != std::wstring::npos) r->value()[L"noInsert"] = 1;
    };
    Modify(Object({{L"strSql", L"insert into t values(1, 'dup')"}, {L"judgeMsgRepeat", 1}}));
    Modify(Object({{L"strSql", L"insert into t values(2, 'new')"}, {L"judgeMsgRepeat", 1}}));
    Modify(Object({{L"strSql", L"insert into t values(3, 'dup')"}}));  // not judged
    EXPECT_EQ(notify.Count("judge"), 2u);
    mgr->CommitAndClose();
    // Row 1 was judged a repeat and skipped. Row 2 passed the judge and row 3, though it contains
    // 'dup', was never shown to it, so the sum is 2 + 3.
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select sum(id) from t"), 5);
}

TEST_F(SQLMgrTest, ModifyWithBothPartsAndCommitCommitsAndAnswersTwice) {
    OpenDb();
    Insert(1, L"first");  // the first change commits at once and starts the window
    Modify(Object({{L"strSql", L"insert into t values(2, 'b')"},
                   {L"strSqlList", Array({L"insert into u values(1)",
                                          Object({{L"strSql", L"insert into u values(?)"}, {L"params", Array({2.5})}})})},
                   {L"bCommit", 1}}),
           2);
    EXPECT_EQ(Committed(), 2);  // inside the window, so bCommit made this commit
    EXPECT_EQ(CountRows(DbPath(), L"u"), 2);
}

// Once its answer is posted the request is the host's again: OnModifyResult may write to it
// while the worker still ends the message (ThreadSanitizer sees the worker read it there).
TEST_F(SQLMgrTest, HostMayWriteTheRequestWhileItsCommitRuns) {
    OpenDb();
    Insert(1, L"first");  // starts the commit window
    notify.onModifyResult = [](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        r->value()[L"bCommit"] = 0;  // the host takes its request up again
        r->value()[L"answered"] = 1;
    };
    constexpr int kRequests = 5;
    for (int i = 0; i < kRequests; ++i) {
        // A large statement: the worker still holds the message while the answer runs here.
        Modify(Object({{L"strSql", L"insert into u values(randomblob(2000000))"}, {L"bCommit", 1}}));
    }
    // Each request was posted with bCommit set, so all five are in the file even though the host
    // had cleared the flag in its answer.
    EXPECT_EQ(CountRows(DbPath(), L"u"), kRequests);
}

TEST_F(SQLMgrTest, FailingStatementIsUndoneAloneAndReportedWhileTheRestRuns) {
    OpenDb();
    Insert(1, L"a");
    auto second = Insert(2, L"b");  // answered, waits in the open batch
    // Starts after the two clean inserts, so the five rollback messages counted below come from
    // the failing statements.
    LogCapture log;
    // Row 3 and the two inserts into u are fine; row 4 repeats the name 'a' and breaks the unique
    // constraint. That statement alone is undone.
    auto failing = Modify(Object({{L"strSql", L"insert into t values(3, 'c')"},
                                  {L"strSqlList", Array({L"insert into u values(1)", L"insert into t values(4, 'a')",
                                                         L"insert into u values(2)"})}}),
                          2);
    // The usual insert-else-update hook: the insert meets the existing row, the update runs.
    notify.judge = [](const CRefPtr<ProtoValueCount>& r, CSQLOper* oper, ProtoValue*, int) {
        oper->ExcuteModifyNoCommit(L"insert into t values(1, 'again')");
        oper->ExcuteModifyNoCommit(L"update t set name = 'updated' where id = 1");
        // The hook has done the work itself, so the statement of the request must not run again.
        // The code of the failed insert stays on the request even though the update worked.
        r->value()[L"noInsert"] = 1;
    };
    auto judged = Modify(Object({{L"strSql", L"insert into t values(1, 'again')"}, {L"judgeMsgRepeat", 1}}));
    auto single = Insert(6, L"b");
    // The modification list of a query list runs whole after each item.
    Post(SQL_MSG_QUERY, Object({{L"strSqlList", Array({L"select 1", L"select 2"})},
                                {L"strSqlListMd", Array({L"insert into t values(2, 'x')", L"insert into u values(10)"})}}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("query") == 1; }));
    auto later = Insert(5, L"e");
    for (const Call& call : notify.Calls()) {
        if (call.request != failing) continue;
        EXPECT_EQ(call.code, 19);  // the unique constraint, in both answers
    }
    EXPECT_EQ(failing->value()[L"code"].integer(), 19);
    EXPECT_EQ(judged->value()[L"code"].integer(), 19);
    EXPECT_EQ(single->value()[L"code"].integer(), 19);
    EXPECT_EQ(second->value()[L"code"].integer(), 0);
    EXPECT_EQ(later->value()[L"code"].integer(), 0);
    // One failure each from the failing request, the judge hook and the single insert, and two
    // from the modification list, which runs once for each of the two queries.
    EXPECT_EQ(log.Count(L"数据库操作出现异常，回滚事务"), 5u);
    mgr->CommitAndClose();
    // Ids 4 and 6 were refused for their names. The second row 2 was refused for its key and
    // leaves the first in place.
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select sum(id) from t"), 1 + 2 + 3 + 5);
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select count(*) from t where id = 1 and name = 'updated'"), 1);
    // 1 and 2 come from the failing request's list; 10 is added twice because the failed insert
    // ahead of it doesn't stop the list.
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select sum(x) from u"), 1 + 2 + 10 + 10);
}

TEST_F(SQLMgrTest, TimedCommitBatchesChangesAndPostsOnlyForCommitMessages) {
    OpenDb();
    Insert(1, L"a");
    EXPECT_EQ(Committed(), 1);  // the first change commits at once
    Insert(2, L"b");
    // The last argument is the message's wParam. SQL_MSG_COMMIT there asks for a timed commit with
    // a notification, but that happens no sooner than the window allows.
    Post(SQL_MSG_COMMIT, Object({}), SQL_MSG_COMMIT);  // within the window: marks dirty only
    Sync();
    EXPECT_EQ(Committed(), 1);
    platform::clock::Advance(2001);  // the idle loop commits, without a notification
    ASSERT_TRUE(PumpUntil([&] { return Committed() == 2; }));
    Sync();
    EXPECT_EQ(notify.Count("committed"), 0u);

    // A clean batch and an expired window: the message's own change ends in the commit.
    platform::clock::Advance(2001);
    auto change = Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into t values(3, 'c')"}}), SQL_MSG_COMMIT);
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("committed") == 1; }));
    const auto calls = notify.Calls();
    // The answer to the change comes before the commit notification, and both carry the same
    // request.
    EXPECT_EQ(calls[calls.size() - 2].what, "modify");
    EXPECT_EQ(calls.back().request, change);
    EXPECT_TRUE(calls.back().onMain);
    EXPECT_EQ(Committed(), 3);

    platform::clock::Advance(2001);
    // A commit message with no change of its own still commits and notifies once the window has
    // run out, and starts the next window.
    Post(SQL_MSG_COMMIT, Object({}), SQL_MSG_COMMIT);
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("committed") == 2; }));
    Insert(4, L"d");  // inside the new window: waits in the batch
    EXPECT_EQ(Committed(), 3);
    EXPECT_EQ(notify.Count("committed"), 2u);
}

TEST_F(SQLMgrTest, TimedCommitMeasuresAcrossTheWrapOfTheTickCount) {
    platform::clock::UseManual(0xFFFFF000u);
    OpenDb();
    Insert(1, L"a");
    // The first insert commits at tick 0xFFFFF000 and this one waits. After the wrap, 1000 -
    // 0xFFFFF000 in 32-bit unsigned arithmetic gives 5096, so the window counts as expired; a
    // comparison of plain tick values would see time going backwards.
    Insert(2, L"b");
    platform::clock::Advance(0x1000 + 1000);  // the tick count wraps to 1000: 5096 ms later
    ASSERT_TRUE(PumpUntil([&] { return Committed() == 2; }));
    Sync();
    Insert(3, L"c");
    // The last commit was at tick 1000, so only 1000 ms have passed and the third row has to stay
    // in the batch.
    platform::clock::Advance(1000);
    Sync();
    EXPECT_EQ(Committed(), 2);
}

TEST_F(SQLMgrTest, CloseRequestClosesOnTheWorkerAndALaterOpenReopens) {
    OpenDb();
    Insert(1, L"a");
    Insert(2, L"b");
    Post(SQL_MSG_CLOSE, Object({}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("closed") == 1; }));
    // Unlike the other answers, "closed" is reported straight from the worker thread, so a host
    // must be ready for it there.
    EXPECT_FALSE(notify.Calls().back().onMain);
    EXPECT_FALSE(mgr->IsOpen());
    // Closing by request commits the open batch; row 2 was still waiting in it.
    EXPECT_EQ(Committed(), 2);
    // Without a notify object, requests are carried out but not answered. That is why the wait
    // below looks at the queue and IsOpen.
    mgr->SetNotify(nullptr);
    Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", DbPath()}}));
    Post(SQL_MSG_CLOSE, Object({}));
    Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", DbPath()}}));
    ASSERT_TRUE(PumpUntil([&] { return mgr->MsgCount() == 0 && mgr->IsOpen(); }));
    Settle(20);
    EXPECT_EQ(notify.Count("closed"), 1u);
    EXPECT_EQ(notify.Count("loaded"), 1u);
}

TEST_F(SQLMgrTest, CommitAndCloseRunsQueuedRequestsInOrderOnTheCaller) {
    // StartThread was never called, so these requests stay in the queue until CommitAndClose runs
    // them on this thread.
    Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", DbPath()}, {L"strSqlList", Array({kSchema})}}));
    Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into t values(1, 'a')"}}));
    Post(SQL_MSG_QUERY, Object({{L"strSql", L"select * from t"}}));
    mgr->CommitAndClose();
    EXPECT_EQ(mgr->MsgCount(), 0u);
    // The parse hook is called directly while the query runs. The other three answers were posted
    // to the main loop and don't arrive until it is pumped.
    EXPECT_EQ(notify.Names(), std::vector<std::string>{"parse"});
    EXPECT_TRUE(notify.Calls()[0].onMain);  // the hook ran on the calling thread
    ASSERT_TRUE(PumpUntil([&] { return notify.Calls().size() == 4; }));
    EXPECT_EQ(notify.Names(), (std::vector<std::string>{"parse", "loaded", "modify", "query"}));
    EXPECT_FALSE(mgr->IsOpen());
    EXPECT_EQ(Committed(), 1);
}

TEST_F(SQLMgrTest, RequestsPostedDuringCommitAndCloseAreAnsweredAsClosed) {
    OpenDb();
    // With the worker stopped, the request queued below is left for CommitAndClose, and its judge
    // hook runs in the middle of that call.
    mgr->StopThread(CSimpleThread::kInfinite, false);
    CRefPtr<ProtoValueCount> lateOpen, lateModify;
    notify.judge = [&](const CRefPtr<ProtoValueCount>&, CSQLOper*, ProtoValue*, int) {
        // Posted while the call is already closing. The open must not bring the database back, and
        // both get code 1001 instead of being run.
        lateOpen = Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", DbPath()}}));
        lateModify = Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into u values(2)"}}));
    };
    auto queued = Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into u values(1)"}, {L"judgeMsgRepeat", 1}}));
    mgr->CommitAndClose();
    EXPECT_FALSE(mgr->IsOpen());
    EXPECT_EQ(mgr->MsgCount(), 0u);
    // OpenDb already received one "loaded", so the late open makes it two.
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("loaded") == 2 && notify.Count("modify") == 2; }));
    EXPECT_EQ(queued->value()[L"code"].integer(), 0);
    EXPECT_EQ(lateOpen->value()[L"code"].integer(), 1001);
    EXPECT_EQ(lateModify->value()[L"code"].integer(), 1001);
    EXPECT_EQ(CountRows(DbPath(), L"u"), 1);
}

TEST_F(SQLMgrTest, CommitAndCloseEndsWhileAnotherThreadKeepsPosting) {
    OpenDb();
    constexpr int kCap = 20000;  // the poster gives up here: the call did not end on its own
    std::atomic<bool> returned{false};
    std::atomic<int> posted{0};
    // Filled by the poster thread and not read here until after join. It also keeps each request
    // alive, so the addresses used as map keys below stay unique.
    std::vector<CRefPtr<ProtoValueCount>> requests;
    std::thread poster([&] {
        while (!returned && posted < kCap) {
            // Holding the queue near 100 keeps it from ever running dry while CommitAndClose
            // works, which is the case the call has to be able to end in.
            if (mgr->MsgCount() >= 100) {  // a host that posts as fast as the requests are taken
                std::this_thread::yield();
                continue;
            }
            requests.push_back(Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into u values(1)"}})));
            ++posted;
        }
    });
    // Waits for some load first, so the call meets a busy queue.
    ASSERT_TRUE(PumpUntil([&] { return posted >= 50; }));
    mgr->CommitAndClose();
    returned = true;
    poster.join();
    EXPECT_LT(posted.load(), kCap);
    // Requests posted after the close had finished are still queued. No worker is running, so the
    // number can't change any more.
    const size_t left = mgr->MsgCount();
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("modify") + left == requests.size(); }));
    Settle(20);
    std::map<ProtoValueCount*, int> answers;
    long long ran = 0;
    for (const Call& call : notify.Calls()) {
        if (call.what != "modify") continue;
        ++answers[call.request.get()];
        EXPECT_TRUE(call.code == 0 || call.code == 1001) << call.code;
        // Code 0 marks a request that ran, 1001 one that came too late. The table must hold
        // exactly as many rows as there were answers with 0.
        ran += call.code == 0;
    }
    EXPECT_EQ(answers.size() + left, requests.size());
    for (const auto& entry : answers) EXPECT_EQ(entry.second, 1);
    EXPECT_FALSE(mgr->IsOpen());
    EXPECT_EQ(CountRows(DbPath(), L"u"), ran);
    LogCapture log;
    mgr.reset();
    // Deleting the manager drops what is left in the queue. A log line must appear exactly when
    // there was something to drop.
    EXPECT_EQ(log.Contains(L"queued requests dropped unanswered", L"db\\SQLMgr"), left > 0);
}

TEST_F(SQLMgrTest, CloseImmediatelyRunsNoQueuedRequestButCommitsTheBatch) {
    OpenDb();
    Insert(1, L"a");
    Insert(2, L"b");  // waits in the open batch
    // Stops the worker first, so the two requests below are certain to be still queued when
    // CloseImmediately is called.
    mgr->StopThread(CSimpleThread::kInfinite, false);
    Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into t values(3, 'c')"}}));
    Post(SQL_MSG_QUERY, Object({{L"strSql", L"select * from t"}}));
    mgr->CloseImmediately();
    Settle(20);
    EXPECT_FALSE(mgr->IsOpen());
    EXPECT_EQ(mgr->MsgCount(), 0u);
    EXPECT_EQ(Committed(), 2);
    // Both answers are from the two inserts above; the queued change and query are dropped without
    // one.
    EXPECT_EQ(notify.Count("modify"), 2u);
    EXPECT_EQ(notify.Count("query"), 0u);
}

TEST_F(SQLMgrTest, DeletingAnUnclosedManagerDiscardsTheOpenBatch) {
    OpenDb();
    Insert(1, L"a");
    Insert(2, L"b");
    mgr.reset();
    // Without a close there is no commit for the open batch, so row 2 is lost and the first,
    // already committed, remains.
    EXPECT_EQ(Committed(), 1);
}

TEST_F(SQLMgrTest, ResultWithoutNotifyAddressIsLogged) {
    LogCapture log;
    CRefPtr<ProtoValueCount> request(new ProtoValueCount(Object({})));
    // The request has no pNotify entry, so there is nobody to call and the error is logged. The
    // empty request on the next line must be tolerated as well.
    CSQLMgr::SQLCallback(request, SQL_MSG_QUERY);
    CSQLMgr::SQLCallback(CRefPtr<ProtoValueCount>(), SQL_MSG_QUERY);
    EXPECT_TRUE(log.Contains(L"数据库pNotify获取失败！", L"db\\SQLMgr"));
    EXPECT_EQ(mgr->Process(SQL_MSG_QUERY, 0, 0, CRefPtr<ProtoValueCount>()), 1u);
}

TEST_F(SQLMgrTest, DamagedTableIsRepairedByTheQueryPath) {
    OpenDb();
    Modify(Object({{L"strSqlList", Array({L"create table victim(v)", L"insert into victim values(randomblob(50))"})}}));
    Insert(1, L"a");
    long long value = -1;
    notify.parse = [&](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        auto* result = reinterpret_cast<CSQLite3Result*>(static_cast<uintptr_t>(r->value()[L"sqlLite3Result"].integer()));
        // -2 means the hook ran but found no row or no result, which keeps it apart from the
        // initial -1, where it never ran.
        value = result && !result->eof() ? result->getIntField(0) : -2;
    };
    auto query = [&](const ProtoValue& request) {
        const size_t before = notify.Count("query");
        Post(SQL_MSG_QUERY, request);
        EXPECT_TRUE(PumpUntil([&] { return notify.Count("query") == before + 1; }));
        return value;
    };
    const long long root = query(Object({{L"strSql", L"select rootpage from sqlite_master where name = 'victim'"}}));
    // Page 1 holds the schema table, so a table's root page must be higher.
    ASSERT_GT(root, 1);
    // The file has to be closed before its bytes are changed from outside; an open connection
    // could still hold the old page in its cache.
    mgr->CommitAndClose();
    sqltest::DamageFirstRecord(drive.PosixPath("data/game.db"), static_cast<uint32_t>(root));

    LogCapture log;
    mgr->StartThread();
    Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", DbPath()}}));
    // The request names the table, which tells the repair what to work on. It empties the table,
    // so the parse hook sees no row.
    EXPECT_EQ(query(Object({{L"strSqlList", Array({L"select * from victim"})}, {L"tableName", Array({L"victim"})}})), -2);
    EXPECT_TRUE(log.Contains(L"数据表 victim 损坏, 执行 delete 成功"));
    EXPECT_EQ(query(Object({{L"strSql", L"select count(*) from t"}})), 1);  // the other tables still read
    // The delete was enough here: the table still exists and reads as empty.
    EXPECT_EQ(query(Object({{L"strSql", L"select count(*) from victim"}})), 0);
}

TEST(SQLMgrProcess, ChangesSurviveAKillUpToTheLastCommit) {
    TempDrive drive(L'T');
    const std::wstring path = drive.Path(L"game.db");
    // Forks before a manager or its thread exists in this test, since a forked child gets just the
    // calling thread.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::clock::UseManual(kStartTick);
        RecordingNotify notify;
        // Never deleted, because the child ends by a kill and no destructor is meant to run.
        auto* mgr = new CSQLMgr();
        mgr->SetNotify(&notify);
        mgr->StartThread();
        auto post = [&](int msg, const ProtoValue& v, unsigned w = 0) {
            mgr->PostMsg(msg, w, 0, CRefPtr<ProtoValueCount>(new ProtoValueCount(v)));
        };
        // A small page cache, so the open batch spills into the file before it is committed.
        post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", path}, {L"strSqlList", Array({kSchema})},
                                   {L"strSql", L"pragma cache_size = 5"}}));
        post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into t values(1, 'committed at once')"}}));
        post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into t values(2, 'timed commit')"}}));
        // The exit codes 3, 4 and 5 tell the parent which wait timed out. _exit leaves without the
        // cleanup of the test process the child was copied from.
        if (!PumpUntil([&] { return notify.Count("modify") == 2; })) _exit(3);
        platform::clock::Advance(2001);  // the worker's loop commits the second change
        if (!PumpUntil([&] { return CountRows(path, L"t") == 2; })) _exit(4);
        for (int i = 3; i < 50; ++i)
            post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into t values(?, hex(randomblob(1500)))"},
                                         {L"params", Array({i})}}));
        // Two changes from before and rows 3 to 49 make 49 answers. The clock has not moved since
        // the second commit, so these 47 rows are all in the open batch.
        if (!PumpUntil([&] { return notify.Count("modify") == 49; })) _exit(5);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    // The leftover journal shows that the kill hit an open transaction. It is checked before the
    // file is opened below, because SQLite then rolls the transaction back and removes the
    // journal.
    EXPECT_TRUE(std::filesystem::exists(drive.PosixPath("game.db-journal")));
    EXPECT_EQ(CountRows(path, L"t"), 2);
    EXPECT_EQ(sqltest::QueryInt(path, L"select count(*) from pragma_integrity_check where integrity_check = 'ok'"), 1);
}

TEST_F(SQLMgrTest, FailedTimedCommitKeepsTheBatchForTheNextWindow) {
    OpenDb(L"pragma busy_timeout = 0");
    Insert(1, L"a");
    BlockingReader reader(DbPath());
    LogCapture log;
    platform::clock::Advance(2001);
    Modify(Object({{L"strSql", L"insert into t values(2, 'b')"}}), 1, SQL_MSG_COMMIT);
    EXPECT_TRUE(log.Contains(L"timed commit failed", L"db\\SQLMgr"));
    EXPECT_TRUE(log.Contains(L"提交事务异常 errorMessage：", L"db\\SQLOper"));
    EXPECT_EQ(notify.Count("committed"), 0u);
    reader.Release();
    platform::clock::Advance(2001);  // the loop tries again and the batch commits
    ASSERT_TRUE(PumpUntil([&] { return Committed() == 2; }));
}

// A modify request whose commit is refused (another connection reading): each of its answers
// carries the commit's code when it arrives, and the batch waits for the timed commit.
TEST_F(SQLMgrTest, ModifyWhoseCommitIsRefusedSaysSoInEachAnswer) {
    OpenDb(L"pragma busy_timeout = 0");
    Insert(1, L"a");  // commits at once and starts the window
    BlockingReader reader(DbPath());
    const struct {
        ProtoValue request;
        size_t answers;
    } cases[] = {
        {Object({{L"strSql", L"insert into u values(1)"}, {L"bCommit", 1}}), 1},
        {Object({{L"strSql", L"insert into u values(2)"}, {L"strSqlList", Array({L"insert into u values(3)"})},
                 {L"bCommit", 1}}),
         2},
    };
    for (const auto& c : cases) {
        auto request = Modify(c.request, c.answers);
        size_t answers = 0;
        for (const Call& call : notify.Calls()) {
            if (call.request != request) continue;
            ++answers;
            EXPECT_EQ(call.code, 5);  // busy
        }
        EXPECT_EQ(answers, c.answers);
    }
    reader.Release();
    platform::clock::Advance(2001);  // the batch was kept: the next window commits it
    ASSERT_TRUE(PumpUntil([&] { return CountRows(DbPath(), L"u") == 3; }));
}

TEST_F(SQLMgrTest, RepairDropsADamagedTableWhileABatchIsOpenAndKeepsTheBatch) {
    OpenDb();
    // The trigger reads each row, so the delete meets the damage and only the drop can help.
    Modify(Object({{L"strSqlList",
                    Array({L"create table victim(v)",
                           L"create trigger victim_d after delete on victim begin select length(old.v); end",
                           L"insert into victim values(randomblob(50))"})}}));
    Insert(1, L"committed");
    long long root = -1;
    notify.parse = [&](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        auto* result = reinterpret_cast<CSQLite3Result*>(static_cast<uintptr_t>(r->value()[L"sqlLite3Result"].integer()));
        root = result && !result->eof() ? result->getIntField(0) : -2;
    };
    auto query = [&](const ProtoValue& request) {
        const size_t before = notify.Count("query");
        Post(SQL_MSG_QUERY, request);
        EXPECT_TRUE(PumpUntil([&] { return notify.Count("query") == before + 1; }));
        return root;
    };
    ASSERT_GT(query(Object({{L"strSql", L"select rootpage from sqlite_master where name = 'victim'"}})), 1);
    mgr->CommitAndClose();
    sqltest::DamageFirstRecord(drive.PosixPath("data/game.db"), static_cast<uint32_t>(root));

    mgr->StartThread();
    Post(SQL_MSG_OPEN, Object({{L"strDBLocalPath", DbPath()}}));
    Insert(2, L"answered, in the open batch");
    // Confirms that row 2 is uncommitted, so the repair below starts inside an open transaction.
    ASSERT_EQ(Committed(), 1);
    LogCapture log;
    EXPECT_EQ(query(Object({{L"strSqlList", Array({L"select * from victim"})}, {L"tableName", Array({L"victim"})}})), -2);
    // The delete is tried first and undone when the trigger reads the damaged row; after that the
    // table is dropped.
    EXPECT_TRUE(log.Contains(L"数据库操作出现异常，回滚事务 sql：delete from \"victim\""));
    EXPECT_TRUE(log.Contains(L"数据表 victim 损坏, 执行 drop 成功"));
    EXPECT_TRUE(log.Contains(L"数据库操作出现异常 sql：select * from victim"));
    Insert(3, L"after the repair");
    mgr->CommitAndClose();
    // Row 2 was in the batch when the repair ran. The sum of 6 shows that undoing the delete
    // didn't take it along.
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select sum(id) from t"), 1 + 2 + 3);
    // The pattern matches the trigger's name as well, since dropping a table removes its triggers
    // too.
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select count(*) from sqlite_master where name like 'victim%'"), 0);
}

namespace {

// Rows of t read under a pass phrase; -2 when the file does not open under it.
long long RowsUnder(const std::wstring& path, const std::string& phrase) {
    const std::string before = CSQLite3DB::PassPhrase();
    CSQLite3DB::SetPassPhrase(phrase);
    const long long rows = CountRows(path, L"t");
    CSQLite3DB::SetPassPhrase(before);
    return rows;
}

}  // namespace

TEST_F(SQLMgrTest, RekeyAfterAWriteOfTheBatchCommitsTheBatchFirst) {
    const std::string phrase = CSQLite3DB::PassPhrase();
    OpenDb();
    Insert(1, L"a");
    Insert(2, L"b");  // waits in the open batch
    auto rekey = Modify(Object({{L"strSqlList", Array({L"insert into t values(3, 'c')", L" PRAGMA main.\"rekey\" = 'second'",
                                                      L"insert into t values(4, 'd')"})}}));
    EXPECT_EQ(rekey->value()[L"code"].integer(), 0);
    mgr->CommitAndClose();
    EXPECT_EQ(RowsUnder(DbPath(), "second"), 4);
    EXPECT_EQ(RowsUnder(DbPath(), phrase), -2);
}

TEST_F(SQLMgrTest, RekeyWhoseBatchCannotBeCommittedIsRefusedWithTheCode) {
    const std::string phrase = CSQLite3DB::PassPhrase();
    OpenDb(L"pragma busy_timeout = 0");
    Insert(1, L"a");
    BlockingReader reader(DbPath());
    Insert(2, L"b");
    auto rekey = Modify(Object({{L"strSql", L"pragma rekey = 'second'"}}));
    EXPECT_EQ(rekey->value()[L"code"].integer(), 5);  // busy
    reader.Release();
    mgr->CommitAndClose();
    EXPECT_EQ(RowsUnder(DbPath(), phrase), 2);
}

// Each worker hook that throws: the hook ends there, the request is answered with 1003, what it
// parked is freed, and the worker and its open batch carry on.
TEST_F(SQLMgrTest, WorkerHookThatThrowsFailsItsRequestAlone) {
    OpenDb();
    Insert(1, L"a");
    Insert(2, L"b");  // waits in the open batch
    std::atomic<int> deaths{0};
    const Hook thrower = [&](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        r->value()[L"sqlResultDataId"] =
            CSingleton<CSQLDataCenter>::Instance().PushVecSqlData(new CSQLDataCenter::DataVector{new CountedRecord(&deaths)});
        throw std::runtime_error("host failure");
    };
    const ProtoValue targetItem = Object({{L"strSql", L"select 1"}, {L"target_single_table_query", 1}});
    const struct {
        Hook* hook;
        int msg;
        ProtoValue request;
    } cases[] = {
        {&notify.parse, SQL_MSG_QUERY, Object({{L"strSql", L"select 1"}})},
        {&notify.parse, SQL_MSG_QUERY, Object({{L"strSqlList", Array({L"select 1", L"select 2"})}})},
        {&notify.parseAndModify, SQL_MSG_QUERY, Object({{L"strSql", L"select 1"}, {L"needModify", 1}})},
        {&notify.target, SQL_MSG_QUERY, Object({{L"strSqlList", Array({targetItem})}})},
        {&notify.judge, SQL_MSG_MODIFY, Object({{L"strSql", L"insert into u values(1)"}, {L"judgeMsgRepeat", 1}})},
    };
    LogCapture log;
    int expectedDeaths = 0;
    int later = 0;
    for (const auto& c : cases) {
        *c.hook = thrower;
        const char* answer = c.msg == SQL_MSG_QUERY ? "query" : "modify";
        const size_t before = notify.Count(answer);
        auto request = Post(c.msg, c.request);
        ASSERT_TRUE(PumpUntil([&] { return notify.Count(answer) == before + 1; }));
        *c.hook = nullptr;
        EXPECT_EQ(notify.Calls().back().code, 1003) << answer;
        if (c.msg == SQL_MSG_QUERY) ++expectedDeaths;  // the query's result frees what the hook parked
        EXPECT_EQ(deaths.load(), expectedDeaths);
        const std::wstring name = L"later " + std::to_wstring(++later);
        EXPECT_EQ(Insert(10 + later, name.c_str())->value()[L"code"].integer(), 0);
    }
    EXPECT_EQ(log.Count(L"threw: host failure"), 6u);  // the list's two items both threw
    mgr->CommitAndClose();
    EXPECT_EQ(Committed(), 2 + 5);
    EXPECT_EQ(CountRows(DbPath(), L"u"), 1);  // the judged statement ran as if the hook had returned
}

// A notification on the main thread that throws: the next results still arrive and the query's
// records are freed.
TEST_F(SQLMgrTest, MainThreadNotificationThatThrowsIsContained) {
    OpenDb();
    std::atomic<int> deaths{0};
    notify.parse = [&](const CRefPtr<ProtoValueCount>& r, CSQLOper*, ProtoValue*, int) {
        r->value()[L"sqlResultMapDataId"][L"a"] =
            CSingleton<CSQLDataCenter>::Instance().PushVecSqlData(new CSQLDataCenter::DataVector{new CountedRecord(&deaths)});
    };
    const Hook thrower = [](const CRefPtr<ProtoValueCount>&, CSQLOper*, ProtoValue*, int) { throw 42; };
    notify.onQueryResult = thrower;
    notify.onModifyResult = thrower;
    LogCapture log;
    Post(SQL_MSG_QUERY, Object({{L"strSql", L"select 1"}}));
    Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into u values(1)"}}));
    Post(SQL_MSG_QUERY, Object({{L"strSql", L"select 1"}}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("query") == 2 && notify.Count("modify") == 1; }));
    EXPECT_EQ(deaths.load(), 2);
    EXPECT_EQ(log.Count(L"OnQueryResult threw"), 2u);
    EXPECT_EQ(log.Count(L"OnModifyResult threw"), 1u);
}

// With nothing to do the worker waits on its queue (polling would wake it hundreds of times in
// the window); with a change in the batch it wakes for the commit window only. A post and a
// stop end the wait at once, well within the limits below.
TEST_F(SQLMgrTest, IdleWorkerWaitsForARequestOrItsCommit) {
    OpenDb();
    Insert(1, L"a");  // committed at once: the batch is clean
    const int tid = mgr->GetThreadId();
    for (const bool dirty : {false, true}) {
        if (dirty) Insert(2, L"b");
        const long before = VoluntarySwitches(tid);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(VoluntarySwitches(tid) - before, 3) << dirty;
    }
    const size_t before = notify.Count("modify");
    Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into u values(1)"}}));
    EXPECT_TRUE(PumpUntil([&] { return notify.Count("modify") == before + 1; }, 500));
    EXPECT_TRUE(mgr->StopThread(500, false));
}

TEST_F(SQLMgrTest, CloseWhoseBatchCannotBeCommittedSaysTheBatchIsLost) {
    OpenDb(L"pragma busy_timeout = 0");
    Insert(1, L"a");
    BlockingReader reader(DbPath());
    Insert(2, L"b");  // answered, in the open batch
    LogCapture log;
    Post(SQL_MSG_CLOSE, Object({}));
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("closed") == 1; }));
    EXPECT_EQ(notify.Calls().back().code, 1002);
    EXPECT_TRUE(log.Contains(L"changes since the last commit are lost", L"db\\SQLOper"));
    reader.Release();
    EXPECT_EQ(Committed(), 1);
}

// Two host threads closing at once: each queued request runs once, on one of them, and every
// change answered as done is in the file.
TEST_F(SQLMgrTest, ClosingFromTwoThreadsAtOnceRunsEachRequestOnce) {
    OpenDb();
    mgr->StopThread(CSimpleThread::kInfinite, false);
    constexpr int kRequests = 300;
    for (int i = 0; i < kRequests; ++i) Post(SQL_MSG_MODIFY, Object({{L"strSql", L"insert into u values(1)"}}));
    std::thread other([&] { mgr->CommitAndClose(); });
    mgr->CommitAndClose();
    other.join();
    ASSERT_TRUE(PumpUntil([&] { return notify.Count("modify") == kRequests; }));
    for (const Call& call : notify.Calls()) {
        if (call.what == "modify") { EXPECT_EQ(call.code, 0); }
    }
    EXPECT_FALSE(mgr->IsOpen());
    EXPECT_EQ(CountRows(DbPath(), L"u"), kRequests);
}
