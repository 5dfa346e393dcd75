// The transfer worker at rest:
//  - IdleWakeups: wake-ups per second of a started worker with nothing to do (its voluntary
//    context switches).
//  - FirstByteOnIdleWorker: time from queuing a GET on a rested worker to its first body byte
//    on the worker thread, over a kept-alive loopback connection.
#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpBase.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/MainThreadTask.h"
#include "tests/support/HttpTestServer.cpp"
#include "tests/support/ThreadStats.h"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the worker to be in its rest state when a transfer comes.
constexpr auto kRest = std::chrono::milliseconds(50);

// Starts a worker with the log file off and takes it down in a fixed order. Tasks that use it must
// be declared after it, so that they are gone before its destructor runs.
struct Worker {
    Worker() {
        Logger::SetLogFile(L"");
        workshop.Init();
        workshop.StartThread();
    }
    ~Worker() {
        // The thread stops first so that it can post nothing more while the loop below drains the
        // main-thread work; the manager exits once that queue is empty.
        workshop.StopThread();
        workshop.UnInit();
        while (PumpMainLoop(10) > 0) {
        }
        mgr.Exit();
    }
    CCurlWorkshop workshop;
    CHttpMgr mgr;
};

void IdleWakeups(benchmark::State& state) {
    Worker worker;
    // Lets the switches caused by starting the thread pass before the first count is read.
    std::this_thread::sleep_for(kRest);
    const int tid = worker.workshop.GetThreadId();
    long wakeups = 0;
    double seconds = 0;
    for (auto _ : state) {
        const long before = VoluntarySwitches(tid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // A thread that blocks gives up the processor voluntarily, so each wake-up followed by a
        // new wait adds one. Three switches over three 2 s windows give 0.5 per second.
        wakeups += VoluntarySwitches(tid) - before;
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["wakeups_per_s"] = wakeups / seconds;
}

// Notes when the first body byte reaches it.
class FirstByteSink : public OBaseStream {
public:
    explicit FirstByteSink(std::atomic<Clock::rep>* firstByte) : m_firstByte(firstByte) {}
    long write_raw(const void*, size_t size) override {
        Clock::rep none = 0;
        // 0 means no byte yet, so the exchange succeeds for the first chunk only and later chunks
        // leave the time alone. A failed exchange overwrites none, which is why it is set afresh
        // on each call.
        m_firstByte->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        // Reports the whole chunk as taken, so the transfer goes on although the data is dropped.
        return static_cast<long>(size);
    }

private:
    std::atomic<Clock::rep>* m_firstByte;
};

class FirstByteGet : public CHttpBase {
public:
    FirstByteGet(Worker& worker, std::atomic<Clock::rep>* firstByte)
        : CHttpBase(&worker.workshop, &worker.mgr), m_firstByte(firstByte) {}
    uint64_t Start() override {
        CRefPtr<CCurlHttp> curl(new CCurlHttp(GetMgr(), GetWorkshop()));
        curl->SetBodySink(new FirstByteSink(m_firstByte));
        SetCurlHttp(CRefPtr<CCurlBase>(curl));
        return CHttpBase::Start();
    }
    void Done(int kind, int code) override {
        ok = kind == 5 && code == 0;
        Stop();
        // Set last, because the waiting loop ends on it and the task is destroyed soon after.
        finished = true;
    }
    bool ok = false;
    bool finished = false;

private:
    std::atomic<Clock::rep>* m_firstByte;
};

void FirstByteOnIdleWorker(benchmark::State& state) {
    HttpTestServer::Options options;
    options.record = false;
    HttpTestServer server(options);
    server.Route("/small", TestHttpReply::Text(200, std::string(256, 's')));
    const std::wstring url = CodeConversion::s2t(server.Url("/small"));
    Worker worker;
    int failures = 0;
    for (auto _ : state) {
        // Repeated in each iteration so that the worker is idle again after the previous request.
        std::this_thread::sleep_for(kRest);
        // Declared before the task because the task and its sink keep its address.
        std::atomic<Clock::rep> firstByte{0};
        FirstByteGet task(worker, &firstByte);
        task.SetUrl(url);
        const auto queued = Clock::now();
        task.AddToMgr(&worker.mgr);
        while (!task.finished) PumpMainLoop(10);
        failures += task.ok ? 0 : 1;
        // Rebuilds a time point from the stored tick count. This works because the sink read the
        // same steady clock: queued at 1000 µs and first byte at 1150 µs gives 150 µs.
        const Clock::time_point first{Clock::duration(firstByte.load())};
        state.SetIterationTime(std::chrono::duration<double>(first - queued).count());
    }
    if (failures) state.SkipWithError("a request failed");
}

}  // namespace

BENCHMARK(IdleWakeups)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// The first iteration has no open connection to reuse and also pays for connecting; 200 iterations
// keep its share of the mean small.
BENCHMARK(FirstByteOnIdleWorker)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
