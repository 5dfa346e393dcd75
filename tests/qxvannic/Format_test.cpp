// Versions, sizes, times, 64-bit halves, random ranges, agent names, file times and masked accounts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "qxvannic/CommonUtilsFormat.h"

using namespace CommonUtils;

// The three numbers are packed 16 bits apart: 1.2.3 gives 1 * 2^32 + 2 * 65536 + 3 = 4295098371.
// Text after the third number is ignored. A result of 0 stands both for 0.0.0 and for text that is
// refused, such as 65535 in the first or second place. 4294967297 is 2^32 + 1 and must not wrap
// round to 1.
TEST(Format, VersionText) {
    const struct {
        const wchar_t* text;
        uint64_t value;
    } cases[] = {
        {L"1.2.3", 4295098371ull},
        {L"65534.0.1", 281466386776065ull},
        {L"0.0.0", 0},
        {L"1.2.3.4", 4295098371ull},
        {L"1.2.3beta", 4295098371ull},
        {L" 1. 2. 3", 4295098371ull},  // each number may follow white space
        {L"65535.0.0", 0},
        {L"0.65535.0", 0},
        {L"1.2", 0},
        {L"-1.2.3", 0},
        {L"1..3", 0},
        {L"1,2,3", 0},
        {L"4294967297.0.0", 0},
        {L"99999999999999999999.1.1", 0},
        {L"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(verstr2i64(c.text), c.value) << c.text;
}

// The unit changes at 1000 but the division is by 1024, so 1000 bytes read 0.98 KB. 1023999 bytes
// are just under 1000 KB and round to 1000.00 KB, while one byte more moves on to 0.98 MB. TB is
// the last unit and grows past 1000.
TEST(Format, SizeText) {
    const uint64_t tb = 1024ull * 1024 * 1024 * 1024;
    const struct {
        uint64_t bytes;
        bool spaced;
        const wchar_t* text;
    } cases[] = {
        {0, true, L"0 B"},
        {999, true, L"999 B"},
        {1000, true, L"0.98 KB"},
        {1536, true, L"1.50 KB"},
        {1023999, true, L"1000.00 KB"},
        {1024000, true, L"0.98 MB"},
        {5ull * 1024 * 1024 * 1024, true, L"5.00 GB"},
        {1000 * tb, true, L"1000.00 TB"},
        {1024 * tb, true, L"1024.00 TB"},
        {1536, false, L"1.50KB"},
        {999, false, L"999B"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes, c.spaced), c.text) << c.bytes;
    // Each call's flag chooses its own set.
    EXPECT_EQ(FormatSize(1536, true), L"1.50 KB");
    EXPECT_EQ(FormatSize(1536, false), L"1.50KB");
    // The largest value is one byte short of 2^64, and 2^64 / 2^40 = 16777216.
    EXPECT_EQ(FormatSize(UINT64_MAX, true), L"16777216.00 TB");
}

class LocalTimeInUtc : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // The C library takes up a changed TZ for certain only after tzset, and the expected texts
        // below hold only in UTC.
        tzset();
    }
};

TEST_F(LocalTimeInUtc, ClockText) {
    // The seconds left after whole days are 25689, which is 7 * 3600 + 8 * 60 + 9.
    EXPECT_EQ(FormateTime(1709622489), L"07:08:09");
    EXPECT_EQ(FormateTime(0), L"00:00:00");
}

// %N stands for minutes because %M is the month. Unknown pairs and a lone % at the end are copied
// as they are. %% is taken as one pair and kept, so the Y in %%Y is plain text.
TEST_F(LocalTimeInUtc, PatternText) {
    const int64_t when = 1709622489;  // 2024-03-05 07:08:09 UTC
    const struct {
        const wchar_t* pattern;
        const wchar_t* text;
    } cases[] = {
        {L"%Y-%M-%D %H:%N:%S", L"2024-03-05 07:08:09"},
        {L"%%", L"%%"},
        {L"100%", L"100%"},
        {L"%x %y %m", L"%x %y %m"},
        {L"%%Y", L"%%Y"},
        {L"", L""},
        {L"day %D.", L"day 05."},
    };
    for (const auto& c : cases) EXPECT_EQ(FormateTime(c.pattern, when), c.text) << c.pattern;
}

TEST_F(LocalTimeInUtc, YearsFarFromNow) {
    const struct {
        int64_t when;
        const wchar_t* text;
    } cases[] = {
        {-1, L"1969-12-31 23:59:59"},
        {-62135596800LL, L"01-01-01 00:00:00"},
        {2147483648LL, L"2038-01-19 03:14:08"},
        {253402300800LL, L"10000-01-01 00:00:00"},
        {67768036191676799LL, L"2147485547-12-31 23:59:59"},  // the year no longer fits an int
    };
    for (const auto& c : cases) EXPECT_EQ(FormateTime(L"%Y-%M-%D %H:%N:%S", c.when), c.text) << c.when;
}

TEST(Format, BigIntHalves) {
    const uint64_t value = MakeBigInt(0x12345678u, 0x9ABCDEF0u);
    EXPECT_EQ(value, 0x123456789ABCDEF0ull);
    EXPECT_EQ(HighIntOfBigInt(value), 0x12345678u);
    EXPECT_EQ(LowIntOfBigInt(value), 0x9ABCDEF0u);
}

// The low end is included and the high end is not, so the range 0 to 1 can only give 0. When high
// is not above low, low comes back. With the two INT32 limits the span does not fit a signed
// 32-bit value.
TEST(Format, RandomPeriod) {
    EXPECT_EQ(get_random_period(5, 5), 5);
    EXPECT_EQ(get_random_period(7, 3), 7);
    EXPECT_EQ(get_random_period(INT32_MAX, INT32_MIN), INT32_MAX);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(get_random_period(0, 1), 0);
        const int value = get_random_period(-10, 10);
        EXPECT_GE(value, -10);
        EXPECT_LT(value, 10);
        // A span wider than the generator reaches at most 0x7FFF above low.
        const int wide = get_random_period(INT32_MIN, INT32_MAX);
        EXPECT_GE(wide, INT32_MIN);
        EXPECT_LE(wide, INT32_MIN + 0x7FFF);
    }
}

TEST(Format, AgentNames) {
    const std::string name = GetGameAgentName(1, 22, 333, 4444);
    EXPECT_EQ(name, "su_rngame_1_22_333_4444_name_");
    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(SplitGameAgentName(name, a, b, c, d));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 22u);
    EXPECT_EQ(c, 333u);
    EXPECT_EQ(d, 4444u);
    EXPECT_EQ(GetGameAgentName(4294967295u, 0, 0, 0), "su_rngame_4294967295_0_0_0_name_");
    // Every unsigned number splits back to itself, 2^31 and above too.
    ASSERT_TRUE(SplitGameAgentName(GetGameAgentName(2147483647u, 2147483648u, 4294967295u, 0), a, b, c, d));
    EXPECT_EQ(a, 2147483647u);
    EXPECT_EQ(b, 2147483648u);
    EXPECT_EQ(c, 4294967295u);
    EXPECT_EQ(d, 0u);
    // Past the unsigned range a part reads as s2i reads it.
    ASSERT_TRUE(SplitGameAgentName("su_rngame_4294967296_-1_99999999999999999999_+7_name_", a, b, c, d));
    EXPECT_EQ(a, 2147483647u);
    EXPECT_EQ(b, 4294967295u);
    EXPECT_EQ(c, 2147483647u);
    EXPECT_EQ(d, 7u);

    const struct {
        const char* name;
        bool agent;
        bool fourNumbers;
    } cases[] = {
        {"su_rngame_1_2_3_name_", true, false},
        {"su_rngame_1_2_3_4_5_name_", true, false},
        {"SU_RNGAME_1_2_3_4_name_", false, false},
        {"su_rngame_1_2_3_4_NAME_", false, false},
        {"su_rngame_ab_name_", true, false},
        {"su_rngame_a_name_", false, false},  // 17 characters
        {"su_rngame__name_", false, false},
        {"", false, false},
    };
    for (const auto& cs : cases) {
        EXPECT_EQ(IsGameAgentName(cs.name), cs.agent) << cs.name;
        unsigned w = 9, x = 9, y = 9, z = 9;
        EXPECT_EQ(SplitGameAgentName(cs.name, w, x, y, z), cs.fourNumbers) << cs.name;
        EXPECT_EQ(w + x + y + z, 36u) << "outputs touched for " << cs.name;
    }
    std::string middle = "untouched";
    EXPECT_FALSE(SplitGameAgentName("su_rngame_1_name", middle));
    EXPECT_EQ(middle, "untouched");
    EXPECT_TRUE(SplitGameAgentName("su_rngame_ab_name_", middle));
    EXPECT_EQ(middle, "ab");
}

TEST(Format, FileTimeToSeconds) {
    auto fileTime = [](uint64_t units) {
        FILETIME ft;
        ft.dwLowDateTime = static_cast<uint32_t>(units);
        ft.dwHighDateTime = static_cast<uint32_t>(units >> 32);
        return ft;
    };
    // A FILETIME counts units of 100 ns from 1601, and this is its value at the start of 1970. One
    // second is 10000000 units. Fractions are cut towards zero on both sides, so half a second
    // before the epoch gives 0, not -1.
    const uint64_t epoch = 116444736000000000ull;
    EXPECT_EQ(FileTimeToTimet(fileTime(epoch)), 0);
    EXPECT_EQ(FileTimeToTimet(fileTime(epoch + 10000000)), 1);
    EXPECT_EQ(FileTimeToTimet(fileTime(epoch + 9999999)), 0);
    // Exact also where a double could no longer hold every unit (2024).
    EXPECT_EQ(FileTimeToTimet(fileTime(epoch + 17096224899999999ull)), 1709622489);
    EXPECT_EQ(FileTimeToTimet(fileTime(epoch - 10000000)), -1);
    EXPECT_EQ(FileTimeToTimet(fileTime(epoch - 5000000)), 0);
    EXPECT_EQ(FileTimeToTimet(fileTime(0)), -11644473600);
}

// With an @, up to four characters before it are kept along with the rest, so alice@host loses
// only its a. Without one, the last five characters stay. Short accounts are shown whole behind
// the mask, and an empty account gets no mask.
TEST(Format, MaskedAccount) {
    const struct {
        const wchar_t* account;
        const wchar_t* masked;
    } cases[] = {
        {L"alice@host", L"***lice@host"},
        {L"bob@host", L"***bob@host"},
        {L"a@b@host", L"***a@b@host"},
        {L"@host", L"***@host"},
        {L"abcdefghij", L"***fghij"},
        {L"abcde", L"***abcde"},
        {L"abcd", L"***abcd"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        // The old text shows that the result is replaced, also for an empty account.
        std::wstring result = L"old";
        EncodeAccount(c.account, result, L"***");
        EXPECT_EQ(result, c.masked) << c.account;
    }
}
