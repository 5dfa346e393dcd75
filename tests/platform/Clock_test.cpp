/*
 * Exercises a replaceable tick clock and the timers and main loop that run on it. Tests shift,
 * freeze or hook the clock, then drive it with Advance and let PumpLoop deliver whatever has come
 * due, so timing is checked by exact numbers instead of real waiting. The clock setting is shared
 * between threads and outlives a test, which is why a test that changes it restores the real clock
 * or removes its hook at the end.
 */
#include "platform/Clock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/MessageLoop.h"
#include "tavrin/MainThreadTask.h"

using namespace platform;

TEST(Clock, RealTickIsMonotonicAndOffsetReachesTheWrap) {
    const uint32_t a = GetTickCount();
    Sleep(5);
    EXPECT_GE(static_cast<uint32_t>(GetTickCount() - a), 5u);

    // Shift the clock to 10 ms before the 32-bit wrap: unsigned differences still measure.
    clock::SetOffset(0xFFFFFFFFu - static_cast<uint32_t>(GetTickCount64()) - 10);
    // The sum of real time and offset is 0xFFFFFFF5 here, so a 30 ms sleep carries the count past
    // 0xFFFFFFFF to about 0x13.
    const uint32_t before = GetTickCount();
    EXPECT_GT(before, 0xFFFFFF00u);
    Sleep(30);
    const uint32_t after = GetTickCount();
    EXPECT_LT(after, before) << "the count wrapped";
    EXPECT_GE(static_cast<uint32_t>(after - before), 30u);
    clock::UseReal();
}

TEST(Clock, ManualClockStandsStillUntilAdvancedAndWraps) {
    clock::UseManual(0xFFFFFFF0u);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    Sleep(2);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 is 0x100000010, which leaves 0x10 in 32 bits.
    clock::Advance(0x20);
    EXPECT_EQ(GetTickCount(), 0x10u);
    clock::UseReal();
    EXPECT_FALSE(clock::IsManual());
}

TEST(Clock, SleepHookRecordsInsteadOfSleeping) {
    std::vector<uint32_t> slept;
    clock::SetSleepHook([&slept](uint32_t ms) { slept.push_back(ms); });
    Sleep(100000);
    Sleep(7);
    // The hook holds a reference to the local vector, so it must be removed before the test
    // returns.
    clock::SetSleepHook(nullptr);
    EXPECT_EQ(slept, (std::vector<uint32_t>{100000, 7}));
}

TEST(MessageLoop, TimersFireOnTheLoopByTheManualClock) {
    clock::UseManual(1000);
    std::vector<uint32_t> fired;
    const uint32_t id = SetTimer(500, [&fired](uint32_t) { fired.push_back(GetTickCount()); });
    ASSERT_NE(id, 0u);
    EXPECT_EQ(PumpLoop(0), 0);
    clock::Advance(499);
    EXPECT_EQ(PumpLoop(0), 0);
    clock::Advance(1);
    // Set at 1000 with a 500 period, the timer is due at 1500: the pump at 1499 fires nothing,
    // this one fires once.
    EXPECT_EQ(PumpLoop(0), 1);
    clock::Advance(5000);  // far late: still fires once per turn
    EXPECT_EQ(PumpLoop(0), 1);
    // The periods missed during the late jump are dropped, not queued: a second pump at 6500 finds
    // nothing due.
    EXPECT_EQ(PumpLoop(0), 0);
    EXPECT_EQ(fired, (std::vector<uint32_t>{1500, 6500}));
    EXPECT_TRUE(KillTimer(id));
    EXPECT_FALSE(KillTimer(id));
    clock::Advance(1000);
    EXPECT_EQ(PumpLoop(0), 0);
    clock::UseReal();
}

TEST(MessageLoop, TimersSurviveTheWrapAndCanBeKilledFromTheirCallback) {
    clock::UseManual(0xFFFFFF00u);
    int ticks = 0;
    // Declared ahead of SetTimer because the callback captures it by reference and compares it
    // with the id it is handed.
    uint32_t id = 0;
    id = SetTimer(0x200, [&](uint32_t self) {
        ++ticks;
        EXPECT_EQ(self, id);
        KillTimer(self);
    });
    // The due time 0xFFFFFF00 + 0x200 wraps to 0x100. This step reaches 0xFF, one tick short,
    // where a plain comparison of wrapped values could go wrong.
    clock::Advance(0x1FF);
    EXPECT_EQ(PumpLoop(0), 0);
    clock::Advance(1);
    EXPECT_EQ(PumpLoop(0), 1);
    clock::Advance(0x200);
    EXPECT_EQ(PumpLoop(0), 0);
    EXPECT_EQ(ticks, 1);
    clock::UseReal();
}

TEST(MessageLoop, AdvancingTheManualClockWakesAWaitingPump) {
    clock::UseManual(0);
    int ticks = 0;
    const uint32_t id = SetTimer(100, [&ticks](uint32_t) { ++ticks; });
    std::thread advancer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        clock::Advance(100);
    });
    // The manual clock stands still during the wait, so the pump can return 1 only if Advance on
    // the other thread moves the time and wakes it.
    EXPECT_EQ(PumpLoop(10000), 1);
    advancer.join();
    EXPECT_EQ(ticks, 1);
    KillTimer(id);
    clock::UseReal();
}

TEST(MessageLoop, QuitFromAnotherThreadEndsRunMainLoop) {
    std::thread quitter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QuitMainLoop();
    });
    // Returning at all is the check: without the quit from the other thread this call would block
    // and the join below would not be reached.
    RunMainLoop();
    quitter.join();
    SUCCEED();
}

TEST(MessageLoop, OnlyTheLoadingThreadIsTheMainThread) {
    EXPECT_TRUE(platform::IsMainThread());
    // Starts as true so that the final check passes only if the worker really stored false.
    bool workerIsMain = true;
    std::thread([&workerIsMain] { workerIsMain = platform::IsMainThread(); }).join();
    EXPECT_FALSE(workerIsMain);
}
