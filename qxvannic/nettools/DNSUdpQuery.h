#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/UdpSocket.h"
#include "tavrin/Export.h"

// Asks one DNS server over UDP port 53 for the A records of a name, without the system
// resolver. One worker thread owns the object; another thread may only Cancel it.
class QXVANNIC_API CDNSUdpQuery {
public:
    static constexpr size_t kPacketSize = 271;     // header, at most 255 name bytes, type, class
    static constexpr size_t kReceiveSize = 1024;
    static constexpr size_t kNameSize = 128;       // decoded name with its terminating zero
    static constexpr size_t kMaxEncodedName = 255;
    static constexpr size_t kMaxLabel = 63;
    static constexpr uint32_t kReplyWaitMs = 1500;
    static constexpr uint16_t kDnsPort = 53;

    // What a received datagram (from the right server and port) turned out to be.
    enum class ReplyCheck { Ignored, Accepted, Malformed };

    CDNSUdpQuery();  // holds no descriptor until the first Reset
    ~CDNSUdpQuery();
    CDNSUdpQuery(const CDNSUdpQuery&) = delete;
    CDNSUdpQuery& operator=(const CDNSUdpQuery&) = delete;

    // Owner thread, at the start of every run: a new socket, packet buffer and query id; clears
    // an earlier Cancel. False (not ready) once Close has run.
    bool Reset();
    // Owner thread: closes the socket, frees the buffer, closes the event.
    void Close();
    // Owner thread: closes the socket only.
    void CloseSocket();
    // Any thread: the run in progress stops at once (a send fails, a wait ends); the owner
    // closes the socket afterwards. Lasts until the next Reset.
    void Cancel();
    bool IsReady() const { return m_bReady; }
    bool IsCancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    // Replaces addresses with the reply's A records as dotted texts, in answer order; on
    // failure addresses is left alone. serverNet is the server's IPv4 address in network order.
    bool Resolve(uint32_t serverNet, const std::string& name, std::vector<std::string>& addresses);

    // The id of the last question sent (a fresh random value per question).
    uint16_t QueryId() const { return m_wQueryId; }

    // name at '.' into length-prefixed labels and a zero byte; empty labels are skipped. Fails
    // when outSize < name length + 2, when a label is longer than 63 bytes or there is none.
    static bool EncodeLabels(const std::string& name, uint8_t* out, size_t outSize, size_t& written);
    // One name at pos, reading nothing at or beyond end. consumed counts the bytes up to and
    // including the zero byte or the first compression pointer. Without message a pointer fails.
    static bool DecodeLabels(const uint8_t* pos, const uint8_t* end, size_t& consumed, char* out, size_t outSize,
                             const uint8_t* message);
    // Checks a reply to the question for name with id, and collects its A addresses (network
    // order). Everything after the source test of a received datagram.
    static ReplyCheck CheckReply(const uint8_t* data, size_t size, uint16_t id, const std::string& name,
                                 std::vector<uint32_t>& addresses);

private:
    bool RunQuery(uint32_t serverNet, const std::string& name, std::vector<uint32_t>& addresses);
    bool SendQuestion(uint32_t serverNet, const std::string& name);
    bool ReceiveAnswer(uint32_t serverNet, const std::string& name, std::vector<uint32_t>& addresses);

    bool m_bReady = false;
    platform::UdpSocket m_hSocket;
    platform::SocketEvent m_hEvent;
    uint16_t m_wQueryId = 0;
    std::unique_ptr<uint8_t[]> m_pPacket;
    std::atomic<bool> m_cancelled{false};
    bool m_bClosed = false;
};

// The reply wait's millisecond clock: the tick count at its first use plus the time elapsed
// since then on a clock that test clocks do not move.
QXVANNIC_API uint32_t CalibratedTickMs();
