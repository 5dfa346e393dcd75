#include "tavrin/CodeConversion.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

using namespace CodeConversion;

TEST(CodeConversion, Utf8DecodingReplacesEachInvalidSequence) {
    // Some literals are split, as in "a\xFF" "b", because a hex escape would otherwise swallow a
    // following letter that is also a hex digit. The number of U+FFFD matters too: a sequence that
    // begins validly but breaks off gives one, while E0-style rules broken at the second byte give
    // one per byte, so ED A0 80 becomes three.
    struct Case {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"plain", L"plain"},
        {"\xE4\xB8\xAD\xE6\x96\x87", L"\u4E2D\u6587"},
        {"\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"a\xFF" "b", L"a\uFFFDb"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                 // overlong
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},       // encoded surrogate
        {"\xE4\xB8", L"\uFFFD"},                       // truncated at the end
        {"\xE4\xB8" "x", L"\uFFFDx"},                  // truncated in the middle
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf82w(c.bytes), c.text) << c.bytes;
        // The text is left out of the comparison's message here because the line above already
        // prints the bytes.
        EXPECT_EQ(s2t(c.bytes, 0), c.text);
    }
}

TEST(CodeConversion, Utf8EncodingRoundTripsAndReplacesInvalidCodePoints) {
    // U+10348 lies beyond the 16-bit range, so the round trip also covers a four-byte sequence, F0
    // 90 8D 88.
    const std::wstring text = std::wstring(L"x\u00E9\u4E2D") + static_cast<wchar_t>(0x10348);
    EXPECT_EQ(utf82w(w2utf8(text)), text);
    EXPECT_EQ(t2s(text), "x\xC3\xA9\xE4\xB8\xAD\xF0\x90\x8D\x88");
    // A lone surrogate is no valid code point; EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(w2utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

// The texts are Python's bytes.decode("utf-8", "surrogateescape"), which os.fsdecode gives.
TEST(CodeConversion, SystemNamesKeepTheirBytesAsPythonsFsdecode) {
    const auto wide = [](std::initializer_list<uint32_t> points) {
        std::wstring text;
        for (uint32_t point : points) text.push_back(static_cast<wchar_t>(point));
        return text;
    };
    struct Case {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"plain", L"plain"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", wide({0x4E2D, 0x1F600})},
        {"n\xFF", wide({'n', 0xDCFF})},
        {"n\xEF\xBF\xBD", wide({'n', 0xFFFD})},                  // a real U+FFFD stays itself
        {"n\xC3", wide({'n', 0xDCC3})},                            // truncated at the end
        {"n\xED\xA0\x80", wide({'n', 0xDCED, 0xDCA0, 0xDC80})},  // encoded surrogate
        {"a\xC3\xA9\xE2\x82", wide({'a', 0xE9, 0xDCE2, 0xDC82})},
        {"\xC0\xAF", wide({0xDCC0, 0xDCAF})},                     // overlong
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs2w(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(w2fs(c.text), c.bytes) << c.bytes;
    }
    // Every byte string comes back as itself.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(random() % 12, '\0');
        for (char& b : bytes) b = static_cast<char>(0x7F + random() % 0x81);
        ASSERT_EQ(w2fs(fs2w(bytes)), bytes);
    }
    // Text conversions write an escaped byte as U+FFFD; other lone surrogates stay U+FFFD.
    EXPECT_EQ(w2utf8(fs2w("n\xFF")), "n\xEF\xBF\xBD");
    EXPECT_EQ(w2fs(wide({0xD800, 0xDC7F})), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CodeConversion, Utf16LeRoundTripWithSurrogatePairs) {
    const std::wstring text = std::wstring(L"[ab]\u4E2D") + static_cast<wchar_t>(0x1F600);
    const std::string bytes = w2utf16le(text);
    // Five characters take one unit each and U+1F600 takes two, so 7 units of 2 bytes make 14.
    EXPECT_EQ(bytes.size(), 2u * 7u);
    // 0x1F600 - 0x10000 is 0xF600, which splits into the pair D83D DE00; the low byte of each
    // comes first.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x3D\xD8\x00\xDE", 4));
    EXPECT_EQ(utf16le2w(bytes), text);
    // A lone high surrogate and an odd trailing byte each become U+FFFD.
    EXPECT_EQ(utf16le2w(std::string("\x00\xD8" "A\x00" "B", 5)), L"\uFFFDA\uFFFD");
}

TEST(CodeConversion, TrimAndTrimEx) {
    std::wstring a = L" \t\r\n value \r\n";
    trim(a);
    EXPECT_EQ(a, L"value");
    std::wstring blank = L" \r\n ";
    trim(blank);
    EXPECT_EQ(blank, L"");
    std::string narrow = "\r\nx y\r";
    trim(narrow);
    EXPECT_EQ(narrow, "x y");
    // The value is ""a"b": trimEx removes the whole run of quotes at either end but not the one
    // inside.
    std::wstring quoted = L"\"\"a\"b\"";
    trimEx(quoted, L'"');
    EXPECT_EQ(quoted, L"a\"b");
}

TEST(CodeConversion, SplitKeepsOrderAndDropsEmptyOnRequest) {
    // Starting with an entry shows that Split appends to the vector instead of replacing it.
    std::vector<std::wstring> keep{L"first"};
    // Five parts result from four separators, since those at the start, at the end and side by
    // side each border an empty one.
    Split(L";a;;b;", L";", keep, false);
    EXPECT_EQ(keep, (std::vector<std::wstring>{L"first", L"", L"a", L"", L"b", L""}));
    std::vector<std::wstring> drop;
    Split(L";a;;b;", L";", drop, true);
    EXPECT_EQ(drop, (std::vector<std::wstring>{L"a", L"b"}));
    std::vector<std::string> multi;
    // The separator counts as one unit of two characters, not as a set of single ones.
    SplitA("a::b::", "::", multi, true);
    EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
}

TEST(CodeConversion, NumbersAndCase) {
    EXPECT_EQ(t2i(L""), 0);
    // Leading blanks are skipped and parsing stops at the first character that is not a digit.
    EXPECT_EQ(t2i(L"  -42xyz"), -42);
    EXPECT_EQ(t2i(L"abc"), 0);
    // A value above the int range is held at the maximum instead of wrapping.
    EXPECT_EQ(t2i(L"99999999999"), 2147483647);
    EXPECT_EQ(s2i("+17"), 17);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would show.
    EXPECT_EQ(i642t(-9007199254740993LL), L"-9007199254740993");
    EXPECT_EQ(_ttolower(L"AbC\u00C9"), L"abc\u00E9");
    EXPECT_EQ(_ttoupper(L"abc\u00E9i"), L"ABC\u00C9I");
}

TEST(CodeConversion, UrlAndBase64Encoding) {
    // Escapes are per UTF-8 byte, so one Chinese character gives three; the slash is escaped as
    // well, while the tilde stays.
    EXPECT_EQ(_tencodeurl(L"a b/\u4E2D~"), L"a%20b%2F%E4%B8%AD~");
    struct Case {
        std::string in;
        std::wstring out;
    } cases[] = {{"", L""}, {"f", L"Zg=="}, {"fo", L"Zm8="}, {"foo", L"Zm9v"}, {"foobar", L"Zm9vYmFy"}};
    // The inputs cover each remainder of the length by 3: one byte left over gives two padding
    // signs, two bytes give one.
    for (const Case& c : cases) EXPECT_EQ(Base64EncodeEx(c.in.data(), c.in.size()), c.out);
}

TEST(CodeConversion, FormatterFillsArgumentsInOrder) {
    struct Case {
        std::wstring expected;
        std::wstring actual;
    } cases[] = {
        {L"wide narrow", QxStrFormat(L"%s %s", L"wide", "narrow")},
        {L"-5 7 ff", QxStrFormat(L"%d %u %x", -5, 7u, 255)},
        {L"9223372036854775807", QxStrFormat(L"%lld", 9223372036854775807LL)},
        {L"0a:07", QxStrFormat(L"%02x:%02d", 10, 7)},
        {L"100%", QxStrFormat(L"%d%%", 100)},
        {L"[  ab][ab  ]", QxStrFormat(L"[%4s][%-4s]", L"ab", L"ab")},
        {L"missing: '' 0", QxStrFormat(L"missing: '%s' %d")},
        {L"\u4E2D\u6587 ok", QxStrFormat(L"%s ok", "\xE4\xB8\xAD\xE6\x96\x87")},
        {L"-0042", QxStrFormat(L"%05d", -42)},
        {L"%q", QxStrFormat(L"%q")},
        {L"4294967295", QxStrFormat(L"%u", 0xFFFFFFFFu)},
        {L"0x000001 0x00001 [] 0", QxStrFormat(L"%#08x %#.5x [%.0d] %#x", 1, 1, 0, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
    EXPECT_EQ(QxStrFormatA("%s=%d", L"\u00E9", 3), "\xC3\xA9=3");
}

TEST(CodeConversion, FormatterTakesEachIntegerInItsOwnWidth) {
    // The argument's type decides the width, not the length modifier: an int -1 prints as ffffffff
    // even with %lx, while a long -1 fills 16 digits with plain %x. The conversion then decides
    // the sign, so 0xFFFFFFFFu shows as -1 under %d.
    struct Case {
        std::wstring expected;
        std::wstring actual;
    } cases[] = {
        {L"4294967295 ffffffff FFFFFFFF", QxStrFormat(L"%u %x %X", -1, -1, -1)},
        {L"ffffff85", QxStrFormat(L"%02x", -123)},
        {L"-1 ffffffff", QxStrFormat(L"%d %lx", 0xFFFFFFFFu, -1)},
        {L"18446744073709551615 ffffffffffffffff", QxStrFormat(L"%llu %llx", -1LL, -1LL)},
        {L"-1 18446744073709551615", QxStrFormat(L"%lld %llu", 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull)},
        {L"ffffffffffffffff", QxStrFormat(L"%x", -1L)},  // long is 64 bits here
        {L"-2147483648 80000000", QxStrFormat(L"%d %x", INT32_MIN, INT32_MIN)},
        {L"1 0", QxStrFormat(L"%u %x", true, false)},
        {L"4294967295 -1", QxStrFormat(L"%s %s", 0xFFFFFFFFu, -1)},
        {L"-1 18446744073709551615", QxStrFormat(L"%d %u", L"-1", "-1")},  // text parses in 64 bits
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
    EXPECT_EQ(QxStrFormatA("%x", -1), "ffffffff");
}

// The C library's printf is the oracle for the conversions the library formats: %s, %d, %i, %u,
// %x, %X and their ll forms, with every flag, width and precision printf defines for them.
TEST(CodeConversion, FormatterMatchesSnprintf) {
    std::mt19937 random(20260103);
    const auto pick = [&random](const auto& choices) { return choices[random() % std::size(choices)]; };
    const long long values[] = {0, 1, -1, 7, 255, -255, 4096, INT_MAX, INT_MIN, UINT_MAX, LLONG_MAX, LLONG_MIN};
    const char* const texts[] = {"", "a", "text", "longer text"};
    const char conversions[] = {'d', 'i', 'u', 'x', 'X', 's'};
    for (int round = 0; round < 20000; ++round) {
        const char conversion = pick(conversions);
        const bool text = conversion == 's';
        const bool signedConversion = conversion == 'd' || conversion == 'i';
        const bool wide = !text && random() % 2;  // "ll"
        std::string format = "[%";
        // Flags printf defines for the conversion ('#' for x and X, only '-' for s).
        for (const char flag : std::string(text ? "-" : signedConversion || conversion == 'u' ? "-+ 0" : "-+ 0#"))
            if (random() % 4 == 0) format += flag;
        const bool starWidth = random() % 8 == 0;
        const int width = static_cast<int>(random() % 25) - 12;  // a "*" width may be negative
        if (starWidth) format += '*';
        else if (random() % 2) format += std::to_string(std::abs(width));
        const bool starPrecision = random() % 8 == 0;
        const int precision = static_cast<int>(random() % 15) - 3;
        if (starPrecision) format += ".*";
        else if (random() % 2) format += "." + std::string(random() % 2 ? std::to_string(std::abs(precision)) : "");
        if (wide) format += "ll";
        format += conversion;
        format += ']';

        std::vector<CQXOBJ> arguments;
        if (starWidth) arguments.emplace_back(width);
        if (starPrecision) arguments.emplace_back(precision);
        const long long value = pick(values);
        const char* const textValue = pick(texts);
        char expected[256];
        const auto print = [&](auto argument) {
            arguments.emplace_back(argument);
            if (starWidth && starPrecision) std::snprintf(expected, sizeof expected, format.c_str(), width, precision, argument);
            else if (starWidth || starPrecision) std::snprintf(expected, sizeof expected, format.c_str(), starWidth ? width : precision, argument);
            else std::snprintf(expected, sizeof expected, format.c_str(), argument);
        };
        if (text) print(textValue);
        else if (wide && signedConversion) print(value);
        else if (wide) print(static_cast<unsigned long long>(value));
        else if (signedConversion) print(static_cast<int>(value));
        else print(static_cast<unsigned>(value));
        std::vector<const CQXOBJ*> pointers;
        for (const CQXOBJ& argument : arguments) pointers.push_back(&argument);
        const std::wstring wideFormat(format.begin(), format.end());
        ASSERT_EQ(QxStrFormatV(wideFormat.c_str(), pointers.data(), pointers.size()),
                  std::wstring(expected, expected + std::strlen(expected)))
            << format << " of " << (text ? textValue : std::to_string(value));
    }
}

TEST(CodeConversion, FormatterBoundsWidthsAndPrecisions) {
    // Lengths up to and including this are honoured and larger ones are cut to it, hence the rows
    // at 4096 and 4095.
    const size_t bound = 4096;
    const struct {
        const wchar_t* format;
        CQXOBJ argument;
        size_t length;
    } cases[] = {
        {L"%999999999d", 7, bound},
        {L"%99999999999999999999999d", 7, bound},
        {L"%.999999999d", 7, bound},
        {L"%.99999999999999999999999u", 7u, bound},
        {L"%999999999s", L"x", bound},
        {L"%4096d", 7, bound},
        {L"%4095d", 7, bound - 1},
    };
    for (const auto& c : cases) {
        // Declared outside the macro so that the size can still be checked after the call.
        std::wstring out;
        EXPECT_NO_THROW(out = QxStrFormat(c.format, c.argument)) << c.format;
        EXPECT_EQ(out.size(), c.length) << c.format;
    }
    // Widths and precisions from "*": a negative width left-justifies, a negative precision is none.
    EXPECT_EQ(QxStrFormat(L"[%*d]", -4, 7), L"[7   ]");
    EXPECT_EQ(QxStrFormat(L"[%*d]", 3, 7), L"[  7]");
    EXPECT_EQ(QxStrFormat(L"[%.*d]", -3, 7), L"[7]");
    EXPECT_EQ(QxStrFormat(L"[%.*s]", 2, L"abc"), L"[ab]");
    // The magnitude of INT32_MIN does not fit in an int, so negating it to left-justify must not
    // overflow; the next line does the same for 64 bits.
    EXPECT_EQ(QxStrFormat(L"%*d", INT32_MIN, 7).size(), bound);
    EXPECT_EQ(QxStrFormat(L"%*d", LLONG_MIN, 7).size(), bound);
    EXPECT_EQ(QxStrFormat(L"%.*d", LLONG_MAX, 7).size(), bound);
}

TEST(CodeConversion, FormatterHandlesLongText) {
    const std::wstring longText(100000, L'x');
    // The bound applies to widths and precisions, not to the text itself: 100000 characters pass
    // uncut, plus the two brackets.
    EXPECT_EQ(QxStrFormat(L"<%s>", longText).size(), longText.size() + 2);
}

TEST(CodeConversion, SimpleEncryptIsReversibleAndCommandLineSafe) {
    const std::wstring inputs[] = {L"", L"-p \"C:\\Program Files\\x\" 'q'", L"\u4E2D\u6587 \t\r\n"};
    for (const std::wstring& in : inputs) {
        const std::string out = SimpleEncryptT(in);
        for (char c : out) {
            // Allows only printable ASCII without blanks, quotes or backslashes, so the result
            // stays one argument on a command line without quoting.
            EXPECT_TRUE(c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '\\') << static_cast<int>(c);
        }
        EXPECT_EQ(SimpleDecryptT(out), in);
    }
    // A round trip alone would also pass if the text were returned unchanged.
    EXPECT_NE(SimpleEncryptT(L"secret"), "secret");
}
