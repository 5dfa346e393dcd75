/*
 * Exercises the byte budget and average speed of CSpeedCenter without a running clock. The tests
 * call UpdateSpeed themselves, ten calls to a second, so the meter's position within a second is
 * exact and only a blocked AddDownloadSize takes real time. Init has to come first, because a
 * meter without it ignores limits and byte counts. Whether a call waited is read from the captured
 * log or from its measured duration.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qxvannic/http/SpeedCenter.h"
#include "support/LogCapture.h"

namespace {

const wchar_t kWaitLine[] = L"CSpeedCenter::AddDownloadSize";

void OneSecond(CSpeedCenter& meter) {
    for (int i = 0; i < 10; ++i) meter.UpdateSpeed();
}

long long MillisecondsOf(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(SpeedCenter, InactiveMeterIgnoresEverythingButGetters) {
    LogCapture log;
    CSpeedCenter meter;
    meter.SetMaxDownload(5000);
    meter.AddDownloadSize(100000000);  // would be far over budget
    OneSecond(meter);
    EXPECT_EQ(meter.GetMaxDownload(), 1048576u);
    EXPECT_EQ(meter.GetDownloadSpeed(), 0u);
    EXPECT_FALSE(log.Contains(kWaitLine));
}

TEST(SpeedCenter, LimitsAreClampedAndRecomputedAtTheWindowStep) {
    CSpeedCenter meter;
    meter.Init();
    for (const auto& c : {std::pair<uint64_t, uint64_t>{0, 1024}, {1000, 1024}, {1024, 1024}, {1025, 1025}}) {
        meter.SetMaxDownload(c.first);
        EXPECT_EQ(meter.GetMaxDownload(), c.second);
        meter.SetMaxUpload(c.first);
        EXPECT_EQ(meter.GetMaxUpload(), c.second);
    }
}

// The budget at tick index 0 is a tenth of the effective limit; one byte below it passes, the
// byte that reaches it waits (here released at once by the signal UpdateSpeed left pending).
TEST(SpeedCenter, BudgetFollowsTheEffectiveLimit) {
    // The start limit caps the maximum at 500000 unless the maximum is lower, as with 1024. With
    // limiting off the maximum of 2000 is ignored and 10000000 applies. The budgets are 104857,
    // 50000, 102 and 1000000 bytes.
    const struct { bool clearStart; bool limitSpeed; uint64_t max; uint64_t effective; } cases[] = {
        {true, true, 1048576, 1048576},
        {false, true, 1048576, 500000},
        {false, true, 1024, 1024},
        {true, false, 2000, 10000000},
    };
    for (const auto& c : cases) {
        LogCapture log;
        CSpeedCenter meter;
        meter.Init();
        meter.SetClearStartLimit(c.clearStart);
        meter.SetLimitSpeed(c.limitSpeed);
        meter.SetMaxDownload(c.max);
        // Setters alone do not change the limit in force; a completed second does, and it also
        // returns the tick index to 0.
        OneSecond(meter);
        const uint64_t budget = c.effective / 10;
        meter.AddDownloadSize(budget - 1);
        EXPECT_FALSE(log.Contains(kWaitLine)) << c.effective;
        EXPECT_LT(MillisecondsOf([&] { meter.AddDownloadSize(1); }), 500) << c.effective;
        EXPECT_TRUE(log.Contains(kWaitLine)) << c.effective;
    }
}

TEST(SpeedCenter, BudgetGrowsWithTheTenthsOfTheSecond) {
    LogCapture log;
    CSpeedCenter meter;
    meter.Init();
    OneSecond(meter);
    for (int i = 0; i < 9; ++i) meter.UpdateSpeed();  // tick index 9: the whole limit
    meter.AddDownloadSize(1048575);
    EXPECT_FALSE(log.Contains(kWaitLine));
}

TEST(SpeedCenter, SpeedIsTheAverageOverTenWholeSeconds) {
    CSpeedCenter meter;
    meter.Init();
    for (int second = 1; second <= 12; ++second) {
        meter.AddDownloadSize(1000);
        meter.AddUploadSize(300);
        OneSecond(meter);
        // The divisor stays ten even before ten seconds have passed: after second 3 the download
        // speed is 3000 / 10 = 300, and from second 10 on it stays at 1000.
        const uint64_t seconds = second < 10 ? second : 10;
        EXPECT_EQ(meter.GetDownloadSpeed(), seconds * 1000 / 10) << second;
        EXPECT_EQ(meter.GetUploadSpeed(), seconds * 300 / 10) << second;
    }
}

TEST(SpeedCenter, WaiterReturnsAfterOneSecondWithoutSignal) {
    CSpeedCenter meter;
    meter.Init();
    // 200000 bytes exceed the first tenth of 104857, and no UpdateSpeed has left a signal, so only
    // the wait's own time-out can end the call.
    const long long ms = MillisecondsOf([&] { meter.AddDownloadSize(200000); });
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 3000);
}

TEST(SpeedCenter, UninitReleasesAWaiter) {
    CSpeedCenter meter;
    meter.Init();
    long long ms = 0;
    std::thread waiter([&] { ms = MillisecondsOf([&] { meter.AddDownloadSize(200000); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    meter.Uninit();
    // The join also makes ms readable here without a race.
    waiter.join();
    EXPECT_LT(ms, 800);
    meter.AddDownloadSize(100000000);  // inactive again: no wait
    meter.Init();  // counts survive
    EXPECT_EQ(meter.GetMaxDownload(), 1048576u);
}
