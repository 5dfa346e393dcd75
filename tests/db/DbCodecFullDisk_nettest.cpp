// A rekey on a full disk: a small tmpfs in a private mount namespace.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/DbCodecHooks.h"
#include "db/SQLite3Base.h"
#include "qxvannic/db/SQLOper.h"
#include "support/DbTestFiles.h"
#include "support/MountNamespace.h"
#include "support/TempDrive.h"

namespace {

class DbCodecFullDisk : public MountNamespaceTest {
protected:
    void SetUp() override {
        MountNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Mount("tmpfs", drive.folder(), "tmpfs", 0, "size=2m");
    }

    TempDrive drive;
};

// Every way a rekey can be asked for reports the full disk, and the file keeps its old key.
TEST_F(DbCodecFullDisk, ARekeyThatFailsIsReportedAndKeepsTheOldKey) {
    const std::wstring path = drive.Path(L"r.db");
    CSQLite3DB db;
    ASSERT_TRUE(db.open(path.c_str(), true));
    ASSERT_TRUE(db.execDML("CREATE TABLE t(v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                           "WHERE i<2000) INSERT INTO t SELECT hex(randomblob(100)) FROM n;"));
    FillDisk(drive.PosixPath("filler"));

    EXPECT_EQ(DbCodecRekey(db.handle(), "new", 3), SQLITE_FULL);
    const std::vector<std::function<void()>> routes = {
        [&] { db.execDML("PRAGMA rekey='new'"); },
        [&] { db.ExcuteModify(L"PRAGMA rekey='new'"); },
        [&] { db.ExcuteModify(L"PRAGMA hexrekey='6e6577'", ProtoValue::MakeArray()); },
        [&] { std::unique_ptr<CSQLite3Result>(db.ExcuteQuery(L"PRAGMA rekey='new'")); },
    };
    for (size_t i = 0; i < routes.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            routes[i]();
            ADD_FAILURE() << "the rekey's failure was not reported";
        } catch (const CSQLite3Exception& e) {
            EXPECT_EQ(e.code(), SQLITE_FULL) << e.message();
        }
    }
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*) FROM t"), "2000");
    db.close();

    // Through the operations object a modify request's code carries it.
    CSQLOper oper;
    ASSERT_TRUE(oper.Load(path, true, 0));
    oper.BeginRequestScope();
    EXPECT_FALSE(oper.ExcuteModify(L"PRAGMA rekey='new'"));
    EXPECT_NE(oper.EndRequestScope(), 0);
    ASSERT_TRUE(oper.Close());

    std::filesystem::remove(drive.PosixPath("filler"));
    CSQLite3DB again;
    ASSERT_TRUE(again.open(path.c_str(), true));
    EXPECT_EQ(DbTestFiles::Rows(again, L"PRAGMA integrity_check"), "ok");
    EXPECT_EQ(DbTestFiles::Rows(again, L"SELECT count(*) FROM t"), "2000");
    again.close();
}

}  // namespace
