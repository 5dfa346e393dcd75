// What a request may put on the wire: only HTTP and HTTPS, and no line breaks or NUL bytes
// smuggled into its URL, host or header lines.
#include <gtest/gtest.h>

#include <fstream>

#include "qxvannic/http/HttpCommand.h"
#include "support/HttpEngineFixture.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

using RequestSafety = HttpEngineFixture;

// Refused before anything is sent: the server never sees a request.
TEST_F(RequestSafety, LineBreaksAndNulInRequestTextAreRefused) {
    server->Route("/q", TestHttpReply::Text(200, "ok"));
    struct Case {
        const char* name;
        std::function<void(RecordingTask&)> set;
    };
    const Case cases[] = {
        {"CR LF in a header line", [](RecordingTask& t) { t.AddHeader("X-A: 1\r\nX-Injected: 2"); }},
        {"LF in a header line", [](RecordingTask& t) { t.AddHeader("X-A: 1\nGET /evil HTTP/1.1"); }},
        {"CR in a header line", [](RecordingTask& t) { t.AddHeader("X-A: 1\rX-Injected: 2"); }},
        {"NUL in a header line", [](RecordingTask& t) { t.AddHeader(std::string("X-A: 1\0X", 8)); }},
        {"CR LF in the host", [](RecordingTask& t) { t.SetHost(L"game.localhost\r\nX-Injected: 2"); }},
        {"NUL in the URL", [this](RecordingTask& t) {
             t.SetUrl(CodeConversion::s2t(server->Url("/q")) + std::wstring(L"\0@evil", 6));
         }},
        {"NUL in a parameter name", [](RecordingTask& t) { t.AddParam(std::wstring(L"a\0b", 3), L"1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = NewTask(server->Url("/q"));
        c.set(*task);
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->doneKind, kHttpErrorUser);
        EXPECT_EQ(task->doneCode, static_cast<int>(kHttpUserUnsafeRequest));
    }
    EXPECT_EQ(server->RequestCount(), 0u);
    auto clean = NewTask(server->Url("/q"));  // well-formed lines go out unchanged
    clean->AddHeader("X-A: 1");
    clean->SetHost(L"game.localhost");
    ASSERT_TRUE(RunToDone(*clean));
    EXPECT_EQ(clean->doneCode, 0);
    ASSERT_EQ(server->RequestCount(), 1u);
    EXPECT_EQ(server->Requests()[0].Header("X-A"), "1");
}

// Other schemes libcurl knows are not fetched: a gopher URL would hand raw lines to any local
// service (here the HTTP server, which would take them for a request), file:// would read files.
TEST_F(RequestSafety, OnlyHttpAndHttpsAreFetched) {
    const TempDrive folder;
    const std::string file = folder.PosixPath("secret");
    std::ofstream(file) << "secret";
    const std::string gopher = "gopher://127.0.0.1:" + std::to_string(server->port()) +
                               "/_GET%20/smuggled%20HTTP/1.1%0D%0AHost:%20x%0D%0A%0D%0A";
    for (const std::string& url : {"file://" + file, gopher, std::string("dict://127.0.0.1:1/d")}) {
        SCOPED_TRACE(url);
        auto task = NewTask(url);
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->doneCode, CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_EQ(task->body, "");
    }
    EXPECT_EQ(server->RequestCount(), 0u);
}

namespace {
std::vector<std::pair<int, int>> g_answers;
void OnAnswer(void*, const std::string&, int type, int code) { g_answers.emplace_back(type, code); }
}  // namespace

// An API request whose line is refused ends in one answer with the refusal, without retries.
TEST(RequestSafetyCommand, RefusedRequestAnswersOnce) {
    HttpTestServer server;
    server.Route("/api", TestHttpReply::Text(200, "ok"));
    CHttpCommand::InitGlobalCommand();
    {
        CHttpCommand command;
        command.AddHeader("X-Token: a\r\nX-Injected: b");
        int user = 0;
        ASSERT_TRUE(command.HttpGet(CodeConversion::s2t(server.Url("/api")), &OnAnswer, &user, false));
        PumpUntil([] { return false; }, 1200);
    }
    CHttpCommand::UnInitGlobalCommand();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0], std::make_pair(static_cast<int>(kHttpErrorUser), static_cast<int>(kHttpUserUnsafeRequest)));
    EXPECT_EQ(server.RequestCount(), 0u);
}
