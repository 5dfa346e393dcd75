#pragma once

#include <cstddef>
#include <cstdint>

// MD5 (RFC 1321) of short messages side by side: the per-page key and IV each take one MD5 of
// a single block, and independent chains run at once on one core, two in scalar registers or
// sixteen in vector lanes, in little more than the time of one.
namespace CodecMd5 {

constexpr size_t kMaxShortMessage = 55;  // bytes that fit one block with the padding
constexpr int kMaxMessages = 16;

// Both messages at most kMaxShortMessage bytes.
void DigestPair(const void* first, size_t firstLength, const void* second, size_t secondLength,
                uint8_t firstDigest[16], uint8_t secondDigest[16]);

// The blocks of up to kMaxMessages messages lane by lane: blocks[w][l] is word w (little-endian)
// of the block of message l.
typedef uint32_t LaneWords[kMaxMessages];
// The padding of messages of length bytes (a multiple of 4, at most 52) in lanes [first, last)
// of blocks whose words past the messages are zero.
void PadLanes(LaneWords blocks[16], size_t length, int first, int last);
// MD5 of the messages in lanes [0, count) of padded blocks.
void DigestLanes(int count, const LaneWords blocks[16], uint8_t digests[][16]);

// The widest vector instructions DigestLanes may use (tests run each path); by default the
// widest the processor has.
enum class LaneInstructions { kWidest, kAvx2, kPortable };
void UseLaneInstructions(LaneInstructions widest);

}  // namespace CodecMd5
