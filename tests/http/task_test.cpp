// An HTTP task against the scripted server: the request as the server sees it, the answers it
// turns into results, and the task's state changes.
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "support/HttpEngineFixture.h"
#include "support/LogCapture.h"
#include "tavrin/BufferStream.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

using TaskTest = HttpEngineFixture;

// The URL already has a query, so parameters are joined with an ampersand. Values are escaped as
// UTF-8 bytes, which turns the one Chinese character into %E4%B8%AD. SetHost has to replace the
// Host line derived from the URL, hence the count of exactly one.
TEST_F(TaskTest, GetSendsAgentQueryHostAndHeaders) {
    server->Route("/q", TestHttpReply::Text(200, "hello"));
    auto task = NewTask(server->Url("/q?a=1"));
    task->AddParam(L"name", L"x y&z");
    task->AddParam(L"lang", L"中");
    task->SetHost(L"game.localhost");
    task->AddHeader("X-Token: abc");
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_EQ(task->doneKind, 5);
    EXPECT_EQ(task->doneCode, 0);
    EXPECT_EQ(task->status, 200);
    EXPECT_EQ(task->body, "hello");
    EXPECT_EQ(task->primaryIp, "127.0.0.1");
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const TestHttpRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.target, "/q?a=1&name=x%20y%26z&lang=%E4%B8%AD");
    EXPECT_EQ(r.Header("User-Agent"), "HTTP-RNQX-1.0");
    EXPECT_EQ(r.Header("Host"), "game.localhost");
    EXPECT_EQ(r.HeaderCount("Host"), 1u);
    EXPECT_EQ(r.Header("X-Token"), "abc");
    EXPECT_EQ(r.Header("Range"), "");
    EXPECT_EQ(task->events.front(), "add:0");
    EXPECT_EQ(task->events.back(), "done:5:0");
}

// A range goes out when the end is above the start, or when the end is 0 and the start is not. The
// end is inclusive, so 0-99 yields 100 bytes, while an end of 0 leaves the range open: 100- yields
// 900 of 1000. An end equal to or below a nonzero start drops the header and the whole body
// arrives.
TEST_F(TaskTest, RangeRule) {
    TestHttpReply reply = TestHttpReply::Text(200, std::string(1000, 'r'));
    reply.ranges = true;
    server->Route("/r", reply);
    const struct { uint64_t start, end; const char* header; size_t bytes; } cases[] = {
        {0, 0, "", 1000}, {100, 0, "bytes=100-", 900}, {0, 99, "bytes=0-99", 100},
        {100, 100, "", 1000}, {100, 50, "", 1000},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        auto task = NewTask(server->Url("/r"));
        task->SetRangeStart(c.start);
        task->SetRangeEnd(c.end);
        ASSERT_TRUE(RunToDone(*task));
        // One request per case also guarantees that the last recorded request belongs to this
        // case.
        ASSERT_EQ(server->RequestCount(), ++seen);
        EXPECT_EQ(server->Requests().back().Header("Range"), c.header) << c.start << "-" << c.end;
        EXPECT_EQ(task->body.size(), c.bytes);
        // An empty header string marks a case without a range, which the server answers with 200
        // instead of 206.
        EXPECT_EQ(task->status, *c.header ? 206 : 200);
    }
}

TEST_F(TaskTest, PostSendsBodyWithLengthAndNoRange) {
    server->Route("/p", TestHttpReply::Text(200, "ok"));
    const std::string body(5000, 'b');  // large enough for "Expect: 100-continue"
    auto task = NewTask(server->Url("/p"));
    task->SetHttpMethod(CHttpBase::kMethodPost);
    task->SetPostBody(body);
    // A range start that would produce a Range line on a GET has no effect on a POST.
    task->SetRangeStart(10);
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_EQ(task->doneCode, 0);
    const TestHttpRequest r = server->Requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Length"), "5000");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Range"), "");
}

// The upload source ends before the size the request declared (a file that shrank).
class ShrunkSourceTask : public RecordingTask {
public:
    using RecordingTask::RecordingTask;
    bool Build() override {
        const bool built = CHttpBase::Build();
        static const std::string kShort(1000, 's');
        static_cast<CCurlHttp*>(GetCurlHttp().get())->SetBodySource(new IBufferStream(kShort.data(), kShort.size(), true));
        return built;
    }
};

TEST_F(TaskTest, UploadSourceEndingEarlyEndsTheAttemptWithAnError) {
    server->Route("/p", TestHttpReply::Text(200, "ok"));
    ShrunkSourceTask task(&workshop, &mgr);
    task.SetUrl(CodeConversion::s2t(server->Url("/p")));
    task.SetHttpMethod(CHttpBase::kMethodPost);
    task.SetPostBody(std::string(5000, 'b'));
    ASSERT_TRUE(RunToDone(task, 5000));
    EXPECT_EQ(task.doneKind, kHttpErrorCurl);
    EXPECT_EQ(task.doneCode, CURLE_ABORTED_BY_CALLBACK);
    PumpMainLoop(50);
    EXPECT_EQ(std::count_if(task.events.begin(), task.events.end(),
                            [](const std::string& e) { return e.rfind("done:", 0) == 0; }),
              1);
}

TEST_F(TaskTest, NextTransferCarriesNothingOfTheOneBefore) {
    server->Route("/p", TestHttpReply::Text(200, "ok"));
    server->Route("/g", TestHttpReply::Text(200, "ok"));
    auto post = NewTask(server->Url("/p"));
    post->SetHttpMethod(CHttpBase::kMethodPost);
    post->SetPostBody("first");
    post->AddHeader("X-Token: abc");
    post->SetRangeStart(5);
    ASSERT_TRUE(RunToDone(*post));
    auto get = NewTask(server->Url("/g"));  // may run on the first one's easy handle
    ASSERT_TRUE(RunToDone(*get));
    EXPECT_EQ(get->doneCode, 0);
    const TestHttpRequest r = server->Requests().at(1);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("X-Token"), "");
    EXPECT_EQ(r.Header("Range"), "");
    EXPECT_EQ(get->body, "ok");
}

// A POST without a body must still complete instead of waiting for data to send.
TEST_F(TaskTest, PostWithoutBodySendsAnEmptyOne) {
    server->Route("/p", TestHttpReply::Text(200, "ok"));
    auto task = NewTask(server->Url("/p"));
    task->SetHttpMethod(CHttpBase::kMethodPost);
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_EQ(task->doneCode, 0);
    const TestHttpRequest r = server->Requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
}

TEST_F(TaskTest, MultipartFormCarriesEveryField) {
    server->Route("/f", TestHttpReply::Text(200, "ok"));
    auto task = NewTask(server->Url("/f"));
    task->SetHttpMethod(CHttpBase::kMethodPost);
    task->AddForm("user", "anna");
    task->AddForm("note", "line1\r\nline2");
    ASSERT_TRUE(RunToDone(*task));
    const TestHttpRequest r = server->Requests().at(0);
    // The boundary is generated, so only the start of the value can be compared; rfind with
    // position 0 matches nowhere but at the beginning.
    EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_NE(r.body.find("name=\"user\"\r\n\r\nanna\r\n"), std::string::npos);
    // A line break inside a value travels unchanged, because the boundary and not the line end
    // closes a field.
    EXPECT_NE(r.body.find("name=\"note\"\r\n\r\nline1\r\nline2\r\n"), std::string::npos);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

// A 404 with text ends in 23, libcurl's write error, because the body callback refuses the data.
// The 500 has no body, so nothing is refused and the code stays 0: a caller has to look at the
// status as well as the code. Interim 100 and 103 answers must neither hide a later 404 nor spoil
// a later 200.
TEST_F(TaskTest, ErrorStatusesNeverReachTheSink) {
    LogCapture log;
    const struct { TestHttpReply reply; int code; int status; } cases[] = {
        {TestHttpReply::Text(404, "missing"), 23, 404},
        {TestHttpReply::Text(500, ""), 0, 500},
        {[] { auto r = TestHttpReply::Text(404, "after continue"); r.interim = {100}; return r; }(), 23, 404},
        {[] { auto r = TestHttpReply::Text(200, "fine"); r.interim = {100, 103}; return r; }(), 0, 200},
    };
    for (const auto& c : cases) {
        // Routing the same path again replaces the reply of the previous case.
        server->Route("/e", c.reply);
        auto task = NewTask(server->Url("/e"));
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->doneCode, c.code) << c.reply.body;
        EXPECT_EQ(task->status, c.status) << c.reply.body;
        EXPECT_EQ(task->body, c.status == 200 ? c.reply.body : "") << c.reply.body;
    }
    EXPECT_TRUE(log.Contains(L"CCurlHttp::OnRecieveHeader HTTP error code:0 httpcode:404", L"http\\CurlHttp"));
    EXPECT_TRUE(log.Contains(L"CCurlHttp::OnRecieveBody HTTP error  httpcode:404 missing", L"http\\CurlHttp"));
}

// Interim answers arrive as header blocks of their own. The last reported block has to hold the
// final answer's fields, and the status must end at 200, not at 103.
TEST_F(TaskTest, InterimBlockMergesIntoTheFinalHeaders) {
    TestHttpReply reply = TestHttpReply::Text(200, "x");
    reply.interim = {103};
    reply.headers = {"X-Final: yes"};
    server->Route("/i", reply);
    auto task = NewTask(server->Url("/i"));
    ASSERT_TRUE(RunToDone(*task));
    ASSERT_FALSE(task->headerBlocks.empty());
    EXPECT_EQ(task->headerBlocks.back()[L"X-Final"].string(), L"yes");
    EXPECT_EQ(task->status, 200);
}

// Header names are stored as sent and looked up with case, so the lower-case spelling finds
// nothing. Values lose the blanks at both ends, and a repeated name keeps its last value. A line
// starting with a colon has no name and must not create an empty key.
TEST_F(TaskTest, HeaderNamesKeepCaseAndOddLinesAreIgnored) {
    TestHttpReply reply = TestHttpReply::Text(200, "x");
    reply.headers = {"X-Mixed-Case:  padded value  ", "X-Twice: first", "X-Twice: second", ":leading colon"};
    server->Route("/h", reply);
    auto task = NewTask(server->Url("/h"));
    ASSERT_TRUE(RunToDone(*task));
    ASSERT_EQ(task->doneCode, 0);
    const ProtoValue& h = task->headers;
    EXPECT_EQ(h[L"X-Mixed-Case"].string(), L"padded value");
    EXPECT_FALSE(h.has_member(L"x-mixed-case"));
    EXPECT_EQ(h[L"X-Twice"].string(), L"second");
    EXPECT_EQ(h[L"Content-Length"].string(), L"1");
    for (const auto& member : h) EXPECT_FALSE(member.first.empty());
}

TEST_F(TaskTest, RedirectsFollowFiveAndFailOnTheSixth) {
    server->Route("/final", [] { auto r = TestHttpReply::Text(200, "landed"); r.headers = {"X-Hop: final"}; return r; }());
    server->RedirectChain("/five", 5, "/final");
    server->RedirectChain("/six", 6, "/final");
    auto five = NewTask(server->Url("/five/1"));
    // The pin names the server's own address, so the first hop works with it; the redirect then
    // has to drop it.
    five->AddResolve("::127.0.0.1:" + std::to_string(server->port()));
    LogCapture log;
    ASSERT_TRUE(RunToDone(*five));
    EXPECT_EQ(five->doneCode, 0);
    EXPECT_EQ(five->body, "landed");
    EXPECT_TRUE(five->IsRedirected());
    EXPECT_TRUE(five->GetResolves().empty());
    // Five redirects but one message: after the first there is no pin left to cancel.
    EXPECT_EQ(log.Count(L"取消指定ip"), 1u);
    EXPECT_EQ(five->headers[L"Location"].string(), L"/final");  // later blocks win, earlier names stay
    EXPECT_EQ(five->headers[L"X-Hop"].string(), L"final");
    auto six = NewTask(server->Url("/six/1"));
    ASSERT_TRUE(RunToDone(*six));
    EXPECT_EQ(six->doneCode, CURLE_TOO_MANY_REDIRECTS);
}

// The refusal has to come from the protocol check. If the redirect were followed to port 1, the
// task would fail with a different code, that of a connection or of the transfer.
TEST_F(TaskTest, RedirectsStayWithinHttp) {
    server->Route("/to-ftp", TestHttpReply::Redirect(302, "ftp://127.0.0.1:1/file"));
    auto task = NewTask(server->Url("/to-ftp"));
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_EQ(task->doneCode, CURLE_UNSUPPORTED_PROTOCOL);
}

// The chunked body is sent in pieces smaller than its 300000 bytes and must be put together
// without gaps or chunk markers. The second server route closes the connection before any reply
// byte, which libcurl reports as its own error and not as an empty success.
TEST_F(TaskTest, BodiesChunkedTrickledOrCutOff) {
    const std::string text(300000, 'c');
    TestHttpReply chunked = TestHttpReply::Text(200, text);
    chunked.chunked = true;
    chunked.trickleBytes = 70000;
    chunked.trickleMs = 5;
    server->Route("/chunked", chunked);
    server->Route("/nothing", [] { TestHttpReply r; r.closeWithoutReply = true; return r; }());
    auto a = NewTask(server->Url("/chunked"));
    ASSERT_TRUE(RunToDone(*a));
    EXPECT_EQ(a->doneCode, 0);
    EXPECT_EQ(a->body, text);
    auto b = NewTask(server->Url("/nothing"));
    ASSERT_TRUE(RunToDone(*b));
    EXPECT_EQ(b->doneCode, CURLE_GOT_NOTHING);
}

namespace {

// A sink that is no memory sink (as a file is): it takes any size.
class AppendingSink : public OBaseStream {
public:
    explicit AppendingSink(std::string& bytes) : m_bytes(bytes) {}
    long write_raw(const void* data, size_t size) override {
        m_bytes.append(static_cast<const char*>(data), size);
        return static_cast<long>(size);
    }

private:
    std::string& m_bytes;
};

}  // namespace

// A Content-Length that no signed 64-bit count holds must not read as "up to the close".
TEST_F(TaskTest, LengthPastSixtyThreeBitsIsRefused) {
    for (const char* length : {"9223372036854775808", "99999999999999999999"}) {
        SCOPED_TRACE(length);
        TestHttpReply reply = TestHttpReply::Text(200, "abc");
        reply.headers.push_back(std::string("Content-Length: ") + length);
        reply.close = true;
        server->Route("/l", reply);
        std::string received;
        auto task = NewTask(server->Url("/l"));
        task->makeSink = [&received] { return new AppendingSink(received); };
        ASSERT_TRUE(RunToDone(*task));
        EXPECT_EQ(task->doneCode, CURLE_WEIRD_SERVER_REPLY);
        EXPECT_EQ(received, "");
    }
}

TEST_F(TaskTest, IdleAttemptEndsThroughTheTimeOutCheck) {
    TestHttpReply stall = TestHttpReply::Text(200, "late");
    stall.stallMs = 60000;
    server->Route("/stall", stall);
    auto task = NewTask(server->Url("/stall"));
    // 200 ms of silence are allowed while the server stalls for 60 seconds, so the reply cannot
    // win the race.
    task->SetIdleTimeout(200);
    task->AddToMgr(&mgr);
    // The request has to be at the server first; otherwise the time-out could strike while still
    // connecting and the stalled reply would not be tested.
    ASSERT_TRUE(server->WaitForRequests(1, 5000));
    ASSERT_TRUE(PumpUntil([&] {
        // The idle limit is enforced by this call, so the pump repeats it until the task is done.
        mgr.CheckTimeout();
        return task->done;
    }));
    EXPECT_EQ(task->doneKind, 3);
    EXPECT_EQ(task->doneCode, 3002);
    // Ending by time-out must leave nothing behind: the activity tick is back at 0, the net state
    // is off and the manager no longer counts the task.
    EXPECT_EQ(task->GetLastActivityTick(), 0u);
    EXPECT_FALSE(task->IsNetStarted());
    EXPECT_EQ(mgr.GetTaskCount(), 0u);
}

namespace {
// Sets its host and signs each attempt in its Start, as a host's task may: each line must go
// out once per attempt.
class SigningTask : public RecordingTask {
public:
    using RecordingTask::RecordingTask;
    uint64_t Start() override {
        // A Start during a running attempt is refused by the base class, so adding lines then
        // would change a request already under way. The try count is still that of the previous
        // attempts here: 0 before the first start, which gives "X-Attempt: 1".
        if (!IsNetStarted()) {
            SetHost(L"game.localhost");
            AddHeader("X-Attempt: " + std::to_string(GetTryCount() + 1));
        }
        return RecordingTask::Start();
    }
};
}  // namespace

// Header lines and form fields end with the attempt's Stop: a task object run again sends only
// what was set for the new attempt.
TEST_F(TaskTest, HeaderLinesAndFormsEndWithTheAttempt) {
    server->Route("/again", TestHttpReply::Text(200, "x"));
    SigningTask task(&workshop, &mgr);
    task.SetUrl(CodeConversion::s2t(server->Url("/again")));
    task.SetHttpMethod(CHttpBase::kMethodPost);
    task.AddHeader("X-First: 1");
    task.AddForm("k", "v");
    int attempts = 0;
    // The callback runs after the attempt's lines were cleared and puts the same object back into
    // the manager. The second attempt sets no form and no X-First, so either one showing up in the
    // second request would be a leftover. Resetting done lets the object be waited for again.
    task.onDone = [&](RecordingTask& t) {
        EXPECT_TRUE(t.GetHeaderLines().empty());
        if (++attempts < 2) {
            t.done = false;
            t.AddToMgr(&mgr);
        }
    };
    ASSERT_TRUE(RunToDone(task));
    // The attempt count is the reliable end condition, since done is set and reset in between.
    ASSERT_TRUE(PumpUntil([&] { return attempts == 2; }));
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("X-First"), "1");
    EXPECT_NE(requests[0].body.find("name=\"k\"\r\n\r\nv\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].HeaderCount("X-First"), 0u);
    EXPECT_EQ(requests[1].body, "");
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].HeaderCount("X-Attempt"), 1u) << i;
        EXPECT_EQ(requests[i].Header("X-Attempt"), std::to_string(i + 1));
        EXPECT_EQ(requests[i].HeaderCount("Host"), 1u) << i;
        EXPECT_EQ(requests[i].Header("Host"), "game.localhost") << i;
    }
}

// Start is called directly, without the manager. The second call must return an error of kind 3
// with code -1 and leave the first attempt alone, so the try count stays at 1 and a single Stop is
// enough to release the transfer. No message loop is pumped, so the unrouted path does not matter.
TEST_F(TaskTest, StartedTwiceIsRefusedWithoutChange) {
    LogCapture log;
    auto task = NewTask(server->Url("/x"));
    task->SetIdleTimeout(0);
    EXPECT_EQ(task->Start(), 0u);
    EXPECT_EQ(task->Start(), MakeHttpError(3, -1));
    EXPECT_EQ(task->GetTryCount(), 1u);
    EXPECT_TRUE(log.Contains(L"出错了，居然重复Start任务了", L"http\\HttpBase"));
    EXPECT_TRUE(task->Stop());
    EXPECT_FALSE(task->IsNetStarted());
    EXPECT_FALSE(task->GetCurlHttp());
}

// The joining character depends on how the URL ends: a question mark if it has none, an ampersand
// after a query with content, nothing after a trailing question mark or ampersand. Empty
// parameters leave the URL as it is.
TEST(TaskRequestText, FullUrlHostAndParams) {
    RecordingTask task(nullptr, nullptr);
    const struct { const wchar_t* url; const wchar_t* param; const wchar_t* full; } cases[] = {
        {L"http://h/a", L"x=1", L"http://h/a?x=1"}, {L"http://h/a?b=2", L"x=1", L"http://h/a?b=2&x=1"},
        {L"http://h/a?", L"x=1", L"http://h/a?x=1"}, {L"http://h/a?b=2&", L"x=1", L"http://h/a?b=2&x=1"},
        {L"http://h/a", L"", L"http://h/a"},
    };
    for (const auto& c : cases) {
        task.SetUrl(c.url);
        // GetParam returns a reference, so this assignment sets the raw text and bypasses the
        // escaping in AddParam.
        task.GetParam() = c.param;
        EXPECT_EQ(task.GetFullUrl(), c.full);
    }
    task.GetParam().clear();
    task.AddParam(L"n1", L"a b");
    // Only values are escaped: the blank in the name stays, while the slash in the value becomes
    // %2F.
    task.AddParam(L"n 2", L"c/d");
    EXPECT_EQ(task.GetParam(), L"n1=a%20b&n 2=c%2Fd");

    // Repeating the current host adds no line, and a different host adds a second one. An empty
    // host clears what GetHost returns but leaves the collected lines in place.
    task.SetHost(L"a.localhost");
    task.SetHost(L"a.localhost");
    task.SetHost(L"b.localhost");
    task.SetHost(L"");
    EXPECT_EQ(task.GetHeaderLines(), (std::vector<std::string>{"Host: a.localhost", "Host: b.localhost"}));
    EXPECT_EQ(task.GetHost(), L"");
}

TEST(TaskRequestText, PinsAndRedirectsDropThem) {
    LogCapture log;
    RecordingTask task(nullptr, nullptr);
    task.SetUrl(L"https://pinned.localhost/x");
    task.AddResolve("a:1:b:2");
    // SetIp replaces the earlier entry instead of adding to it, and the stored pin holds neither
    // the first argument nor the URL's name.
    task.SetIp(L"ignored", L"127.0.0.5", 8443);
    EXPECT_EQ(task.GetResolves(), (std::vector<std::string>{"::127.0.0.5:8443"}));
    EXPECT_TRUE(log.Contains(L"设置ip", L"http\\HttpBase"));
    // RecvHeader is fed by hand, so the redirect logic is tested without a transfer: 200 changes
    // nothing, 302 drops the pin, and the following 301 finds none and logs nothing more.
    task.RecvHeader(200, ProtoValue::null);
    EXPECT_FALSE(task.IsRedirected());
    task.RecvHeader(302, ProtoValue::null);
    EXPECT_TRUE(task.IsRedirected());
    EXPECT_TRUE(task.GetResolves().empty());
    task.RecvHeader(301, ProtoValue::null);
    EXPECT_EQ(log.Count(L"取消指定ip"), 1u);
    task.AddResolve("x");
    // An empty address leaves no pin behind.
    task.SetIp(L"", L"", 80);
    EXPECT_TRUE(task.GetResolves().empty());
}

TEST(TaskClock, RetryDelayAndIdleTimeOutBoundaries) {
    // The clock starts 256 ticks before the wrap, so 500 ticks later it reads 244. The delay must
    // come from a difference that survives the wrap; it is over only when more than 500 ticks have
    // passed.
    platform::clock::UseManual(0xFFFFFF00u);  // close to the wrap of the tick count
    RecordingTask task(nullptr, nullptr);
    task.SetRetryPending(true, platform::GetTickCount());
    platform::clock::Advance(500);
    EXPECT_FALSE(task.CheckStart());
    platform::clock::Advance(1);
    EXPECT_TRUE(task.CheckStart());  // across the wrap
    // A plain unsigned difference would be 2^32 - 100 here and look like a long elapsed delay, so
    // a future tick needs its own handling.
    task.SetRetryPending(true, platform::GetTickCount() + 100);
    EXPECT_FALSE(task.CheckStart());  // a retry tick later than now

    task.SetIdleTimeout(1000);
    task.SetLastActivity(platform::GetTickCount());
    // Exactly 1000 ticks of silence are still allowed; tick 1001 ends the attempt. A further check
    // must not report the end a second time.
    platform::clock::Advance(1000);
    task.CheckTimeout();
    EXPECT_FALSE(task.done);
    platform::clock::Advance(1);
    task.CheckTimeout();
    EXPECT_EQ(task.events, (std::vector<std::string>{"done:3:3002"}));
    task.CheckTimeout();
    EXPECT_EQ(task.events.size(), 1u);
    // A time-out of 0 switches the check off, even though the last activity is about 100000 ticks
    // old.
    task.SetIdleTimeout(0);
    task.SetLastActivity(1);
    platform::clock::Advance(100000);
    task.CheckTimeout();
    EXPECT_EQ(task.events.size(), 1u);
    // The clock is shared by the whole process, so later tests need the real one back. Use EXPECT
    // rather than ASSERT above, because a failed ASSERT would return before this line.
    platform::clock::UseReal();
}

TEST_F(TaskTest, PinnedAddressCarriesTheUrlNameInTheHostLine) {
    HttpTestServer::Options options;
    options.address = "127.0.0.3";
    HttpTestServer pinned(options);
    pinned.Route("/x", TestHttpReply::Text(200, "pinned"));
    const std::string port = std::to_string(pinned.port());
    auto task = NewTask("http://pinned.localhost:" + port + "/x");
    task->SetIp(L"", L"127.0.0.3", pinned.port());
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_EQ(task->body, "pinned");
    EXPECT_EQ(task->primaryIp, "127.0.0.3");
    EXPECT_EQ(pinned.Requests().at(0).Header("Host"), "pinned.localhost:" + port);
}
