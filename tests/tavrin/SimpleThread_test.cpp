#include "tavrin/SimpleThread.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tavrin/MsgProcessor.h"

namespace {

// Polls the stop flag like every worker; `stubborn` ignores it until released.
class Worker : public CSimpleThread {
public:
    ~Worker() override {
        // Must come before the stop: a stubborn run ignores the stop flag until release is set, so
        // an infinite wait would otherwise never end.
        release = true;
        StopThread(kInfinite);
    }
    std::atomic<int> runs{0};
    std::atomic<bool> stubborn{false};
    std::atomic<bool> release{false};
    std::atomic<int> tid{0};

protected:
    void ThreadCallProc() override {
        ++runs;
        // Recorded from inside the run because GetThreadId on the object goes back to 0 once the
        // thread has stopped.
        tid = GetThreadId();
        while (!IsStopRequested() || (stubborn && !release)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

}  // namespace

TEST(SimpleThread, StartStopAndRestart) {
    Worker w;
    EXPECT_EQ(w.GetThreadHandle(), 0u);
    EXPECT_FALSE(w.IsRunning());
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(w.StartThread());
        EXPECT_FALSE(w.StartThread()) << "a running thread is not started twice";
        EXPECT_TRUE(w.IsRunning());
        EXPECT_NE(w.GetThreadHandle(), 0u);
        EXPECT_TRUE(w.StopThread(CSimpleThread::kInfinite));
        EXPECT_FALSE(w.IsRunning());
        EXPECT_TRUE(w.IsStopRequested());
        // Each successful start runs the body exactly once, and the refused second start adds
        // nothing.
        EXPECT_EQ(w.runs, round);
    }
    EXPECT_NE(w.tid, 0);
    EXPECT_EQ(w.GetThreadId(), 0);
}

TEST(SimpleThread, TimedStopReportsTimeoutAndObjectOutlivesItsThread) {
    auto* w = new Worker();
    w->stubborn = true;
    ASSERT_TRUE(w->StartThread());
    EXPECT_FALSE(w->StopThread(20)) << "the thread ignores the flag, so the wait times out";
    EXPECT_TRUE(w->IsRunning());
    // A stop that timed out leaves the old run in place, so a new one is still refused.
    EXPECT_FALSE(w->StartThread());
    delete w;  // releases the thread and waits for it: no use after free under ASan/TSan
}

namespace {

// Frees itself as the last step of its run, as a thread that owns its own lifetime does.
class SelfDeleting : public CSimpleThread {
public:
    // The flag belongs to the test, because it has to stay readable after the object has gone.
    explicit SelfDeleting(std::atomic<bool>& freed) : m_freed(freed) {}
    ~SelfDeleting() override { m_freed = true; }

protected:
    // After this the base class code that called ThreadCallProc must finish without touching any
    // member.
    void ThreadCallProc() override { delete this; }

private:
    std::atomic<bool>& m_freed;
};

}  // namespace

TEST(SimpleThread, DeletedFromItsOwnThreadLeavesTheObjectAlone) {
    std::atomic<bool> freed{false};
    ASSERT_TRUE((new SelfDeleting(freed))->StartThread());
    while (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread's last steps: no use after free under ASan
}

TEST(SimpleThread, PriorityIsReadable) {
    Worker w;
    EXPECT_EQ(w.GetThreadPriority(), CSimpleThread::PriorityNormal);
    w.SetThreadPriority(CSimpleThread::PriorityIdle);
    EXPECT_EQ(w.GetThreadPriority(), CSimpleThread::PriorityIdle);
}

namespace {

class Queue : public CMsgProcessor {
public:
    // Joins the worker before seen and processed are destroyed, and drops whatever is still
    // queued.
    ~Queue() override { StopThread(kInfinite, true); }
    std::vector<int> seen;
    std::atomic<int> processed{0};

protected:
    unsigned Process(int msg, unsigned, long, const CRefPtr<ProtoValueCount>& request) override {
        seen.push_back(msg);
        if (msg < 0) throw std::runtime_error("message refused");
        if (request) request->value()[L"done"] = 1;
        ++processed;
        return 0;
    }
    void ThreadCallProc() override {
        while (!IsStopRequested()) {
            if (!ReadMsg()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

public:
    using CMsgProcessor::GetMsg;
    using CMsgProcessor::ReadMsg;
};

}  // namespace

TEST(MsgProcessor, ReadsOldestFirstAndHoldsRequestReferences) {
    Queue q;
    CRefPtr<ProtoValueCount> request(new ProtoValueCount());
    q.PostMsg(1, 0, 0, request);
    q.PostMsg(2, 0, 0, CRefPtr<ProtoValueCount>());
    EXPECT_EQ(request->RefCount(), 2);
    EXPECT_EQ(q.ReadMsg(), 1);
    EXPECT_EQ(request->RefCount(), 1) << "the message's reference ends with the message";
    EXPECT_EQ(request->value()[L"done"].integer(), 1);
    // GetMsg takes the message out without calling Process, so the caller must delete it and 2
    // does not appear in seen.
    MMSG* m = q.GetMsg();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msg, 2);
    delete m;
    EXPECT_EQ(q.ReadMsg(), 0);
    EXPECT_EQ(q.GetMsg(), nullptr);
    EXPECT_EQ(q.seen, (std::vector<int>{1}));
}

TEST(MsgProcessor, AMessageWhoseProcessThrowsIsFreedAllTheSame) {
    Queue q;
    CRefPtr<ProtoValueCount> request(new ProtoValueCount());
    q.PostMsg(-1, 0, 0, request);
    EXPECT_THROW(q.ReadMsg(), std::runtime_error);
    EXPECT_EQ(request->RefCount(), 1) << "the message and its reference are gone";
    EXPECT_EQ(q.MsgCount(), 0u);
}

TEST(MsgProcessor, WorkerDrainsPostsFromManyThreadsAndClearFreesTheRest) {
    Queue q;
    ASSERT_TRUE(q.StartThread());
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&q] {
            for (int i = 0; i < 250; ++i) q.PostMsg(5, 0, 0, CRefPtr<ProtoValueCount>(new ProtoValueCount()));
        });
    // Four posters with 250 messages each give the 1000 that the next loop waits for.
    for (auto& p : posters) p.join();
    while (q.processed < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(q.StopThread(CSimpleThread::kInfinite, false));

    // Left-over messages with heap lParams are freed by a clearing stop (ASan checks the frees).
    q.PostMsg(9, 0, reinterpret_cast<long>(malloc(16)), CRefPtr<ProtoValueCount>());
    q.PostMsg(9, 0, 0, CRefPtr<ProtoValueCount>());
    // The thread has already ended, yet a clearing stop still empties the queue. The messages are
    // dropped, not processed, so processed stays at 1000.
    q.StopThread(CSimpleThread::kInfinite, true);
    EXPECT_EQ(q.MsgCount(), 0u);
    EXPECT_EQ(q.processed, 1000);
}
