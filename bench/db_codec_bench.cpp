// Encrypted against plain databases of the same library, and against sqlcipher (loaded at run
// time when installed, with its own symbols), on the same workloads: 100000 inserts in one
// transaction, a full scan of a 100 MB table with a small page cache, 10000 point reads.
// Rekey gives the time and peak memory of rewriting encrypted tables of 64 MB to 1.2 GB under a
// new key.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/DbCodec.h"
#include "db/DbCodecHooks.h"
#include "db/SQLite3Base.h"

namespace {

// The SQLite calls the workloads make, bound to the system SQLite or to sqlcipher.
struct Api {
    int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
    int (*prepare)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
    int (*step)(sqlite3_stmt*);
    int (*reset)(sqlite3_stmt*);
    int (*finalize)(sqlite3_stmt*);
    int (*bindInt64)(sqlite3_stmt*, int, sqlite3_int64);
    int (*bindBlob)(sqlite3_stmt*, int, const void*, int, void (*)(void*));
    sqlite3_int64 (*columnInt64)(sqlite3_stmt*, int);
    int (*open)(const char*, sqlite3**, int, const char*);
    int (*close)(sqlite3*);
    int (*key)(sqlite3*, const void*, int);
};

const Api kSystem = {sqlite3_exec, sqlite3_prepare_v2, sqlite3_step, sqlite3_reset, sqlite3_finalize, sqlite3_bind_int64,
                     sqlite3_bind_blob, sqlite3_column_int64, sqlite3_open_v2, sqlite3_close, nullptr};

const Api* Sqlcipher() {
    static const Api* api = [] () -> const Api* {
        void* lib = dlopen("libsqlcipher.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!lib) return nullptr;
        static Api a;
        auto sym = [lib](const char* name) { return dlsym(lib, name); };
        a.exec = reinterpret_cast<decltype(a.exec)>(sym("sqlite3_exec"));
        a.prepare = reinterpret_cast<decltype(a.prepare)>(sym("sqlite3_prepare_v2"));
        a.step = reinterpret_cast<decltype(a.step)>(sym("sqlite3_step"));
        a.reset = reinterpret_cast<decltype(a.reset)>(sym("sqlite3_reset"));
        a.finalize = reinterpret_cast<decltype(a.finalize)>(sym("sqlite3_finalize"));
        a.bindInt64 = reinterpret_cast<decltype(a.bindInt64)>(sym("sqlite3_bind_int64"));
        a.bindBlob = reinterpret_cast<decltype(a.bindBlob)>(sym("sqlite3_bind_blob"));
        a.columnInt64 = reinterpret_cast<decltype(a.columnInt64)>(sym("sqlite3_column_int64"));
        a.open = reinterpret_cast<decltype(a.open)>(sym("sqlite3_open_v2"));
        a.close = reinterpret_cast<decltype(a.close)>(sym("sqlite3_close"));
        a.key = reinterpret_cast<decltype(a.key)>(sym("sqlite3_key"));
        return a.key && a.open ? &a : nullptr;
    }();
    return api;
}

enum Engine { kPlain = 0, kEncrypted = 1, kSqlcipher = 2 };
const char* const kEngineNames[] = {"plain", "encrypted", "sqlcipher"};

std::string Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/qxbench-XXXXXX";
        return std::string(mkdtemp(pattern) ? pattern : "/tmp");
    }();
    return folder;
}

// One open connection of an engine; the library's connections come from CSQLite3DB.
class Connection {
public:
    Connection(Engine engine, const std::string& path) : m_engine(engine) {
        if (engine == kSqlcipher) {
            m_api = Sqlcipher();
            if (!m_api) return;
            m_api->open(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            const std::string phrase = CSQLite3DB::PassPhrase();
            m_api->key(m_db, phrase.data(), int(phrase.size()));
        } else {
            m_api = &kSystem;
            const std::wstring wide(path.begin(), path.end());
            m_wrapper.open(wide.c_str(), engine == kEncrypted);
            m_db = m_wrapper.handle();
        }
        Exec("SELECT count(*) FROM sqlite_master");  // the key is ready before timing starts
    }
    ~Connection() {
        if (m_engine == kSqlcipher) {
            if (m_db) m_api->close(m_db);
        } else {
            m_wrapper.close();
        }
    }
    bool ok() const { return m_db != nullptr; }
    const Api& api() const { return *m_api; }
    sqlite3* db() const { return m_db; }
    void Exec(const char* sql) { m_api->exec(m_db, sql, nullptr, nullptr, nullptr); }

private:
    Engine m_engine;
    const Api* m_api = nullptr;
    sqlite3* m_db = nullptr;
    CSQLite3DB m_wrapper;
};

std::string PathOf(Engine engine, const char* what) { return Folder() + "/" + what + "-" + kEngineNames[engine] + ".db"; }

constexpr int kBigRows = 480000;  // about 100 MB of 1024-byte pages
constexpr int kRowsPerMB = kBigRows / 100;

// A table of rows rows of an engine at path. It is then written back, dropped from the page
// cache and read in again whole, so that no write-back runs alongside the timing and the
// files of all engines sit in the cache alike (as after a plain sequential read).
void MakeTable(Engine engine, const std::string& path, int rows) {
    std::filesystem::remove(path);
    {
        Connection c(engine, path);
        c.Exec("PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
        c.Exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
                ") INSERT INTO t SELECT i, randomblob(190) FROM n")
                   .c_str());
    }
    sync();
    const int fd = open(path.c_str(), O_RDONLY);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> chunk(1 << 20);
    while (read(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
}

// The 100 MB table of an engine, made once.
const std::string& BigTable(Engine engine) {
    static std::string paths[3];
    if (!paths[engine].empty()) return paths[engine];
    paths[engine] = PathOf(engine, "big");
    MakeTable(engine, paths[engine], kBigRows);
    return paths[engine];
}

bool Available(benchmark::State& state, Engine engine) {
    if (engine == kSqlcipher && !Sqlcipher()) {
        state.SkipWithError("sqlcipher is not installed");
        return false;
    }
    return true;
}

void Inserts(benchmark::State& state) {
    const Engine engine = Engine(state.range(0));
    if (!Available(state, engine)) return;
    const std::string path = PathOf(engine, "insert");
    const std::string text(50, 'v');
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        {
            Connection c(engine, path);
            c.Exec("PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
            const Api& api = c.api();
            sqlite3_stmt* stmt = nullptr;
            api.prepare(c.db(), "INSERT INTO t VALUES(?, ?)", -1, &stmt, nullptr);
            state.ResumeTiming();
            c.Exec("BEGIN");
            for (int i = 0; i < 100000; ++i) {
                api.bindInt64(stmt, 1, i);
                api.bindBlob(stmt, 2, text.data(), int(text.size()), SQLITE_STATIC);
                api.step(stmt);
                api.reset(stmt);
            }
            c.Exec("COMMIT");
            state.PauseTiming();
            api.finalize(stmt);
        }
        state.ResumeTiming();
    }
}

// Runs body(api, statement) on a fresh connection to the 100 MB table with a 64-page cache;
// only the body is timed.
template <typename Body>
void OnBigTable(benchmark::State& state, const char* sql, Body body) {
    const Engine engine = Engine(state.range(0));
    if (!Available(state, engine)) return;
    const std::string& path = BigTable(engine);
    for (auto _ : state) {
        state.PauseTiming();
        {
            Connection c(engine, path);
            c.Exec("PRAGMA cache_size=64");
            const Api& api = c.api();
            sqlite3_stmt* stmt = nullptr;
            api.prepare(c.db(), sql, -1, &stmt, nullptr);
            state.ResumeTiming();
            body(api, stmt);
            state.PauseTiming();
            api.finalize(stmt);
        }
        state.ResumeTiming();
    }
    state.counters["MB"] = double(std::filesystem::file_size(path)) / 1e6;
}

void FullScan(benchmark::State& state) {
    OnBigTable(state, "SELECT sum(length(v)) FROM t", [](const Api& api, sqlite3_stmt* stmt) {
        api.step(stmt);
        benchmark::DoNotOptimize(api.columnInt64(stmt, 0));
    });
}

void PointReads(benchmark::State& state) {
    OnBigTable(state, "SELECT length(v) FROM t WHERE id = ?", [](const Api& api, sqlite3_stmt* stmt) {
        std::mt19937 random(42);
        std::uniform_int_distribution<int> id(1, kBigRows);
        for (int i = 0; i < 10000; ++i) {
            api.bindInt64(stmt, 1, id(random));
            api.step(stmt);
            benchmark::DoNotOptimize(api.columnInt64(stmt, 0));
            api.reset(stmt);
        }
    });
}

// The codec alone: decrypting 1024-byte pages in page order (arg 1) or in random order (0).
void DecryptPages(benchmark::State& state) {
    CodecDbInfo info;
    info.pageSize = 1024;
    CDbPageCodec codec;
    codec.isEncrypted = codec.hasReadKey = codec.hasWriteKey = true;
    codec.btree = &info;
    alignas(16) static uint8_t page[1024];
    std::mt19937 random(7);
    uint32_t pageNumber = 0;
    for (auto _ : state) {
        pageNumber = state.range(0) ? pageNumber + 1 : random() % 100000;
        DbCodecPage(&codec, page, pageNumber, 3);
        benchmark::DoNotOptimize(page);
    }
}

// A field of /proc/self/status in MB.
double StatusMB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
    }
    return 0;
}

// Resident memory a rekey adds at its peak (VmHWM, reset before the rekey, above VmRSS then),
// for an encrypted table of the argument's size in MB.
void Rekey(benchmark::State& state) {
    const std::string path = PathOf(kEncrypted, "rekey");
    MakeTable(kEncrypted, path, int(state.range(0)) * kRowsPerMB);
    const std::string phrases[2] = {CSQLite3DB::PassPhrase(), "another key"};
    double added = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Each rekey goes from one phrase to the other.
            CSQLite3DB::SetPassPhrase(phrases[n % 2]);
            Connection c(kEncrypted, path);
            const std::string& key = phrases[++n % 2];
            std::ofstream("/proc/self/clear_refs") << "5";
            const double before = StatusMB("VmRSS");
            state.ResumeTiming();
            const int rc = DbCodecRekey(c.db(), key.data(), int(key.size()));
            state.PauseTiming();
            if (rc != SQLITE_OK) {
                state.SkipWithError(("rekey failed with " + std::to_string(rc)).c_str());
                break;
            }
            added = std::max(added, StatusMB("VmHWM") - before);
        }
        state.ResumeTiming();
    }
    CSQLite3DB::SetPassPhrase(phrases[0]);
    state.counters["MB"] = double(std::filesystem::file_size(path)) / 1e6;
    state.counters["addedMB"] = added * 1.048576;
    std::filesystem::remove(path);
}

void Engines(benchmark::internal::Benchmark* b) {
    b->ArgName("engine")->Arg(kPlain)->Arg(kEncrypted)->Arg(kSqlcipher)->Unit(benchmark::kMillisecond)->Iterations(5);
}

BENCHMARK(Inserts)->Apply(Engines);
BENCHMARK(FullScan)->Apply(Engines);
BENCHMARK(PointReads)->Apply(Engines);
BENCHMARK(DecryptPages)->ArgName("inOrder")->Arg(1)->Arg(0);
BENCHMARK(Rekey)->ArgName("MB")->Arg(64)->Arg(256)->Arg(1200)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return 0;
}
