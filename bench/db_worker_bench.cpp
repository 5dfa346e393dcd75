// 100000 single-row inserts as modification requests through the database worker, against the
// same inserts through the connection wrapper alone in one transaction, both on encrypted files;
// how often an idle worker wakes, and how soon it starts a request posted to it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qxvannic/db/SQLMgr.h"
#include "qxvannic/db/SQLite3Base.h"
#include "tavrin/MainThreadTask.h"
#include "../tests/support/ThreadStats.h"

namespace {

// Two benchmarks time the same inserts: one drives CSQLite3DB directly, the other posts one
// request per row to a CSQLMgr and pumps the main loop until every answer has come back. Both
// build their parameters before the clock starts and hand their measured seconds to
// SetIterationTime. The first leaves its time in g_wrapperSeconds and the second divides by it, so
// the ratio needs the wrapper benchmark to have run earlier in the same process.
constexpr int kRows = 100000;
// Stays 0 when the wrapper benchmark is filtered out, and the worker benchmark then reports no
// ratio. Each wrapper iteration overwrites it, so the ratio uses the last one and not the mean.
double g_wrapperSeconds = 0;

// A fresh temporary folder, as a drive path ("C:" maps to "/").
struct TempFolder {
    TempFolder() {
        // mkdtemp writes the final name over the X's, so the string must be writable and holds the
        // real path afterwards.
        std::string pattern = "/tmp/qxbench-XXXXXX";
        posix = mkdtemp(pattern.data()) ? pattern : "/tmp";
    }
    ~TempFolder() { std::filesystem::remove_all(posix); }
    std::wstring Db() const { return L"C:" + std::wstring(posix.begin(), posix.end()) + L"/bench.db"; }
    std::string posix;
};

// The append order must match the placeholders of kInsert: row 7 gives 7 for id and the text for
// name.
ProtoValue RowParams(int i) {
    ProtoValue params = ProtoValue::MakeArray();
    params.append(i);
    params.append(L"name of a row");
    return params;
}

const wchar_t kCreate[] = L"create table t(id integer primary key, name text)";
const wchar_t kInsert[] = L"insert into t values(?, ?)";

void BM_WrapperInOneTransaction(benchmark::State& state) {
    for (auto _ : state) {
        TempFolder folder;
        CSQLite3DB db;
        db.open(folder.Db().c_str(), true);
        db.ExcuteModify(kCreate);
        std::vector<ProtoValue> rows;
        rows.reserve(kRows);
        for (int i = 0; i < kRows; ++i) rows.push_back(RowParams(i));
        const auto start = std::chrono::steady_clock::now();
        // Without an open transaction SQLite would commit after each insert, and the commits would
        // dominate the time.
        db.execDML("BEGIN");
        for (const ProtoValue& row : rows) db.ExcuteModify(kInsert, row);
        db.execDML("COMMIT");
        g_wrapperSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(g_wrapperSeconds);
        db.close();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

class CountingNotify : public ISQLNotify {
public:
    void OnDBLoaded(const CRefPtr<ProtoValueCount>&) override { ++loaded; }
    void OnDBClosed(const CRefPtr<ProtoValueCount>&) override {}
    void OnDBCommitted(const CRefPtr<ProtoValueCount>&) override {}
    void OnQueryResult(const CRefPtr<ProtoValueCount>&) override {}
    void ParseQuery(const CRefPtr<ProtoValueCount>&, int) override {
        parsedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    void OnModifyResult(const CRefPtr<ProtoValueCount>& request) override {
        ++answered;
        failed += request->value()[L"code"].integer() != 0;
    }
    int loaded = 0;
    int answered = 0;
    int failed = 0;
    std::atomic<std::chrono::steady_clock::rep> parsedAt{0};  // when the worker last ran a query
};

// Starts the worker and opens a fresh database with the table.
void StartWithTable(CSQLMgr& mgr, CountingNotify& notify, const TempFolder& folder) {
    mgr.SetNotify(&notify);
    mgr.StartThread();
    ProtoValue open = ProtoValue::MakeObject();
    open[L"strDBLocalPath"] = folder.Db();
    open[L"strSql"] = kCreate;
    mgr.PostMsg(SQL_MSG_OPEN, 0, 0, CRefPtr<ProtoValueCount>(new ProtoValueCount(open)));
    while (notify.loaded == 0) PumpMainLoop(10);
}

void BM_WorkerModifyRequests(benchmark::State& state) {
    for (auto _ : state) {
        TempFolder folder;
        CountingNotify notify;
        CSQLMgr mgr;
        StartWithTable(mgr, notify, folder);

        // The host builds its requests before the clock starts, as the wrapper's caller has its SQL.
        std::vector<CRefPtr<ProtoValueCount>> requests;
        requests.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            requests.emplace_back(new ProtoValueCount(ProtoValue::MakeObject()));
            requests.back()->value()[L"strSql"] = kInsert;
            requests.back()->value()[L"params"] = RowParams(i);
        }
        const auto start = std::chrono::steady_clock::now();
        // The host keeps its references, so its requests are freed after the clock stops.
        for (const CRefPtr<ProtoValueCount>& request : requests) mgr.PostMsg(SQL_MSG_MODIFY, 0, 0, request);
        // A host's frame loop: it runs what has arrived once a millisecond.
        while (notify.answered < kRows) {
            PumpMainLoop(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mgr.CommitAndClose();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (notify.failed != 0) state.SkipWithError("modification requests failed");
        if (g_wrapperSeconds > 0) state.counters["vs_wrapper"] = seconds / g_wrapperSeconds;
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Wake-ups per second of the worker of an open database with nothing to do: once with a clean
// batch, once with an uncommitted change waiting for its commit window.
void BM_IdleWorkerWakeups(benchmark::State& state) {
    const bool dirty = state.range(0) != 0;
    for (auto _ : state) {
        TempFolder folder;
        CountingNotify notify;
        CSQLMgr mgr;
        StartWithTable(mgr, notify, folder);
        if (dirty) {
            // The first change commits at once; the second waits in the batch.
            for (int i = 0; i < 2; ++i) {
                CRefPtr<ProtoValueCount> insert(new ProtoValueCount(ProtoValue::MakeObject()));
                insert->value()[L"strSql"] = kInsert;
                insert->value()[L"params"] = RowParams(i);
                mgr.PostMsg(SQL_MSG_MODIFY, 0, 0, insert);
            }
            while (notify.answered < 2) PumpMainLoop(10);
        }
        const long before = VoluntarySwitches(mgr.GetThreadId());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long after = VoluntarySwitches(mgr.GetThreadId());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["wakeups_per_s"] = (after - before) / seconds;
        mgr.CommitAndClose();
    }
}

// From the post of a query to an idle worker until the worker runs it, averaged over 200 posts.
void BM_IdleWorkerStartLatency(benchmark::State& state) {
    constexpr int kPosts = 200;
    for (auto _ : state) {
        TempFolder folder;
        CountingNotify notify;
        CSQLMgr mgr;
        StartWithTable(mgr, notify, folder);
        ProtoValue query = ProtoValue::MakeObject();
        query[L"strSql"] = L"select 1";
        double totalUs = 0;
        for (int i = 0; i < kPosts; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the worker is idle again
            notify.parsedAt.store(0);
            const auto posted = std::chrono::steady_clock::now();
            mgr.PostMsg(SQL_MSG_QUERY, 0, 0, CRefPtr<ProtoValueCount>(new ProtoValueCount(query)));
            while (notify.parsedAt.load() == 0) std::this_thread::yield();
            const std::chrono::steady_clock::time_point parsed{std::chrono::steady_clock::duration(notify.parsedAt.load())};
            totalUs += std::chrono::duration<double, std::micro>(parsed - posted).count();
            PumpMainLoop(0);
        }
        state.SetIterationTime(totalUs / 1e6);
        state.counters["start_latency_us"] = totalUs / kPosts;
        mgr.CommitAndClose();
    }
}

}  // namespace

BENCHMARK(BM_IdleWorkerStartLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWorkerWakeups)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperInOneTransaction)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerModifyRequests)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
