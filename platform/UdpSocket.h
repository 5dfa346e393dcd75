#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrin/Export.h"

// IPv4 datagram sockets with a wake-up event: the counterpart of a socket whose read readiness
// is selected on an event object. One thread owns the socket (opens, waits, closes it); any
// thread may signal the event to end that thread's wait early.
namespace platform {

// Dotted IPv4 text to an address in network order; false for anything else.
QXVANNIC_API bool ParseIpv4(const std::string& text, uint32_t& addressNet);
// An address in network order as "%d.%d.%d.%d".
QXVANNIC_API std::string FormatIpv4(uint32_t addressNet);

class QXVANNIC_API SocketEvent {
public:
    enum class WaitResult { Readable, Signalled, TimedOut, Failed };

    SocketEvent() = default;  // holds no descriptor until opened
    ~SocketEvent();
    SocketEvent(const SocketEvent&) = delete;
    SocketEvent& operator=(const SocketEvent&) = delete;

    // Owner thread: creates the event unless it is open; true when it is open.
    bool Open();
    bool IsOpen() const { return m_fd.load(std::memory_order_acquire) >= 0; }
    // Owner thread only; the event must no longer be signalled by anyone.
    void Close();
    // Any thread: wakes the current and every later wait until Clear; nothing before Open.
    void Signal() const;
    // Owner thread: drops a pending signal.
    void Clear() const;
    // Owner thread: waits up to ms for the socket to become readable or the event signalled.
    WaitResult WaitReadable(int socketFd, uint32_t ms) const;

private:
    std::atomic<int> m_fd{-1};
};

class QXVANNIC_API UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket() { Close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A new non-blocking IPv4 datagram socket (an open one is closed first).
    bool Open();
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Handle() const { return m_fd; }

    bool SendTo(uint32_t addressNet, uint16_t port, const void* data, size_t size) const;
    // One datagram, at most capacity bytes; the byte count, or -1 when none is waiting or on
    // failure. The sender's address (network order) and port (host order) are filled in.
    long ReceiveFrom(void* buffer, size_t capacity, uint32_t& fromAddressNet, uint16_t& fromPort) const;

private:
    int m_fd = -1;
};

}  // namespace platform
