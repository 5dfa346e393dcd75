// qxhost get: one API request through CHttpCommand, with its backup URLs and addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "Commands.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpCommand.h"
#include "qxvannic/http/HttpError.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

// Filled by OnAnswer through the user pointer. RunGet takes the request as successful only when
// type and code are both 0.
struct Outcome {
    std::string body;
    int type = 0;
    int code = 0;
};

// Everything is copied into the outcome before QuitMainLoop, because Request returns to its caller
// once the loop has ended.
void OnAnswer(void* user, const std::string& body, int type, int code) {
    auto* outcome = static_cast<Outcome*>(user);
    outcome->body = body;
    outcome->type = type;
    outcome->code = code;
    QuitMainLoop();
}

// Joins with semicolons, so "a" and "b" become "a;b"; an empty list gives an empty string.
std::wstring Joined(const std::vector<std::string>& values) {
    std::string joined;
    for (const std::string& value : values) joined += (joined.empty() ? "" : ";") + value;
    return CodeConversion::utf82w(joined);
}

const char* KindName(int type) {
    if (type < 0 || type >= kHttpErrorKindCount) return "unknown";
    // The static string keeps the returned pointer valid after the return, but the next call
    // overwrites it, so use the name before asking for another.
    static std::string name;
    name = CodeConversion::w2utf8(error_type_str()[type]);
    return name.c_str();
}

// Runs one request on the global command machinery; false when it was refused.
bool Request(const std::wstring& url, const std::wstring& backups, const std::wstring& ips, const std::string* post,
             bool http2, Outcome& outcome) {
    CHttpCommand::InitGlobalCommand();
    bool queued = false;
    {
        CHttpCommand command;
        command.SetUseHttp2(http2);
        if (post) {
            queued = command.HttpPost(url, &OnAnswer, *post, &outcome, false);
        } else {
            queued = command.HttpGetEx(url, &OnAnswer, &outcome, backups, false, ips);
        }
        if (queued) RunMainLoop();
    }
    // The transfer events still queued name the scheduler: once the worker has stopped they
    // are all queued, and run before the scheduler goes.
    CHttpCommand::_theCommandWorkShopPtr->StopThread(CSimpleThread::kInfinite);
    while (PumpMainLoop(0) > 0) {
    }
    CHttpCommand::UnInitGlobalCommand();
    return queued;
}

int RunGet(const qxhost::CommandLine& line) {
    const std::vector<std::string>& urls = line.arguments();
    const std::vector<std::string> backups = line.Values("backup");
    const std::vector<std::string> ips = line.Values("ip");
    const bool post = line.Has("post");
    if (urls.size() != 1) return line.UsageError();
    if (post && (!backups.empty() || !ips.empty())) return line.UsageError("--post takes no --backup or --ip");
    const std::string cafile = line.Value("cafile");
    if (!cafile.empty()) CHttpBase::SetCaFile(CodeConversion::utf82w(cafile));

    Outcome outcome;
    const std::string body = line.Value("post");
    const bool queued = Request(CodeConversion::utf82w(urls[0]), Joined(backups), Joined(ips), post ? &body : nullptr,
                                line.Has("http2"), outcome);
    if (!queued) {
        std::fprintf(stderr, "the request was refused\n");
        return 1;
    }
    if (outcome.type != 0 || outcome.code != 0) {
        std::fprintf(stderr, "%s %d\n", KindName(outcome.type), outcome.code);
        return 1;
    }
    return qxhost::WriteStdout(outcome.body) ? 0 : 1;
}

QXHOST_COMMAND("get",
               "get URL [--backup URL]... [--ip ADDR]... [--post BODY] [--cafile F] [--http2]\n"
               "                            one API request; the body to stdout",
               {{"backup", true}, {"ip", true}, {"post", true}, {"cafile", true}, {"http2", false}}, RunGet);

// A loopback server for the demo that answers every request with one text, on its own thread.
class DemoServer {
public:
    // On failure the port stays 0 and no thread is started, which is how callers recognise it. The
    // thread starts last, when the listener and the port are ready.
    explicit DemoServer(const std::string& text) : m_text(text) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(m_listen, 8) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
            return;
        }
        m_port = ntohs(at.sin_port);
        m_thread = std::thread(&DemoServer::Serve, this);
    }
    // Wakes Serve through the event descriptor, joins it, and only then closes the descriptors, so
    // the thread never polls a closed one.
    ~DemoServer() {
        if (m_thread.joinable()) {
            // An eventfd takes writes of 8 bytes; a non-zero value makes it readable, which ends
            // the poll in Serve.
            const uint64_t one = 1;
            (void)!::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_listen >= 0) ::close(m_listen);
        ::close(m_stop);
    }
    int port() const { return m_port; }

private:
    // Handles one client at a time. The poll waits without a time limit on both the stop event and
    // the listener, and a stop wins even if a client is waiting too.
    void Serve() {
        for (;;) {
            pollfd fds[2] = {{m_stop, POLLIN, 0}, {m_listen, POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN)) return;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // Content-Length is the byte count of the text, for example 26 for "answer from the
            // backup URL".
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_text.size()) +
                                      "\r\nConnection: close\r\n\r\n" + m_text;
            (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string m_text;
    int m_listen = -1;
    // Created before the constructor body runs, so it exists for the destructor even if the
    // listener could not be set up.
    int m_stop = ::eventfd(0, EFD_CLOEXEC);
    int m_port = 0;
    std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens.
int RefusingPort() {
    // Binding to port 0 reserves a free port and getsockname reveals it. The socket never listens
    // and is closed again, so a connection to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    ::close(fd);
    return ntohs(at.sin_port);
}

bool FailoverToBackup() {
    // Declared first so that the server stays up for the whole request and is stopped when this
    // function returns.
    DemoServer backup("answer from the backup URL");
    if (backup.port() == 0) return false;
    const std::wstring main = CodeConversion::utf82w("http://127.0.0.1:" + std::to_string(RefusingPort()) + "/api");
    const std::wstring spare = CodeConversion::utf82w("http://127.0.0.1:" + std::to_string(backup.port()) + "/api");
    std::printf("   main URL %s (refused), backup %s\n", CodeConversion::w2utf8(main).c_str(),
                CodeConversion::w2utf8(spare).c_str());
    Outcome outcome;
    // True only says that the request was queued; whether the backup answered is judged from the
    // outcome below.
    if (!Request(main, spare, L"", nullptr, false, outcome)) return false;
    std::printf("   answer: type %d code %d body \"%s\"\n", outcome.type, outcome.code, outcome.body.c_str());
    return outcome.type == 0 && outcome.body == "answer from the backup URL";
}

QXHOST_DEMO_STEP(40, "API request: the main URL is refused, the backup answers", FailoverToBackup);

}  // namespace
