// The speed meter holding back a real download on the worker.
#include <chrono>

#include <gtest/gtest.h>

#include "platform/MessageLoop.h"
#include "support/HttpEngineFixture.h"

namespace {

// Sets the limit to 200000 bytes a second and feeds the meter its ten ticks a second from a real
// timer.
class ThrottleTest : public HttpEngineFixture {
protected:
    void SetUp() override {
        HttpEngineFixture::SetUp();
        server->Route("/mb", TestHttpReply::Text(200, std::string(1000000, 't')));
        CSpeedCenter& meter = workshop.GetSpeedCenter();
        // Init precedes the limit because an inactive meter would ignore it.
        meter.Init();
        meter.SetMaxDownload(200000);
        for (int i = 0; i < 10; ++i) meter.UpdateSpeed();  // the new limit is in force from here
        m_timer = platform::SetTimer(100, [this](uint32_t) { workshop.GetSpeedCenter().UpdateSpeed(); });
    }
    // The timer goes first because its callback uses this fixture. Uninit then releases a worker
    // still held in the meter before the base class shuts the engine down.
    void TearDown() override {
        platform::KillTimer(m_timer);
        workshop.GetSpeedCenter().Uninit();
        HttpEngineFixture::TearDown();
    }
    uint32_t m_timer = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// 1000000 bytes at 200000 a second take 5 seconds; the bounds leave room for the budget steps and
// a busy machine. The 20-second limit lies above the upper bound, so a slow run still reports its
// time.
TEST_F(ThrottleTest, OneMegabyteAtTwoHundredKilobytesTakesAboutFiveSeconds) {
    auto task = NewTask(server->Url("/mb"));
    task->reportProgress = true;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunToDone(*task, 20000));
    const double seconds = SecondsSince(start);
    EXPECT_EQ(task->doneCode, 0);
    EXPECT_EQ(task->body.size(), 1000000u);
    EXPECT_EQ(task->completed, 1000000u);  // progress events add up to the body
    EXPECT_GT(seconds, 3.5);
    EXPECT_LT(seconds, 9.0);
    EXPECT_GT(workshop.GetSpeedCenter().GetDownloadSpeed(), 0u);
}

TEST_F(ThrottleTest, UninitReleasesTheThrottledWorker) {
    auto task = NewTask(server->Url("/mb"));
    task->reportProgress = true;
    const auto start = std::chrono::steady_clock::now();
    task->AddToMgr(&mgr);
    // The condition is never true, so this simply pumps for 800 ms while the transfer is being
    // held back.
    PumpUntil([] { return false; }, 800);
    workshop.GetSpeedCenter().Uninit();
    ASSERT_TRUE(PumpUntil([&] { return task->done; }, 20000));
    EXPECT_EQ(task->doneCode, 0);
    // Held to the limit, the download would need about 5 seconds, so finishing within 3 shows that
    // the rest ran freely.
    EXPECT_LT(SecondsSince(start), 3.0);
}
