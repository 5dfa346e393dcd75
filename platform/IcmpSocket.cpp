#include "platform/IcmpSocket.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {
namespace {

constexpr size_t kIpHeaderSize = 20;
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kErrorScratchSize = 576;

// A minimal IPv4 header for a message rebuilt from a datagram socket.
void WriteIpHeader(uint8_t* out, size_t totalSize, uint8_t ttl, uint32_t sourceNet, uint32_t destinationNet) {
    // Fields not set below stay zero, including the header checksum, so a consumer cannot verify
    // these headers by checksum.
    std::memset(out, 0, kIpHeaderSize);
    // Version 4 and a header length of five 32-bit words, which matches kIpHeaderSize.
    out[0] = 0x45;
    // The length goes out high byte first: 84 is stored as 0x00, 0x54.
    out[2] = static_cast<uint8_t>(totalSize >> 8);
    out[3] = static_cast<uint8_t>(totalSize);
    out[8] = ttl;
    out[9] = IPPROTO_ICMP;
    std::memcpy(out + 12, &sourceNet, 4);
    std::memcpy(out + 16, &destinationNet, 4);
}

// The result points at from, part and control, so all three must outlive the receive call that
// uses it.
msghdr MessageInto(sockaddr_in& from, iovec& part, char* control, size_t controlSize) {
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = controlSize;
    return message;
}

ssize_t ReceiveMessage(int fd, msghdr& message, int flags) {
    ssize_t received;
    do {
        received = ::recvmsg(fd, &message, flags);
    } while (received < 0 && errno == EINTR);
    return received;
}

// Errors outside this list make a read count as Nothing, so Receive goes on waiting instead of
// giving up.
bool IsBrokenSocketError(int err) { return err == EBADF || err == ENOTSOCK || err == EINVAL; }

}  // namespace

uint16_t IcmpChecksum(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint16_t word;
        // Words are summed in host byte order and the result is stored the same way, so no
        // swapping is needed; memcpy allows unaligned data.
        std::memcpy(&word, bytes + i, sizeof word);
        sum += word;
    }
    if (size % 2) {
        uint16_t last = 0;
        std::memcpy(&last, bytes + size - 1, 1);
        sum += last;
    }
    // Two folds are needed because the first can carry again: 0x1FFFF becomes 0x10000, then
    // 0x10001, whose low half 0x0001 gives 0xFFFE.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

bool IcmpSocket::Open(uint16_t identifier) {
    Close();
    m_identifier = identifier;
    m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (m_fd >= 0) {
        m_kind = Kind::Raw;
        return true;
    }
    // Only a refusal of permission leads to the datagram socket; another error would not be cured
    // by it.
    if (errno != EPERM && errno != EACCES) return false;
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (m_fd < 0) return false;
    const int on = 1;
    // ReadErrorReport depends on the first option to have errors queued, ReadDatagramReply on the
    // second to learn the TTL.
    if (::setsockopt(m_fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
        ::setsockopt(m_fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) {
        Close();
        return false;
    }
    m_kind = Kind::Datagram;
    return true;
}

void IcmpSocket::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_kind = Kind::Closed;
}

bool IcmpSocket::SetTtl(int ttl) const {
    return m_fd >= 0 && ::setsockopt(m_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
}

IcmpSocket::SendResult IcmpSocket::SendTo(uint32_t addressNet, const void* data, size_t size) const {
    // The system would take 0.0.0.0 for this host, which answers from another address.
    if (m_fd < 0 || addressNet == INADDR_ANY) return SendResult::Failed;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addressNet;
    ssize_t sent;
    do {
        sent = ::sendto(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size)) return SendResult::Sent;
    if (sent < 0 && (errno == EHOSTUNREACH || errno == ENETUNREACH)) return SendResult::Unreachable;
    return SendResult::Failed;
}

IcmpSocket::ReceiveResult IcmpSocket::Receive(const SocketEvent& wake, uint32_t ms, uint8_t* buffer, size_t capacity,
                                              size_t& size) const {
    size = 0;
    if (m_fd < 0) return ReceiveResult::Failed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on each pass, so wakeups without a message do not
        // extend the wait. It is clamped at 0 because a negative value would turn into a huge
        // unsigned one.
        const auto waited = wake.WaitReadable(m_fd, static_cast<uint32_t>(std::max<long long>(left.count(), 0)));
        if (waited == SocketEvent::WaitResult::Signalled) return ReceiveResult::Woken;
        // Failed also stands for an error pending on the socket (an ICMP error report).
        if (waited != SocketEvent::WaitResult::TimedOut) {
            const ReadResult read = ReadOne(buffer, capacity, size);
            if (read == ReadResult::Message) return ReceiveResult::Received;
            if (read == ReadResult::Broken) return ReceiveResult::Failed;
        }
        // Checked after the read, so ms of 0 still polls the socket once.
        if (std::chrono::steady_clock::now() >= deadline) return ReceiveResult::TimedOut;
    }
}

IcmpSocket::ReadResult IcmpSocket::ReadOne(uint8_t* buffer, size_t capacity, size_t& size) const {
    if (m_kind == Kind::Datagram) {
        // Error reports go first; a reply that is also waiting stays queued for the next call.
        if (ReadErrorReport(buffer, capacity, size) == ReadResult::Message) return ReadResult::Message;
        return ReadDatagramReply(buffer, capacity, size);
    }
    ssize_t received;
    do {
        received = ::recv(m_fd, buffer, capacity, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received > 0) {
        size = static_cast<size_t>(received);
        return ReadResult::Message;
    }
    return received < 0 && IsBrokenSocketError(errno) ? ReadResult::Broken : ReadResult::Nothing;
}

// An echo reply of a datagram socket: the ICMP message alone, its TTL in a control message.
IcmpSocket::ReadResult IcmpSocket::ReadDatagramReply(uint8_t* buffer, size_t capacity, size_t& size) const {
    // Returns before reading, so the message stays queued when the buffer cannot hold both
    // headers.
    if (capacity < kIpHeaderSize + kIcmpHeaderSize) return ReadResult::Nothing;
    sockaddr_in from{};
    // The message lands 20 bytes into the buffer, leaving room to write the IP header in front
    // without moving data.
    iovec part{buffer + kIpHeaderSize, capacity - kIpHeaderSize};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message = MessageInto(from, part, control, sizeof control);
    const ssize_t received = ReceiveMessage(m_fd, message, MSG_DONTWAIT);
    if (received <= 0) return received < 0 && IsBrokenSocketError(errno) ? ReadResult::Broken : ReadResult::Nothing;

    int ttl = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    }
    const size_t icmpSize = std::min(static_cast<size_t>(received), part.iov_len);
    // A 64-byte ICMP message gives a size of 84.
    size = kIpHeaderSize + icmpSize;
    WriteIpHeader(buffer, size, static_cast<uint8_t>(ttl), from.sin_addr.s_addr, 0);
    // The kernel chose its own identifier for the socket.
    if (icmpSize >= 6 && buffer[kIpHeaderSize] == kIcmpEchoReply) std::memcpy(buffer + kIpHeaderSize + 4, &m_identifier, 2);
    return ReadResult::Message;
}

// An ICMP error about one of our requests, rebuilt as the router sent it: IP header from the
// reporting router, ICMP type and code, the quoted IP header and the quoted request.
IcmpSocket::ReadResult IcmpSocket::ReadErrorReport(uint8_t* buffer, size_t capacity, size_t& size) const {
    uint8_t quoted[kErrorScratchSize];
    sockaddr_in original{};
    iovec part{quoted, sizeof quoted};
    // Room for the report and for the TTL that comes before it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)) + CMSG_SPACE(sizeof(int))];
    msghdr message = MessageInto(original, part, control, sizeof control);
    const ssize_t received = ReceiveMessage(m_fd, message, MSG_ERRQUEUE | MSG_DONTWAIT);
    // An empty queue ends here too, and cut control data is dropped because the report in it may
    // be incomplete.
    if (received < 0 || (message.msg_flags & MSG_CTRUNC)) return ReadResult::Nothing;

    const sock_extended_err* report = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
            report = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        }
    }
    // Errors raised by the local host have another origin and no reporting router, so they are not
    // turned into messages.
    if (!report || report->ee_origin != SO_EE_ORIGIN_ICMP) return ReadResult::Nothing;
    sockaddr_in offender{};
    std::memcpy(&offender, SO_EE_OFFENDER(report), sizeof offender);

    const size_t quotedSize = std::min(static_cast<size_t>(received), sizeof quoted);
    // The quoted request carries the kernel's identifier; restoring the caller's lets it match the
    // error to its request.
    if (quotedSize >= 6) std::memcpy(quoted + 4, &m_identifier, 2);
    uint8_t rebuilt[kIpHeaderSize + kIcmpHeaderSize + kIpHeaderSize + kErrorScratchSize] = {};
    // A 40-byte quoted request gives 20 + 8 + 20 + 40 = 88 bytes, with the inner IP header at
    // offset 28.
    const size_t total = kIpHeaderSize + kIcmpHeaderSize + kIpHeaderSize + quotedSize;
    WriteIpHeader(rebuilt, total, 0, offender.sin_addr.s_addr, 0);
    rebuilt[kIpHeaderSize] = report->ee_type;
    rebuilt[kIpHeaderSize + 1] = report->ee_code;
    uint8_t* inner = rebuilt + kIpHeaderSize + kIcmpHeaderSize;
    // The quoted header names the original destination; its source is unknown here and stays 0.
    WriteIpHeader(inner, kIpHeaderSize + quotedSize, 1, 0, original.sin_addr.s_addr);
    std::memcpy(inner + kIpHeaderSize, quoted, quotedSize);
    // The message is built in full first, so a small buffer just receives its leading bytes.
    size = std::min(total, capacity);
    std::memcpy(buffer, rebuilt, size);
    return ReadResult::Message;
}

}  // namespace platform
