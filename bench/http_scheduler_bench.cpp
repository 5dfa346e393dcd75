// Scheduler cost: N queued tasks added under a limit of 10 and run through, each finishing
// task letting the next one start. Reported per task, for N from 10000 to 100000.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "qxvannic/http/HttpBase.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/FileLogger.h"

namespace {

// A task whose attempt runs nowhere; the benchmark ends it by hand.
class QueuedTask : public CHttpBase {
public:
    QueuedTask(CHttpMgr* mgr, int priority, std::vector<QueuedTask*>* started)
        : CHttpBase(nullptr, mgr), m_started(started) {
        m_priority = priority;
    }
    bool Build() override { return true; }
    uint64_t Start() override {
        m_started->push_back(this);
        return CHttpBase::Start();
    }
    void Done(int, int) override { Stop(); }

private:
    std::vector<QueuedTask*>* m_started;
};

void ScheduleMany(benchmark::State& state) {
    Logger::SetLogFile(L"");
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        CHttpMgr mgr;
        std::vector<QueuedTask*> started;
        started.reserve(count);
        std::vector<std::unique_ptr<QueuedTask>> tasks;
        tasks.reserve(count);
        for (int i = 0; i < count; ++i) tasks.push_back(std::make_unique<QueuedTask>(&mgr, i % 4, &started));
        state.ResumeTiming();
        for (auto& task : tasks) task->AddToMgr(&mgr);
        // Finish the started tasks in order of start; each Stop starts the next waiting one.
        for (size_t next = 0; next < started.size(); ++next) started[next]->Done(5, 0);
        state.PauseTiming();
        if (started.size() != tasks.size()) state.SkipWithError("not every task ran");
        tasks.clear();
        state.ResumeTiming();
    }
    state.counters["per_task"] =
        benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(ScheduleMany)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
