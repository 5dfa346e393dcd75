#include "HttpTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

// Owned by m_connections while its thread works through a raw pointer, so it may be destroyed only
// after that thread is joined. Reap does the join, then frees ssl and closes fd.
struct HttpTestServer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    int id = 0;
    std::thread thread;
    std::atomic<bool> done{false};
    std::string pending;  // bytes read but not yet parsed
};

namespace {

// Comparing sizes first keeps a mere prefix from matching: "Host" equals "HOST" but not "Hosts".
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A prefix test for raw header lines. Callers pass the colon too, so "Content-Length:" does not
// match a longer header name.
bool StartsWithName(const std::string& line, const char* name) {
    const size_t n = strlen(name);
    return line.size() >= n && strncasecmp(line.c_str(), name, n) == 0;
}

std::string ReasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Body bytes from memory or from a file.
class BodySource {
public:
    // Holds a reference to the reply, which must outlive this object. If the file cannot be opened
    // the size stays 0, and Serve then sends no body bytes.
    explicit BodySource(const TestHttpReply& reply) : m_reply(reply) {
        if (!reply.bodyFile.empty()) {
            m_fd = open(reply.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (m_fd >= 0 && fstat(m_fd, &st) == 0) m_size = static_cast<uint64_t>(st.st_size);
        } else {
            m_size = reply.body.size();
        }
    }
    ~BodySource() {
        if (m_fd >= 0) close(m_fd);
    }
    uint64_t size() const { return m_size; }
    int fd() const { return m_fd; }
    // Copies up to max bytes at offset.
    std::string Read(uint64_t offset, size_t max) const {
        if (m_fd < 0) return m_reply.body.substr(static_cast<size_t>(offset), max);
        std::string out(max, '\0');
        // pread takes an explicit offset and leaves the file position alone, so calls do not
        // depend on each other. The resize below trims the buffer to what was really read, down to
        // empty at the end of the file or on error.
        const ssize_t n = pread(m_fd, out.data(), max, static_cast<off_t>(offset));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

private:
    const TestHttpReply& m_reply;
    int m_fd = -1;
    uint64_t m_size = 0;
};

}  // namespace

// An absent header and one with an empty value both give "". HeaderCount tells them apart.
std::string TestHttpRequest::Header(const std::string& name) const {
    for (const auto& h : headers) {
        if (SameName(h.first, name)) return h.second;
    }
    return "";
}

size_t TestHttpRequest::HeaderCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& h : headers) n += SameName(h.first, name) ? 1 : 0;
    return n;
}

TestHttpReply TestHttpReply::Text(int status, const std::string& body) {
    TestHttpReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

TestHttpReply TestHttpReply::Redirect(int status, const std::string& location) {
    TestHttpReply reply;
    reply.status = status;
    reply.headers.push_back("Location: " + location);
    return reply;
}

HttpTestServer::HttpTestServer() : HttpTestServer(Options()) {}

HttpTestServer::HttpTestServer(const Options& options) : m_options(options) {
    signal(SIGPIPE, SIG_IGN);
    if (m_options.tls) {
        m_ssl = SSL_CTX_new(TLS_server_method());
        BIO* certBio = BIO_new_mem_buf(m_options.tls->certPem.data(), static_cast<int>(m_options.tls->certPem.size()));
        X509* leaf = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(m_ssl, leaf);
        X509_free(leaf);
        while (X509* chain = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(m_ssl, chain);
        ERR_clear_error();
        BIO_free(certBio);
        BIO* keyBio = BIO_new_mem_buf(m_options.tls->keyPem.data(), static_cast<int>(m_options.tls->keyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        SSL_CTX_use_PrivateKey(m_ssl, key);
        EVP_PKEY_free(key);
        BIO_free(keyBio);
        if (m_options.maxTlsVersion) {
            SSL_CTX_set_security_level(m_ssl, 0);
            SSL_CTX_set_min_proto_version(m_ssl, 0);
            SSL_CTX_set_max_proto_version(m_ssl, m_options.maxTlsVersion);
        }
    }
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Listen();
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    // The flag is set before the lock is taken below. AcceptLoop checks it again under the same
    // lock, so a connection is either in the list for the shutdown sweep or is never added.
    m_stopping.store(true);
    const uint64_t one = 1;
    (void)!write(m_stopFd, &one, sizeof(one));
    {
        // Unblock connection threads stuck in a blocking write or handshake.
        std::lock_guard<std::mutex> hold(m_lock);
        for (const auto& connection : m_connections) shutdown(connection->fd, SHUT_RDWR);
    }
    // The accept thread also calls Reap and adds connections, so it must be gone before the final
    // Reap. The TLS context goes last, after the connections' SSL objects are freed.
    m_acceptThread.join();
    Reap(true);
    close(m_listenFd);
    close(m_stopFd);
    if (m_ssl) SSL_CTX_free(m_ssl);
}

void HttpTestServer::Listen() {
    const bool v6 = m_options.address.find(':') != std::string::npos;
    m_listenFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        // Limits the socket to IPv6, so the same port number on an IPv4 address stays separate.
        setsockopt(m_listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(m_options.port);
        inet_pton(AF_INET6, m_options.address.c_str(), &a->sin6_addr);
        length = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(m_options.port);
        inet_pton(AF_INET, m_options.address.c_str(), &a->sin_addr);
        length = sizeof(*a);
    }
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(m_listenFd, 128) != 0) {
        throw std::runtime_error("test server: cannot listen on " + m_options.address + ": " + strerror(errno));
    }
    // With port 0 the kernel picks the port at bind, so the real number has to be read back from
    // the socket.
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&storage), &length);
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

std::string HttpTestServer::Url(const std::string& path, const std::string& host) const {
    std::string name = host;
    if (name.empty()) {
        name = m_options.address.find(':') != std::string::npos ? "[" + m_options.address + "]" : m_options.address;
    }
    return std::string(m_options.tls ? "https://" : "http://") + name + ":" + std::to_string(m_port) + path;
}

void HttpTestServer::Route(const std::string& path, const TestHttpReply& reply) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_routes[path] = std::make_shared<const TestHttpReply>(reply);
}

void HttpTestServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_handler = std::move(handler);
}

void HttpTestServer::RedirectChain(const std::string& prefix, int hops, const std::string& target) {
    // With prefix "/r", 3 hops and target "/end", "/r/1" leads to "/r/2", "/r/2" to "/r/3" and
    // "/r/3" to "/end". Zero hops add no route.
    for (int i = 1; i <= hops; ++i) {
        Route(prefix + "/" + std::to_string(i),
              TestHttpReply::Redirect(302, i == hops ? target : prefix + "/" + std::to_string(i + 1)));
    }
}

std::vector<TestHttpRequest> HttpTestServer::Requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

size_t HttpTestServer::RequestCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests.size();
}

bool HttpTestServer::WaitForRequests(size_t count, unsigned timeoutMs) const {
    std::unique_lock<std::mutex> hold(m_lock);
    // Returns at once if enough requests are already recorded, otherwise sleeps until Record
    // signals. The result is false only if the count is still short when the time is up.
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= count; });
}

void HttpTestServer::Record(const TestHttpRequest& request) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_requests.push_back(request);
    }
    m_changed.notify_all();
}

std::shared_ptr<const TestHttpReply> HttpTestServer::Answer(const TestHttpRequest& request) {
    std::lock_guard<std::mutex> hold(m_lock);
    const auto it = m_routes.find(request.path);
    if (it != m_routes.end()) return it->second;
    if (m_handler) return std::make_shared<const TestHttpReply>(m_handler(request));
    return std::make_shared<const TestHttpReply>(TestHttpReply::Text(404, "not found"));
}

// Moves the chosen connections out of the list under the lock but joins them without it. A thread
// still in Record or Answer needs that lock, so joining while holding it would deadlock.
void HttpTestServer::Reap(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        connection->thread.join();
        if (connection->ssl) SSL_free(connection->ssl);
        close(connection->fd);
    }
}

void HttpTestServer::AcceptLoop() {
    while (!m_stopping.load()) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // The 200 ms limit lets finished connections be reaped even when no new client arrives.
        // After EINTR both revents are still 0, so the loop simply goes round again.
        if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
        Reap(false);
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int on = 1;
        // Sends small writes immediately instead of holding them back to be merged, which keeps
        // trickled pieces apart in time.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->id = static_cast<int>(++m_connectionsSeen);
        Connection* raw = connection.get();
        // Held until the thread is started, so the stop check, the insertion and the thread start
        // are one step as seen by the destructor.
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stopping.load()) {
            close(fd);
            break;
        }
        m_connections.push_back(std::move(connection));
        raw->thread = std::thread([this, raw] {
            Serve(raw);
            // Signal end of stream to the peer; the descriptor is closed when reaped.
            shutdown(raw->fd, SHUT_RDWR);
            // Must come last: once this is true, Reap may join the thread, close the descriptor
            // and destroy the connection.
            raw->done.store(true);
        });
    }
}

namespace {

class Channel {
public:
    Channel(int fd, SSL* ssl, int stopFd) : m_fd(fd), m_ssl(ssl), m_stopFd(stopFd) {}

    // > 0 bytes, 0 at the end of the stream or on stop, < 0 on error.
    long ReadSome(char* buffer, size_t size) {
        // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling
        // while some are pending could wait forever.
        if (!(m_ssl && SSL_pending(m_ssl) > 0)) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            while (poll(fds, 2, -1) < 0) {
                if (errno != EINTR) return -1;
            }
            // Stop takes precedence over waiting data, so a busy client cannot hold up the
            // destructor.
            if (fds[1].revents & POLLIN) return 0;
        }
        if (m_ssl) {
            const int n = SSL_read(m_ssl, buffer, static_cast<int>(size));
            // TLS errors and a closed stream both become 0. Fill treats zero and negative results
            // alike.
            return n > 0 ? n : 0;
        }
        const ssize_t n = recv(m_fd, buffer, size, 0);
        return n;
    }

    bool WriteAll(const char* data, size_t size) {
        while (size > 0) {
            long n;
            if (m_ssl) {
                // SSL_write takes an int length, so large buffers go out in pieces of at most 1
                // MiB. The loop also covers short writes on plain sockets.
                n = SSL_write(m_ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            } else {
                n = send(m_fd, data, size, MSG_NOSIGNAL);
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool WriteAll(const std::string& text) { return WriteAll(text.data(), text.size()); }

    // Sends length bytes of the file at offset (sendfile on plain connections).
    bool WriteFile(int fd, uint64_t offset, uint64_t length) {
        if (!m_ssl) {
            off_t position = static_cast<off_t>(offset);
            while (length > 0) {
                // sendfile advances position itself, so only the remaining length is tracked. A
                // file that ends early returns 0 and counts as failure.
                const ssize_t n = sendfile(m_fd, fd, &position, static_cast<size_t>(std::min<uint64_t>(length, 1 << 30)));
                if (n <= 0) return false;
                length -= static_cast<uint64_t>(n);
            }
            return true;
        }
        // TLS data must be encrypted in user space, so the file passes through a 64 KiB buffer
        // instead of sendfile.
        std::string buffer(1 << 16, '\0');
        while (length > 0) {
            const ssize_t n = pread(fd, buffer.data(), static_cast<size_t>(std::min<uint64_t>(length, buffer.size())),
                                    static_cast<off_t>(offset));
            if (n <= 0 || !WriteAll(buffer.data(), static_cast<size_t>(n))) return false;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
        return true;
    }

    // True when the server stops within ms.
    bool Pause(unsigned ms) {
        pollfd fd{m_stopFd, POLLIN, 0};
        return poll(&fd, 1, static_cast<int>(ms)) > 0;
    }

private:
    int m_fd;
    SSL* m_ssl;
    int m_stopFd;
};

// Reads until the buffer holds n bytes (or a line end when n is 0).
bool Fill(Channel& channel, std::string& pending, size_t n, const char* until) {
    char buffer[65536];
    // With until set, n is ignored. Bytes left over from an earlier read may already satisfy the
    // condition, and then nothing is read. A read may also bring more than was asked for, and the
    // surplus stays in pending.
    while (until ? pending.find(until) == std::string::npos : pending.size() < n) {
        const long got = channel.ReadSome(buffer, sizeof(buffer));
        if (got <= 0) return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

bool ReadBody(Channel& channel, std::string& pending, const TestHttpRequest& request, std::string& body) {
    const std::string encoding = request.Header("Transfer-Encoding");
    // Chunked encoding is checked first, so a Content-Length sent with it is ignored. With neither
    // header the body is empty.
    if (strcasestr(encoding.c_str(), "chunked")) {
        for (;;) {
            if (!Fill(channel, pending, 0, "\r\n")) return false;
            const size_t lineEnd = pending.find("\r\n");
            // The size is hexadecimal and parsing stops at the first other character, so "1a;x"
            // gives 26.
            const size_t size = std::stoul(pending.substr(0, lineEnd), nullptr, 16);
            pending.erase(0, lineEnd + 2);
            // The extra 2 bytes are the line end after the chunk data. For the final "0" chunk
            // they are the closing empty line, so pending then starts at the next request.
            if (!Fill(channel, pending, size + 2, nullptr)) return false;
            body.append(pending, 0, size);
            pending.erase(0, size + 2);
            if (size == 0) return true;
        }
    }
    const std::string length = request.Header("Content-Length");
    const size_t size = length.empty() ? 0 : std::stoul(length);
    if (!Fill(channel, pending, size, nullptr)) return false;
    body = pending.substr(0, size);
    pending.erase(0, size);
    return true;
}

bool ParseRange(const std::string& header, uint64_t total, uint64_t& first, uint64_t& last) {
    if (header.compare(0, 6, "bytes=") != 0) return false;
    const size_t dash = header.find('-', 6);
    if (dash == std::string::npos) return false;
    const std::string a = header.substr(6, dash - 6), b = header.substr(dash + 1);
    if (a.empty()) return false;
    first = std::stoull(a);
    // With total 10, "bytes=2-5" gives 2 to 5, "bytes=7-" gives 7 to 9 and "bytes=4-99" is cut to
    // 4 to 9. "bytes=10-" is refused, as is everything when total is 0, because first must be
    // below total.
    last = b.empty() ? total - 1 : std::min<uint64_t>(std::stoull(b), total - 1);
    return first < total && first <= last;
}

}  // namespace

void HttpTestServer::Serve(Connection* connection) {
    if (m_ssl) {
        connection->ssl = SSL_new(m_ssl);
        SSL_set_fd(connection->ssl, connection->fd);
        if (SSL_accept(connection->ssl) != 1) return;
    }
    Channel channel(connection->fd, connection->ssl, m_stopFd);
    std::string sni;
    if (connection->ssl) {
        const char* name = SSL_get_servername(connection->ssl, TLSEXT_NAMETYPE_host_name);
        sni = name ? name : "";
    }
    std::string& pending = connection->pending;
    while (!m_stopping.load()) {
        if (!Fill(channel, pending, 0, "\r\n\r\n")) return;
        const size_t headEnd = pending.find("\r\n\r\n");
        const std::string head = pending.substr(0, headEnd);
        pending.erase(0, headEnd + 4);

        TestHttpRequest request;
        request.sni = sni;
        request.connection = connection->id;
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
        request.method = requestLine.substr(0, s1);
        request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        request.version = requestLine.substr(s2 + 1);
        request.path = request.target.substr(0, request.target.find('?'));
        while (lineEnd != std::string::npos) {
            const size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            lineEnd = next;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        if (SameName(request.Header("Expect"), "100-continue") && !channel.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
        if (!ReadBody(channel, pending, request, request.body)) return;
        if (m_options.record) Record(request);

        const std::shared_ptr<const TestHttpReply> answer = Answer(request);
        const TestHttpReply& reply = *answer;
        if (reply.closeWithoutReply) return;
        if (!reply.stallAfterHeaders && reply.stallMs && channel.Pause(reply.stallMs)) return;
        for (int status : reply.interim) {
            if (!channel.WriteAll("HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n\r\n")) return;
        }

        const BodySource body(reply);
        int status = reply.status;
        uint64_t offset = 0, length = body.size();
        std::vector<std::string> extra;
        const std::string range = request.Header("Range");
        if (reply.ranges && !range.empty() && status == 200) {
            uint64_t first = 0, last = 0;
            if (ParseRange(range, body.size(), first, last)) {
                status = 206;
                offset = first;
                length = last - first + 1;
                extra.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                std::to_string(body.size()));
            } else {
                status = 416;
                length = 0;
                extra.push_back("Content-Range: bytes */" + std::to_string(body.size()));
            }
        }
        const bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304 || request.method == "HEAD";
        bool hasLength = false, hasEncoding = false;
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + (reply.reason.empty() ? ReasonPhrase(status) : reply.reason) + "\r\n";
        for (const auto& line : reply.headers) {
            hasLength |= StartsWithName(line, "Content-Length:");
            hasEncoding |= StartsWithName(line, "Transfer-Encoding:");
            out += line + "\r\n";
        }
        for (const auto& line : extra) out += line + "\r\n";
        if (!noBody && !hasLength && !hasEncoding) {
            out += reply.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(length) + "\r\n";
        }
        if (reply.close) out += "Connection: close\r\n";
        out += "\r\n";
        if (!channel.WriteAll(out)) return;
        if (reply.stallAfterHeaders && reply.stallMs && channel.Pause(reply.stallMs)) return;

        if (!noBody && length > 0) {
            const uint64_t piece = reply.trickleBytes ? reply.trickleBytes : (reply.chunked ? length : 0);
            if (piece == 0 && body.fd() >= 0) {
                if (!channel.WriteFile(body.fd(), offset, length)) return;
            } else {
                const uint64_t step = piece ? piece : length;
                do {
                    for (uint64_t sent = 0; sent < length; sent += step) {
                        if (reply.trickleMs && channel.Pause(reply.trickleMs)) return;
                        const std::string bytes =
                            body.Read(offset + sent, static_cast<size_t>(std::min(step, length - sent)));
                        if (reply.chunked) {
                            char size[32];
                            snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
                            if (!channel.WriteAll(size) || !channel.WriteAll(bytes) || !channel.WriteAll("\r\n")) return;
                        } else if (!channel.WriteAll(bytes)) {
                            return;
                        }
                    }
                } while (reply.endless && reply.chunked && !m_stopping.load());
            }
        }
        if (reply.chunked && !noBody && !channel.WriteAll("0\r\n\r\n")) return;
        if (reply.close || SameName(request.Header("Connection"), "close")) return;
    }
}
