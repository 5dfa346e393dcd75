// Demo steps of the foundation: tasks posted from worker threads arrive on the main loop, and
// a thread timer ticks there.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "Commands.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "tavrin/MainThreadTask.h"

namespace {

struct Tally {
    int arrived = 0;
    bool allOnMain = true;
};

// Runs on whichever thread the task is delivered to. One delivery off the main thread clears
// allOnMain for good, because later calls only AND into it.
void Arrive(Tally* tally, int worker) {
    tally->arrived++;
    tally->allOnMain = tally->allOnMain && IsMainThread();
    std::printf("   task from worker %d ran on the %s thread\n", worker, IsMainThread() ? "main" : "WRONG");
}

bool PostedTasks() {
    Tally tally;
    std::vector<std::thread> workers;
    for (int i = 1; i <= 3; ++i) {
        workers.emplace_back([&tally, i] {
            PostMainThreadTask<MainThreadTask2<Tally*, Tally*, int, int>>(&Arrive, &tally, i);
        });
    }
    // Joining first means all three posts are made, and each worker is done with its reference to
    // tally, before pumping starts.
    for (auto& w : workers) w.join();
    // Stops early if a pump returns 0 or less, so a lost task fails the step instead of hanging
    // it.
    while (tally.arrived < 3 && PumpMainLoop(1000) > 0) {
    }
    return tally.arrived == 3 && tally.allOnMain;
}

bool TimerTicks() {
    int ticks = 0;
    const uint32_t start = platform::GetTickCount();
    const uint32_t id = platform::SetTimer(100, [&ticks, start](uint32_t) {
        ++ticks;
        // Unsigned subtraction stays right across a tick wrap: start 4294967290 and now 94 give
        // 100.
        std::printf("   tick %d at +%u ms\n", ticks, platform::GetTickCount() - start);
        if (ticks == 3) QuitMainLoop();
    });
    RunMainLoop();
    platform::KillTimer(id);
    return ticks == 3;
}

}  // namespace

QXHOST_DEMO_STEP(10, "main-thread delivery: three workers post tasks", PostedTasks);
QXHOST_DEMO_STEP(11, "thread timer: 100 ms ticks on the main loop", TimerTicks);
