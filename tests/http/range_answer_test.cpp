// Range requests: a partial answer must carry the range asked for before its bytes reach the
// sink, and a resume that finds the resource already complete is recognisable.
#include <gtest/gtest.h>

#include "support/HttpEngineFixture.h"

using RangeAnswer = HttpEngineFixture;

TEST_F(RangeAnswer, PartialAnswerMustStartAtTheOffsetAskedFor) {
    struct Case {
        uint64_t start;
        uint64_t end;  // 0: to the end
        const char* contentRange;  // "" sends none
        const char* body;
        bool accepted;
    };
    const Case cases[] = {
        {5, 0, "bytes 5-9/10", "56789", true},
        {5, 0, "BYTES  5-9/*", "56789", true},
        {5, 7, "bytes 5-7/10", "567", true},
        {5, 0, "bytes 0-4/10", "01234", false},   // another offset
        {5, 0, "bytes 6-9/10", "6789", false},
        {5, 0, "bytes 5-9/8", "56789", false},    // past the total it gives
        {5, 0, "bytes 5-4/10", "", false},
        {5, 7, "bytes 5-9/10", "56789", false},   // past the end asked for
        {5, 0, "", "56789", false},
        {5, 0, "bytes */10", "56789", false},
        {5, 0, "bytes 5-99999999999999999999/10", "56789", false},
        {5, 0, "bytes 5-9/10 x", "56789", false},
        {5, 0, "items 5-9/10", "56789", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentRange);
        TestHttpReply reply = TestHttpReply::Text(206, c.body);
        if (*c.contentRange) reply.headers.push_back(std::string("Content-Range: ") + c.contentRange);
        server->Route("/part", reply);
        auto task = NewTask(server->Url("/part"));
        task->SetRangeStart(c.start);
        task->SetRangeEnd(c.end);
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->doneCode, c.accepted ? CURLE_OK : CURLE_RANGE_ERROR);
        EXPECT_EQ(task->body, c.accepted ? c.body : "");  // a refused answer leaves the sink as it was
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
