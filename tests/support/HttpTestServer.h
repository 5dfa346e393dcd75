#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HttpTestCerts.h"

typedef struct ssl_ctx_st SSL_CTX;

// One request as the server saw it.
struct TestHttpRequest {
    std::string method;
    std::string target;   // as sent: path and query
    std::string path;     // target without the query
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;     // de-chunked
    std::string sni;      // TLS server name, "" without TLS or SNI
    int connection = 0;   // which connection carried it (1, 2, ...)

    // Value of the first header of that name (case-insensitive), "" when absent.
    std::string Header(const std::string& name) const;
    size_t HeaderCount(const std::string& name) const;
};

// What the server answers.
struct TestHttpReply {
    int status = 200;
    std::string reason;                // default: a standard phrase
    std::vector<std::string> headers;  // raw lines without line end
    std::string body;
    std::string bodyFile;              // stream this file instead of body (large bodies)
    bool chunked = false;
    bool endless = false;              // chunked: send the body again and again until the peer goes
    std::vector<int> interim;          // 1xx responses sent first
    bool ranges = false;               // honour "Range: bytes=a-b" with 206
    size_t trickleBytes = 0;           // send the body in pieces of this size ...
    unsigned trickleMs = 0;            // ... with this pause before each
    unsigned stallMs = 0;              // wait this long before answering (the server's stop ends it)
    bool stallAfterHeaders = false;    // the stall comes after the head, before the body
    bool closeWithoutReply = false;
    bool close = false;                // "Connection: close" and close after the reply

    static TestHttpReply Text(int status, const std::string& body);
    static TestHttpReply Redirect(int status, const std::string& location);
};

// A scripted HTTP/1.1 server on a loopback address, plain or TLS, that records every request.
// Each connection runs on its own thread; destruction stops them all.
class HttpTestServer {
public:
    struct Options {
        std::string address = "127.0.0.1";  // "127.0.0.x" or "::1"
        const HttpTestIdentity* tls = nullptr;  // certificate and key for HTTPS
        uint16_t port = 0;                   // 0: any free port
        bool record = true;                  // keep every request for Requests()
        int maxTlsVersion = 0;               // e.g. TLS1_1_VERSION: offer nothing newer (security level 0)
    };
    using Handler = std::function<TestHttpReply(const TestHttpRequest&)>;

    HttpTestServer();
    explicit HttpTestServer(const Options& options);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return m_port; }
    const std::string& address() const { return m_options.address; }
    // "http[s]://ADDRESS:PORT" + path (host defaults to the literal address).
    std::string Url(const std::string& path = "/", const std::string& host = "") const;

    // Replies by path (without query); the handler answers the rest (default 404).
    void Route(const std::string& path, const TestHttpReply& reply);
    void SetHandler(Handler handler);
    // prefix/1 ... prefix/hops redirect (302) one to the next, the last to target.
    void RedirectChain(const std::string& prefix, int hops, const std::string& target);

    std::vector<TestHttpRequest> Requests() const;
    size_t RequestCount() const;
    size_t ConnectionCount() const { return m_connectionsSeen.load(); }
    bool WaitForRequests(size_t count, unsigned timeoutMs) const;

private:
    struct Connection;

    void Listen();
    void AcceptLoop();
    void Serve(Connection* connection);
    std::shared_ptr<const TestHttpReply> Answer(const TestHttpRequest& request);
    void Reap(bool all);
    void Record(const TestHttpRequest& request);

    Options m_options;
    uint16_t m_port = 0;
    int m_listenFd = -1;
    int m_stopFd = -1;  // eventfd: readable once the server stops
    std::atomic<bool> m_stopping{false};
    SSL_CTX* m_ssl = nullptr;
    std::thread m_acceptThread;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<const TestHttpReply>> m_routes;
    Handler m_handler;
    std::vector<TestHttpRequest> m_requests;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::atomic<size_t> m_connectionsSeen{0};
};
