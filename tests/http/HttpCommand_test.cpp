// Set-up of API requests that never reach a server: refusals and the URL order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qxvannic/http/HttpCommand.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

// No test resets this count, so the zero expected below also relies on no earlier test having
// caused an answer.
int g_answers = 0;
void CountAnswer(void*, const std::string&, int, int) { ++g_answers; }

}  // namespace

TEST(HttpCommandSetUp, WithoutGlobalSchedulerNothingIsQueued) {
    // With a scheduler set, the gets below could queue a real request.
    ASSERT_EQ(CHttpCommand::_theCommandQueuePtr, nullptr);
    int user = 0;
    CHttpCommand command;
    EXPECT_FALSE(command.HttpGet(L"ab", &CountAnswer, &user, false));  // too short, and no list
    EXPECT_EQ(command.GetUrl(), L"");
    EXPECT_FALSE(command.HttpGetEx(L"http://127.0.0.1:9/a", &CountAnswer, &user,
                                   L"http://127.0.0.1:9/a;x;https://127.0.0.1:9/b", false, L""));
    // The https entry wins although it comes last in the list, and the URL is set even though the
    // call returned false.
    EXPECT_EQ(command.GetUrl(), L"https://127.0.0.1:9/b");  // HTTPS first
    EXPECT_FALSE(command.IsNetStarted());
    PumpMainLoop(50);
    EXPECT_EQ(g_answers, 0);
}

TEST(HttpCommandSetUp, LookupResultWithoutRequestIsDropped) {
    LogCapture log;
    // The context argument carries an id, not an address: 7 matches no request and shows up in the
    // log as 0x7.
    cmd_dns_result_callback(-1, reinterpret_cast<void*>(uintptr_t{7}), "x.localhost", "");
    EXPECT_TRUE(log.Contains(L"cmd_dns_result_callback 失败 code:-1, domain:x.localhost"));
    EXPECT_TRUE(log.Contains(L"DNS回调失效 找不到相关任务 id:0x7 x.localhost"));
}

// Requests that outlive the global worker and scheduler: none may reach the ones deleted.
TEST(HttpCommandLifetime, RequestOutlivesGlobalsAndIsReusedAfterNewInit) {
    CHttpCommand::InitGlobalCommand();
    auto idle = std::make_unique<CHttpCommand>();  // never queued
    CHttpCommand copy(*idle);
    CHttpCommand::UnInitGlobalCommand();
    EXPECT_EQ(idle->GetMgr(), nullptr);
    EXPECT_EQ(copy.GetWorkshop(), nullptr);

    CHttpCommand::InitGlobalCommand();
    int user = 0;
    EXPECT_TRUE(copy.HttpGet(L"http://127.0.0.1:9/a", &CountAnswer, &user, false));
    EXPECT_EQ(copy.GetMgr(), CHttpCommand::_theCommandQueuePtr);
    copy.Stop();
    CHttpCommand::UnInitGlobalCommand();
    idle.reset();
    EXPECT_EQ(g_answers, 0);
}

TEST(HttpCommandLifetime, EventsPostedBeforeUnInitReachNoDeletedScheduler) {
    HttpTestServer server;
    std::atomic<int> requests{0};
    server.SetHandler([&requests](const TestHttpRequest&) {
        ++requests;
        return TestHttpReply::Text(200, "late");
    });
    CHttpCommand::InitGlobalCommand();
    int user = 0;
    {
        CHttpCommand command;
        ASSERT_TRUE(command.HttpGet(CodeConversion::s2t(server.Url("/a")), &CountAnswer, &user, false));
        // The worker posts its admission and, soon after the server has answered, the finish.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (requests == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CHttpCommand::UnInitGlobalCommand();
    }
    EXPECT_GT(PumpMainLoop(50), 0);  // the stale events run and find no scheduler
    EXPECT_EQ(g_answers, 0);
}
