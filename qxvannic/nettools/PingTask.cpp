#include "qxvannic/nettools/PingTask.h"

#include <unistd.h>

#include <cstring>

#include "platform/Clock.h"
#include "platform/SystemInfo.h"
#include "qxvannic/CommonUtilsUrl.h"
#include "qxvannic/nettools/DNSUdpQuery.h"
#include "tavrin/CodeConversion.h"

namespace {

const wchar_t kHeaderForAddress[] = L"    正在ping %s 具有32字节的数据：";
const wchar_t kHeaderForName[] = L"    正在ping %s [%s] 具有32字节的数据：";
const wchar_t kHostNotFound[] = L"    Ping 请求找不到主机 %s";
const wchar_t kReplyLine[] = L"    来自 %s 的回复：时间=%dms TTL=%d";
const wchar_t kNoReply[] = L"    超时";

}  // namespace

uint32_t PingContext::NowMs() { return CalibratedTickMs(); }

void PingContext::Open() {
    m_hSocket.Close();
    m_pPacket.reset();
    m_bReady = false;
    m_dwProcessId = static_cast<uint32_t>(::getpid());
    const uint16_t identifier = static_cast<uint16_t>(m_dwProcessId);
    if (!m_hEvent.Open() || !m_hSocket.Open(identifier)) return;
    m_pPacket.reset(new uint8_t[kPacketSize]);
    m_bReady = true;
}

void PingContext::Close() {
    m_pPacket.reset();
    m_bReady = false;
    m_hSocket.Close();
    m_hEvent.Close();
    m_vecLines.clear();
    m_strText.clear();
}

void PingContext::Stop() {
    // The flag is set before the event, so a wait ended by the event finds it set. Open does not
    // clear it, so a Stop that comes before Open still holds.
    m_bStopped.store(true, std::memory_order_release);
    m_hEvent.Signal();
}

void PingContext::BuildEcho(uint8_t* packet, uint16_t identifier, uint16_t sequence, uint32_t sendTime) {
    std::memset(packet, 0, kPacketSize);
    packet[0] = platform::kIcmpEchoRequest;
    std::memcpy(packet + 4, &identifier, sizeof identifier);
    std::memcpy(packet + 6, &sequence, sizeof sequence);
    std::memcpy(packet + 8, &sendTime, sizeof sendTime);
    // The sum runs over its own field, which must be zero at this point; the memset above ensures
    // that each time the buffer is reused.
    const uint16_t checksum = platform::IcmpChecksum(packet, kPacketSize);
    std::memcpy(packet + 2, &checksum, sizeof checksum);
}

bool PingContext::ParseEchoReply(const uint8_t* data, size_t size, uint32_t sourceNet, uint16_t identifier,
                                 uint16_t sequence, uint32_t& sendTime, int& ttl) {
    if (size < 20) return false;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Such a datagram needs at
    // least 32 bytes, to hold the 8-byte ICMP header and the 4-byte send time as well.
    const size_t ipHeader = (data[0] & 0x0F) * 4u;
    if (ipHeader < 20 || size < ipHeader + 12) return false;
    const uint8_t* icmp = data + ipHeader;
    uint16_t id, seq;
    std::memcpy(&id, icmp + 4, sizeof id);
    std::memcpy(&seq, icmp + 6, sizeof seq);
    if (id != identifier || icmp[0] != platform::kIcmpEchoReply || seq != sequence) return false;
    // The reply line names the pinged host: a raw socket sees every host's echo replies.
    if (std::memcmp(data + 12, &sourceNet, sizeof sourceNet) != 0) return false;
    std::memcpy(&sendTime, icmp + 8, sizeof sendTime);
    ttl = data[8];
    return true;
}

bool PingContext::SendEcho(uint32_t addressNet, EchoResult& result) {
    if (!m_bReady || IsStopped()) return false;
    const uint32_t sendTime = NowMs();
    ++m_wSeq;
    const uint16_t identifier = static_cast<uint16_t>(m_dwProcessId);
    BuildEcho(m_pPacket.get(), identifier, m_wSeq, sendTime);
    if (m_hSocket.SendTo(addressNet, m_pPacket.get(), kPacketSize) != platform::IcmpSocket::SendResult::Sent) {
        return false;
    }
    uint8_t buffer[kReceiveSize] = {};
    for (;;) {
        const uint32_t elapsed = NowMs() - sendTime;
        if (elapsed >= kReplyWaitMs) return false;
        size_t size = 0;
        // One wait for the rest of the time: a datagram or a stop ends it early.
        const auto received = m_hSocket.Receive(m_hEvent, kReplyWaitMs - elapsed, buffer, sizeof buffer, size);
        if (received == platform::IcmpSocket::ReceiveResult::Woken ||
            received == platform::IcmpSocket::ReceiveResult::Failed) {
            return false;
        }
        uint32_t echoedTime = 0;
        int ttl = 0;
        if (received == platform::IcmpSocket::ReceiveResult::Received &&
            ParseEchoReply(buffer, size, addressNet, identifier, m_wSeq, echoedTime, ttl)) {
            result.timeMs = NowMs() - echoedTime;
            result.ttl = ttl;
            return true;
        }
    }
}

void PingContext::AddLine(const std::wstring& line) {
    m_strText += line;
    m_vecLines.push_back(line);
}

void PingContext::EchoFourTimes(bool addressValid, uint32_t addressNet, const std::wstring& shownName) {
    for (int i = 0; i < kEchoCount; ++i) {
        EchoResult echo;
        if (addressValid && SendEcho(addressNet, echo)) {
            AddLine(CodeConversion::QxStrFormat(kReplyLine, shownName, static_cast<int>(echo.timeMs), echo.ttl));
        } else {
            AddLine(kNoReply);
        }
        // A stopped run reports its remaining echoes without the pause.
        if (!IsStopped()) platform::Sleep(kEchoGapMs);
    }
}

void PingContext::PingHost(const std::string& target) {
    m_strText.clear();
    m_wSeq = 0;
    if (target.empty()) return;
    const std::wstring wideTarget = CodeConversion::s2t(target, 0);
    uint32_t address = 0;
    if (CommonUtils::IsIpAddress(wideTarget)) {
        AddLine(CodeConversion::QxStrFormat(kHeaderForAddress, wideTarget));
        // A text that IsIpAddress takes but ParseIpv4 rejects keeps its header line and gets four
        // timeout lines.
        const bool valid = platform::ParseIpv4(target, address);
        EchoFourTimes(valid, address, wideTarget);
        return;
    }
    std::string dotted;
    if (!platform::ResolveFirstIpv4(target, dotted) || !platform::ParseIpv4(dotted, address)) {
        AddLine(CodeConversion::QxStrFormat(kHostNotFound, wideTarget));
        return;
    }
    const std::wstring wideDotted = CodeConversion::s2t(dotted, 0);
    AddLine(CodeConversion::QxStrFormat(kHeaderForName, wideTarget, wideDotted));
    EchoFourTimes(true, address, wideDotted);
}

CPingTask::~CPingTask() { m_pingContext.Close(); }

void CPingTask::CancelTask() {
    MarkCancelled();
    m_pingContext.Stop();
}

void CPingTask::RunTask() {
    m_pingContext.Open();
    m_pingContext.PingHost(m_strTarget);
    PostResult(0, CodeConversion::t2utf8(m_pingContext.m_strText), m_pingContext.m_vecLines);
}
