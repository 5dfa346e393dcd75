// The scheduler's order, limit, ids and retry release, with tasks that run no transfer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "qxvannic/http/CurlHttp.h"
#include "qxvannic/http/HttpMgr.h"
#include "support/HttpEngineFixture.h"
#include "support/LogCapture.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

// A task whose attempts run nowhere: Start marks it started and answers with a set result.
class QueueTask : public CHttpBase {
public:
    QueueTask(CHttpMgr* mgr, std::vector<std::string>* starts, const std::string& name, int priority = 0)
        : CHttpBase(nullptr, mgr), m_starts(starts), m_name(name) {
        m_priority = priority;
        SetUrl(L"http://127.0.0.1/" + std::wstring(name.begin(), name.end()));
    }
    bool Build() override { return true; }
    uint64_t Start() override {
        m_starts->push_back(m_name);
        const uint64_t base = CHttpBase::Start();
        return startResult ? startResult : base;
    }
    void Done(int kind, int code) override {
        dones.push_back({kind, code});
        if (stopOnDone) Stop();
        if (onHook) onHook();
    }
    // Host code in the hooks the scheduler calls for every task: they may stop, delete or ask.
    void UpdateProgress() override {
        if (onHook) onHook();
    }
    bool CheckStart() override {
        if (onHook) onHook();
        return CHttpBase::CheckStart();
    }
    void SetPriority(int priority) { m_priority = priority; }
    void Hold(const CRefPtr<CCurlBase>& curl) { SetCurlHttp(curl); }
    void Pend(uint32_t tick) {
        m_retryPending = true;
        m_retryTick = tick;
    }
    void Idle(uint32_t timeout, uint32_t lastActivity) {
        m_idleTimeout = timeout;
        m_lastActivityTick = lastActivity;
    }

    uint64_t startResult = 0;
    bool stopOnDone = true;
    std::function<void()> onHook;
    std::vector<std::pair<int, int>> dones;

private:
    // Shared by the tasks of a test, so the names land in one list in the order of their starts.
    // The list must outlive the tasks.
    std::vector<std::string>* m_starts;
    std::string m_name;
};

class SchedulerTest : public ::testing::Test {
protected:
    // Runs after the test body, when the tasks declared there as locals have already been
    // destroyed.
    void TearDown() override { mgr.Exit(); }
    CHttpMgr mgr;
    std::vector<std::string> starts;
};

}  // namespace

TEST_F(SchedulerTest, HighestPriorityFirstThenOrderOfAddition) {
    // A limit of 0 lets all four tasks join before one starts; with places free, each would start
    // as it was added and the priorities would not be compared. Then high (1) goes first, a and b
    // (both 0) keep their order of addition, and low (-1) goes last although it was added first.
    mgr.SetMaxRunningCount(0);
    QueueTask a(&mgr, &starts, "a"), b(&mgr, &starts, "b"), low(&mgr, &starts, "low", -1), high(&mgr, &starts, "high", 1);
    for (QueueTask* t : {&low, &a, &b, &high}) t->AddToMgr(&mgr);
    EXPECT_TRUE(starts.empty());
    mgr.SetMaxRunningCount(4);
    for (int i = 0; i < 4; ++i) mgr.Schedule();
    EXPECT_EQ(starts, (std::vector<std::string>{"high", "a", "b", "low"}));
    EXPECT_EQ(mgr.GetRunningCount(), 4u);
}

TEST_F(SchedulerTest, PriorityChangedWhileWaitingCounts) {
    mgr.SetMaxRunningCount(0);
    QueueTask a(&mgr, &starts, "a"), b(&mgr, &starts, "b"), c(&mgr, &starts, "c");
    for (QueueTask* t : {&a, &b, &c}) t->AddToMgr(&mgr);
    // The priority is read when a task is chosen, not when it joins: c with 5, b with 0 and a with
    // -1 start in that order, though they were added as a, b, c.
    c.SetPriority(5);
    a.SetPriority(-1);
    mgr.SetMaxRunningCount(3);
    for (int i = 0; i < 3; ++i) mgr.Schedule();
    EXPECT_EQ(starts, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(SchedulerTest, TransferEventsFindTheTaskHoldingTheTransfer) {
    mgr.SetMaxRunningCount(0);
    const CRefPtr<CCurlBase> first(new CCurlHttp(&mgr, nullptr)), second(new CCurlHttp(&mgr, nullptr));
    QueueTask a(&mgr, &starts, "a"), b(&mgr, &starts, "b");
    a.Hold(first);
    a.AddToMgr(&mgr);
    QueueTask copy(a);  // shares the transfer; added later, so a answers first
    copy.AddToMgr(&mgr);
    b.AddToMgr(&mgr);
    b.Hold(second);
    EXPECT_EQ(mgr.FindHttp(first.get()), &a);
    EXPECT_EQ(mgr.FindHttp(second.get()), &b);
    a.Hold(second);
    EXPECT_EQ(mgr.FindHttp(first.get()), &copy);
    EXPECT_EQ(mgr.FindHttp(second.get()), &a);
    a.Stop();
    copy.Stop();
    EXPECT_EQ(mgr.FindHttp(first.get()), nullptr);
    EXPECT_EQ(mgr.FindHttp(second.get()), &b);
}

TEST_F(SchedulerTest, LimitZeroStartsNothingAndSaysSo) {
    LogCapture log;
    mgr.SetMaxRunningCount(0);
    QueueTask a(&mgr, &starts, "a");
    a.AddToMgr(&mgr);
    mgr.Schedule();
    EXPECT_TRUE(starts.empty());
    // One line comes from the scheduling that AddToMgr sets off, the other from the explicit call.
    EXPECT_EQ(log.Count(L"任务数超标 running:0 max:0 total:1"), 2u);
    EXPECT_TRUE(log.Contains(L"调度任务 last_running:0 running:0 max:0 total:1", L"http\\HttpMgr"));
}

TEST_F(SchedulerTest, FinishingTaskLetsTheNextOneStart) {
    mgr.SetMaxRunningCount(1);
    QueueTask a(&mgr, &starts, "a"), b(&mgr, &starts, "b"), c(&mgr, &starts, "c");
    for (QueueTask* t : {&a, &b, &c}) t->AddToMgr(&mgr);
    // The only place went to a as soon as it was added; b and c wait.
    EXPECT_EQ(starts, (std::vector<std::string>{"a"}));
    c.Stop();  // not counted: starts nothing
    EXPECT_EQ(starts.size(), 1u);
    a.Stop();  // counted: b starts
    EXPECT_EQ(starts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mgr.GetRunningCount(), 1u);
    EXPECT_EQ(mgr.GetTaskCount(), 1u);
}

TEST_F(SchedulerTest, IdsDuplicatesAndLookUps) {
    LogCapture log;
    mgr.SetMaxRunningCount(0);
    QueueTask a(&mgr, &starts, "a"), b(&mgr, &starts, "b");
    const uint32_t before = platform::GetTickCount();
    const uint64_t idA = mgr.AddHttp(&a);
    const uint64_t idB = mgr.AddHttp(&b);
    EXPECT_NE(idA, idB);
    EXPECT_EQ(static_cast<uint32_t>(idB), static_cast<uint32_t>(idA) + 1);
    // The upper half of an id is the tick at which it was made, the lower half a running number
    // that keeps ids from the same tick apart. Ages are compared by unsigned subtraction, so the
    // check also holds when the tick counter wraps.
    EXPECT_LE(platform::GetTickCount() - static_cast<uint32_t>(idA >> 32), platform::GetTickCount() - before);
    // Adding a listed task again hands back its existing id and logs the repeat.
    EXPECT_EQ(mgr.AddHttp(&a), idA);
    EXPECT_TRUE(log.Contains(L"http请求重复添加 url:http://127.0.0.1/a", L"http\\HttpMgr"));
    EXPECT_EQ(mgr.GetHttpBaseById(idA), &a);
    EXPECT_TRUE(mgr.IsHttpBaseExisted(&a));
    mgr.RemoveHttp(&a);
    EXPECT_EQ(mgr.GetHttpBaseById(idA), nullptr);
    EXPECT_FALSE(mgr.IsHttpBaseExisted(&a));
    // A task that leaves and joins again gets a new id, so an id kept from its earlier stay does
    // not stand for the new one.
    EXPECT_NE(mgr.AddHttp(&a), idA);
}

TEST_F(SchedulerTest, RetryPendingWaitsForItsDelay) {
    platform::clock::UseManual(100000);
    QueueTask a(&mgr, &starts, "a");
    a.Pend(platform::GetTickCount());
    const uint64_t id = mgr.AddHttp(&a);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(starts.empty());
    // The delay must be exceeded, not just reached: at 100500 exactly 500 ms have passed and the
    // task still waits, at 100501 it is released.
    platform::clock::Advance(500);
    mgr.CheckRetryPending();
    EXPECT_TRUE(starts.empty());
    platform::clock::Advance(1);
    mgr.CheckRetryPending();
    EXPECT_EQ(starts, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(a.IsRetryPending());
    // The clock is shared by the whole process, so it goes back to real time for the tests that
    // follow.
    platform::clock::UseReal();
}

TEST_F(SchedulerTest, ReleasedRetriesTakeTheirPlaceInTheOrder) {
    platform::clock::UseManual(100000);
    mgr.SetMaxRunningCount(0);
    QueueTask waiting(&mgr, &starts, "waiting"), retry(&mgr, &starts, "retry"), cleared(&mgr, &starts, "cleared");
    waiting.AddToMgr(&mgr);
    retry.Pend(platform::GetTickCount());
    retry.AddToMgr(&mgr);
    cleared.Pend(platform::GetTickCount());
    cleared.AddToMgr(&mgr);
    retry.SetPriority(2);  // changed while it waits for its retry
    cleared.SetPriority(1);
    cleared.Pend(0);
    mgr.SetMaxRunningCount(3);
    mgr.Schedule();
    EXPECT_EQ(starts, (std::vector<std::string>{"waiting"}));  // the others still count as waiting
    platform::clock::Advance(501);
    EXPECT_EQ(mgr.GetHttpBaseById(retry.GetHttpId()), &retry);
    mgr.CheckRetryPending();  // releases both; cleared had its own delay from tick 0
    mgr.Schedule();
    EXPECT_EQ(starts, (std::vector<std::string>{"waiting", "retry", "cleared"}));
    platform::clock::UseReal();
}

TEST_F(SchedulerTest, StartResultsEndInDone) {
    QueueTask done2005(&mgr, &starts, "d"), failed(&mgr, &starts, "f"), highZero(&mgr, &starts, "h");
    done2005.startResult = MakeHttpError(9, 2005);
    failed.startResult = MakeHttpError(5, 7);
    highZero.startResult = MakeHttpError(4, 0);  // low half 0: started
    for (QueueTask* t : {&done2005, &failed, &highZero}) t->AddToMgr(&mgr);
    // Code 2005 becomes Done(0, 0) although its kind was 9, while kind 5 with code 7 arrives
    // unchanged. The third result has kind 4 but code 0, so it is no failure and the task keeps
    // its running place.
    EXPECT_EQ(done2005.dones, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(failed.dones, (std::vector<std::pair<int, int>>{{5, 7}}));
    EXPECT_TRUE(highZero.dones.empty());
    EXPECT_TRUE(highZero.IsCountedRunning());
}

TEST_F(SchedulerTest, RemoveAllForgetsAndTheCountIsRepairedLater) {
    LogCapture log;
    QueueTask a(&mgr, &starts, "a"), b(&mgr, &starts, "b");
    a.AddToMgr(&mgr);
    b.AddToMgr(&mgr);
    // Empties the list and clears the tasks' manager pointers, but leaves the running count and
    // each task's counted flag alone. The count stays at 2 with 0 tasks listed until Schedule
    // notices the mismatch and recounts.
    mgr.RemoveAll();
    EXPECT_EQ(a.GetMgr(), nullptr);
    EXPECT_EQ(mgr.GetTaskCount(), 0u);
    EXPECT_EQ(mgr.GetRunningCount(), 2u);
    mgr.Schedule();
    EXPECT_TRUE(log.Contains(L"正在运行的任务数计算出错，重新计算中 running:2 max:10 total:0", L"http\\HttpMgr"));
    EXPECT_EQ(mgr.GetRunningCount(), 0u);
    // Still flagged as counted: another scheduler never chooses it until the flag is cleared.
    CHttpMgr other;
    std::vector<std::string> otherStarts;
    // With the manager pointer already cleared, Stop leaves the counted flag set. The other
    // scheduler then lists the task but passes it over, so starts stays at the 2 from the
    // beginning until the flag is cleared by hand.
    a.Stop();
    EXPECT_TRUE(a.IsCountedRunning());
    EXPECT_TRUE(a.AddToMgr(&other));
    EXPECT_EQ(starts.size(), 2u);
    a.SetCountedRunning(false);
    other.Schedule();
    EXPECT_EQ(starts.size(), 3u);
    // This scheduler goes out of scope before the task it lists, so it is shut down while that
    // task is still alive.
    other.Exit();
    EXPECT_TRUE(mgr.Exit());
    EXPECT_EQ(mgr.GetRunningCount(), 0u);
}

TEST_F(SchedulerTest, DeletedSchedulerLeavesItsTasksDetached) {
    QueueTask waiting(nullptr, &starts, "waiting");
    {
        CHttpMgr doomed;
        doomed.SetMaxRunningCount(0);
        waiting.AddToMgr(&doomed);
    }
    EXPECT_EQ(waiting.GetMgr(), nullptr);
    EXPECT_TRUE(waiting.Stop());  // reaches no deleted scheduler
}

TEST_F(SchedulerTest, StopOnAWaitingTaskDetachesIt) {
    mgr.SetMaxRunningCount(0);
    QueueTask a(&mgr, &starts, "a");
    a.AddToMgr(&mgr);
    EXPECT_TRUE(a.Stop());
    EXPECT_EQ(a.GetMgr(), nullptr);
    EXPECT_FALSE(mgr.IsHttpBaseExisted(&a));
    // The task was not counted, so leaving must not lower the count: it is unsigned, and going
    // below 0 would wrap to a huge value.
    EXPECT_EQ(mgr.GetRunningCount(), 0u);
}

TEST_F(SchedulerTest, AddToAnotherManagerOnlyLeavesTheFirst) {
    CHttpMgr other;
    mgr.SetMaxRunningCount(0);
    QueueTask a(&mgr, &starts, "a");
    EXPECT_TRUE(a.AddToMgr(&mgr));
    // The call returns true, yet the task only leaves the first list and does not enter the
    // second; its manager pointer still names the first.
    EXPECT_TRUE(a.AddToMgr(&other));
    EXPECT_EQ(mgr.GetTaskCount(), 0u);
    EXPECT_EQ(other.GetTaskCount(), 0u);
    EXPECT_EQ(a.GetMgr(), &mgr);
    QueueTask loose(nullptr, &starts, "l");
    EXPECT_FALSE(loose.AddToMgr(nullptr));
    a.DetachFromMgrAndNet();
    EXPECT_TRUE(loose.Stop());
}

TEST_F(SchedulerTest, TimeOutCheckSurvivesDoneChangingTheList) {
    platform::clock::UseManual(5000);
    QueueTask a(&mgr, &starts, "a"), b(&mgr, &starts, "b"), c(&mgr, &starts, "c");
    for (QueueTask* t : {&a, &b, &c}) t->AddToMgr(&mgr);
    a.Idle(1000, platform::GetTickCount());
    b.Idle(1000, platform::GetTickCount());
    // A time-out of 0 switches the idle check off, so c is spared although it has been idle as
    // long as the others.
    c.Idle(0, platform::GetTickCount());
    b.stopOnDone = false;
    platform::clock::Advance(1001);
    mgr.CheckTimeout();  // a's Done stops it and leaves the list while the check runs
    EXPECT_EQ(a.dones, (std::vector<std::pair<int, int>>{{3, 3002}}));
    EXPECT_EQ(b.dones, (std::vector<std::pair<int, int>>{{3, 3002}}));
    EXPECT_TRUE(c.dones.empty());
    // The time-out resets the activity tick to 0, and a second check then leaves b alone although
    // it is still listed with its time-out set.
    EXPECT_EQ(b.GetLastActivityTick(), 0u);
    mgr.CheckTimeout();
    EXPECT_EQ(b.dones.size(), 1u);
    platform::clock::UseReal();
}

namespace {
// Records how deeply Done calls nest: a failed Start's Done must not run inside another's.
class NestingTask : public QueueTask {
public:
    NestingTask(CHttpMgr* mgr, std::vector<std::string>* starts, const std::string& name, int* depth, int* deepest)
        : QueueTask(mgr, starts, name), m_depth(depth), m_deepest(deepest) {}
    void Done(int kind, int code) override {
        *m_deepest = std::max(*m_deepest, ++*m_depth);
        QueueTask::Done(kind, code);
        --*m_depth;
    }

private:
    int* m_depth;
    int* m_deepest;
};

// The scheduler's passes that call host code for every listed task.
using Pass = std::pair<const char*, std::function<void(CHttpMgr&)>>;
std::vector<Pass> PassesOverTheList() {
    return {
        {"progress", [](CHttpMgr& m) { m.UpdateProgress(); }},
        {"retry", [](CHttpMgr& m) { m.CheckRetryPending(); }},
        {"timeout", [](CHttpMgr& m) { m.CheckTimeout(); }},
    };
}
}  // namespace

// Each pass over the list calls host code that re-enters the scheduler or deletes another
// listed task; a deleted task is not called, the rest are.
TEST_F(SchedulerTest, PassesOverTheListSurviveHooksThatReenterOrDelete) {
    platform::clock::UseManual(5000);
    const std::vector<Pass> passes = PassesOverTheList();
    for (const auto& pass : passes) {
        CHttpMgr local;
        local.SetMaxRunningCount(0);
        auto first = std::make_unique<QueueTask>(&local, &starts, "first");
        auto doomed = std::make_unique<QueueTask>(&local, &starts, "doomed");
        auto last = std::make_unique<QueueTask>(&local, &starts, "last");
        int lastCalls = 0;
        first->onHook = [&] {
            EXPECT_EQ(local.GetTaskCount(), 3u) << pass.first;  // asks the scheduler
            doomed.reset();  // its destructor stops it: it leaves the list
        };
        doomed->onHook = [&] { ADD_FAILURE() << pass.first << ": a deleted task was called"; };
        last->onHook = [&] {
            ++lastCalls;
            last->Stop();  // leaves the list from inside the pass
        };
        for (QueueTask* t : {first.get(), doomed.get(), last.get()}) {
            t->Pend(platform::GetTickCount());
            t->Idle(1000, platform::GetTickCount());
            t->stopOnDone = false;
            t->AddToMgr(&local);
        }
        platform::clock::Advance(1001);
        pass.second(local);
        EXPECT_EQ(lastCalls, 1) << pass.first;
        EXPECT_EQ(local.GetTaskCount(), 1u) << pass.first;
        first->onHook = nullptr;
        local.Exit();
    }
    platform::clock::UseReal();
}

TEST_F(SchedulerTest, IdleTimeOutDoneMayRestartOrDeleteItsTask) {
    platform::clock::UseManual(5000);
    QueueTask restarted(&mgr, &starts, "restarted");
    auto deleted = std::make_unique<QueueTask>(&mgr, &starts, "deleted");
    restarted.stopOnDone = false;
    restarted.onHook = [&] {
        restarted.SetNetStarted(false);
        restarted.Start();  // the next attempt, with its own activity tick
    };
    deleted->onHook = [&] { deleted.reset(); };
    for (QueueTask* t : {&restarted, deleted.get()}) t->Idle(1000, platform::GetTickCount());
    platform::clock::Advance(1001);
    restarted.CheckTimeout();
    deleted->CheckTimeout();
    EXPECT_EQ(deleted, nullptr);
    EXPECT_EQ(restarted.dones.size(), 1u);
    EXPECT_EQ(restarted.GetLastActivityTick(), platform::GetTickCount());  // still watched
    platform::clock::UseReal();
}

TEST_F(SchedulerTest, FailingStartsEndOneAfterAnotherWithoutNesting) {
    // Enough tasks that a recursion through Start, Done and Stop would show as a great depth or
    // exhaust the stack.
    constexpr int kTasks = 2000;
    mgr.SetMaxRunningCount(0);
    int depth = 0, deepest = 0;
    std::vector<std::unique_ptr<NestingTask>> tasks;
    std::vector<std::string> names;
    for (int i = 0; i < kTasks; ++i) {
        names.push_back(std::to_string(i));
        tasks.push_back(std::make_unique<NestingTask>(&mgr, &starts, names.back(), &depth, &deepest));
        tasks.back()->startResult = MakeHttpError(5, 7);
        tasks.back()->AddToMgr(&mgr);
    }
    mgr.SetMaxRunningCount(1);
    mgr.Schedule();  // each failed start frees the place for the next
    // One Schedule call works through all the tasks: a start fails with (5, 7), Done stops the
    // task, and the next one starts only after that Done has returned. Starting it from inside
    // Stop would push the depth towards 2000.
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(starts, names);
    for (const auto& task : tasks) EXPECT_EQ(task->dones, (std::vector<std::pair<int, int>>{{5, 7}}));
    EXPECT_EQ(mgr.GetTaskCount(), 0u);
    EXPECT_EQ(mgr.GetRunningCount(), 0u);
}

// Real transfers under a limit: never more running than allowed, all finish, TSan-clean.
using SchedulerNetTest = HttpEngineFixture;

TEST_F(SchedulerNetTest, LimitHoldsWithRealTransfers) {
    TestHttpReply slow = TestHttpReply::Text(200, std::string(20000, 's'));
    // 20000 bytes in pieces of 5000 with pauses between them keep the transfers overlapping, so
    // the limit is really reached.
    slow.trickleBytes = 5000;
    slow.trickleMs = 5;
    server->Route("/slow", slow);
    mgr.SetMaxRunningCount(3);
    std::vector<std::unique_ptr<RecordingTask>> tasks;
    uint32_t peak = 0;
    for (int i = 0; i < 12; ++i) {
        tasks.push_back(NewTask(server->Url("/slow")));
        tasks.back()->SetPriority(i % 3);
        tasks.back()->AddToMgr(&mgr);
    }
    ASSERT_TRUE(PumpUntil([&] {
        peak = std::max(peak, mgr.GetRunningCount());
        for (const auto& t : tasks) {
            if (!t->done) return false;
        }
        return true;
    }, 20000));
    // Exactly 3 is required: a higher peak would break the limit, a lower one would mean that
    // places stayed empty while tasks waited.
    EXPECT_EQ(peak, 3u);
    for (const auto& t : tasks) {
        EXPECT_EQ(t->doneCode, 0);
        EXPECT_EQ(t->body.size(), 20000u);
    }
    EXPECT_EQ(mgr.GetRunningCount(), 0u);
}

TEST_F(SchedulerNetTest, DestroyingARunningTaskWithdrawsItsTransfer) {
    TestHttpReply stall = TestHttpReply::Text(200, "never");
    // Stalled for a minute, the first task cannot give up the only place by finishing, so the
    // second can run only because the first is destroyed.
    stall.stallMs = 60000;
    server->Route("/stall", stall);
    server->Route("/ok", TestHttpReply::Text(200, "ok"));
    mgr.SetMaxRunningCount(1);
    auto first = NewTask(server->Url("/stall"));
    auto second = NewTask(server->Url("/ok"));
    first->AddToMgr(&mgr);
    second->AddToMgr(&mgr);
    ASSERT_TRUE(server->WaitForRequests(1, 5000));
    // An event shows that the transfer has come back to the task, so the destruction below hits a
    // running attempt and not a waiting one.
    ASSERT_TRUE(PumpUntil([&] { return !first->events.empty(); }));
    first.reset();  // Stop: withdraw, leave the scheduler, start the next
    ASSERT_TRUE(PumpUntil([&] { return second->done; }));
    EXPECT_EQ(second->doneCode, 0);
}

namespace {
// Starting an attempt takes a millisecond of the manual clock, as a real start takes time.
class SlowStartTask : public RecordingTask {
public:
    using RecordingTask::RecordingTask;
    uint64_t Start() override {
        // Only a fresh attempt moves the clock; calling Start on a started task costs no time.
        if (!IsNetStarted()) platform::clock::Advance(1);
        return RecordingTask::Start();
    }
};
}  // namespace

// A time-out frees the only running place, and the next task starts within the same check: it
// has just started and is not idle, however the check measured the tasks before it.
TEST_F(SchedulerNetTest, TaskStartedDuringTheTimeOutCheckIsNotDue) {
    TestHttpReply stall = TestHttpReply::Text(200, "never");
    stall.stallMs = 60000;
    server->Route("/stall", stall);
    server->Route("/ok", TestHttpReply::Text(200, "ok"));
    platform::clock::UseManual(100000);
    mgr.SetMaxRunningCount(1);
    std::vector<std::unique_ptr<SlowStartTask>> tasks;
    for (const char* path : {"/stall", "/ok", "/ok", "/ok"}) {
        tasks.push_back(std::make_unique<SlowStartTask>(&workshop, &mgr));
        tasks.back()->SetUrl(CodeConversion::s2t(server->Url(path)));
        tasks.back()->SetIdleTimeout(1000);
        tasks.back()->AddToMgr(&mgr);
    }
    ASSERT_TRUE(server->WaitForRequests(1, 5000));
    platform::clock::Advance(1001);
    // The first task started at 100001, so at 101002 it has been idle for 1001 ms and is ended.
    // Its successor starts within this call at 101003. Measured against a tick read before that,
    // its idle time would be 101002 - 101003, which wraps to 4294967295 as an unsigned number and
    // would look long overdue.
    mgr.CheckTimeout();
    EXPECT_EQ(tasks[0]->doneCode, 3002);
    EXPECT_TRUE(PumpUntil([&] { return tasks.back()->done; }));
    for (size_t i = 1; i < tasks.size(); ++i) {
        // A completed transfer also reports kind 5, the curl kind, with code 0, so the code and
        // not the kind tells success.
        EXPECT_EQ(tasks[i]->doneKind, 5) << i;
        EXPECT_EQ(tasks[i]->doneCode, 0) << i;
        EXPECT_EQ(tasks[i]->body, "ok") << i;
    }
    EXPECT_EQ(server->RequestCount(), tasks.size());
    platform::clock::UseReal();
}

namespace {
// Written on the worker and read on the test's thread, hence atomic. It is not reset, so a second
// test using it would not wait for its own hook.
std::atomic<bool> g_hookEntered{false};

// Its hook, on the worker, takes a while and then reads the task's own members.
class SlowHookTask : public RecordingTask {
public:
    using RecordingTask::RecordingTask;
    // Stop must be called in this destructor: once a base destructor runs, hookSawUrl is already
    // gone, while the worker may still be inside the hook that writes it.
    ~SlowHookTask() override { Stop(); }
    void OnPreAddToCurl() override {
        g_hookEntered = true;
        // Holds the hook open long enough for the test to begin destroying the task; the member
        // accesses after it then depend on the destructor waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hookSawUrl = GetUrl().size();
    }
    size_t hookSawUrl = 0;
};
}  // namespace

TEST_F(SchedulerNetTest, TaskDestroyedDuringItsHookWaitsForIt) {
    server->Route("/ok", TestHttpReply::Text(200, "ok"));
    auto task = std::make_unique<SlowHookTask>(&workshop, &mgr);
    task->SetUrl(L"http://127.0.0.1:" + std::to_wstring(server->port()) + L"/ok");
    task->AddToMgr(&mgr);
    while (!g_hookEntered) std::this_thread::yield();
    task.reset();  // blocks until the hook has returned
    // Runs whatever was still queued on the main loop for the destroyed task, which must cope with
    // the task being gone.
    PumpMainLoop(50);
    EXPECT_EQ(mgr.GetTaskCount(), 0u);
}

// Host code that throws from a start, or from the Done of a failed start: the exception reaches
// the host, and the scheduler goes on choosing tasks.
TEST_F(SchedulerTest, AStartOrDoneThatThrowsLeavesTheSchedulerChoosing) {
    struct ThrowingTask : QueueTask {
        using QueueTask::QueueTask;
        uint64_t Start() override {
            if (throwInStart) throw std::runtime_error("start");
            return QueueTask::Start();
        }
        void Done(int kind, int code) override {
            QueueTask::Done(kind, code);
            throw std::runtime_error("done");
        }
        bool throwInStart = false;
    };
    for (const bool inStart : {true, false}) {
        CHttpMgr local;
        ThrowingTask thrower(&local, &starts, "thrower");
        thrower.throwInStart = inStart;
        thrower.startResult = MakeHttpError(5, 7);
        EXPECT_THROW(thrower.AddToMgr(&local), std::runtime_error) << inStart;
        std::vector<std::string> nextStarts;
        QueueTask next(&local, &nextStarts, "next");
        next.AddToMgr(&local);
        EXPECT_EQ(nextStarts, std::vector<std::string>{"next"}) << inStart;
        EXPECT_TRUE(next.IsCountedRunning()) << inStart;
        local.Exit();
    }
}

// The bytes a transfer received since its last progress event reach the task just before its
// finish; a task that deletes its scheduler there ends the finish too.
TEST_F(SchedulerNetTest, ATaskDeletingItsSchedulerInAProgressCallbackEndsTheFinishEvent) {
    constexpr size_t kBody = 200000;
    server->Route("/body", TestHttpReply::Text(200, std::string(kBody, 'b')));
    auto owned = std::make_unique<CHttpMgr>();
    CHttpMgr* doomed = owned.get();
    struct DeletingTask : RecordingTask {
        using RecordingTask::RecordingTask;
        void AddCompleteSize(uint64_t bytes) override {
            RecordingTask::AddCompleteSize(bytes);
            if (completed == kBody) owner.reset();  // the last bytes: what comes next is the finish
        }
        std::unique_ptr<CHttpMgr> owner;
    };
    DeletingTask task(&workshop, doomed);
    task.owner = std::move(owned);
    task.reportProgress = true;
    task.SetUrl(CodeConversion::s2t(server->Url("/body")));
    task.AddToMgr(doomed);
    ASSERT_TRUE(PumpUntil([&] { return task.owner == nullptr; }));
    PumpUntil([] { return false; }, 200);  // the events after it reach no scheduler
    EXPECT_EQ(task.completed, kBody);
    EXPECT_FALSE(task.done);
    EXPECT_EQ(task.GetMgr(), nullptr);
}

// Host code deletes the scheduler from a task's hook during each of its passes: the pass ends
// there, and the tasks after it are left alone.
TEST_F(SchedulerTest, AHookDeletingTheSchedulerEndsThePass) {
    platform::clock::UseManual(5000);
    std::vector<Pass> passes = PassesOverTheList();
    passes.emplace_back("schedule", [](CHttpMgr& m) { m.Schedule(); });
    for (const auto& pass : passes) {
        auto doomed = std::make_unique<CHttpMgr>();
        doomed->SetMaxRunningCount(0);
        QueueTask deleter(doomed.get(), &starts, "deleter"), after(doomed.get(), &starts, "after");
        deleter.startResult = MakeHttpError(5, 7);  // a failed start's Done
        deleter.onHook = [&] { doomed.reset(); };
        after.onHook = [&] { ADD_FAILURE() << pass.first << ": called after its scheduler went"; };
        const bool schedule = pass.first == std::string("schedule");
        for (QueueTask* t : {&deleter, &after}) {
            if (!schedule) t->Pend(platform::GetTickCount());
            t->Idle(1000, platform::GetTickCount());
            t->stopOnDone = false;
            t->AddToMgr(doomed.get());
        }
        platform::clock::Advance(1001);
        if (schedule) doomed->SetMaxRunningCount(1);
        pass.second(*doomed);
        EXPECT_EQ(doomed, nullptr) << pass.first;
        EXPECT_EQ(after.GetMgr(), nullptr) << pass.first;
    }
    platform::clock::UseReal();
}
