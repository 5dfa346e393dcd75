// Scheduler cost: N queued tasks added under a limit of 10 and run through, each finishing
// task letting the next one start. Reported per task, for N from 10000 to 100000, with the
// log file off and (second argument 1) on. Then, with N tasks waiting, the cost of one transfer
// event of a running task and of one waiting task's priority change.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qxvannic/http/CurlHttp.h"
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
    void SetPriority(int priority) { m_priority = priority; }
    void Pend() {
        m_retryPending = true;
        m_retryTick = 0;
    }
    void Hold(const CRefPtr<CCurlBase>& curl) { SetCurlHttp(curl); }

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

// A scheduler under a limit of 0 with `count` listed tasks of one priority, waiting for a
// retry when `pending`.
struct Queue {
    Queue(int count, int priority, bool pending) {
        mgr.SetMaxRunningCount(0);
        for (int i = 0; i < count; ++i) {
            tasks.push_back(std::make_unique<QueuedTask>(&mgr, priority, &started));
            if (pending) tasks.back()->Pend();
            tasks.back()->AddToMgr(&mgr);
        }
    }
    ~Queue() { mgr.Exit(); }

    // One scheduling step under a limit of 1, which must start `expected`; then the task is
    // taken back and queued again, as a finishing task and the next start do.
    bool StartAndRequeue(QueuedTask& expected) {
        started.clear();
        mgr.SetMaxRunningCount(1);
        mgr.Schedule();
        mgr.SetMaxRunningCount(0);
        const bool ok = started.size() == 1 && started[0] == &expected;
        mgr.RemoveHttp(&expected);
        expected.SetNetStarted(false);
        expected.AddToMgr(&mgr);
        return ok;
    }

    CHttpMgr mgr;
    std::vector<QueuedTask*> started;
    std::vector<std::unique_ptr<QueuedTask>> tasks;
};

// N tasks waiting behind one running task that holds a transfer; each iteration delivers one
// progress event of that transfer, as the worker's posts do.
void TransferEventWithWaiting(benchmark::State& state) {
    Queue queue(static_cast<int>(state.range(0)), 0, false);
    QueuedTask holder(&queue.mgr, 1, &queue.started);
    const CRefPtr<CCurlBase> curl(new CCurlHttp(&queue.mgr, nullptr));
    holder.Hold(curl);
    holder.AddToMgr(&queue.mgr);
    queue.mgr.SetMaxRunningCount(1);
    queue.mgr.Schedule();
    if (queue.started.size() != 1 || queue.started[0] != &holder) state.SkipWithError("the holder did not start");
    for (auto _ : state) queue.mgr.didReceiveDataOfLength(curl.get(), 1);
}

// N tasks waiting: each iteration raises one of them above the rest and starts it.
void PriorityChangeWithWaiting(benchmark::State& state) {
    Queue queue(static_cast<int>(state.range(0)), 0, false);
    size_t next = 0;
    int top = 1;
    for (auto _ : state) {
        QueuedTask& task = *queue.tasks[next];
        next = (next + 7919) % queue.tasks.size();
        task.SetPriority(top++);
        if (!queue.StartAndRequeue(task)) {
            state.SkipWithError("the raised task did not start first");
            break;
        }
    }
}

// N tasks waiting for a retry ahead of one task that may start: each iteration starts it.
void ScheduleWithRetriesPending(benchmark::State& state) {
    Queue queue(static_cast<int>(state.range(0)), 1, true);
    QueuedTask ready(&queue.mgr, 0, &queue.started);
    ready.AddToMgr(&queue.mgr);
    for (auto _ : state) {
        if (!queue.StartAndRequeue(ready)) {
            state.SkipWithError("the ready task did not start");
            break;
        }
    }
}

// N listed tasks: the look-up by id that a name look-up's result makes.
void LookUpById(benchmark::State& state) {
    Queue queue(static_cast<int>(state.range(0)), 0, false);
    const uint64_t last = queue.tasks.back()->GetHttpId();
    for (auto _ : state) benchmark::DoNotOptimize(queue.mgr.GetHttpBaseById(last));
}

}  // namespace

BENCHMARK(ScheduleWithRetriesPending)->ArgName("pending")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookUpById)->ArgName("listed")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(TransferEventWithWaiting)->ArgName("waiting")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(PriorityChangeWithWaiting)->ArgName("waiting")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ScheduleMany)
    ->ArgNames({"tasks", "logfile"})
    ->ArgsProduct({{10000, 30000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
