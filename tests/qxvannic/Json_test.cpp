#include "qxvannic/ProtoValueJsonConvertor.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/AddressSpace.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"

using namespace ProtoValueJsonConvertor;

namespace {

// Starts from MakeObject, so an empty list still gives an object and not null. A name given twice
// keeps its later value. Names are plain wchar_t pointers and end at their first NUL, so names
// with an embedded NUL have to be added afterwards through a std::wstring.
ProtoValue Object(std::initializer_list<std::pair<const wchar_t*, ProtoValue>> members) {
    ProtoValue object = ProtoValue::MakeObject();
    for (const auto& m : members) object[m.first] = m.second;
    return object;
}

// Elements keep the order of the list, and an empty list gives an empty array, which differs from
// null.
ProtoValue Array(std::initializer_list<ProtoValue> elements) {
    ProtoValue array = ProtoValue::MakeArray();
    for (const ProtoValue& e : elements) array.append(e);
    return array;
}

struct FromJsonCase {
    const char* json;
    ProtoValue expected;
};

TEST(Json, JsonValuesMapToProtoValues) {
    const FromJsonCase cases[] = {
        {"null", ProtoValue()},
        {"42", ProtoValue(42)},
        {"-9223372036854775808", ProtoValue(std::numeric_limits<long long>::min())},
        {"9223372036854775807", ProtoValue(std::numeric_limits<long long>::max())},
        {"18446744073709551615", ProtoValue(18446744073709551615.0)},  // beyond int64: a real
        {"1.5", ProtoValue(1.5)},
        {"true", ProtoValue(1)},
        {"false", ProtoValue(0)},
        {"\"\xE4\xB8\xAD\\u00e9\\ud83d\\ude00\"", ProtoValue(L"中é😀")},
        {"[1, \"a\", null, [true]]", Array({1, L"a", ProtoValue(), Array({1})})},
        {"{\"b\": {\"x\": []}, \"a\": 2.0, \"\xE9\x94\xAE\": \"v\"}",
         Object({{L"a", 2.0}, {L"b", Object({{L"x", ProtoValue::MakeArray()}})}, {L"键", L"v"}})},
    };
    for (const FromJsonCase& c : cases) {
        // Holds a string beforehand, so the "null" case passes only if the conversion really
        // overwrites out with null.
        ProtoValue out(L"previous");
        ASSERT_TRUE(JsonStr2ProtoValue(std::string(c.json), out)) << c.json;
        // Compared apart from the value, so that an integer arriving as a real is reported even
        // where equality would accept the two.
        EXPECT_EQ(out.type(), c.expected.type()) << c.json;
        EXPECT_EQ(out, c.expected) << c.json;
    }
}

struct ToJsonCase {
    ProtoValue value;
    const char* json;
};

TEST(Json, ProtoValuesMapToStyledJson) {
    // These texts pin the layout byte for byte: a newline ends each document, object members stand
    // on their own lines with three blanks of indent and sorted by name, and a short array stays
    // on one line.
    const ToJsonCase cases[] = {
        {ProtoValue(), "null\n"},
        {ProtoValue(-5), "-5\n"},
        {ProtoValue(std::numeric_limits<long long>::max()), "9223372036854775807\n"},
        {ProtoValue(2.5), "2.5\n"},
        {ProtoValue(std::string("raw bytes")), "\"raw bytes\"\n"},
        {ProtoValue(L"a\"b\n"), "\"a\\\"b\\n\"\n"},
        {ProtoValue(true), "1\n"},
        {Array({1, L"x"}), "[ 1, \"x\" ]\n"},
        {Object({{L"b", 1}, {L"a", L"x"}}), "{\n   \"a\" : \"x\",\n   \"b\" : 1\n}\n"},
    };
    for (const ToJsonCase& c : cases) {
        std::string out;
        ASSERT_TRUE(ProtoValue2JsonStr(c.value, out));
        EXPECT_EQ(out, c.json);
        std::wstring wide;
        ASSERT_TRUE(ProtoValue2JsonStr(c.value, wide));
        // Widening byte by byte is enough here because the expected texts are all ASCII.
        EXPECT_EQ(wide, std::wstring(out.begin(), out.end()));
    }
}

TEST(Json, RoundTripsKeepTextAndTurnBytesAndBooleansIntoStringsAndNumbers) {
    // Text and list must come back equal to the original. Bytes and flag change type on the way,
    // so they are compared with the wide string and the number they turn into.
    const ProtoValue original = Object({{L"text", L"中文 é 😀 \\ \""},
                                        {L"bytes", ProtoValue(std::string("abc"))},
                                        {L"flag", ProtoValue(true)},
                                        {L"list", Array({1.25, ProtoValue(), L"ü"})}});
    std::wstring json;
    ASSERT_TRUE(ProtoValue2JsonStr(original, json));
    ProtoValue back;
    ASSERT_TRUE(JsonStr2ProtoValue(json, back));
    EXPECT_EQ(back[L"text"], original[L"text"]);
    EXPECT_EQ(back[L"bytes"], ProtoValue(L"abc")) << "bytes come back as a wide string";
    EXPECT_EQ(back[L"flag"], ProtoValue(1));
    EXPECT_EQ(back[L"list"], original[L"list"]);
    EXPECT_LT(json.find(L"\"bytes\""), json.find(L"\"flag\"")) << "members in key order";
}

// Bytes are taken as character codes 0 to 255 and not decoded as UTF-8: "\xC3\xA9" comes back as
// the two characters 0xC3 and 0xA9, not as one é.
TEST(Json, EveryByteOfAByteValueComesBackAsOneCharacter) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // The explicit length 4 keeps the bytes after the embedded zero, where a plain literal would
    // end.
    const std::string samples[] = {std::string("\xFF\x00\xC3\x41", 4), "\xC3\xA9", all};
    for (const std::string& bytes : samples) {
        std::wstring characters;
        // Iterating as unsigned char matters: a signed 0xFF would widen to a negative character
        // instead of 255.
        for (unsigned char b : bytes) characters += static_cast<wchar_t>(b);
        for (const ProtoValue& value : {ProtoValue(bytes), Array({bytes}), Object({{L"k", bytes}})}) {
            std::string json;
            ASSERT_TRUE(ProtoValue2JsonStr(value, json));
            ProtoValue back;
            ASSERT_TRUE(JsonStr2ProtoValue(json, back)) << json;
            const ProtoValue& text = value.isArray() ? back[0] : value.isObject() ? back[L"k"] : back;
            EXPECT_EQ(text, ProtoValue(characters)) << json;
        }
    }
    std::string json;
    ASSERT_TRUE(ProtoValue2JsonStr(ProtoValue(std::string("\xFF\x00\xC3\x41", 4)), json));
    EXPECT_EQ(json, "\"\\u00ff\\u0000\\u00c3A\"\n");
}

TEST(Json, ValuesJsonCannotHoldFailTheConversionWithALogLine) {
    const double inf = std::numeric_limits<double>::infinity();
    // The bad real is placed at the top, inside nested arrays and inside nested objects, since one
    // such value at any of these depths has to fail the whole conversion and not just drop a
    // member.
    const ProtoValue cases[] = {ProtoValue(inf), ProtoValue(-inf), ProtoValue(std::nan("")),
                                Array({1, Array({inf})}), Object({{L"a", 1}, {L"b", Object({{L"c", std::nan("")}})}})};
    for (const ProtoValue& value : cases) {
        LogCapture log;
        std::string out = "untouched";
        EXPECT_FALSE(ProtoValue2JsonStr(value, out));
        EXPECT_EQ(out, "untouched");
        std::wstring wide = L"untouched";
        EXPECT_FALSE(ProtoValue2JsonStr(value, wide));
        EXPECT_EQ(wide, L"untouched");
        // Two lines, one for each overload called above.
        EXPECT_EQ(log.Count(L"ProtoValue2JsonStr failed: the real"), 2u);
    }
}

TEST(Json, MemberNamesKeepEveryCharacter) {
    // Length 3 is given because the literal alone would end at "a". The name then differs from the
    // member "a" only after the NUL, so cutting names there would merge the two.
    const std::wstring withNul(L"a\0b", 3);
    ProtoValue value = Object({{L"a", 2}, {L"x", Object({{L"a", 0}})}});
    value[withNul] = 1;
    value[std::wstring(L"\0", 1)] = 3;
    value[L"x"][withNul] = Array({L"v"});
    for (bool wide : {false, true}) {
        ProtoValue back;
        if (wide) {
            std::wstring json;
            ASSERT_TRUE(ProtoValue2JsonStr(value, json));
            ASSERT_TRUE(JsonStr2ProtoValue(json, back));
        } else {
            std::string json;
            ASSERT_TRUE(ProtoValue2JsonStr(value, json));
            EXPECT_NE(json.find("\"a\\u0000b\""), std::string::npos) << json;
            ASSERT_TRUE(JsonStr2ProtoValue(json, back));
        }
        EXPECT_EQ(back, value);
        // The four names are "a", "x", "a\0b" and a lone NUL.
        EXPECT_EQ(back.size(), 4u);
    }
}

TEST(Json, WritingStopsAtTheDepthTheReaderTakes) {
    // Indexing a null value with 0 turns it into an array with one element, so each step adds a
    // level and the final empty array adds one more: depth 999 gives 1000 arrays.
    const auto nested = [](int depth) {
        ProtoValue root;
        ProtoValue* inner = &root;
        for (int i = 0; i < depth; ++i) inner = &(*inner)[0];
        *inner = ProtoValue::MakeArray();
        return root;
    };
    std::string json;
    const ProtoValue deepest = nested(999);  // 1000 arrays
    ASSERT_TRUE(ProtoValue2JsonStr(deepest, json));
    ProtoValue back;
    ASSERT_TRUE(JsonStr2ProtoValue(json, back));
    EXPECT_EQ(back, deepest);

    // Depth 1000 gives 1001 arrays, one past the limit. Depth 200000 shows that a far deeper tree
    // is refused in the same way and does not exhaust the stack.
    for (int depth : {1000, 200000}) {
        LogCapture log;
        json = "untouched";
        EXPECT_FALSE(ProtoValue2JsonStr(nested(depth), json));
        EXPECT_EQ(json, "untouched");
        EXPECT_TRUE(log.Contains(L"ProtoValue2JsonStr failed: nesting deeper than 1000 levels"));
    }
}

TEST(Json, TheWriterWritesExactlyWhatTheReaderReads) {
    const struct {
        const char* text;
        ProtoValue value;
    } leaves[] = {{"1", ProtoValue(1)}, {"[]", ProtoValue::MakeArray()}, {"{}", ProtoValue::MakeObject()}};
    for (const auto& leaf : leaves) {
        for (int arrays : {998, 999, 1000}) {
            SCOPED_TRACE(std::string(leaf.text) + " inside " + std::to_string(arrays) + " arrays");
            ProtoValue value;
            ProtoValue* inner = &value;
            for (int i = 0; i < arrays; ++i) inner = &(*inner)[0];
            *inner = leaf.value;
            ProtoValue read;
            const bool readable =
                JsonStr2ProtoValue(std::string(arrays, '[') + leaf.text + std::string(arrays, ']'), read);
            std::string json;
            ASSERT_EQ(ProtoValue2JsonStr(value, json), readable);
            if (!readable) continue;
            EXPECT_EQ(read, value);
            ProtoValue back;
            ASSERT_TRUE(JsonStr2ProtoValue(json, back));
            EXPECT_EQ(back, value);
        }
    }
}

// The deepest value both ways on a thread with a small stack (1 MB, as a host's worker may have;
// a sanitizer's frames take more).
TEST(Json, TheDeepestValueConvertsOnASmallStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const size_t stackSize = 4 * 1024 * 1024;
#else
    const size_t stackSize = 1024 * 1024;
#endif
    struct Run {
        bool read = false;
        bool written = false;
    } run;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* result) -> void* {
                      auto* run = static_cast<Run*>(result);
                      ProtoValue value;
                      run->read = JsonStr2ProtoValue(std::string(999, '[') + "1" + std::string(999, ']'), value);
                      std::string json;
                      run->written = ProtoValue2JsonStr(value, json);
                      return nullptr;
                  },
                  &run),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(run.read);
    EXPECT_TRUE(run.written);
}

TEST(Json, CommentsOfBothStylesParse) {
    ProtoValue out;
    ASSERT_TRUE(JsonStr2ProtoValue(std::string("// leading line\n{ /* block */ \"a\": 1, // after\n \"b\": 2 }"), out));
    EXPECT_EQ(out, Object({{L"a", 1}, {L"b", 2}}));
}

TEST(Json, WideTextIsParsedUpToItsFirstNul) {
    ProtoValue out;
    std::wstring text = L"{\"k\": \"中\"}";
    // The NUL is appended on its own because inside the literal it would end the text. What
    // follows is not JSON, so a successful parse shows that it was not read.
    text += L'\0';
    text += L" not json";
    ASSERT_TRUE(JsonStr2ProtoValue(text, out));
    EXPECT_EQ(out, Object({{L"k", L"中"}}));
}

TEST(Json, FailedParseLogsOnlyTheStartAndLeavesOutUntouched) {
    LogCapture log;
    // The string is never closed, so parsing fails. The opening takes 11 characters, so the first
    // 256 hold it and 245 of the 300 's', and the tail lies beyond the logged part.
    const std::string secret = "{\"token\": \"" + std::string(300, 's') + "SECRET-TAIL";
    ProtoValue out(L"kept");
    EXPECT_FALSE(JsonStr2ProtoValue(secret, out));
    EXPECT_EQ(out, ProtoValue(L"kept"));
    ASSERT_EQ(log.Records().size(), 1u);
    const LogRecord line = log.Records()[0];
    EXPECT_EQ(line.level, 2);
    EXPECT_EQ(line.source, L"ProtoValueJsonConvertor");
    const std::wstring start(secret.begin(), secret.begin() + 256);
    // Position 0 pins the start of the message, leaving the parser's own error text after it open.
    EXPECT_EQ(line.message.find(L"解析 JsonStr2ProtoValue json失败，data:" + start + L"... (length " +
                                std::to_wstring(secret.size()) + L") error:"),
              0u)
        << line.message;
    EXPECT_EQ(line.message.find(L"SECRET-TAIL"), std::wstring::npos);

    // Text within the limit is logged whole, without the dots, but still with its length.
    EXPECT_FALSE(JsonStr2ProtoValue(std::wstring(L"[1,"), out));
    EXPECT_TRUE(log.Contains(L"data:[1, (length 3) error:"));
}

TEST(Json, DeepNestingIsRefusedWithoutThrowing) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    ProtoValue out;
    ASSERT_TRUE(JsonStr2ProtoValue(nested(1000), out));
    const ProtoValue* inner = &out;
    // Counting starts at 1 because out is itself the first array: 999 steps reach the 1000th,
    // which is empty.
    for (int i = 1; i < 1000; ++i) inner = &(*inner)[0];
    EXPECT_EQ(*inner, ProtoValue::MakeArray());

    LogCapture log;
    ProtoValue kept(L"kept");
    EXPECT_FALSE(JsonStr2ProtoValue(nested(1001), kept));  // the reader throws past 1000 levels
    EXPECT_EQ(kept, ProtoValue(L"kept"));
    EXPECT_TRUE(log.Contains(L"error:Exceeded stackLimit"));
}

// A text that needs more memory than the host may use fails like any other text: one whose
// values do not fit, and a wide one whose UTF-8 form does not.
TEST(Json, ATextTooLargeForMemoryFailsAndLeavesOutUntouched) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
    const auto parse = [](bool wide) {
        std::string zeros = "[0";
        for (int i = 1; i < 8000000; ++i) zeros += ",0";
        zeros += "]";
        const std::wstring blanks = wide ? L"[" + std::wstring(64 << 20, L' ') + L"1]" : std::wstring();
        if (!LimitAddressSpaceToHeadroom(wide ? 32 << 20 : 900 << 20)) _exit(1);
        ProtoValue out(L"kept");
        const bool parsed = wide ? JsonStr2ProtoValue(blanks, out) : JsonStr2ProtoValue(zeros, out);
        _exit(!parsed && out == ProtoValue(L"kept") ? 0 : 2);
    };
    for (const bool wide : {false, true}) EXPECT_EXIT(parse(wide), ::testing::ExitedWithCode(0), "") << wide;
}

class JsonFile : public testing::Test {
protected:
    // Makes LoadJsonFile callable from a test, so that a reader already holding a root can load
    // again.
    class Reader : public JsonConfigReader {
    public:
        using JsonConfigReader::JsonConfigReader;
        using JsonConfigReader::LoadJsonFile;
    };

    // Writes through the POSIX path and returns the same file's drive path, the form the reader
    // takes. The name is widened character by character, so it must be ASCII.
    std::wstring Write(const std::string& name, const std::string& bytes) {
        WriteFileBytes(drive.PosixPath(name), bytes);
        return drive.Path(std::wstring(name.begin(), name.end()));
    }

    TempDrive drive;
};

TEST_F(JsonFile, LoadsAFileWithComments) {
    const JsonConfigReader reader(Write("app.json", "/* settings */\n{\n  \"name\": \"\xE4\xB8\xAD\", // inline\n  \"n\": 3\n}\n"));
    EXPECT_EQ(reader.GetValue(L"name"), ProtoValue(L"中"));
    EXPECT_EQ(reader.GetValue(L"n"), ProtoValue(3));
    EXPECT_TRUE(reader.GetValue(L"missing").isNull());
    EXPECT_EQ(reader.GetRootValue().size(), 2u) << "a look-up adds no member";

    const JsonConfigReader copy = reader;
    EXPECT_EQ(copy.GetRootValue(), reader.GetRootValue());
}

TEST_F(JsonFile, FileIsReadUpToItsFirstNul) {
    // The length 18 carries the text past the embedded NUL: 8 bytes of object, the NUL, 8 bytes of
    // broken text and the literal's own ending NUL.
    const JsonConfigReader reader(Write("nul.json", std::string("{\"a\": 1}\0{\"broken", 18)));
    EXPECT_EQ(reader.GetRootValue(), Object({{L"a", 1}}));
}

TEST_F(JsonFile, MissingEmptyOrInvalidFilesLeaveANullRoot) {
    LogCapture log;
    const JsonConfigReader missing(drive.Path(L"missing.json"));
    const JsonConfigReader empty(Write("empty.json", ""));
    const JsonConfigReader noPath(L"");
    for (const JsonConfigReader* r : {&missing, &empty, &noPath}) {
        EXPECT_TRUE(r->GetRootValue().isNull());
        EXPECT_TRUE(r->GetValue(L"x").isNull());
        EXPECT_TRUE(r->GetRootValue().isNull()) << "GetValue adds nothing";
    }
    // Has to be checked before the invalid file is loaded, because that load does log.
    EXPECT_TRUE(log.Records().empty()) << "missing and empty files fail silently";

    const JsonConfigReader invalid(Write("bad.json", "{ not json"));
    EXPECT_TRUE(invalid.GetRootValue().isNull());
    EXPECT_TRUE(log.Contains(L"json失败"));
}

// A file too large for the memory the host may use is refused, not thrown at the host: one
// larger than the address space left, and one whose text fits only once.
TEST_F(JsonFile, AFileTooLargeForMemoryIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
    const std::wstring sparse = Write("sparse.json", "[1]");
    ASSERT_EQ(truncate(drive.PosixPath("sparse.json").c_str(), 3LL << 30), 0);  // 3 GB, sparse
    const std::wstring blanks = Write("blanks.json", "[" + std::string(64 << 20, ' ') + "1]");
    for (const std::wstring& path : {sparse, blanks}) {
        const auto load = [&path] {
            if (!LimitAddressSpaceToHeadroom(100 << 20)) _exit(1);
            Reader reader(path);
            _exit(reader.GetRootValue().isNull() ? 0 : 2);
        };
        EXPECT_EXIT(load(), ::testing::ExitedWithCode(0), "") << std::string(path.begin(), path.end());
    }
}

TEST_F(JsonFile, ReloadReplacesTheRoot) {
    Reader reader(Write("a.json", "{\"a\": 1}"));
    ASSERT_TRUE(reader.LoadJsonFile(Write("b.json", "[2]")));
    EXPECT_EQ(reader.GetRootValue(), Array({2}));
    // A failed load keeps the root of the last successful one, unlike a failed load in the
    // constructor, which leaves null because there was nothing before it.
    EXPECT_FALSE(reader.LoadJsonFile(drive.Path(L"missing.json")));
    EXPECT_EQ(reader.GetRootValue(), Array({2}));
}

}  // namespace
