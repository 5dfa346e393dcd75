#include "platform/UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

bool ParseIpv4(const std::string& text, uint32_t& addressNet) {
    in_addr address{};
    if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    addressNet = address.s_addr;
    return true;
}

std::string FormatIpv4(uint32_t addressNet) {
    const auto* b = reinterpret_cast<const unsigned char*>(&addressNet);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

SocketEvent::~SocketEvent() { Close(); }

bool SocketEvent::Open() {
    if (IsOpen()) return true;
    m_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release);
    return IsOpen();
}

void SocketEvent::Close() {
    const int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
}

void SocketEvent::Signal() const {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

void SocketEvent::Clear() const {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

SocketEvent::WaitResult SocketEvent::WaitReadable(int socketFd, uint32_t ms) const {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0 || socketFd < 0) return WaitResult::Failed;
    pollfd fds[2] = {{fd, POLLIN, 0}, {socketFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(ms));
    if (ready < 0) return errno == EINTR ? WaitResult::TimedOut : WaitResult::Failed;
    if (fds[0].revents & POLLIN) return WaitResult::Signalled;
    if (fds[1].revents & (POLLERR | POLLNVAL)) return WaitResult::Failed;
    if (fds[1].revents & POLLIN) return WaitResult::Readable;
    return WaitResult::TimedOut;
}

bool UdpSocket::Open() {
    Close();
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return m_fd >= 0;
}

void UdpSocket::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool UdpSocket::SendTo(uint32_t addressNet, uint16_t port, const void* data, size_t size) const {
    if (m_fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = addressNet;
    ssize_t sent;
    do {
        sent = ::sendto(m_fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

long UdpSocket::ReceiveFrom(void* buffer, size_t capacity, uint32_t& fromAddressNet, uint16_t& fromPort) const {
    if (m_fd < 0) return -1;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t received;
    do {
        received = ::recvfrom(m_fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    } while (received < 0 && errno == EINTR);
    // An empty datagram gives 0, not -1. One longer than capacity loses its tail.
    if (received < 0 || from.sin_family != AF_INET) return -1;
    fromAddressNet = from.sin_addr.s_addr;
    fromPort = ntohs(from.sin_port);
    return static_cast<long>(received);
}

}  // namespace platform
