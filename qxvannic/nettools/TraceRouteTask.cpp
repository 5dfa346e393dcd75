#include "qxvannic/nettools/TraceRouteTask.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/SystemInfo.h"
#include "tavrin/CodeConversion.h"

namespace {

constexpr uint8_t kProbeData = 0x45;
constexpr size_t kIcmpHeaderSize = 8;

const wchar_t kHeaderForAddress[] = L"    通过最多 30 个跃点跟踪到 %s 的路由：";
const wchar_t kHeaderForName[] = L"    通过最多 30 个跃点跟踪到 %s [%s] 的路由：";
const wchar_t kNameNotResolved[] = L"    无法解析目标系统名称 %s";
const wchar_t kHopAnswered[] = L"    %d  TripTime=%d  ip=%s";
const wchar_t kHopSilent[] = L"    %d 请求超时";
const wchar_t kUnreachable[] = L"    无法访问目标系统名称 %s";
const wchar_t kTraceDone[] = L"    跟踪完成";

// The IP header length of the datagram at data, or 0 when size cannot hold it.
size_t IpHeaderLength(const uint8_t* data, size_t size) {
    if (size < 20) return 0;
    const size_t length = (data[0] & 0x0F) * 4u;
    return length >= 20 && length <= size ? length : 0;
}

std::wstring Dotted(uint32_t addressNet) { return CodeConversion::s2t(platform::FormatIpv4(addressNet), 0); }

uint16_t ProcessIdentifier() { return static_cast<uint16_t>(::getpid()); }

// The hop number on standard output, right-aligned in 3 characters. A pipe there whose reader
// has gone fails the write; the SIGPIPE it raises is taken here, not left to end the host.
void ShowHopNumber(int ttl) {
    sigset_t pipeSignal, saved, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    std::printf("%3d", ttl);
    std::fflush(stdout);
    if (!alreadyPending) {
        const timespec now{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

bool ParseIcmpReply(const uint8_t* data, size_t size, TraceProbe& probe) {
    const size_t ipHeader = IpHeaderLength(data, size);
    if (ipHeader == 0 || size < ipHeader + kIcmpHeaderSize) return false;
    const uint8_t* icmp = data + ipHeader;
    const uint8_t* echoed = nullptr;  // the identifier and sequence that came back
    const uint8_t* probed = nullptr;  // the address the answered probe went to
    if (icmp[0] == platform::kIcmpEchoReply) {
        echoed = icmp + 4;
        probed = data + 12;
    } else if (icmp[0] == platform::kIcmpTimeExceeded) {
        const uint8_t* quoted = icmp + kIcmpHeaderSize;
        const size_t quotedHeader = IpHeaderLength(quoted, size - ipHeader - kIcmpHeaderSize);
        if (quotedHeader == 0 || size < ipHeader + kIcmpHeaderSize + quotedHeader + kIcmpHeaderSize) return false;
        echoed = quoted + quotedHeader + 4;
        probed = quoted + 16;
    } else {
        return false;
    }
    // A raw socket sees every host's messages, with identifiers that may equal ours.
    if (std::memcmp(echoed, probe.packet + 4, 4) != 0) return false;
    if (std::memcmp(probed, &probe.destinationNet, sizeof probe.destinationNet) != 0) return false;
    std::memcpy(&probe.hopNet, data + 12, sizeof probe.hopNet);
    probe.tripMs = platform::GetTickCount() - probe.sentTick;
    return true;
}

void CTraceRouteTask::BuildProbe(TraceProbe& probe, uint16_t identifier) {
    // Sequence and checksum are left zero, so a probe must go through NumberProbe before it is
    // sent.
    std::memset(probe.packet, 0, TraceProbe::kSize);
    probe.packet[0] = platform::kIcmpEchoRequest;
    std::memcpy(probe.packet + 4, &identifier, sizeof identifier);
    std::memset(probe.packet + kIcmpHeaderSize, kProbeData, TraceProbe::kSize - kIcmpHeaderSize);
}

void CTraceRouteTask::NumberProbe(TraceProbe& probe, uint16_t sequence) {
    probe.packet[6] = static_cast<uint8_t>(sequence >> 8);
    probe.packet[7] = static_cast<uint8_t>(sequence);
    // The packet is reused from hop to hop, so the previous checksum has to be cleared or it would
    // be summed into the new one.
    probe.packet[2] = probe.packet[3] = 0;
    const uint16_t checksum = platform::IcmpChecksum(probe.packet, TraceProbe::kSize);
    std::memcpy(probe.packet + 2, &checksum, sizeof checksum);
}

void CTraceRouteTask::CancelTask() {
    MarkCancelled();
    // The trace tests this flag between hops, and the event ends a wait for a reply; a cancel
    // needs both to take effect at either point.
    m_bTraceCancelled.store(true, std::memory_order_release);
    m_hWake.Signal();
}

void CTraceRouteTask::RunTask() {
    std::vector<std::wstring> lines;
    TraceRoute(lines, CodeConversion::s2t(m_strTarget, 0));
    PostResult(0, std::string(), lines);
}

void CTraceRouteTask::TraceRoute(std::vector<std::wstring>& lines, const std::wstring& target) {
    const std::string narrowTarget = CodeConversion::t2s(target, 0);
    uint32_t destination = 0;
    if (platform::ParseIpv4(narrowTarget, destination)) {
        lines.push_back(CodeConversion::QxStrFormat(kHeaderForAddress, Dotted(destination)));
    } else {
        std::string dotted;
        if (!platform::ResolveFirstIpv4(narrowTarget, dotted) || !platform::ParseIpv4(dotted, destination)) {
            lines.push_back(CodeConversion::QxStrFormat(kNameNotResolved, target));
            return;
        }
        lines.push_back(CodeConversion::QxStrFormat(kHeaderForName, target, Dotted(destination)));
    }
    if (!m_hWake.Open() || IsTraceCancelled()) return;
    if (!m_hSocket.Open(ProcessIdentifier())) return;
    if (!IsTraceCancelled() && Probe(lines, destination)) lines.push_back(kTraceDone);
    m_hSocket.Close();
}

bool CTraceRouteTask::Probe(std::vector<std::wstring>& lines, uint32_t destinationNet) {
    TraceProbe probe;
    BuildProbe(probe, ProcessIdentifier());
    probe.destinationNet = destinationNet;
    uint16_t probesSent = 0;
    bool reached = false;
    for (int ttl = 1; ttl <= kMaxHops && !reached; ++ttl) {
        if (IsTraceCancelled()) return false;
        m_hSocket.SetTtl(ttl);
        ShowHopNumber(ttl);
        NumberProbe(probe, probesSent++);
        probe.sentTick = platform::GetTickCount();
        const auto sent = m_hSocket.SendTo(destinationNet, probe.packet, TraceProbe::kSize);
        if (sent != platform::IcmpSocket::SendResult::Sent) {
            if (sent == platform::IcmpSocket::SendResult::Unreachable) {
                lines.push_back(CodeConversion::QxStrFormat(kUnreachable, Dotted(destinationNet)));
            }
            return false;
        }
        // Other ICMP traffic reaches the socket too: the hop's time-out counts from the probe.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs);
        for (;;) {
            uint8_t buffer[kReceiveSize];
            size_t size = 0;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto received = left.count() <= 0
                                      ? platform::IcmpSocket::ReceiveResult::TimedOut
                                      : m_hSocket.Receive(m_hWake, static_cast<uint32_t>(left.count()), buffer,
                                                          sizeof buffer, size);
            if (received == platform::IcmpSocket::ReceiveResult::TimedOut) {
                lines.push_back(CodeConversion::QxStrFormat(kHopSilent, ttl));
                break;
            }
            if (received != platform::IcmpSocket::ReceiveResult::Received) return false;
            if (ParseIcmpReply(buffer, size, probe)) {
                lines.push_back(CodeConversion::QxStrFormat(kHopAnswered, ttl, static_cast<int>(probe.tripMs),
                                                            Dotted(probe.hopNet)));
                reached = probe.hopNet == destinationNet;
                break;
            }
        }
    }
    return true;
}
