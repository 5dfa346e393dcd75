#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/UdpSocket.h"
#include "tavrin/Export.h"

// IPv4 ICMP sockets that hand every received message in raw form: the IP header, then the ICMP
// message. A raw socket where the process may open one; where raw sockets are refused, a
// datagram ICMP socket, whose echo replies and ICMP error reports are rebuilt in the same form
// (identifiers restored to the caller's). One thread owns the socket (opens, waits, closes it);
// other threads may only signal the event its waits are given.
namespace platform {

// ICMP message types.
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpTimeExceeded = 11;

// RFC 1071 checksum over size bytes (an odd last byte padded with zero), ready to store.
QXVANNIC_API uint16_t IcmpChecksum(const void* data, size_t size);

class QXVANNIC_API IcmpSocket {
public:
    enum class Kind { Closed, Raw, Datagram };
    enum class SendResult { Sent, Unreachable, Failed };
    enum class ReceiveResult { Received, TimedOut, Woken, Failed };

    IcmpSocket() = default;
    ~IcmpSocket() { Close(); }
    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;

    // A new non-blocking socket (an open one is closed first). identifier is the echo
    // identifier as the caller stores it in its requests (bytes 4 and 5).
    bool Open(uint16_t identifier);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    Kind GetKind() const { return m_kind; }

    bool SetTtl(int ttl) const;
    // One ICMP message (starting with its ICMP header) to addressNet (network order); 0.0.0.0
    // names no host and fails. Unreachable: no route to the destination.
    SendResult SendTo(uint32_t addressNet, const void* data, size_t size) const;
    // Waits up to ms for one message, ending early when wake is signalled (Woken). A message
    // longer than capacity is cut; size is the byte count kept.
    ReceiveResult Receive(const SocketEvent& wake, uint32_t ms, uint8_t* buffer, size_t capacity, size_t& size) const;

private:
    enum class ReadResult { Message, Nothing, Broken };
    ReadResult ReadOne(uint8_t* buffer, size_t capacity, size_t& size) const;
    ReadResult ReadDatagramReply(uint8_t* buffer, size_t capacity, size_t& size) const;
    ReadResult ReadErrorReport(uint8_t* buffer, size_t capacity, size_t& size) const;

    int m_fd = -1;
    Kind m_kind = Kind::Closed;
    uint16_t m_identifier = 0;
};

}  // namespace platform
