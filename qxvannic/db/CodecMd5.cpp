#include "db/CodecMd5.h"

#include <cstring>

namespace CodecMd5 {
namespace {

inline uint32_t Rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One padded block per message: the bytes, 0x80, zeros, the bit length little-endian.
void PadBlock(const void* message, size_t length, uint32_t words[16]) {
    uint8_t block[64] = {};
    std::memcpy(block, message, length);
    block[length] = 0x80;
    const uint64_t bits = uint64_t(length) * 8;
    for (int b = 0; b < 8; ++b) block[56 + b] = uint8_t(bits >> (8 * b));
    for (int w = 0; w < 16; ++w) {
        words[w] = uint32_t(block[4 * w]) | (uint32_t(block[4 * w + 1]) << 8) | (uint32_t(block[4 * w + 2]) << 16) |
                   (uint32_t(block[4 * w + 3]) << 24);
    }
}

#define QX_MD5_STEP(f, a, b, c, d, k, t, s)                                \
    a##0 = Rotl(f(b##0, c##0, d##0) + (a##0 + (x0[k] + t)), s) + b##0; \
    a##1 = Rotl(f(b##1, c##1, d##1) + (a##1 + (x1[k] + t)), s) + b##1;

void Transform(const uint32_t (&x)[2][16], uint32_t (&state)[2][4]) {
    const uint32_t* x0 = x[0];
    const uint32_t* x1 = x[1];
    uint32_t a0 = state[0][0], b0 = state[0][1], c0 = state[0][2], d0 = state[0][3];
    uint32_t a1 = state[1][0], b1 = state[1][1], c1 = state[1][2], d1 = state[1][3];
    QX_MD5_STEP(F, a, b, c, d, 0, 0xd76aa478u, 7);
    QX_MD5_STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12);
    QX_MD5_STEP(F, c, d, a, b, 2, 0x242070dbu, 17);
    QX_MD5_STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22);
    QX_MD5_STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7);
    QX_MD5_STEP(F, d, a, b, c, 5, 0x4787c62au, 12);
    QX_MD5_STEP(F, c, d, a, b, 6, 0xa8304613u, 17);
    QX_MD5_STEP(F, b, c, d, a, 7, 0xfd469501u, 22);
    QX_MD5_STEP(F, a, b, c, d, 8, 0x698098d8u, 7);
    QX_MD5_STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12);
    QX_MD5_STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17);
    QX_MD5_STEP(F, b, c, d, a, 11, 0x895cd7beu, 22);
    QX_MD5_STEP(F, a, b, c, d, 12, 0x6b901122u, 7);
    QX_MD5_STEP(F, d, a, b, c, 13, 0xfd987193u, 12);
    QX_MD5_STEP(F, c, d, a, b, 14, 0xa679438eu, 17);
    QX_MD5_STEP(F, b, c, d, a, 15, 0x49b40821u, 22);
    QX_MD5_STEP(G, a, b, c, d, 1, 0xf61e2562u, 5);
    QX_MD5_STEP(G, d, a, b, c, 6, 0xc040b340u, 9);
    QX_MD5_STEP(G, c, d, a, b, 11, 0x265e5a51u, 14);
    QX_MD5_STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20);
    QX_MD5_STEP(G, a, b, c, d, 5, 0xd62f105du, 5);
    QX_MD5_STEP(G, d, a, b, c, 10, 0x02441453u, 9);
    QX_MD5_STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14);
    QX_MD5_STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20);
    QX_MD5_STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5);
    QX_MD5_STEP(G, d, a, b, c, 14, 0xc33707d6u, 9);
    QX_MD5_STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14);
    QX_MD5_STEP(G, b, c, d, a, 8, 0x455a14edu, 20);
    QX_MD5_STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5);
    QX_MD5_STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9);
    QX_MD5_STEP(G, c, d, a, b, 7, 0x676f02d9u, 14);
    QX_MD5_STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20);
    QX_MD5_STEP(H, a, b, c, d, 5, 0xfffa3942u, 4);
    QX_MD5_STEP(H, d, a, b, c, 8, 0x8771f681u, 11);
    QX_MD5_STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16);
    QX_MD5_STEP(H, b, c, d, a, 14, 0xfde5380cu, 23);
    QX_MD5_STEP(H, a, b, c, d, 1, 0xa4beea44u, 4);
    QX_MD5_STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11);
    QX_MD5_STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16);
    QX_MD5_STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23);
    QX_MD5_STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4);
    QX_MD5_STEP(H, d, a, b, c, 0, 0xeaa127fau, 11);
    QX_MD5_STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16);
    QX_MD5_STEP(H, b, c, d, a, 6, 0x04881d05u, 23);
    QX_MD5_STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4);
    QX_MD5_STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11);
    QX_MD5_STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16);
    QX_MD5_STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23);
    QX_MD5_STEP(I, a, b, c, d, 0, 0xf4292244u, 6);
    QX_MD5_STEP(I, d, a, b, c, 7, 0x432aff97u, 10);
    QX_MD5_STEP(I, c, d, a, b, 14, 0xab9423a7u, 15);
    QX_MD5_STEP(I, b, c, d, a, 5, 0xfc93a039u, 21);
    QX_MD5_STEP(I, a, b, c, d, 12, 0x655b59c3u, 6);
    QX_MD5_STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10);
    QX_MD5_STEP(I, c, d, a, b, 10, 0xffeff47du, 15);
    QX_MD5_STEP(I, b, c, d, a, 1, 0x85845dd1u, 21);
    QX_MD5_STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6);
    QX_MD5_STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10);
    QX_MD5_STEP(I, c, d, a, b, 6, 0xa3014314u, 15);
    QX_MD5_STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21);
    QX_MD5_STEP(I, a, b, c, d, 4, 0xf7537e82u, 6);
    QX_MD5_STEP(I, d, a, b, c, 11, 0xbd3af235u, 10);
    QX_MD5_STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15);
    QX_MD5_STEP(I, b, c, d, a, 9, 0xeb86d391u, 21);
    state[0][0] += a0;
    state[0][1] += b0;
    state[0][2] += c0;
    state[0][3] += d0;
    state[1][0] += a1;
    state[1][1] += b1;
    state[1][2] += c1;
    state[1][3] += d1;
}

#undef QX_MD5_STEP

}  // namespace

void DigestPair(const void* first, size_t firstLength, const void* second, size_t secondLength,
                uint8_t firstDigest[16], uint8_t secondDigest[16]) {
    uint32_t x[2][16];
    PadBlock(first, firstLength, x[0]);
    PadBlock(second, secondLength, x[1]);
    uint32_t state[2][4];
    for (auto& s : state) {
        s[0] = 0x67452301u;
        s[1] = 0xefcdab89u;
        s[2] = 0x98badcfeu;
        s[3] = 0x10325476u;
    }
    Transform(x, state);
    uint8_t* out[2] = {firstDigest, secondDigest};
    for (int l = 0; l < 2; ++l) {
        for (int w = 0; w < 4; ++w) {
            for (int b = 0; b < 4; ++b) out[l][4 * w + b] = uint8_t(state[l][w] >> (8 * b));
        }
    }
}

}  // namespace CodecMd5
