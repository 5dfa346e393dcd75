// API requests end to end: the global worker and scheduler, the housekeeping timer for the
// delayed retries, scripted servers on several 127.0.0.x addresses of one port, and fake DNS
// servers for the fresh look-up, all inside a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "qxvannic/Vannic.h"
#include "qxvannic/http/HttpCommand.h"
#include "qxvannic/http/HttpMgr.h"
#include "qxvannic/nettools/DNSThread.h"
#include "support/DnsFakeServer.h"
#include "support/HttpTestCerts.h"
#include "support/HttpTestServer.h"
#include "support/HttpTestTask.h"
#include "support/LogCapture.h"
#include "support/NetnsScope.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

// Drives CHttpCommand through real sockets and checks what reaches the callback, the servers and
// the log. A test starts servers that share this port on different loopback addresses, issues a
// request and pumps the main loop until OnAnswer has recorded the outcome in g_answers. Request
// counts per server then show which URLs and addresses were tried and how often. Answers, DNS
// servers and the CA file are process-wide state, so the fixture resets them around each test.
constexpr uint16_t kPort = 8080;

// One callback call. In these tests type 0 means success with code 0, type 4 carries the HTTP
// status in code, and type 5 carries the curl error.
struct Answer {
    void* user;
    std::string body;
    int type;
    int code;
    bool onMainThread;
};

// Has no lock: it relies on the callback running on the main thread, the one that pumps and reads
// it. SingleUrlAnswers checks that through onMainThread.
std::vector<Answer> g_answers;

void OnAnswer(void* user, const std::string& body, int type, int code) {
    g_answers.push_back({user, body, type, code, IsMainThread()});
}

// Exposes the settings a host's subclass could change.
class TestCommand : public CHttpCommand {
public:
    void SetIdleTimeout(uint32_t ms) { m_idleTimeout = ms; }
    // Lets a test see that no delayed retry is still waiting after the answer.
    bool IsRetryPending() const { return m_retryPending; }
};

// The server closes the connection without a reply, which curl reports as error 52. Unlike an HTTP
// error status, this makes the command try the same address again.
TestHttpReply EmptyReply() {
    TestHttpReply reply;
    reply.closeWithoutReply = true;
    return reply;
}

class HttpCommandNet : public testing::Test {
protected:
    void SetUp() override {
        // Must come before the worker starts and before a server binds its port, so that their
        // sockets belong to the private namespace.
        QX_ENTER_PRIVATE_NETNS();
        ASSERT_NE(VannicTimerId(), 0u);  // the library's load steps ran: the timer drives the retries
        g_answers.clear();
        CHttpCommand::InitGlobalCommand();
    }

    // The commands go first, while the worker still runs. The loop is then pumped until a pass
    // returns 0, for at most 2000 ms, so leftover main-thread work is done before the worker
    // stops. The last two calls undo static settings that would otherwise reach the next test.
    void TearDown() override {
        m_commands.clear();
        PumpUntil([] { return PumpMainLoop(20) == 0; }, 2000);
        CHttpCommand::UnInitGlobalCommand();
        CDNSThread::SetDnsServerTable({});
        CHttpBase::SetCaFile(L"");
    }

    // Starts a server that gives the same reply to each request. The reference stays valid when
    // more servers are added, because the vector holds pointers.
    HttpTestServer& Server(const std::string& address, const TestHttpReply& reply,
                           const HttpTestIdentity* tls = nullptr) {
        HttpTestServer::Options options;
        options.address = address;
        options.port = kPort;
        options.tls = tls;
        m_servers.push_back(std::make_unique<HttpTestServer>(options));
        m_servers.back()->SetHandler([reply](const TestHttpRequest&) { return reply; });
        return *m_servers.back();
    }

    // The fixture owns the command, so TearDown, or a test, can destroy it while a request is
    // under way.
    TestCommand& Command() {
        m_commands.push_back(std::make_unique<TestCommand>());
        return *m_commands.back();
    }

    // Waits for the first answer, then pumps on to show that no second one comes.
    bool AwaitOneAnswer(unsigned timeoutMs = 15000) {
        const bool answered = PumpUntil([] { return !g_answers.empty(); }, timeoutMs);
        // The condition is never true, so this always pumps the full 1200 ms; a second answer
        // arriving in that time makes the size check fail.
        PumpUntil([] { return false; }, 1200);
        return answered && g_answers.size() == 1;
    }

    static std::wstring Url(const std::string& host, const std::string& path = "/api",
                            const std::string& scheme = "http") {
        return CodeConversion::s2t(scheme + "://" + host + ":" + std::to_string(kPort) + path);
    }

    // Not cleared in TearDown, so the servers outlive the commands that talk to them.
    std::vector<std::unique_ptr<HttpTestServer>> m_servers;
    std::vector<std::unique_ptr<TestCommand>> m_commands;
    LogCapture m_log;
    // Only its address matters: it is the user pointer that has to come back in the answer.
    int m_user = 0;
};

}  // namespace

// The plain case: one request, one answer on the main thread with the caller's pointer, and the
// command idle afterwards.
TEST_F(HttpCommandNet, SingleUrlAnswers) {
    HttpTestServer& server = Server("127.0.0.2", TestHttpReply::Text(200, "hello"));
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGet(Url("127.0.0.2"), &OnAnswer, &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].user, &m_user);
    EXPECT_EQ(g_answers[0].body, "hello");
    EXPECT_EQ(g_answers[0].type, 0);
    EXPECT_EQ(g_answers[0].code, 0);
    EXPECT_TRUE(g_answers[0].onMainThread);
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_FALSE(m_log.Contains(L"CHttpCommand::Done()"));
    EXPECT_EQ(command.GetLogInfo()[L"url"].string(), Url("127.0.0.2"));
    EXPECT_FALSE(command.IsNetStarted());
}

// A password in a URL reaches the server but never the log.
TEST_F(HttpCommandNet, PasswordsInUrlsStayOutOfTheLog) {
    Server("127.0.0.1", EmptyReply());
    HttpTestServer& backup = Server("127.0.0.2", TestHttpReply::Text(200, "ok"));
    const auto withLogin = [](const std::string& host) {
        return CodeConversion::s2t("http://player:s3cret@" + host + ":" + std::to_string(kPort) + "/api");
    };
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGetEx(withLogin("127.0.0.1"), &OnAnswer, &m_user, withLogin("127.0.0.2"), false, L""));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].body, "ok");
    ASSERT_EQ(backup.RequestCount(), 1u);
    EXPECT_EQ(backup.Requests()[0].Header("Authorization"), "Basic cGxheWVyOnMzY3JldA==");
    EXPECT_TRUE(m_log.Contains(L"http://player:***@127.0.0.1:"));
    EXPECT_TRUE(m_log.Contains(L"http://player:***@127.0.0.2:"));
    EXPECT_EQ(m_log.Count(L"s3cret"), 0u);
}

// Same URL (retried once, as more URLs are left), the backup URL (a 404 moves on at once), then
// each address of the host's table entry, pinned with the Host kept.
TEST_F(HttpCommandNet, FailoverOrderAcrossUrlsAndAddresses) {
    // Names under .localhost resolve to loopback, so this server takes the attempts made before an
    // address is pinned.
    HttpTestServer& main = Server("127.0.0.1", EmptyReply());
    HttpTestServer& backup = Server("127.0.0.2", TestHttpReply::Text(404, "missing"));
    HttpTestServer& firstIp = Server("127.0.0.3", EmptyReply());
    HttpTestServer& secondIp = Server("127.0.0.4", TestHttpReply::Text(200, "pinned"));
    CHttpBase::AddHostIpMapping(L"api.localhost", L"127.0.0.4");
    // Added last but tried first: the counts below show .3 asked twice before .4 answers.
    CHttpBase::AddHostIpMapping(L"api.localhost", L"127.0.0.3");

    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGetEx(Url("api.localhost"), &OnAnswer, &m_user, Url("127.0.0.2"), false, L""));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].body, "pinned");
    EXPECT_EQ(g_answers[0].type, 0);
    EXPECT_EQ(main.RequestCount(), 2u);
    EXPECT_EQ(backup.RequestCount(), 1u);
    EXPECT_EQ(firstIp.RequestCount(), 2u);
    ASSERT_EQ(secondIp.RequestCount(), 1u);
    EXPECT_EQ(secondIp.Requests()[0].Header("Host"), "api.localhost:8080");
    // One for the main URL and one for the first address; the backup's 404 is not repeated.
    EXPECT_EQ(m_log.Count(L"重试...."), 2u);
    EXPECT_EQ(m_log.Count(L"尝试使用备用地址"), 1u);
    EXPECT_EQ(m_log.Count(L"重试ip列表"), 2u);  // onto the first address, then the next
    EXPECT_EQ(command.GetLogInfo()[L"ip"].string(), L"127.0.0.4");
}

// A named host without table entries: three attempts, one fresh look-up through the resolver
// table, then the addresses found (a 7-character one included), two attempts each.
TEST_F(HttpCommandNet, FreshLookupAfterTheLastAttempt) {
    HttpTestServer& main = Server("127.0.0.1", EmptyReply());
    HttpTestServer& found1 = Server("127.0.0.5", EmptyReply());
    HttpTestServer& found2 = Server("127.0.0.6", TestHttpReply::Text(200, "found"));
    // 1.2.3.4 has no route in the namespace: it fails at once.
    DnsFakeServer dns("127.0.0.9", DnsFakeServer::Answering({"1.2.3.4", "127.0.0.5", "127.0.0.6"}));
    ASSERT_TRUE(dns.ok());
    CDNSThread::SetDnsServerTable({"127.0.0.9"});

    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGet(Url("svc.localhost"), &OnAnswer, &m_user, false));
    // Longer than the default limit, as three attempts, a look-up and the attempts on the found
    // addresses come before the answer.
    ASSERT_TRUE(AwaitOneAnswer(20000));
    EXPECT_EQ(g_answers[0].body, "found");
    EXPECT_EQ(g_answers[0].type, 0);
    // Three attempts here, against two in the failover test, where other URLs were still left to
    // try.
    EXPECT_EQ(main.RequestCount(), 3u);
    ASSERT_EQ(dns.QueryCount(), 1u);
    EXPECT_EQ(dns.Queries()[0].QuestionName(), "svc.localhost");
    EXPECT_EQ(found1.RequestCount(), 2u);
    EXPECT_EQ(found2.RequestCount(), 1u);
    EXPECT_EQ(found2.Requests()[0].Header("Host"), "svc.localhost:8080");
    EXPECT_TRUE(m_log.Contains(L"开始重试DNS解析"));
    EXPECT_TRUE(m_log.Contains(L"ip_list:1.2.3.4;127.0.0.5;127.0.0.6"));
    EXPECT_TRUE(m_log.Contains(L"CHttpCommand setip http://svc.localhost:8080/api 1.2.3.4"));
}

// A look-up that finds nothing answers with the error of the attempt that led to it.
TEST_F(HttpCommandNet, FailedLookupAnswersWithTheLastError) {
    HttpTestServer& main = Server("127.0.0.1", EmptyReply());
    // Returns the query's id and question without any address, so the look-up ends with a reply
    // rather than a timeout.
    DnsFakeServer dns("127.0.0.9", [](const DnsQuery& q) {
        return std::vector<DnsFakeServer::Datagram>{{dnswire::Header(q.IdBytes(), 0x8183, 1, 0) + q.QuestionBytes()}};
    });
    ASSERT_TRUE(dns.ok());
    CDNSThread::SetDnsServerTable({"127.0.0.9"});

    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGet(Url("gone.localhost"), &OnAnswer, &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer(20000));
    EXPECT_EQ(g_answers[0].body, "");
    // The look-up's own failure does not show in the answer: type and code are still those of the
    // third empty reply.
    EXPECT_EQ(g_answers[0].type, 5);
    EXPECT_EQ(g_answers[0].code, 52);  // CURLE_GOT_NOTHING
    EXPECT_EQ(main.RequestCount(), 3u);
    EXPECT_EQ(dns.QueryCount(), 1u);
    EXPECT_TRUE(m_log.Contains(L"解析DNS失败"));
}

// A 404 moves to the backup at once; with a literal address host there is no look-up.
TEST_F(HttpCommandNet, HttpErrorsMoveOnAndAnswerWithoutBody) {
    HttpTestServer& server = Server("127.0.0.2", TestHttpReply::Text(404, "not here"));
    // This server would answer if asked, so the zero query count below shows that no look-up was
    // made.
    DnsFakeServer dns("127.0.0.9", DnsFakeServer::Answering({"127.0.0.2"}));
    CDNSThread::SetDnsServerTable({"127.0.0.9"});
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGetEx(Url("127.0.0.2", "/a"), &OnAnswer, &m_user, Url("127.0.0.2", "/b"), false, L""));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].type, 4);
    EXPECT_EQ(g_answers[0].code, 404);
    // The server did send "not here"; the body of an error status is withheld from the callback.
    EXPECT_EQ(g_answers[0].body, "");
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.Requests()[0].path, "/a");
    EXPECT_EQ(server.Requests()[1].path, "/b");
    EXPECT_EQ(dns.QueryCount(), 0u);
}

// One way for a request to fail and the answer expected from it. requests is compared only when a
// server exists, so its value has no effect for a null reply.
struct FaultCase {
    const char* what;
    std::function<TestHttpReply()> reply;  // null: nothing listens
    int type;
    int code;
    size_t requests;
};

// Found by GoogleTest through the argument's type, so a failure prints the case's name instead of
// its raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class HttpCommandFaults : public HttpCommandNet, public testing::WithParamInterface<FaultCase> {};

// Whatever goes wrong, one answer comes, carrying the last attempt's outcome.
TEST_P(HttpCommandFaults, ExactlyOneAnswer) {
    const FaultCase& c = GetParam();
    // Without a server nothing listens on the address, and the connection is refused.
    HttpTestServer* server = c.reply ? &Server("127.0.0.2", c.reply()) : nullptr;
    TestCommand& command = Command();
    // Far below the 5000 ms stall, so that case ends by the idle limit; the other cases reply or
    // fail at once.
    command.SetIdleTimeout(300);
    ASSERT_TRUE(command.HttpGet(Url("127.0.0.2"), &OnAnswer, &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer()) << g_answers.size();
    EXPECT_EQ(g_answers[0].type, c.type);
    EXPECT_EQ(g_answers[0].code, c.code);
    if (server) {
        EXPECT_EQ(server->RequestCount(), c.requests);
    }
    EXPECT_FALSE(command.IsNetStarted());
    // A retry still pending here could bring a second answer after the test has finished looking.
    EXPECT_FALSE(command.IsRetryPending());
}

// The cases show which failures are repeated: a stall and an empty reply reach the server three
// times, an HTTP error status once. Test names are built from the index, as "fault0", because
// GoogleTest does not accept the spaces in what.
INSTANTIATE_TEST_SUITE_P(
    Faults, HttpCommandFaults,
    testing::Values(FaultCase{"refused", nullptr, 5, 7, 0},
                    FaultCase{"stall",
                              [] {
                                  TestHttpReply reply = TestHttpReply::Text(200, "late");
                                  reply.stallMs = 5000;
                                  return reply;
                              },
                              3, 3002, 3},
                    FaultCase{"404", [] { return TestHttpReply::Text(404, "x"); }, 4, 404, 1},
                    FaultCase{"empty reply", [] { return EmptyReply(); }, 5, 52, 3},
                    FaultCase{"500 after headers only",
                              [] {
                                  TestHttpReply reply = TestHttpReply::Text(500, "boom");
                                  return reply;
                              },
                              4, 500, 1}),
    [](const testing::TestParamInfo<FaultCase>& info) { return "fault" + std::to_string(info.index); });

// A refused call must leave the command as it was: neither the bad URL nor the call made while
// busy may reach the server or disturb the running request.
TEST_F(HttpCommandNet, RefusesWhileBusyAndCanBeReused) {
    HttpTestServer& server = Server("127.0.0.2", TestHttpReply::Text(200, "ok"));
    TestCommand& command = Command();
    EXPECT_FALSE(command.HttpGet(L"ab", &OnAnswer, &m_user, false));
    ASSERT_TRUE(command.HttpPost(Url("127.0.0.2"), &OnAnswer, "a=1", &m_user, false));
    EXPECT_FALSE(command.HttpGet(Url("127.0.0.2", "/other"), &OnAnswer, &m_user, false));  // queued or running
    ASSERT_TRUE(AwaitOneAnswer());
    g_answers.clear();
    ASSERT_TRUE(command.HttpGet(Url("127.0.0.2", "/second"), &OnAnswer, &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer());
    const auto requests = server.Requests();
    // Two, not three: "/other" was refused and never sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "a=1");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/second");
    // The POST data "a=1" must not linger in the GET that follows on the same object.
    EXPECT_EQ(requests[1].body, "");
}

// A request that ended on a pinned address does not carry the pin into the next request.
TEST_F(HttpCommandNet, NewRequestDropsTheFormerPin) {
    // The name's own address gives only empty replies, which pushes the request on to the pinned
    // address.
    Server("127.0.0.1", EmptyReply());
    HttpTestServer& pinned = Server("127.0.0.4", TestHttpReply::Text(200, "pinned"));
    HttpTestServer& other = Server("127.0.0.2", TestHttpReply::Text(200, "other"));
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGetEx(Url("api.localhost"), &OnAnswer, &m_user, L"", false, L"127.0.0.4"));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].body, "pinned");
    g_answers.clear();
    ASSERT_TRUE(command.HttpGet(Url("127.0.0.2"), &OnAnswer, &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].body, "other");
    // Still 1 after the second request; a pin that stayed would have sent that one here too.
    EXPECT_EQ(pinned.RequestCount(), 1u);
    EXPECT_EQ(other.RequestCount(), 1u);
}

// Destroys the command while its look-up is unanswered; whatever the look-up does later must
// neither reach the callback nor touch the deleted object.
TEST_F(HttpCommandNet, DeletedDuringTheLookupAnswersNothing) {
    Server("127.0.0.1", EmptyReply());
    DnsFakeServer dns("127.0.0.9", DnsFakeServer::Silent());
    CDNSThread::SetDnsServerTable({"127.0.0.9"});
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGet(Url("slow.localhost"), &OnAnswer, &m_user, false));
    // Waiting for the query to arrive makes sure the deletion falls within the look-up, not before
    // it.
    ASSERT_TRUE(PumpUntil([&dns] { return dns.QueryCount() == 1; }, 10000));
    m_commands.clear();
    PumpUntil([] { return false; }, 2000);
    EXPECT_TRUE(g_answers.empty());
}

// Calls the look-up callback directly with a pointer that belongs to no command. It must be
// recognised as unknown without being read through, since it does not point to an object.
TEST_F(HttpCommandNet, StaleLookupResultIsDropped) {
    cmd_dns_result_callback(0, reinterpret_cast<void*>(uintptr_t{12345}), "x.localhost", "127.0.0.5");
    EXPECT_TRUE(m_log.Contains(L"DNS回调失效 找不到相关任务"));
    EXPECT_TRUE(g_answers.empty());
}

// HTTPS pinned to an address keeps the URL's name for the certificate check and the Host.
TEST_F(HttpCommandNet, PinnedHttpsKeepsTheName) {
    HttpTestPki pki;
    // Makes curl trust the test's own CA; TearDown sets the path back to empty.
    CHttpBase::SetCaFile(CodeConversion::utf82w(pki.CaFile()));
    Server("127.0.0.1", EmptyReply(), &pki.Good());
    HttpTestServer& pinned = Server("127.0.0.7", TestHttpReply::Text(200, "secure"), &pki.Good());
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGetEx(Url("secure.localhost", "/api", "https"), &OnAnswer, &m_user, L"", false,
                                  L"127.0.0.7"));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].body, "secure");
    EXPECT_EQ(g_answers[0].type, 0);
    ASSERT_EQ(pinned.RequestCount(), 1u);
    EXPECT_EQ(pinned.Requests()[0].sni, "secure.localhost");
    EXPECT_EQ(pinned.Requests()[0].Header("Host"), "secure.localhost:8080");
}

// The server is up and would send "never", but its certificate does not come from the trusted CA,
// so the request has to end in a verification error.
TEST_F(HttpCommandNet, UntrustedCertificateIsLoggedAndAnswered) {
    HttpTestPki pki;
    CHttpBase::SetCaFile(CodeConversion::utf82w(pki.CaFile()));
    Server("127.0.0.1", TestHttpReply::Text(200, "never"), &pki.Untrusted());
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGet(Url("127.0.0.1", "/api", "https"), &OnAnswer, &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].type, 5);
    EXPECT_EQ(g_answers[0].code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(m_log.Contains(L"ssl 验证失败:https://127.0.0.1:8080/api"));
}

// Five addresses given, three different ones tried (each twice), then the look-up finds none.
TEST_F(HttpCommandNet, ThreeOfFiveAddressesAreTried) {
    std::vector<HttpTestServer*> servers;
    std::wstring ips;
    for (int i = 11; i <= 15; ++i) {
        const std::string address = "127.0.0." + std::to_string(i);
        servers.push_back(&Server(address, EmptyReply()));
        ips += (ips.empty() ? L"" : L";") + CodeConversion::s2t(address);
    }
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGetEx(Url("five.localhost"), &OnAnswer, &m_user, L"", false, ips));
    ASSERT_TRUE(AwaitOneAnswer(20000));
    EXPECT_EQ(g_answers[0].type, 5);
    EXPECT_EQ(g_answers[0].code, 52);  // the last address: an empty reply
    size_t tried = 0;
    for (HttpTestServer* server : servers) {
        // Which three are picked is left open: the test counts the servers that were asked and
        // wants exactly two requests at each, six in all.
        if (server->RequestCount() == 0) continue;
        ++tried;
        EXPECT_EQ(server->RequestCount(), 2u) << server->address();
    }
    EXPECT_EQ(tried, 3u);
}

// ReTryPing takes no arguments: the URL, callback and user pointer of the finished request are
// used again, and a second answer arrives.
TEST_F(HttpCommandNet, ReTryPingAfterTheAnswerAsksAgain) {
    HttpTestServer& server = Server("127.0.0.2", TestHttpReply::Text(200, "again"));
    TestCommand& command = Command();
    ASSERT_TRUE(command.HttpGet(Url("127.0.0.2"), &OnAnswer, &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer());
    g_answers.clear();
    EXPECT_TRUE(command.ReTryPing());
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].body, "again");
    EXPECT_EQ(server.RequestCount(), 2u);
}

// A host name too short to look up: the request answers at once instead of waiting in the
// look-up state. The host's own connect-to entry spares the name a resolver.
TEST_F(HttpCommandNet, LookupThatCannotStartAnswersAtOnce) {
    HttpTestServer& server = Server("127.0.0.2", TestHttpReply::Text(404, "x"));
    DnsFakeServer dns("127.0.0.9", DnsFakeServer::Answering({"127.0.0.2"}));
    CDNSThread::SetDnsServerTable({"127.0.0.9"});
    TestCommand& command = Command();
    // In curl's connect-to format, empty host and port fields match any request, so "ab" on port
    // 8080 is sent to 127.0.0.2.
    command.AddResolve("::127.0.0.2:8080");
    ASSERT_TRUE(command.HttpGet(Url("ab"), &OnAnswer, &m_user, false));
    // A short limit on purpose: a command stuck in the look-up state would never answer and would
    // fail here.
    ASSERT_TRUE(AwaitOneAnswer(3000));
    EXPECT_EQ(g_answers[0].type, 4);
    EXPECT_EQ(g_answers[0].code, 404);
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(dns.QueryCount(), 0u);
    // The look-up step was reached, yet no query went out; the answer is the 404 that led there.
    EXPECT_TRUE(m_log.Contains(L"开始重试DNS解析"));
}

// Header lines and form fields belong to one request: its retry sends them again, the next
// request on the same object does not.
TEST_F(HttpCommandNet, HeaderLinesAndFormsEndWithTheAnswer) {
    HttpTestServer& server = Server("127.0.0.2", TestHttpReply::Text(200, "ok"));
    // Shared with the handler because the server is a fixture member and outlives this function's
    // locals.
    auto served = std::make_shared<std::atomic<int>>(0);
    server.SetHandler([served](const TestHttpRequest&) {
        // fetch_add returns the count before adding, so only the first request gets an empty reply
        // and forces a retry.
        return served->fetch_add(1) == 0 ? EmptyReply() : TestHttpReply::Text(200, "ok");
    });
    TestCommand& command = Command();
    command.AddHeader("X-First: 1");
    command.AddForm("first", "1");
    ASSERT_TRUE(command.HttpPost(Url("127.0.0.2"), &OnAnswer, "", &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer());
    EXPECT_EQ(g_answers[0].type, 0);
    g_answers.clear();
    command.AddHeader("X-Second: 2");
    ASSERT_TRUE(command.HttpGet(Url("127.0.0.2", "/second"), &OnAnswer, &m_user, false));
    ASSERT_TRUE(AwaitOneAnswer());
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {  // the first attempt and its retry
        EXPECT_EQ(requests[i].Header("X-First"), "1") << i;
        // Form fields travel as multipart parts, each with its field name in a part header inside
        // the body.
        EXPECT_NE(requests[i].body.find("name=\"first\""), std::string::npos) << i;
    }
    // The third request carries only the header added after the first answer, and no form body.
    EXPECT_EQ(requests[2].HeaderCount("X-First"), 0u);
    EXPECT_EQ(requests[2].Header("X-Second"), "2");
    EXPECT_EQ(requests[2].body, "");
}
