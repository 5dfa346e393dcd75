// Demo step of the database worker: an encrypted database in a temporary folder, records
// written and read through the worker, and the timed commit seen from a second connection.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "qxvannic/db/SQLDataCenter.h"
#include "qxvannic/db/SQLMgr.h"
#include "qxvannic/db/SQLite3Base.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

using qxhost::DemoFolder;

// One parsed row, parked in the record store by the worker.
struct Player : ISQLBaseData {
    Player(long long i, std::wstring n) : id(i), name(std::move(n)) {}
    long long id;
    std::wstring name;
};

// Counts the manager's answers so that Run can wait for them. The counters are plain ints without
// a lock: Run reads them between pumps of the main loop, and ParseQuery, which runs on the worker,
// must not touch them.
class DemoNotify : public ISQLNotify {
public:
    void OnDBLoaded(const CRefPtr<ProtoValueCount>&) override { ++loaded; }
    void OnDBClosed(const CRefPtr<ProtoValueCount>&) override {}
    void OnDBCommitted(const CRefPtr<ProtoValueCount>&) override {}
    void OnModifyResult(const CRefPtr<ProtoValueCount>& request) override {
        ++modified;
        // Adds 1 for each nonzero result code, so one failed insert is enough to make Run give up.
        failed += request->value()[L"code"].integer() != 0;
    }
    // Worker thread: the rows become records in the store, under an id the request carries.
    void ParseQuery(const CRefPtr<ProtoValueCount>& request, int) override {
        // The result travels through the request as an integer holding its address. It is only
        // used within this call; a null one skips the loop and parks an empty vector.
        auto* result = reinterpret_cast<CSQLite3Result*>(
            static_cast<uintptr_t>(request->value()[L"sqlLite3Result"].integer()));
        // Both the vector and its records are allocated here and handed to the store, so this
        // method must not delete them.
        auto* players = new CSQLDataCenter::DataVector();
        for (; result && !result->eof(); result->nextRow())
            players->push_back(new Player(result->getIntField(0), result->getStringField(1)));
        // Only the id goes back in the request; OnQueryResult uses it to find the same vector on
        // the main thread.
        request->value()[L"sqlResultDataId"] = CSingleton<CSQLDataCenter>::Instance().PushVecSqlData(players);
    }
    // Main thread: the records are read here and freed by the manager right after.
    void OnQueryResult(const CRefPtr<ProtoValueCount>& request) override {
        const auto id = static_cast<unsigned>(request->value()[L"sqlResultDataId"].integer());
        for (ISQLBaseData* record : *CSingleton<CSQLDataCenter>::Instance().GetVecSqlData(id)) {
            const auto* player = static_cast<Player*>(record);
            std::printf("   record %lld: %s\n", player->id, CodeConversion::w2utf8(player->name).c_str());
        }
        ++queried;
    }
    int loaded = 0, modified = 0, failed = 0, queried = 0;
};

// Wraps a single key and value in a fresh counted object. Each message gets its own request, since
// the worker and the callbacks write their answers into it.
CRefPtr<ProtoValueCount> Request(const std::wstring& key, const ProtoValue& value) {
    CRefPtr<ProtoValueCount> request(new ProtoValueCount(ProtoValue::MakeObject()));
    request->value()[key] = value;
    return request;
}

// Waits by pumping the main loop, because the callbacks that make done() true arrive there; a
// plain sleep would block them. Gives up after 10 seconds. done() is tested before the deadline,
// so a condition already met returns true without pumping.
template <class Done>
bool PumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        PumpMainLoop(10);
    }
    return true;
}

// Opens its own connection for each call, so it counts just what is committed and not the worker's
// pending changes. Result and connection are both released before returning, which leaves no read
// lock to delay the commit.
long long CommittedRows(const std::wstring& path) {
    CSQLite3DB db;
    db.open(path.c_str(), true);
    std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(L"select count(*) from player"));
    const long long rows = result->getIntField(0);
    result.reset();
    db.close();
    return rows;
}

bool Run(const std::wstring& path) {
    // Declared before the manager, so it is destroyed after it and the pointer given to SetNotify
    // stays valid for the manager's whole life.
    DemoNotify notify;
    CSQLMgr mgr;
    mgr.SetNotify(&notify);
    mgr.StartThread();
    ProtoValue open = ProtoValue::MakeObject();
    open[L"strDBLocalPath"] = path;
    open[L"strSql"] = L"create table if not exists player(id integer primary key, name text)";
    mgr.PostMsg(SQL_MSG_OPEN, 0, 0, CRefPtr<ProtoValueCount>(new ProtoValueCount(open)));
    // Pumping must come first: loaded is raised by a callback, and IsOpen is asked only once that
    // has arrived.
    if (!PumpUntil([&] { return notify.loaded == 1; }) || !mgr.IsOpen()) return false;
    std::printf("   opened %s (encrypted)\n", CodeConversion::w2utf8(path).c_str());

    const wchar_t* names[] = {L"Ayla", L"Borin", L"Cai"};
    for (int i = 0; i < 3; ++i) {
        // The values are bound to the two question marks in order, so i = 0 inserts id 1 with the
        // name Ayla. Nothing waits between posts; the results are counted together below.
        auto request = Request(L"strSql", L"insert into player values(?, ?)");
        request->value()[L"params"].append(i + 1);
        request->value()[L"params"].append(names[i]);
        mgr.PostMsg(SQL_MSG_MODIFY, 0, 0, request);
    }
    if (!PumpUntil([&] { return notify.modified == 3; }) || notify.failed) return false;
    mgr.PostMsg(SQL_MSG_QUERY, 0, 0, Request(L"strSql", L"select id, name from player order by id"));
    if (!PumpUntil([&] { return notify.queried == 1; })) return false;

    // Read before the commit is requested, since the return value needs exactly 1 here: one row
    // committed and two still pending.
    const long long early = CommittedRows(path);
    std::printf("   a second connection sees %lld row(s): the first change committed at once, the rest wait\n", early);
    const auto start = std::chrono::steady_clock::now();
    mgr.PostMsg(SQL_MSG_COMMIT, 0, 0, Request(L"note", L"commit"));
    // Look every 100 ms: a reader that never pauses would hold the commit off.
    if (!PumpUntil([&] { return PumpMainLoop(100) >= 0 && CommittedRows(path) == 3; })) return false;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("   after %lld ms the timed commit wrote all 3 rows\n", static_cast<long long>(waited.count()));
    // Closes the database while notify still exists; the short pump after it lets callbacks
    // already queued run before both objects go away.
    mgr.CommitAndClose();
    PumpMainLoop(10);
    return early == 1 && !mgr.IsOpen();
}

bool DatabaseWorker() {
    const DemoFolder folder("dbworker");
    if (!folder.ok()) return false;
    // Builds a drive path out of the Unix one, for example /tmp/qxhost-dbworker-ab12cd becomes
    // C:\tmp\qxhost-dbworker-ab12cd\demo.db. The loop below turns every slash, including those
    // from the folder path.
    std::wstring path = L"C:" + CodeConversion::utf82w(folder.path()) + L"/demo.db";
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return Run(path);
}

}  // namespace

QXHOST_DEMO_STEP(40, "database worker: encrypted records through CSQLMgr, batched commit", DatabaseWorker);
