#include "qxvannic/nettools/DNSUdpQuery.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <random>

#include "platform/Clock.h"

namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kFlagsRecursive = 0x0100;
// Leaves out the authoritative and recursion-available bits, which may differ between servers.
// Flags 0x8180 mask to 0x8100 and match; 0x8183 (no such name) gives 0x8103 and a truncated 0x8380
// gives 0x8300, so neither does.
constexpr uint16_t kReplyMask = 0xFB7F;
constexpr uint16_t kReplyExpected = 0x8100;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kClassIn = 1;
constexpr int kMaxPointerHops = 32;

uint16_t ReadBig16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void WriteBig16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

uint16_t RandomQueryId() {
    uint16_t id = 0;
    // A failed or short read falls through to the standard library's device.
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
    std::random_device device;
    return static_cast<uint16_t>(device());
}

// The same bytes, ASCII letters compared without case (length bytes are below 64: no letters).
bool SameBytesIgnoringCase(const uint8_t* a, const uint8_t* b, size_t size) {
    const auto lower = [](uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    for (size_t i = 0; i < size; ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The platform tick is read once and advanced by the steady clock. The 32-bit value may wrap, so
// compare two readings by unsigned subtraction, as ReceiveAnswer does.
uint32_t CalibratedTickMs() {
    struct Origin {
        uint32_t tick = platform::GetTickCount();
        std::chrono::steady_clock::time_point time = std::chrono::steady_clock::now();
    };
    static const Origin origin;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin.time);
    return origin.tick + static_cast<uint32_t>(elapsed.count());
}

CDNSUdpQuery::CDNSUdpQuery() = default;

CDNSUdpQuery::~CDNSUdpQuery() { Close(); }

bool CDNSUdpQuery::Reset() {
    m_hSocket.Close();
    m_pPacket.reset();
    m_bReady = false;
    if (m_bClosed || !m_hEvent.Open()) return false;
    m_cancelled.store(false, std::memory_order_release);
    m_hEvent.Clear();
    if (!m_hSocket.Open()) return false;
    m_pPacket.reset(new uint8_t[kPacketSize]);
    m_wQueryId = RandomQueryId();
    m_bReady = true;
    return true;
}

void CDNSUdpQuery::Close() {
    m_hSocket.Close();
    m_pPacket.reset();
    m_bReady = false;
    m_hEvent.Close();
    m_bClosed = true;
}

void CDNSUdpQuery::CloseSocket() {
    // The buffer and m_bReady stay as they are; RunQuery's check of the socket is what refuses
    // further queries until the next Reset.
    m_hSocket.Close();
}

void CDNSUdpQuery::Cancel() {
    // Stays set until the next Reset, so later queries fail too, not just the one now waiting.
    m_cancelled.store(true, std::memory_order_release);
    m_hEvent.Signal();
}

bool CDNSUdpQuery::Resolve(uint32_t serverNet, const std::string& name, std::vector<std::string>& addresses) {
    // Collected apart, so the caller's list is left untouched when the query fails.
    std::vector<uint32_t> found;
    if (!RunQuery(serverNet, name, found)) return false;
    addresses.clear();
    for (uint32_t address : found) addresses.push_back(platform::FormatIpv4(address));
    return true;
}

bool CDNSUdpQuery::RunQuery(uint32_t serverNet, const std::string& name, std::vector<uint32_t>& addresses) {
    if (!m_bReady || !m_pPacket || !m_hSocket.IsOpen() || name.empty()) return false;
    if (!SendQuestion(serverNet, name)) return false;
    return ReceiveAnswer(serverNet, name, addresses);
}

bool CDNSUdpQuery::SendQuestion(uint32_t serverNet, const std::string& name) {
    if (IsCancelled()) return false;
    std::vector<uint8_t> encoded(name.size() + 2);
    size_t n = 0;
    if (!EncodeLabels(name, encoded.data(), encoded.size(), n) || n > kMaxEncodedName) return false;

    uint8_t* packet = m_pPacket.get();
    std::memset(packet, 0, kPacketSize);
    // A new id for each question makes a late reply to an earlier one on the same socket count as
    // ignored.
    m_wQueryId = RandomQueryId();
    std::memcpy(packet, &m_wQueryId, sizeof m_wQueryId);  // the machine's own byte order
    WriteBig16(packet + 2, kFlagsRecursive);
    // One question; the memset has left the other three record counts at zero.
    WriteBig16(packet + 4, 1);
    std::memcpy(packet + kHeaderSize, encoded.data(), n);
    WriteBig16(packet + kHeaderSize + n, kTypeA);
    WriteBig16(packet + kHeaderSize + n + 2, kClassIn);
    // Header, encoded name, then two bytes each for type and class: "a.b" makes 12 + 5 + 4 = 21
    // bytes.
    return m_hSocket.SendTo(serverNet, kDnsPort, packet, kHeaderSize + n + 4);
}

bool CDNSUdpQuery::ReceiveAnswer(uint32_t serverNet, const std::string& name, std::vector<uint32_t>& addresses) {
    const uint32_t start = CalibratedTickMs();
    addresses.clear();
    uint8_t buffer[kReceiveSize];
    for (;;) {
        if (IsCancelled()) return false;
        const uint32_t elapsed = CalibratedTickMs() - start;
        if (elapsed > kReplyWaitMs) return false;
        // One wait for the rest of the time: a datagram or a cancel ends it early.
        const auto waited = m_hEvent.WaitReadable(m_hSocket.Handle(), kReplyWaitMs - elapsed + 1);
        if (waited == platform::SocketEvent::WaitResult::Signalled ||
            waited == platform::SocketEvent::WaitResult::Failed) {
            return false;
        }
        if (waited == platform::SocketEvent::WaitResult::Readable) {
            std::memset(buffer, 0, sizeof buffer);
            uint32_t fromAddress = 0;
            uint16_t fromPort = 0;
            const long received = m_hSocket.ReceiveFrom(buffer, sizeof buffer, fromAddress, fromPort);
            if (received > 0 && fromAddress == serverNet && fromPort == kDnsPort) {
                const ReplyCheck check = CheckReply(buffer, static_cast<size_t>(received), m_wQueryId, name, addresses);
                if (check == ReplyCheck::Accepted) return true;
                if (check == ReplyCheck::Malformed) {
                    addresses.clear();
                    return false;
                }
            }
        }
    }
}

bool CDNSUdpQuery::EncodeLabels(const std::string& name, uint8_t* out, size_t outSize, size_t& written) {
    written = 0;
    // Each label's length byte takes the place of a dot, which leaves two extra bytes for the
    // first length and the final zero: "a.b" becomes 1 a 1 b 0.
    if (!out || outSize < name.size() + 2) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const size_t length = dot - start;
        if (length > kMaxLabel) return false;
        if (length > 0) {
            out[written++] = static_cast<uint8_t>(length);
            std::memcpy(out + written, name.data() + start, length);
            written += length;
        }
        start = dot + 1;
    }
    // A name that is empty or made only of dots has no label to ask for.
    if (written == 0) return false;
    out[written++] = 0;
    return true;
}

// Writes the dotted name to out, terminated only on success. consumed counts the bytes the name
// takes at pos itself: up to its zero byte or through its first pointer, not what lies behind the
// pointer.
bool CDNSUdpQuery::DecodeLabels(const uint8_t* pos, const uint8_t* end, size_t& consumed, char* out, size_t outSize,
                                const uint8_t* message) {
    consumed = 0;
    if (!pos || !out || outSize == 0) return false;
    const uint8_t* p = pos;
    bool jumped = false;
    int hops = 0;
    size_t length = 0;
    for (;;) {
        if (p >= end) return false;
        const uint8_t b = *p;
        if (b == 0) {
            if (!jumped) consumed = static_cast<size_t>(p + 1 - pos);
            break;
        }
        if ((b & 0xC0) != 0) {
            // Without the message start there is nothing to resolve an offset against, so a
            // pointer fails the decoding.
            if (!message || end - p < 2) return false;
            // The low 14 bits are an offset from the message start: C0 0C points to byte 12, the
            // name right after the header, and consumes 2 bytes.
            const size_t offset = (static_cast<size_t>(b & 0x3F) << 8) | p[1];
            if (!jumped) consumed = static_cast<size_t>(p + 2 - pos);
            jumped = true;
            // Pointers may lead forwards, backwards or to themselves; this count is what ends a
            // loop.
            if (++hops > kMaxPointerHops) return false;
            if (offset >= static_cast<size_t>(end - message)) return false;
            p = message + offset;
            continue;
        }
        if (static_cast<size_t>(end - p) < 1u + b) return false;
        // Room for a dot before every label but the first, and for the terminator: after "www" a
        // label of 7 needs 3 + 1 + 7 + 1 = 12.
        const size_t needed = length + (length > 0 ? 1 : 0) + b + 1;
        if (needed > outSize) return false;
        if (length > 0) out[length++] = '.';
        std::memcpy(out + length, p + 1, b);
        length += b;
        p += 1 + b;
    }
    out[length] = '\0';
    return true;
}

CDNSUdpQuery::ReplyCheck CDNSUdpQuery::CheckReply(const uint8_t* data, size_t size, uint16_t id,
                                                  const std::string& name, std::vector<uint32_t>& addresses) {
    addresses.clear();
    if (!data || size < kHeaderSize) return ReplyCheck::Ignored;
    uint16_t replyId;
    std::memcpy(&replyId, data, sizeof replyId);
    if (replyId != id) return ReplyCheck::Ignored;
    if ((ReadBig16(data + 2) & kReplyMask) != kReplyExpected) return ReplyCheck::Ignored;
    const uint16_t questions = ReadBig16(data + 4);
    const uint16_t answers = ReadBig16(data + 6);
    if (answers == 0) return ReplyCheck::Ignored;

    const uint8_t* const end = data + size;
    const uint8_t* p = data + kHeaderSize;
    char decoded[kNameSize];
    // The question must come back as it was sent, label by label.
    std::vector<uint8_t> asked(name.size() + 2);
    size_t askedSize = 0;
    bool echoed = questions == 1 && EncodeLabels(name, asked.data(), asked.size(), askedSize);
    for (uint16_t i = 0; i < questions; ++i) {
        size_t consumed = 0;
        if (!DecodeLabels(p, end, consumed, decoded, sizeof decoded, nullptr)) return ReplyCheck::Malformed;
        if (consumed != askedSize || !SameBytesIgnoringCase(p, asked.data(), consumed)) echoed = false;
        p += consumed;
        if (end - p < 4) return ReplyCheck::Malformed;
        if (ReadBig16(p) != kTypeA || ReadBig16(p + 2) != kClassIn) echoed = false;
        p += 4;
    }
    if (!echoed) return ReplyCheck::Ignored;

    for (uint16_t i = 0; i < answers; ++i) {
        size_t consumed = 0;
        if (!DecodeLabels(p, end, consumed, decoded, sizeof decoded, data)) return ReplyCheck::Malformed;
        p += consumed;
        if (end - p < 10) return ReplyCheck::Malformed;
        const uint16_t type = ReadBig16(p);
        const uint16_t rdLength = ReadBig16(p + 8);
        p += 10;
        if (static_cast<size_t>(end - p) < rdLength) return ReplyCheck::Malformed;
        if (type == kTypeA) {
            if (rdLength < 4) return ReplyCheck::Malformed;
            uint32_t address;
            std::memcpy(&address, p, sizeof address);
            addresses.push_back(address);
        } else if (type == kTypeCname) {
            if (!DecodeLabels(p, end, consumed, decoded, sizeof decoded, data) || consumed > rdLength)
                return ReplyCheck::Malformed;
        }
        p += rdLength;
    }
    return ReplyCheck::Accepted;
}
