// Range requests: a partial answer must carry the range asked for before its bytes reach the
// sink, and a resume that finds the resource already complete is recognisable.
#include <gtest/gtest.h>

#include "support/HttpEngineFixture.h"

using RangeAnswer = HttpEngineFixture;

TEST_F(RangeAnswer, PartialAnswerMustCarryTheRangeAskedFor) {
    struct Case {
        uint64_t start;
        uint64_t end;  // 0: to the end
        const char* contentRange;  // "" sends none
        const char* body;
        bool chunked;  // no Content-Length: the body's end shows its length
        int code;
        const char* kept;  // what the sink holds at the end
    };
    const Case cases[] = {
        {5, 0, "bytes 5-9/10", "56789", false, CURLE_OK, "56789"},
        {5, 0, "BYTES  5-9/*", "56789", false, CURLE_OK, "56789"},
        {5, 7, "bytes 5-7/10", "567", false, CURLE_OK, "567"},
        {5, 0, "bytes 5-9/10", "56789", true, CURLE_OK, "56789"},
        {5, 0, "bytes 0-4/10", "01234", false, CURLE_RANGE_ERROR, ""},   // another offset
        {5, 0, "bytes 6-9/10", "6789", false, CURLE_RANGE_ERROR, ""},
        {5, 0, "bytes 5-9/8", "56789", false, CURLE_RANGE_ERROR, ""},    // past the total it gives
        {5, 0, "bytes 5-4/10", "", false, CURLE_RANGE_ERROR, ""},
        {5, 7, "bytes 5-9/10", "56789", false, CURLE_RANGE_ERROR, ""},   // past the end asked for
        {5, 0, "", "56789", false, CURLE_RANGE_ERROR, ""},
        {5, 0, "bytes */10", "56789", false, CURLE_RANGE_ERROR, ""},
        {5, 0, "bytes 5-99999999999999999999/10", "56789", false, CURLE_RANGE_ERROR, ""},
        {5, 0, "bytes 5-9/10 x", "56789", false, CURLE_RANGE_ERROR, ""},
        {5, 0, "items 5-9/10", "56789", false, CURLE_RANGE_ERROR, ""},
        // The body's length must be the range's: a Content-Length of another size is refused
        // before the body, a body that runs past the range when it does, and one that ends short
        // is cut off (its bytes stay, as for any body cut off).
        {5, 0, "bytes 5-9/10", "567", false, CURLE_RANGE_ERROR, ""},
        {5, 0, "bytes 5-9/10", "567890", true, CURLE_RANGE_ERROR, ""},
        {5, 0, "bytes 5-9/10", "567", true, CURLE_PARTIAL_FILE, "567"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contentRange) + (c.chunked ? " chunked " : " ") + c.body);
        TestHttpReply reply = TestHttpReply::Text(206, c.body);
        reply.chunked = c.chunked;
        if (*c.contentRange) reply.headers.push_back(std::string("Content-Range: ") + c.contentRange);
        server->Route("/part", reply);
        auto task = NewTask(server->Url("/part"));
        task->SetRangeStart(c.start);
        task->SetRangeEnd(c.end);
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->doneCode, c.code);
        EXPECT_EQ(task->body, c.kept);  // a refused answer leaves the sink as it was
    }
}

// A 206 that no range asked for passes only as the whole resource: a piece would read as all of it.
TEST_F(RangeAnswer, UnaskedPartialAnswerMustBeTheWholeResource) {
    const struct {
        const char* contentRange;
        const char* body;
        bool accepted;
    } cases[] = {
        {"bytes 0-9/10", "0123456789", true},
        {"bytes 5-9/10", "56789", false},
        {"bytes 0-4/10", "01234", false},
        {"bytes 0-9/*", "0123456789", false},
        {"", "0123456789", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentRange);
        TestHttpReply reply = TestHttpReply::Text(206, c.body);
        if (*c.contentRange) reply.headers.push_back(std::string("Content-Range: ") + c.contentRange);
        server->Route("/piece", reply);
        auto task = NewTask(server->Url("/piece"));
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->doneCode, c.accepted ? CURLE_OK : CURLE_RANGE_ERROR);
        EXPECT_EQ(task->body, c.accepted ? c.body : "");
    }
}

// 416 with "bytes */N": complete when the resume offset is N, not when it lies beyond it.
TEST_F(RangeAnswer, UnsatisfiableRangeAtTheEndMeansComplete) {
    TestHttpReply file = TestHttpReply::Text(200, "0123456789");
    file.ranges = true;
    server->Route("/file", file);
    for (const uint64_t start : {10u, 12u, 4u}) {
        SCOPED_TRACE(start);
        auto task = NewTask(server->Url("/file"));
        task->SetRangeStart(start);
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->status, start == 4 ? 206 : 416);
        EXPECT_EQ(task->rangeComplete, start == 10);
    }
    auto whole = NewTask(server->Url("/file"));  // no range asked: nothing to be complete
    ASSERT_TRUE(RunToDone(*whole));
    EXPECT_FALSE(whole->rangeComplete);
}
