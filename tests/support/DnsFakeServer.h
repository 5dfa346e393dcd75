#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Byte builders for DNS messages (multi-byte fields big-endian).
namespace dnswire {
std::string U16(uint16_t value);
std::string U32(uint32_t value);
std::string Name(const std::string& dotted);  // labels and the zero byte
std::string Pointer(uint16_t offset);         // a 2-byte compression pointer
std::string Header(const std::string& idBytes, uint16_t flags, uint16_t questions, uint16_t answers,
                   uint16_t authorities = 0, uint16_t additionals = 0);
std::string Question(const std::string& nameBytes, uint16_t type = 1, uint16_t klass = 1);
std::string Record(const std::string& nameBytes, uint16_t type, const std::string& rdata, uint16_t klass = 1,
                   uint32_t ttl = 60);
std::string Ipv4(const std::string& dotted);  // 4 bytes in network order
std::string ARecord(const std::string& dotted);  // an A record named by a pointer to the question
}  // namespace dnswire

// One query the fake server received.
struct DnsQuery {
    std::string bytes;
    std::string IdBytes() const { return bytes.substr(0, 2); }
    std::string QuestionBytes() const { return bytes.size() > 12 ? bytes.substr(12) : std::string(); }
    std::string QuestionName() const;  // dotted, "" when it cannot be read
};

// The usual positive answer: the query's id and question, flags 0x8180, one A record per ip.
std::string DnsAnswer(const DnsQuery& query, const std::vector<std::string>& ips);

// A UDP DNS server on address:53 that answers each query with whatever its responder returns:
// exact bytes, sent in order, each after its delay and from the server's socket or from one
// at the wrong port (same address, 5353) or the wrong address (127.0.1.N:53 for 127.0.0.N).
// No datagram at all is silence. Runs on its own thread; the responder runs there.
class DnsFakeServer {
public:
    enum class Via { Server, OtherPort, OtherAddress };
    struct Datagram {
        std::string bytes;
        Via via = Via::Server;
        int delayMs = 0;
    };
    using Responder = std::function<std::vector<Datagram>(const DnsQuery&)>;

    DnsFakeServer(const std::string& address, Responder responder);
    ~DnsFakeServer();
    DnsFakeServer(const DnsFakeServer&) = delete;
    DnsFakeServer& operator=(const DnsFakeServer&) = delete;

    bool ok() const { return m_ok; }
    const std::string& address() const { return m_address; }
    std::vector<DnsQuery> Queries() const;
    size_t QueryCount() const;

    // Responders for the common cases.
    static Responder Answering(const std::vector<std::string>& ips);
    static Responder Silent();

private:
    void Serve();
    int Bind(const std::string& address, uint16_t port);
    void Send(int fd, const std::string& bytes, uint32_t toAddressNet, uint16_t toPortNet);

    std::string m_address;
    Responder m_responder;
    int m_fd = -1;
    int m_otherPortFd = -1;
    int m_otherAddressFd = -1;
    int m_stopFd = -1;
    bool m_ok = false;
    mutable std::mutex m_lock;
    std::vector<DnsQuery> m_queries;
    std::thread m_thread;
};
