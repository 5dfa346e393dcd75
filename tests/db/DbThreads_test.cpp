// Connections on several threads share one encrypted file and nothing else: each has its own
// VFS, codec contexts and cipher state.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/SQLite3Base.h"
#include "support/DbTestFiles.h"
#include "support/TempDrive.h"

namespace {

TEST(DbThreads, ConnectionsOnThreadsShareOneEncryptedFile) {
    TempDrive drive;
    {
        // The table is created and this connection closed before a worker starts, so no two
        // threads race to create the schema.
        CSQLite3DB db;
        ASSERT_TRUE(db.open(drive.Path(L"shared.db").c_str(), true));
        ASSERT_TRUE(db.execDML("CREATE TABLE t(worker INTEGER, n INTEGER, v TEXT)"));
        db.close();
    }
    constexpr int kWorkers = 4;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // w is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, w] {
            try {
                CSQLite3DB db;
                db.open(drive.Path(L"shared.db").c_str(), true);
                for (int n = 0; n < kRounds; ++n) {
                    ProtoValue params = ProtoValue::MakeArray();
                    params.append(w);
                    params.append(n);
                    // Each worker fills its text with its own letter: 'a' for worker 0 up to 'd'
                    // for worker 3.
                    params.append(std::wstring(300, L'a' + wchar_t(w)));
                    db.ExcuteModify(L"INSERT INTO t VALUES(?, ?, ?)", params);
                    // The comparison in the query yields 1 as soon as the worker's own row can be
                    // read back. EXPECT is avoided here; a miss is counted.
                    if (DbTestFiles::Rows(db, L"SELECT count(*) > 0 FROM t WHERE worker = " + std::to_wstring(w)) != "1") {
                        ++failures;
                    }
                }
                db.close();
            } catch (const CSQLite3Exception&) {
                // An exception that left the thread function would end the whole process, so it is
                // counted instead.
                ++failures;
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures.load(), 0);
    CSQLite3DB db;
    ASSERT_TRUE(db.open(drive.Path(L"shared.db").c_str(), true));
    // 4 workers with 20 rounds each make 80 rows from 4 distinct workers. Rows joins the columns
    // with "|".
    EXPECT_EQ(DbTestFiles::Rows(db, L"SELECT count(*), count(DISTINCT worker) FROM t"), "80|4");
    EXPECT_EQ(DbTestFiles::Rows(db, L"PRAGMA integrity_check"), "ok");
    db.close();
}

}  // namespace
