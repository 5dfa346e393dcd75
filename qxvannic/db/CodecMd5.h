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
// count (1 to kMaxMessages) messages of at most kMaxShortMessage bytes each.
void DigestMany(int count, const void* const messages[], const size_t lengths[], uint8_t digests[][16]);

}  // namespace CodecMd5
