/*
 * Builds DNS messages byte by byte and serves them from a background thread, so a test decides
 * exactly what comes back. The constructor opens three UDP sockets and an eventfd and starts the
 * thread only if all four exist. Serve waits for a query, stores it, hands it to the responder and
 * sends the returned datagrams in order. The destructor signals the eventfd, joins the thread and
 * only then closes the descriptors. The test's thread reads the query list too, so both sides take
 * the same lock.
 */
#include "support/DnsFakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace dnswire {

std::string U16(uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }

std::string U32(uint32_t value) { return U16(static_cast<uint16_t>(value >> 16)) + U16(static_cast<uint16_t>(value)); }

// Puts a length byte before each label and a zero byte at the end: "a.bc" becomes 1 'a' 2 'b' 'c'
// 0. An empty name gives the zero byte alone.
std::string Name(const std::string& dotted) {
    std::string bytes;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        bytes += static_cast<char>(dot - start);
        bytes.append(dotted, start, dot - start);
        start = dot + 1;
    }
    return bytes + '\0';
}

// The two top bits mark a pointer and the other 14 hold the offset from the start of the message,
// so 12 becomes C0 0C.
std::string Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }

std::string Header(const std::string& idBytes, uint16_t flags, uint16_t questions, uint16_t answers,
                   uint16_t authorities, uint16_t additionals) {
    return idBytes.substr(0, 2) + U16(flags) + U16(questions) + U16(answers) + U16(authorities) + U16(additionals);
}

std::string Question(const std::string& nameBytes, uint16_t type, uint16_t klass) {
    return nameBytes + U16(type) + U16(klass);
}

std::string Record(const std::string& nameBytes, uint16_t type, const std::string& rdata, uint16_t klass,
                   uint32_t ttl) {
    return nameBytes + U16(type) + U16(klass) + U32(ttl) + U16(static_cast<uint16_t>(rdata.size())) + rdata;
}

std::string Ipv4(const std::string& dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted.c_str(), &address);
    return std::string(reinterpret_cast<const char*>(&address), 4);
}

// Offset 12 is the first byte after the fixed header, so the record fits only a message whose
// question directly follows that header.
std::string ARecord(const std::string& dotted) { return Record(Pointer(12), 1, Ipv4(dotted)); }

}  // namespace dnswire

std::string DnsQuery::QuestionName() const {
    std::string name;
    size_t p = 12;
    while (p < bytes.size()) {
        const auto length = static_cast<unsigned char>(bytes[p]);
        if (length == 0) return name;
        // A length above 63 is a compression pointer or a reserved form, which is not followed. A
        // label running past the end is rejected before it is read.
        if (length > 63 || p + 1 + length > bytes.size()) return "";
        if (!name.empty()) name += '.';
        name.append(bytes, p + 1, length);
        p += 1 + length;
    }
    return "";
}

std::string DnsAnswer(const DnsQuery& query, const std::vector<std::string>& ips) {
    const std::string question = query.QuestionBytes();
    std::string reply = dnswire::Header(query.IdBytes(), 0x8180, 1, static_cast<uint16_t>(ips.size())) + question;
    for (const std::string& ip : ips) reply += dnswire::ARecord(ip);
    return reply;
}

DnsFakeServer::Responder DnsFakeServer::Answering(const std::vector<std::string>& ips) {
    return [ips](const DnsQuery& query) { return std::vector<Datagram>{{DnsAnswer(query, ips)}}; };
}

DnsFakeServer::Responder DnsFakeServer::Silent() {
    return [](const DnsQuery&) { return std::vector<Datagram>{}; };
}

DnsFakeServer::DnsFakeServer(const std::string& address, Responder responder)
    : m_address(address), m_responder(std::move(responder)) {
    m_fd = Bind(address, 53);
    m_otherPortFd = Bind(address, 5353);
    // Only the last number is carried over, so servers ending in .5 and .6 also get separate wrong
    // addresses.
    m_otherAddressFd = Bind("127.0.1." + address.substr(address.rfind('.') + 1), 53);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_ok = m_fd >= 0 && m_otherPortFd >= 0 && m_otherAddressFd >= 0 && m_stopFd >= 0;
    if (m_ok) m_thread = std::thread(&DnsFakeServer::Serve, this);
}

DnsFakeServer::~DnsFakeServer() {
    if (m_thread.joinable()) {
        // Nothing reads the eventfd, so it stays readable and both poll calls in Serve can see the
        // stop.
        const uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof one);
        m_thread.join();
    }
    for (int fd : {m_fd, m_otherPortFd, m_otherAddressFd, m_stopFd})
        if (fd >= 0) close(fd);
}

int DnsFakeServer::Bind(const std::string& address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void DnsFakeServer::Send(int fd, const std::string& bytes, uint32_t toAddressNet, uint16_t toPortNet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Address and port come from recvfrom in network order already, so neither is converted here.
    to.sin_port = toPortNet;
    to.sin_addr.s_addr = toAddressNet;
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void DnsFakeServer::Serve() {
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {m_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) return;
        if (!(fds[1].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n <= 0) continue;
        DnsQuery query{std::string(buffer, static_cast<size_t>(n))};
        {
            // Stored before the responder runs, so a client that has its answer finds the query in
            // Queries(). The lock is released first, which lets a responder call Queries() itself.
            std::lock_guard<std::mutex> guard(m_lock);
            m_queries.push_back(query);
        }
        for (const Datagram& datagram : m_responder(query)) {
            if (datagram.delayMs > 0) {
                pollfd stop{m_stopFd, POLLIN, 0};
                // Waiting on the eventfd serves as the sleep: a timeout returns 0 and the datagram
                // goes out, while a stop ends the thread at once. Delays add up, so two datagrams
                // with 50 ms each leave about 50 and 100 ms after the query.
                if (poll(&stop, 1, datagram.delayMs) > 0) return;
            }
            const int fd = datagram.via == Via::Server      ? m_fd
                           : datagram.via == Via::OtherPort ? m_otherPortFd
                                                            : m_otherAddressFd;
            Send(fd, datagram.bytes, from.sin_addr.s_addr, from.sin_port);
        }
    }
}

std::vector<DnsQuery> DnsFakeServer::Queries() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queries;
}

size_t DnsFakeServer::QueryCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queries.size();
}
