#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/IcmpSocket.h"
#include "platform/UdpSocket.h"
#include "qxvannic/nettools/NetToolTask.h"

// Four ICMP echoes to one IPv4 host, 500 ms apart, and the output lines that tell how they went.
// The worker thread owns it; Stop may come from any thread.
struct QXVANNIC_API PingContext {
    static constexpr size_t kPacketSize = 44;
    static constexpr size_t kReceiveSize = 256;
    static constexpr int kEchoCount = 4;
    static constexpr uint32_t kEchoGapMs = 500;
    static constexpr uint32_t kReplyWaitMs = 2000;

    struct EchoResult {
        uint32_t timeMs = 0;
        int ttl = 0;
    };

    PingContext() = default;  // holds no descriptor until opened
    ~PingContext() { Close(); }
    PingContext(const PingContext&) = delete;
    PingContext& operator=(const PingContext&) = delete;

    void Open();
    void Close();
    void PingHost(const std::string& target);
    bool SendEcho(uint32_t addressNet, EchoResult& result);
    // Any thread: the run sends nothing more and its waits end at once.
    void Stop();
    bool IsStopped() const { return m_bStopped.load(std::memory_order_acquire); }

    static uint32_t NowMs();
    // The echo request: type 8, the identifier, the sequence and the send time in the machine's
    // own byte order, 32 zero bytes, the checksum.
    static void BuildEcho(uint8_t* packet, uint16_t identifier, uint16_t sequence, uint32_t sendTime);
    // True when data (an IP datagram of size bytes) is the echo reply from sourceNet (network
    // order) to identifier and sequence; gives the send time it carries and its TTL.
    static bool ParseEchoReply(const uint8_t* data, size_t size, uint32_t sourceNet, uint16_t identifier,
                               uint16_t sequence, uint32_t& sendTime, int& ttl);

    platform::IcmpSocket m_hSocket;
    platform::SocketEvent m_hEvent;
    uint32_t m_dwProcessId = 0;
    std::unique_ptr<uint8_t[]> m_pPacket;
    bool m_bReady = false;
    uint16_t m_wSeq = 0;
    std::wstring m_strText;
    std::vector<std::wstring> m_vecLines;

private:
    void AddLine(const std::wstring& line);
    void EchoFourTimes(bool addressValid, uint32_t addressNet, const std::wstring& shownName);

    std::atomic<bool> m_bStopped{false};
};

// Pings the target (an IPv4 text or a host name) and posts 0, the lines run together as UTF-8
// and the lines; also when cancelled while it runs.
class QXVANNIC_API CPingTask : public CNetToolTask {
public:
    CPingTask() = default;
    ~CPingTask() override;

    void RunTask() override;
    void CancelTask() override;

private:
    PingContext m_pingContext;
};
