// Scheduler cost: N queued tasks added under a limit of 10 and run through, each finishing
// task letting the next one start. Reported per task, for N from 10000 to 100000, with the
// log file off and (second argument 1) on.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qxvannic/http/HttpBase.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/CodeConversion.h"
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

// The log file for a run: "" (off) or a fresh file in the temporary folder.
std::string LogFileFor(bool on) {
    if (!on) return "";
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/qxbench-scheduler-" + std::to_string(getpid()) + ".log";
}

void ScheduleMany(benchmark::State& state) {
    const std::string logFile = LogFileFor(state.range(1) != 0);
    Logger::SetLogFile(CodeConversion::utf82w(logFile));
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
    Logger::SetLogFile(L"");
    if (!logFile.empty()) std::remove(logFile.c_str());
}

}  // namespace

BENCHMARK(ScheduleMany)
    ->ArgNames({"tasks", "logfile"})
    ->ArgsProduct({{10000, 30000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
