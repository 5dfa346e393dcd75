// Batches on a full disk: a small tmpfs in a private mount namespace, where the engine rolls
// back the whole open transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SQLMgrTestSupport.h"
#include "SQLOperTestSupport.h"
#include "platform/Clock.h"
#include "qxvannic/db/SQLOper.h"
#include "support/LogCapture.h"
#include "support/MountNamespace.h"

namespace {

constexpr int kCodeBatchLost = 1002;

class SQLOperFullDisk : public MountNamespaceTest {
protected:
    void SetUp() override {
        MountNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Mount("tmpfs", drive.PosixPath("disk"), "tmpfs", 0, "size=96k");
        oper = std::make_unique<CSQLOper>();
        ASSERT_TRUE(oper->Load(DbPath(), true, 1));
        ASSERT_TRUE(oper->ExcuteModify(L"create table t(id integer primary key, v blob)"));
        ASSERT_TRUE(oper->ExcuteModify(L"insert into t values(0, 'committed')"));
    }
    void TearDown() override {
        oper.reset();
        MountNamespaceTest::TearDown();
    }
    std::wstring DbPath() const { return drive.Path(L"disk\\game.db"); }
    long long Rows() const { return sqltest::CountRows(DbPath(), L"t"); }

    TempDrive drive{L'T'};
    std::unique_ptr<CSQLOper> oper;
};

// A statement that fills the disk spills the batch's pages and the engine undoes the whole
// transaction: the request that met it is told the batch is gone, and the next one starts anew.
TEST_F(SQLOperFullDisk, StatementThatUndoesTheBatchReportsTheLoss) {
    ASSERT_TRUE(oper->ExcuteModify(L"pragma cache_size = 5"));
    oper->BeginRequestScope();
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(1, 'answered, in the batch')"));
    EXPECT_EQ(oper->EndRequestScope(), 0);
    LogCapture log;
    oper->BeginRequestScope();
    EXPECT_FALSE(oper->ExcuteModifyNoCommit(L"insert into t values(2, randomblob(200000))"));
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(3, 'after the loss')"));
    EXPECT_EQ(oper->EndRequestScope(), kCodeBatchLost);
    EXPECT_TRUE(log.Contains(L"changes since the last commit are lost", L"db\\SQLOper"));
    EXPECT_TRUE(oper->CommitTransaction());
    EXPECT_EQ(sqltest::QueryInt(DbPath(), L"select sum(id) from t"), 0 + 3);
}

// A commit that fills the disk: the engine undoes the transaction and the commit fails, also the
// one a modification makes of itself.
TEST_F(SQLOperFullDisk, CommitThatUndoesTheBatchFails) {
    const struct {
        const char* route;
        std::function<bool()> write;
    } cases[] = {
        {"CommitTransaction",
         [&] {
             EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(1, randomblob(200000))"));
             return oper->CommitTransaction();
         }},
        {"ExcuteModify", [&] { return oper->ExcuteModify(L"insert into t values(1, randomblob(200000))"); }},
        {"ExcuteModify with parameters",
         [&] {
             EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(2, 'in the batch')"));
             return oper->ExcuteModify(L"insert into t values(?, randomblob(200000))", sqltest::Array({1}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const long long before = Rows();
        LogCapture log;
        EXPECT_FALSE(c.write());
        EXPECT_TRUE(log.Contains(L"changes since the last commit are lost", L"db\\SQLOper"));
        EXPECT_EQ(Rows(), before);
        EXPECT_TRUE(oper->ExcuteModify(L"delete from t where id > 0"));
    }
    EXPECT_TRUE(oper->ExcuteModify(L"insert into t values(2, 'after the loss')"));
    EXPECT_EQ(Rows(), 2);
}

class SQLMgrFullDisk : public MountNamespaceTest {
protected:
    using Answers = std::vector<std::pair<std::string, long long>>;  // kind and code on arrival

    void SetUp() override {
        MountNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Mount("tmpfs", drive.PosixPath("disk"), "tmpfs", 0, "size=96k");
        platform::clock::UseManual(1000000);  // no window ends while a case runs
        mgr.SetNotify(&notify);
        mgr.StartThread();
        Post(SQL_MSG_OPEN, sqltest::Object({{L"strDBLocalPath", DbPath()},
                                            {L"strSql", L"create table t(id integer primary key, v blob)"}}));
        Post(SQL_MSG_MODIFY, sqltest::Object({{L"strSql", L"insert into t values(0, 'committed')"}}));
        ASSERT_EQ(Take(2).size(), 2u);
    }
    void TearDown() override {
        mgr.CloseImmediately();
        PumpMainLoop(20);
        platform::clock::UseReal();
        MountNamespaceTest::TearDown();
    }
    void Post(int msg, const ProtoValue& value) { mgr.PostMsg(msg, 0, 0, CRefPtr<ProtoValueCount>(new ProtoValueCount(value))); }
    std::wstring DbPath() const { return drive.Path(L"disk\\game.db"); }
    // The next n answers, once they have arrived on the main thread.
    Answers Take(size_t n) {
        Answers answers;
        EXPECT_TRUE(sqltest::PumpUntil([&] {
            answers.clear();
            for (const sqltest::Call& call : notify.Calls())
                if (call.onMain) answers.emplace_back(call.what, call.code);
            return answers.size() >= m_taken + n;
        }));
        answers.erase(answers.begin(), answers.begin() + static_cast<long>(std::min(m_taken, answers.size())));
        m_taken += answers.size();
        return answers;
    }

    TempDrive drive{L'T'};
    sqltest::RecordingNotify notify;
    CSQLMgr mgr;

private:
    size_t m_taken = 0;
};

// A request that meets the engine's undoing of the batch (its commit, the commit before a
// repairable query, a statement of its own) answers 1002, and the batch is gone from the file.
TEST_F(SQLMgrFullDisk, RequestThatLosesTheBatchAnswersSoEachTime) {
    using sqltest::Array;
    using sqltest::Object;
    const ProtoValue blob = L"insert into t values(2, randomblob(200000))";
    const struct {
        ProtoValue batch;  // what the batch holds before the request, answered with 0
        int msg;
        ProtoValue request;
        Answers expected;
    } cases[] = {
        {Array({L"insert into t values(1, 'answered')"}), SQL_MSG_MODIFY,
         Object({{L"strSql", blob}, {L"strSqlList", Array({L"insert into t values(3, 'listed')"})}, {L"bCommit", 1}}),
         {{"modify", kCodeBatchLost}, {"modify", kCodeBatchLost}}},
        {Array({L"insert into t values(1, randomblob(200000))"}), SQL_MSG_QUERY,
         Object({{L"strSqlList", Array({L"select count(*) from t"})}, {L"tableName", Array({L"t"})}}),
         {{"query", kCodeBatchLost}}},
        {Array({L"pragma cache_size = 5", L"insert into t values(1, 'answered')"}), SQL_MSG_QUERY,
         Object({{L"strSqlList", Array({L"select 1"})}, {L"strSqlListMd", Array({blob})}}),
         {{"query", kCodeBatchLost}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        LogCapture log;
        Post(SQL_MSG_MODIFY, Object({{L"strSqlList", cases[i].batch}}));
        EXPECT_EQ(Take(1), (Answers{{"modify", 0}}));
        Post(cases[i].msg, cases[i].request);
        EXPECT_EQ(Take(cases[i].expected.size()), cases[i].expected);
        EXPECT_TRUE(log.Contains(L"changes since the last commit are lost", L"db\\SQLOper"));
        EXPECT_EQ(sqltest::CountRows(DbPath(), L"t"), 1);
    }
}

}  // namespace
