// Batches on a full disk: a small tmpfs in a private mount namespace, where the engine rolls
// back the whole open transaction.
#include <gtest/gtest.h>

#include <memory>

#include "SQLOperTestSupport.h"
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

// A commit that fills the disk: the engine undoes the transaction and the commit fails.
TEST_F(SQLOperFullDisk, CommitThatUndoesTheBatchFails) {
    EXPECT_TRUE(oper->ExcuteModifyNoCommit(L"insert into t values(1, randomblob(200000))"));
    LogCapture log;
    EXPECT_FALSE(oper->CommitTransaction());
    EXPECT_TRUE(log.Contains(L"changes since the last commit are lost", L"db\\SQLOper"));
    EXPECT_EQ(Rows(), 1);
    EXPECT_TRUE(oper->ExcuteModify(L"insert into t values(2, 'after the loss')"));
    EXPECT_EQ(Rows(), 2);
}

}  // namespace
