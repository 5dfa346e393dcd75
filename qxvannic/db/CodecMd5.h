#pragma once

#include <cstddef>
#include <cstdint>

// MD5 (RFC 1321) of two short messages at once: the per-page key and IV each take one MD5 of
// a single block, and two independent chains run side by side on one core in little more than
// the time of one.
namespace CodecMd5 {

constexpr size_t kMaxShortMessage = 55;  // bytes that fit one block with the padding

// Both messages at most kMaxShortMessage bytes.
void DigestPair(const void* first, size_t firstLength, const void* second, size_t secondLength,
                uint8_t firstDigest[16], uint8_t secondDigest[16]);

}  // namespace CodecMd5
