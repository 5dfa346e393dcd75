// Bodies a peer fills: the cap on API answers and memory sinks, failures inside the transfer
// callbacks that must end the transfer instead of the process, and error bodies in the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <new>

#include "qxvannic/http/HttpCommand.h"
#include "support/AddressSpace.h"
#include "support/HttpEngineFixture.h"
#include "support/LogCapture.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

constexpr uint64_t kCap = 1 << 20;

struct Answer {
    std::string body;
    int type;
    int code;
};
std::vector<Answer> g_answers;

void OnAnswer(void*, const std::string& body, int type, int code) { g_answers.push_back({body, type, code}); }

class AnswerLimits : public ::testing::Test {
protected:
    void SetUp() override {
        g_answers.clear();
        CHttpBase::SetMaxMemoryBody(kCap);
        CHttpCommand::InitGlobalCommand();
    }
    void TearDown() override {
        PumpUntil([] { return PumpMainLoop(20) == 0; }, 2000);
        CHttpCommand::UnInitGlobalCommand();
        CHttpBase::SetMaxMemoryBody(64ull << 20);
    }
    HttpTestServer server;
};

}  // namespace

TEST(AnswerLimitDefault, FitsAGameClientsAnswers) { EXPECT_EQ(CHttpBase::GetMaxMemoryBody(), 64ull << 20); }

// Every case ends in exactly one answer: whole up to the cap, an error with no body past it.
TEST_F(AnswerLimits, ApiAnswerIsWholeUpToTheCapAndOneErrorPastIt) {
    struct Case {
        const char* name;
        size_t size;
        bool chunked;
        bool endless;
        int type;
        int code;
    };
    const Case cases[] = {
        {"exactly the cap, chunked", kCap, true, false, 0, 0},
        {"exactly the cap, announced", kCap, false, false, 0, 0},
        {"a byte over, chunked", kCap + 1, true, false, kHttpErrorCurl, CURLE_FILESIZE_EXCEEDED},
        {"a byte over, announced", kCap + 1, false, false, kHttpErrorCurl, CURLE_FILESIZE_EXCEEDED},
        {"endless chunks", 64 << 10, true, true, kHttpErrorCurl, CURLE_FILESIZE_EXCEEDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_answers.clear();
        TestHttpReply reply = TestHttpReply::Text(200, std::string(c.size, 'a'));
        reply.chunked = c.chunked;
        reply.endless = c.endless;
        server.Route("/big", reply);
        CHttpCommand command;
        int user = 0;
        ASSERT_TRUE(command.HttpGet(CodeConversion::s2t(server.Url("/big")), &OnAnswer, &user, false));
        ASSERT_TRUE(PumpUntil([] { return !g_answers.empty(); }, 20000));
        PumpUntil([] { return false; }, 700);  // no second answer follows
        ASSERT_EQ(g_answers.size(), 1u);
        EXPECT_EQ(g_answers[0].type, c.type);
        EXPECT_EQ(g_answers[0].code, c.code);
        EXPECT_EQ(g_answers[0].body.size(), c.type == 0 ? c.size : 0u);
    }
}

// A chunked answer that fits in memory piece by piece but not once more in one string: the
// answer is libcurl's out-of-memory error, not an exception thrown at the host's thread.
TEST(AnswerMemory, BodyThatCannotBePutTogetherAnswersOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
    const auto run = [] {
        constexpr size_t kBody = 64 << 20;
        HttpTestServer server;
        TestHttpReply reply = TestHttpReply::Text(200, std::string(kBody, 'm'));
        reply.chunked = true;
        reply.trickleBytes = 1 << 20;
        server.Route("/big", reply);
        CHttpBase::SetMaxMemoryBody(kBody);
        CHttpCommand::InitGlobalCommand();
        const auto get = [&server] {
            g_answers.clear();
            CHttpCommand command;
            int user = 0;
            if (!command.HttpGet(CodeConversion::s2t(server.Url("/big")), &OnAnswer, &user, false)) _exit(1);
            if (!PumpUntil([] { return !g_answers.empty(); }, 20000)) _exit(2);
            const Answer& answer = g_answers[0];
            fprintf(stderr, "answer %d %d %zu\n", answer.type, answer.code, answer.body.size());
        };
        get();  // the threads and their memory exist before the limit
        g_answers.clear();
        if (!LimitAddressSpaceToHeadroom(kBody + kBody / 2)) _exit(3);
        get();
        _exit(0);
    };
    const std::string outOfMemory =
        "answer 0 0 " + std::to_string(64 << 20) + "\nanswer " + std::to_string(kHttpErrorCurl) + " 27 0\n";
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), outOfMemory);
}

using MemorySinkLimits = HttpEngineFixture;

// A task of the host's own with a memory sink meets the same cap.
TEST_F(MemorySinkLimits, OwnTasksMemorySinkIsCappedToo) {
    CHttpBase::SetMaxMemoryBody(kCap);
    TestHttpReply endless = TestHttpReply::Text(200, std::string(64 << 10, 'e'));
    endless.chunked = true;
    endless.endless = true;
    server->Route("/endless", endless);
    auto task = NewTask(server->Url("/endless"));
    ASSERT_TRUE(RunToDone(*task, 20000));
    CHttpBase::SetMaxMemoryBody(64ull << 20);
    EXPECT_EQ(task->doneCode, CURLE_FILESIZE_EXCEEDED);
    EXPECT_EQ(task->body, "");
}

namespace {

// A sink whose memory runs out, or that fails otherwise.
class FailingSink : public OBaseStream {
public:
    explicit FailingSink(bool outOfMemory) : m_outOfMemory(outOfMemory) {}
    long write_raw(const void*, size_t) override {
        if (m_outOfMemory) throw std::bad_alloc();
        throw std::runtime_error("sink broke");
    }

private:
    bool m_outOfMemory;
};

}  // namespace

// An exception must not cross libcurl on the worker (it would end the process): the transfer
// fails and the worker goes on with the next one.
TEST_F(MemorySinkLimits, ExceptionInASinkFailsOnlyItsTransfer) {
    server->Route("/x", TestHttpReply::Text(200, "body"));
    for (const bool outOfMemory : {true, false}) {
        auto task = NewTask(server->Url("/x"));
        task->makeSink = [outOfMemory] { return new FailingSink(outOfMemory); };
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->doneCode, outOfMemory ? CURLE_OUT_OF_MEMORY : CURLE_ABORTED_BY_CALLBACK);
    }
    auto next = NewTask(server->Url("/x"));
    ASSERT_TRUE(RunToDone(*next));
    EXPECT_EQ(next->doneCode, 0);
    EXPECT_EQ(next->body, "body");
}

// The head of an error body is logged; the peer's line breaks must not start log lines.
TEST_F(MemorySinkLimits, ErrorBodyIsLoggedAsOneLine) {
    server->Route("/e", TestHttpReply::Text(404, "x\r\n2027-01-01 00:00:00.000 [1] L0 forged\x7f"));
    LogCapture log;
    auto task = NewTask(server->Url("/e"));
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_TRUE(log.Contains(L"httpcode:404 x\\x0d\\x0a2027-01-01 00:00:00.000 [1] L0 forged\\x7f"));
    for (const LogRecord& record : log.Records()) EXPECT_EQ(record.message.find_first_of(L"\r\n"), std::wstring::npos);
}

// Header lines merge across interim blocks; only the final block is posted, so the copies the
// host receives do not grow with the number of 1xx blocks a peer sends.
TEST_F(MemorySinkLimits, InterimBlocksArePostedOnlyWithTheFinalOne) {
    TestHttpReply reply = TestHttpReply::Text(200, "x");
    reply.interim.assign(50, 103);
    reply.headers = {"X-Final: yes"};
    server->Route("/i", reply);
    auto task = NewTask(server->Url("/i"));
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_EQ(task->status, 200);
    ASSERT_EQ(task->headerBlocks.size(), 1u);
    EXPECT_EQ(task->headerBlocks[0][L"X-Final"].string(), L"yes");
}
