#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/IcmpSocket.h"
#include "platform/UdpSocket.h"
#include "qxvannic/nettools/NetToolTask.h"

// One probe of a trace and what answered it.
struct QXVANNIC_API TraceProbe {
    static constexpr size_t kSize = 40;
    uint8_t packet[kSize] = {};
    uint32_t destinationNet = 0;  // the traced address, network order
    uint32_t sentTick = 0;  // tick count just before sending
    uint32_t hopNet = 0;    // the answering address, network order
    uint32_t tripMs = 0;
};

// True when the IP datagram of size bytes answers the probe: an echo reply from its destination
// carrying its identifier and sequence, or a time-exceeded message quoting them and its
// destination. Fills in hop and trip time.
QXVANNIC_API bool ParseIcmpReply(const uint8_t* data, size_t size, TraceProbe& probe);

// Traces the route to the target (an IPv4 text or a host name) with ICMP echoes whose TTL
// rises from 1 to at most 30, and posts 0, "" and the output lines; also when cancelled while
// it runs.
class QXVANNIC_API CTraceRouteTask : public CNetToolTask {
public:
    static constexpr int kMaxHops = 30;
    static constexpr uint32_t kReceiveTimeoutMs = 3000;
    static constexpr size_t kReceiveSize = 1024;

    CTraceRouteTask() = default;

    void RunTask() override;
    void CancelTask() override;

    // The probe for TTL-independent fields: type 8, the identifier, 32 bytes of 0x45.
    static void BuildProbe(TraceProbe& probe, uint16_t identifier);
    // Sets the big-endian sequence and the checksum.
    static void NumberProbe(TraceProbe& probe, uint16_t sequence);

private:
    bool IsTraceCancelled() const { return m_bTraceCancelled.load(std::memory_order_acquire); }
    void TraceRoute(std::vector<std::wstring>& lines, const std::wstring& target);
    // The probes themselves, once the socket is set up; false when the trace ended early.
    bool Probe(std::vector<std::wstring>& lines, uint32_t destinationNet);

    platform::IcmpSocket m_hSocket;
    std::atomic<bool> m_bTraceCancelled{false};
    platform::SocketEvent m_hWake;  // signalled by CancelTask
};
