#include "tavrin/MainThreadTask.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/ProtoValue.h"

namespace {

// Counts live instances, so a test sees exactly when the last reference went.
class Tracked : public CRefThreadSafeBase<Tracked> {
public:
    static std::atomic<int> live;
    Tracked() { ++live; }
    ~Tracked() override { --live; }
};
std::atomic<int> Tracked::live{0};

struct Seen {
    int calls = 0;
    bool onMain = false;
    int liveDuringRun = -1;
    std::string text;
};

void OnTracked(Seen* seen, const CRefPtr<Tracked>& ref, int value) {
    seen->calls += value;
    seen->onMain = IsMainThread();
    seen->liveDuringRun = Tracked::live;
    EXPECT_TRUE(ref);
}

using TrackedTask = MainThreadTask3<Seen*, Seen*, CRefPtr<Tracked>, const CRefPtr<Tracked>&, int, int>;

std::string g_received;
void ReceiveCopies(const std::string& body, const ProtoValue& value, const std::vector<std::wstring>& lines) {
    g_received = body + ":" + std::to_string(value[L"n"].integer()) + ":" + std::to_string(lines.size());
}

void DrainMainLoop() {
    while (PumpMainLoop(0) > 0) {
    }
}

}  // namespace

TEST(MainThreadTask, TaskKeepsItsReferenceAliveUntilItHasRun) {
    Seen seen;
    std::thread worker([&seen] {
        CRefPtr<Tracked> transfer(new Tracked());
        PostMainThreadTask<TrackedTask>(&OnTracked, &seen, transfer, 1);
        // The worker drops its own reference: only the queued task holds the object now.
    });
    worker.join();
    EXPECT_EQ(Tracked::live, 1);
    DrainMainLoop();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.onMain);
    EXPECT_EQ(seen.liveDuringRun, 1);
    EXPECT_EQ(Tracked::live, 0) << "the task's copy is released once it has run";
}

TEST(MainThreadTask, PosterReleaseAfterRunDeletesTheTask) {
    Seen seen;
    CRefPtr<Tracked> transfer(new Tracked());
    CRefPtr<MainThreadTaskBase> task(new TrackedTask(&OnTracked, &seen, transfer, 1));
    transfer.reset();
    callOnMainThreadImpl(&RunMainThreadTask, task);
    DrainMainLoop();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(task->RefCount(), 1) << "the loop has dropped its reference";
    EXPECT_EQ(Tracked::live, 1);
    task.reset();  // the poster's late release deletes the task and what it holds
    EXPECT_EQ(Tracked::live, 0);
}

TEST(MainThreadTask, PostFromTheMainThreadRunsInALaterTurn) {
    Seen seen;
    PostMainThreadTask<TrackedTask>(&OnTracked, &seen, CRefPtr<Tracked>(new Tracked()), 1);
    EXPECT_EQ(seen.calls, 0) << "posting never runs the task at once";
    // A task posted while a turn runs waits for the next turn.
    struct Chain {
        static void First(Seen* s, int) {
            s->text += "first ";
            PostMainThreadTask<MainThreadTask2<Seen*, Seen*, int, int>>(&Second, s, 0);
            s->text += "returned ";
        }
        static void Second(Seen* s, int) { s->text += "second"; }
    };
    PostMainThreadTask<MainThreadTask2<Seen*, Seen*, int, int>>(&Chain::First, &seen, 0);
    EXPECT_EQ(PumpMainLoop(0), 2);
    EXPECT_EQ(seen.text, "first returned ");
    EXPECT_EQ(PumpMainLoop(0), 1);
    EXPECT_EQ(seen.text, "first returned second");
}

TEST(MainThreadTask, ClassArgumentsAreCopiedOnTheWorkerAndPassedByReference) {
    std::thread worker([] {
        std::string body = "body";
        ProtoValue value;
        value[L"n"] = 5;
        std::vector<std::wstring> lines{L"a", L"b"};
        PostMainThreadTask<MainThreadTask3<std::string, const std::string&, ProtoValue, const ProtoValue&,
                                           std::vector<std::wstring>, const std::vector<std::wstring>&>>(
            &ReceiveCopies, body, value, lines);
        body = "changed";
        value[L"n"] = 6;
        lines.clear();
    });
    worker.join();
    DrainMainLoop();
    EXPECT_EQ(g_received, "body:5:2");
}
