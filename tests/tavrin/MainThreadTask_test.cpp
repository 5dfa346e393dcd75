#include "tavrin/MainThreadTask.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/MessageLoop.h"
#include "support/AddressSpace.h"
#include "tavrin/ProtoValue.h"

namespace {

// Counts live instances, so a test sees exactly when the last reference went.
class Tracked : public CRefThreadSafeBase<Tracked> {
public:
    // Atomic because a worker can create an instance that the main thread later destroys.
    static std::atomic<int> live;
    Tracked() { ++live; }
    ~Tracked() override { --live; }
};
std::atomic<int> Tracked::live{0};

// Filled by callbacks and read after pumping. The -1 start keeps a callback that never ran apart
// from one that saw no live object.
struct Seen {
    int calls = 0;
    bool onMain = false;
    int liveDuringRun = -1;
    std::string text;
};

// Adds value instead of 1, so with a posted 1 the total is both a run count and a check that the
// argument arrived intact.
void OnTracked(Seen* seen, const CRefPtr<Tracked>& ref, int value) {
    seen->calls += value;
    seen->onMain = IsMainThread();
    seen->liveDuringRun = Tracked::live;
    EXPECT_TRUE(ref);
}

using TrackedTask = MainThreadTask3<Seen*, Seen*, CRefPtr<Tracked>, const CRefPtr<Tracked>&, int, int>;

// A global, because ReceiveCopies has no parameter through which a test could pass its own result
// object.
std::string g_received;
void ReceiveCopies(const std::string& body, const ProtoValue& value, const std::vector<std::wstring>& lines) {
    g_received = body + ":" + std::to_string(value[L"n"].integer()) + ":" + std::to_string(lines.size());
}

// A pump returns how many tasks it ran, so the loop ends at the first empty turn and also runs
// tasks that were posted by other tasks.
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
    // The join must come before the count is checked: it guarantees that the worker's transfer is
    // gone, so the remaining instance belongs to the queued task.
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
    // With the test's own reference gone, the live count follows the task's stored copy alone.
    transfer.reset();
    callOnMainThreadImpl(&RunMainThreadTask, task);
    DrainMainLoop();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(task->RefCount(), 1) << "the loop has dropped its reference";
    // The stored argument lives as long as the task object, not just for its run, so the reference
    // still held in task keeps it alive.
    EXPECT_EQ(Tracked::live, 1);
    task.reset();  // the poster's late release deletes the task and what it holds
    EXPECT_EQ(Tracked::live, 0);
}

// At unload the loop's queued work is dropped unrun: the tasks, one by one or as a batch, and
// what they hold go with it.
TEST(MainThreadTask, TasksDroppedUnrunAreFreed) {
    Seen seen;
    {
        CRefPtr<Tracked> transfer(new Tracked());
        PostMainThreadTask<TrackedTask>(&OnTracked, &seen, transfer, 1);
        const CRefPtr<MainThreadTaskBase> batched(new TrackedTask(&OnTracked, &seen, transfer, 1));
        callOnMainThreadAll(&RunMainThreadTask, {batched});
    }
    EXPECT_EQ(Tracked::live, 1);
    platform::detail::DropMainLoopWork();
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(Tracked::live, 0);
}

// A batch of calls the loop has no memory to queue is dropped whole: each releases what it
// holds, none is left half-queued.
TEST(MainThreadTask, CallsThatCannotBeQueuedAreEachDroppedOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
    const auto run = [] {
        static size_t drops = 0;
        const platform::MainLoopCall call{[](void*, uint64_t) {}, [](void*) { ++drops; }, nullptr, 0};
        const std::vector<platform::MainLoopCall> calls(1 << 20, call);
        if (!LimitAddressSpaceToHeadroom(16 << 20)) _exit(1);
        try {
            platform::PostCallsToMainLoop(calls.data(), calls.size());
            _exit(2);
        } catch (const std::bad_alloc&) {
        }
        if (drops != calls.size()) _exit(3);
        if (PumpMainLoop(0) != 0) _exit(4);
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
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
    // The two are the OnTracked task posted earlier and First. Second joined the queue during this
    // turn, so it is left for the next pump, which returns 1.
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
        // Had the task kept references to these locals, the result would no longer be "body:5:2".
        // The changes come after posting, so they must not reach the callback.
        body = "changed";
        value[L"n"] = 6;
        lines.clear();
    });
    worker.join();
    DrainMainLoop();
    EXPECT_EQ(g_received, "body:5:2");
}

namespace {

using Note = MainThreadTask2<std::string*, std::string*, int, int>;

// Appends the number; a negative one throws after it has been noted.
void NoteOrThrow(std::string* notes, int n) {
    *notes += std::to_string(n < 0 ? -n : n) + " ";
    // The throw comes after the append, so the notes show that the failing task did run.
    if (n < 0) throw std::runtime_error("callback failed");
}

}  // namespace

TEST(MainThreadTask, ThrowingCallbackLeavesTheRestOfItsTurnQueued) {
    std::string notes;
    // The pump runs 1 and -2, then the exception leaves it with 3 and 4 still queued. Adding 5
    // makes the three tasks the next pump reports.
    for (int n : {1, -2, 3, 4}) PostMainThreadTask<Note>(&NoteOrThrow, &notes, n);
    EXPECT_THROW(PumpMainLoop(0), std::runtime_error);
    EXPECT_EQ(notes, "1 2 ");
    PostMainThreadTask<Note>(&NoteOrThrow, &notes, 5);
    EXPECT_EQ(PumpMainLoop(0), 3) << "the next turn runs what was left, then what came after";
    EXPECT_EQ(notes, "1 2 3 4 5 ");
}

TEST(MainThreadTask, NestedPumpRunsTheRestOfTheOuterTurnFirst) {
    struct Modal {
        static void Wait(std::string* notes, int) {
            *notes += "wait ";
            // Set was queued before the outer turn began, so the nested pump has to reach tasks
            // that turn had already claimed. The limit of ten turns makes a failure end in a wrong
            // string instead of a hang.
            for (int turn = 0; turn < 10 && notes->find("set") == std::string::npos; ++turn) PumpMainLoop(0);
            *notes += "done ";
            PostMainThreadTask<Note>(&NoteOrThrow, notes, 3);  // a later turn of the outer loop
        }
        static void Set(std::string* notes, int) { *notes += "set "; }
    };
    std::string notes;
    PostMainThreadTask<Note>(&Modal::Wait, &notes, 0);
    PostMainThreadTask<Note>(&Modal::Set, &notes, 0);
    PumpMainLoop(0);
    EXPECT_EQ(notes, "wait set done ") << "the nested turn ran the flag's task at once, and it ran once";
    DrainMainLoop();
    EXPECT_EQ(notes, "wait set done 3 ");
}

TEST(MainThreadTask, WorkForTheEndOfATurnRunsAfterItsTasksAlsoWhenOneThrows) {
    std::string notes;
    platform::CallAtTurnEnd([&] { notes += "now "; });  // no turn under way
    for (int n : {1, 2}) {
        platform::PostToMainLoop([&, n] {
            notes += std::to_string(n) + " ";
            platform::CallAtTurnEnd([&, n] { notes += "end" + std::to_string(n) + " "; });
        });
    }
    EXPECT_EQ(PumpMainLoop(0), 2);
    EXPECT_EQ(notes, "now 1 2 end1 end2 ");
    notes.clear();
    platform::PostToMainLoop([&] {
        platform::CallAtTurnEnd([&] { notes += "end "; });
        throw std::runtime_error("callback failed");
    });
    platform::PostToMainLoop([&] { notes += "next "; });
    EXPECT_THROW(PumpMainLoop(0), std::runtime_error);
    EXPECT_EQ(notes, "end ");
    DrainMainLoop();
    EXPECT_EQ(notes, "end next ");
    // Work for the end of a turn that throws: the pump's caller gets it, the rest come next turn.
    notes.clear();
    platform::PostToMainLoop([&] {
        platform::CallAtTurnEnd([] { throw std::runtime_error("end work failed"); });
        platform::CallAtTurnEnd([&] { notes += "after "; });
    });
    EXPECT_THROW(PumpMainLoop(0), std::runtime_error);
    EXPECT_EQ(notes, "");
    PumpMainLoop(0);
    EXPECT_EQ(notes, "after ");
}

TEST(MainThreadTask, TasksFromManyThreadsArriveOnceAndInOrderThroughThrowingCallbacks) {
    constexpr int kThreads = 4, kTasksEach = 400;
    struct Arrival {
        static void Note(std::vector<int>* seen, int n) {
            seen->push_back(n);
            // Throws after recording n, so a failing task still counts towards the total the
            // pumping loop waits for.
            if (n % 97 == 0) throw std::runtime_error("callback failed");
        }
    };
    std::vector<int> seen;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t, &seen] {
            for (int i = 1; i <= kTasksEach; ++i) {
                PostMainThreadTask<MainThreadTask2<std::vector<int>*, std::vector<int>*, int, int>>(
                    &Arrival::Note, &seen, t * kTasksEach + i);
            }
        });
    }
    int thrown = 0;
    // Waits on the number of recorded values because a pump that throws returns no count.
    while (seen.size() < static_cast<size_t>(kThreads * kTasksEach)) {
        try {
            PumpMainLoop(1000);
        } catch (const std::runtime_error&) {
            ++thrown;
        }
    }
    for (std::thread& poster : posters) poster.join();
    // All 1600 values have arrived and the posters are joined, so a task still queued here would
    // be a duplicate.
    EXPECT_EQ(PumpMainLoop(0), 0);
    std::vector<int> last(kThreads, 0);
    for (int n : seen) {
        // Thread t posts t * 400 + 1 to t * 400 + 400, so subtracting 1 first keeps 400 with
        // thread 0 and puts 401 with thread 1.
        const int t = (n - 1) / kTasksEach;
        EXPECT_GT(n, last[t]) << "each thread's tasks run once and in order";
        last[t] = n;
    }
    // Values run from 1 to 1600, and 1600 / 97 gives 16 multiples, the last being 1552. Each one
    // ends its pump with one exception.
    EXPECT_EQ(thrown, kThreads * kTasksEach / 97);
}

TEST(MainThreadTask, StoredCopiesAreDestroyedLastToFirst) {
    // Each copy notes its tag when it is destroyed.
    struct Marker {
        std::string* destroyed;
        char tag;
        // Copies share the destroyed pointer, so temporaries write their tags too. That is why the
        // string is cleared once the task has been built.
        ~Marker() { *destroyed += tag; }
    };
    struct Ignore {
        static void Three(const Marker&, const Marker&, const Marker&) {}
    };
    std::string destroyed;
    CRefPtr<MainThreadTaskBase> task(
        new MainThreadTask3<Marker, const Marker&, Marker, const Marker&, Marker, const Marker&>(
            &Ignore::Three, Marker{&destroyed, 'a'}, Marker{&destroyed, 'b'}, Marker{&destroyed, 'c'}));
    destroyed.clear();  // the temporaries are gone
    task->Run();
    EXPECT_EQ(destroyed, "");
    task.reset();
    EXPECT_EQ(destroyed, "cba");
}
