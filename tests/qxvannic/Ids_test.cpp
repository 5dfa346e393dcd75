// Client ids, the value parking store and the server clock.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "qxvannic/CommonUtilsIds.h"

using namespace CommonUtils;

// The literal ids hold only while the counter is untouched, and other tests here also expect 1 as
// the first draw. Each of them therefore needs a process of its own. A push under id 0 takes the
// next number, 3, so the draw after it gives 4.
TEST(ClientIds, DrawsAreSharedWithPushesUnderIdZero) {
    EXPECT_EQ(GenClientId(), 1u);
    EXPECT_EQ(GenClientId(), 2u);
    EXPECT_EQ(PushProtoValue(ProtoValue(L"x"), 0), 3u);
    EXPECT_EQ(GenClientId(), 4u);
    // A caller-given id leaves the counter alone.
    EXPECT_EQ(PushProtoValue(ProtoValue(1), 77), 77u);
    EXPECT_EQ(GenClientId(), 5u);
}

// SetNextClientId sets the number that the next draw returns, not the last one used. The start
// value is the largest 32-bit unsigned number, so the following draw gives 0.
TEST(ClientIds, CounterWrapsAfterTheLargestId) {
    detail::SetNextClientId(4294967295u);
    EXPECT_EQ(GenClientId(), 4294967295u);
    EXPECT_EQ(GenClientId(), 0u);
    EXPECT_EQ(GenClientId(), 1u);
}

// Each thread appends only to its own inner vector, and the outer one has its full size before the
// threads start, so the test needs no lock. The set drops duplicates: 8000 distinct ids with 1 as
// the smallest and 8000 as the largest mean that no number was repeated or left out.
TEST(ClientIds, ConcurrentDrawsAreDistinct) {
    constexpr int kThreads = 4, kDraws = 2000;
    std::vector<std::vector<unsigned>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kDraws; ++i) drawn[t].push_back(GenClientId());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<unsigned> all;
    for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<unsigned>(kThreads * kDraws));
}

// The object is changed after the first push, and the parked one still says "first" until it is
// pushed again.
TEST(ParkingStore, PushOverwritesAndKeepsAnIndependentCopy) {
    ProtoValue value = ProtoValue::MakeObject();
    value[L"name"] = L"first";
    EXPECT_EQ(PushProtoValue(value, 7), 7u);
    value[L"name"] = L"second";
    EXPECT_EQ(GetProtoValue(7)[L"name"].string(), L"first");
    EXPECT_EQ(PushProtoValue(value, 7), 7u);
    EXPECT_EQ(GetProtoValue(7)[L"name"].string(), L"second");
    EXPECT_EQ(GenClientId(), 1u);
}

// A missing id and a parked null look the same to the caller. A null under id 5 does not block it:
// the next push there is found as usual.
TEST(ParkingStore, PopRemovesOnlyValuesThatAreNotNull) {
    EXPECT_TRUE(GetProtoValue(3).isNull());
    EXPECT_TRUE(PopProtoValue(3).isNull());

    PushProtoValue(ProtoValue(42), 4);
    EXPECT_EQ(GetProtoValue(4).integer(), 42);  // reading leaves it parked
    EXPECT_EQ(PopProtoValue(4).integer(), 42);
    EXPECT_TRUE(PopProtoValue(4).isNull());

    PushProtoValue(ProtoValue::null, 5);
    EXPECT_TRUE(PopProtoValue(5).isNull());
    PushProtoValue(ProtoValue(L"later"), 5);
    EXPECT_EQ(PopProtoValue(5).string(), L"later");
}

// Each value is unique over all threads; thread 2 at step 10 parks 1010. If two threads were given
// the same id or each other's value, the number would not match and that thread's count would end
// below 500.
TEST(ParkingStore, ConcurrentPushAndPop) {
    constexpr int kThreads = 4, kValues = 500;
    std::vector<std::thread> threads;
    std::vector<int> popped(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&popped, t] {
            for (int i = 0; i < kValues; ++i) {
                const unsigned id = PushProtoValue(ProtoValue(t * kValues + i), 0);
                if (PopProtoValue(id).integer() == t * kValues + i) ++popped[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int count : popped) EXPECT_EQ(count, kValues);
}

// The manual clock applies to the whole process, so TearDown restores the real one for whatever
// runs next.
class ServerClock : public testing::Test {
protected:
    void SetUp() override { platform::clock::UseManual(50000); }
    void TearDown() override { platform::clock::UseReal(); }
};

// The first update sees 2500 ms, adds 2 and measures from that moment on, dropping the 500 ms. The
// next sees 600 ms and changes nothing, not even the starting point, so the last sees 600 + 500 =
// 1100 ms and adds 1. Had the 500 ms been kept, the second update would already have reached 1003.
TEST_F(ServerClock, AdvancesByWholeSecondsAndDropsTheRest) {
    SetServerTime(1000);
    platform::clock::Advance(2500);
    EXPECT_EQ(GetServerTime(), 1000u);  // only an update advances it
    UpdateServerTime();
    EXPECT_EQ(GetServerTime(), 1002u);
    platform::clock::Advance(600);
    UpdateServerTime();
    EXPECT_EQ(GetServerTime(), 1002u);
    platform::clock::Advance(500);  // 1.1 s after the advancing update
    UpdateServerTime();
    EXPECT_EQ(GetServerTime(), 1003u);
}

// The start lies 4096 ms before a 32-bit tick wraps, so 5000 ms later it reads 904. Unsigned
// subtraction still gives 5000, hence five seconds.
TEST_F(ServerClock, TickWrapBetweenReadingsIsHarmless) {
    platform::clock::UseManual(0xFFFFF000u);
    SetServerTime(1000);
    platform::clock::Advance(5000);
    UpdateServerTime();
    EXPECT_EQ(GetServerTime(), 1005u);
}

// A server time of 0 means unset, and setting 0 returns the clock to that state. One second of
// difference is allowed either way because the second may turn between the two readings.
TEST_F(ServerClock, UnsetClockFollowsTheCalendar) {
    auto nearNow = [] {
        const auto now = static_cast<unsigned>(std::time(nullptr));
        const unsigned server = GetServerTime();
        return server + 1 >= now && server <= now + 1;
    };
    platform::clock::Advance(5000);
    UpdateServerTime();  // nothing to advance while unset
    EXPECT_TRUE(nearNow());
    SetServerTime(1000);
    EXPECT_EQ(GetServerTime(), 1000u);
    SetServerTime(0);
    platform::clock::Advance(5000);
    UpdateServerTime();
    EXPECT_TRUE(nearNow());
}

// The value must lie between two readings of the same clock, all cut to whole milliseconds, so no
// tolerance is needed.
TEST(CurrentTime, MillisecondsOfTheCalendarClock) {
    using namespace std::chrono;
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const uint64_t ms = GetCurrentTimeMS();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(ms, static_cast<uint64_t>(before));
    EXPECT_LE(ms, static_cast<uint64_t>(after));
}
