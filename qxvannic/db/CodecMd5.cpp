/*
 * Computes MD5 digests of messages short enough for one padded block, several at a time: two in
 * scalar registers, or kMaxMessages in the lanes of vectors. Both ways expand the same list of 64
 * steps. For the lanes, the caller lays out the message words, PadLanes completes the blocks and
 * DigestLanes runs the transform through a process-wide function pointer. That pointer is chosen
 * from the processor's features on first use, and UseLaneInstructions can replace it.
 */
#include "db/CodecMd5.h"

#include <atomic>
#include <cstring>

namespace CodecMd5 {
namespace {

// The helpers below are always inlined into functions built for the vector width they use,
// so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int S, typename V>
__attribute__((always_inline)) inline V Rotl(V v) {
    // S must lie between 1 and 31, since a shift by 32 is undefined; the elements must be unsigned
    // so that zeros come in from the left. Rotl<7> of 0x80000001 is 0x80 | 0x40 = 0xc0.
    return (v << S) | (v >> (32 - S));
}
// A bitwise choice: y where x has a 1, z where it has a 0. With x = 1100, y = 1010 and z = 0110
// the low four bits are 1010.
template <typename V>
__attribute__((always_inline)) inline V F(V x, V y, V z) {
    return (x & y) | (~x & z);
}
// The same choice with z as the selector: x where z is 1, y where it is 0.
template <typename V>
__attribute__((always_inline)) inline V G(V x, V y, V z) {
    return (x & z) | (y & ~z);
}
template <typename V>
__attribute__((always_inline)) inline V H(V x, V y, V z) {
    return x ^ y ^ z;
}
template <typename V>
__attribute__((always_inline)) inline V I(V x, V y, V z) {
    return y ^ (x | ~z);
}

// The 64 steps of the MD5 block function: function, registers, message word, constant, shift.
#define QX_MD5_STEPS(STEP) \
    STEP(F, a, b, c, d, 0, 0xd76aa478u, 7) \
    STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12) \
    STEP(F, c, d, a, b, 2, 0x242070dbu, 17) \
    STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22) \
    STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7) \
    STEP(F, d, a, b, c, 5, 0x4787c62au, 12) \
    STEP(F, c, d, a, b, 6, 0xa8304613u, 17) \
    STEP(F, b, c, d, a, 7, 0xfd469501u, 22) \
    STEP(F, a, b, c, d, 8, 0x698098d8u, 7) \
    STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12) \
    STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17) \
    STEP(F, b, c, d, a, 11, 0x895cd7beu, 22) \
    STEP(F, a, b, c, d, 12, 0x6b901122u, 7) \
    STEP(F, d, a, b, c, 13, 0xfd987193u, 12) \
    STEP(F, c, d, a, b, 14, 0xa679438eu, 17) \
    STEP(F, b, c, d, a, 15, 0x49b40821u, 22) \
    STEP(G, a, b, c, d, 1, 0xf61e2562u, 5) \
    STEP(G, d, a, b, c, 6, 0xc040b340u, 9) \
    STEP(G, c, d, a, b, 11, 0x265e5a51u, 14) \
    STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20) \
    STEP(G, a, b, c, d, 5, 0xd62f105du, 5) \
    STEP(G, d, a, b, c, 10, 0x02441453u, 9) \
    STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14) \
    STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20) \
    STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5) \
    STEP(G, d, a, b, c, 14, 0xc33707d6u, 9) \
    STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14) \
    STEP(G, b, c, d, a, 8, 0x455a14edu, 20) \
    STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5) \
    STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9) \
    STEP(G, c, d, a, b, 7, 0x676f02d9u, 14) \
    STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20) \
    STEP(H, a, b, c, d, 5, 0xfffa3942u, 4) \
    STEP(H, d, a, b, c, 8, 0x8771f681u, 11) \
    STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16) \
    STEP(H, b, c, d, a, 14, 0xfde5380cu, 23) \
    STEP(H, a, b, c, d, 1, 0xa4beea44u, 4) \
    STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11) \
    STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16) \
    STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23) \
    STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4) \
    STEP(H, d, a, b, c, 0, 0xeaa127fau, 11) \
    STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16) \
    STEP(H, b, c, d, a, 6, 0x04881d05u, 23) \
    STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4) \
    STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11) \
    STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16) \
    STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23) \
    STEP(I, a, b, c, d, 0, 0xf4292244u, 6) \
    STEP(I, d, a, b, c, 7, 0x432aff97u, 10) \
    STEP(I, c, d, a, b, 14, 0xab9423a7u, 15) \
    STEP(I, b, c, d, a, 5, 0xfc93a039u, 21) \
    STEP(I, a, b, c, d, 12, 0x655b59c3u, 6) \
    STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10) \
    STEP(I, c, d, a, b, 10, 0xffeff47du, 15) \
    STEP(I, b, c, d, a, 1, 0x85845dd1u, 21) \
    STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6) \
    STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10) \
    STEP(I, c, d, a, b, 6, 0xa3014314u, 15) \
    STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21) \
    STEP(I, a, b, c, d, 4, 0xf7537e82u, 6) \
    STEP(I, d, a, b, c, 11, 0xbd3af235u, 10) \
    STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15) \
    STEP(I, b, c, d, a, 9, 0xeb86d391u, 21)

// The standard MD5 start state. It is also what gets added to the registers after the last step,
// as no message here has a second block.
const uint32_t kInitial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// MD5 words are little-endian.
uint32_t LoadLe32(const uint8_t* p) {
    uint32_t v;
    // A copy instead of a pointer cast, so p needs no alignment. Bytes 01 02 03 04 give
    // 0x04030201.
    std::memcpy(&v, p, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
    return v;
}

void StoreLe32(uint8_t* p, uint32_t v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// The padded block of a message (the bytes, 0x80, zeros, the bit length) into zeroed words;
// words that stay zero are not written.
void PadBlock(const void* message, size_t length, uint32_t words[16]) {
    // The length must be at most 55: the 0x80 byte then lands in word 13 at the latest, and words
    // 14 and 15 stay free for the bit length. At 56 the length would overwrite the end mark.
    const auto* bytes = static_cast<const uint8_t*>(message);
    size_t w = 0;
    for (; 4 * w + 4 <= length; ++w) words[w] = LoadLe32(bytes + 4 * w);
    uint8_t last[4] = {};
    // Takes the 0 to 3 bytes left over, so nothing past the message is read. For 6 bytes, word 0
    // is full, word 1 holds bytes 4 and 5 and then 0x80, and word 14 becomes 48. For 8 bytes
    // nothing is left and word 2 is just 0x80.
    std::memcpy(last, bytes + 4 * w, length - 4 * w);
    last[length - 4 * w] = 0x80;
    words[w] = LoadLe32(last);
    words[14] = uint32_t(length * 8);  // a short message's length fits the low word
}

void PutDigest(const uint32_t state[4], uint8_t digest[16]) {
    for (int w = 0; w < 4; ++w) StoreLe32(digest + 4 * w, state[w]);
}

// Two chains side by side in scalar registers.
#define QX_MD5_PAIR_STEP(f, a, b, c, d, k, t, s)                      \
    a##0 = Rotl<s>(f(b##0, c##0, d##0) + (a##0 + (x0[k] + t))) + b##0; \
    a##1 = Rotl<s>(f(b##1, c##1, d##1) + (a##1 + (x1[k] + t))) + b##1;

// Each step of a chain waits for the one before, but the two chains are independent, so
// interleaving them lets the processor overlap their work.
void TransformPair(const uint32_t (&x)[2][16], uint32_t (&state)[2][4]) {
    const uint32_t* x0 = x[0];
    const uint32_t* x1 = x[1];
    uint32_t a0 = state[0][0], b0 = state[0][1], c0 = state[0][2], d0 = state[0][3];
    uint32_t a1 = state[1][0], b1 = state[1][1], c1 = state[1][2], d1 = state[1][3];
    // The list rotates the register names from step to step, so no values have to be moved. The
    // inner brackets of a step add message word, constant and old register first, as that sum does
    // not wait for the previous step's result.
    QX_MD5_STEPS(QX_MD5_PAIR_STEP)
    state[0][0] += a0;
    state[0][1] += b0;
    state[0][2] += c0;
    state[0][3] += d0;
    state[1][0] += a1;
    state[1][1] += b1;
    state[1][2] += c1;
    state[1][3] += d1;
}

#undef QX_MD5_PAIR_STEP

// kMaxMessages chains in the lanes of vectors: words[w] holds word w of every lane's block,
// digestWords[w] word w of every lane's digest.
typedef uint32_t Lanes __attribute__((vector_size(4 * kMaxMessages)));

// The scalar constant t is spread over all lanes by the vector extension, and each lane wraps
// modulo 2^32 on its own.
#define QX_MD5_LANES_STEP(f, a, b, c, d, k, t, s) a = Rotl<s>(f(b, c, d) + a + x[k] + t) + b;

// Inlined into each wrapper below, so the same source is compiled once for every instruction set.
__attribute__((always_inline)) inline void TransformLanes(const LaneWords words[16], LaneWords digestWords[4]) {
    Lanes x[16];
    // Copying avoids any demand on the alignment of words; it relies on a LaneWords being exactly
    // as large as a Lanes vector.
    std::memcpy(x, words, sizeof x);
    Lanes a = Lanes{} + kInitial[0], b = Lanes{} + kInitial[1], c = Lanes{} + kInitial[2], d = Lanes{} + kInitial[3];
    QX_MD5_STEPS(QX_MD5_LANES_STEP)
    const Lanes state[4] = {a + kInitial[0], b + kInitial[1], c + kInitial[2], d + kInitial[3]};
    std::memcpy(digestWords, state, sizeof state);
}

#undef QX_MD5_LANES_STEP

void TransformLanesPortable(const LaneWords words[16], LaneWords digestWords[4]) { TransformLanes(words, digestWords); }

#if defined(__x86_64__) || defined(__i386__)
// May run only on a processor with AVX-512F, which PickTransformLanes tests; elsewhere it could
// hit an illegal instruction. The same holds for AVX2 below.
__attribute__((target("avx512f"))) void TransformLanesAvx512(const LaneWords words[16], LaneWords digestWords[4]) {
    TransformLanes(words, digestWords);
}
__attribute__((target("avx2"))) void TransformLanesAvx2(const LaneWords words[16], LaneWords digestWords[4]) {
    TransformLanes(words, digestWords);
}
#endif

using TransformLanesFn = void (*)(const LaneWords[16], LaneWords[4]);

// The widest vector instructions the processor has, up to the widest allowed.
TransformLanesFn PickTransformLanes(LaneInstructions widest) {
#if defined(__x86_64__) || defined(__i386__)
    // Tried from wide to narrow: kWidest on a processor with AVX2 but no AVX-512F falls through to
    // the AVX2 version. Outside x86 the argument has no effect.
    if (widest == LaneInstructions::kWidest && __builtin_cpu_supports("avx512f")) return TransformLanesAvx512;
    if (widest != LaneInstructions::kPortable && __builtin_cpu_supports("avx2")) return TransformLanesAvx2;
#endif
    return TransformLanesPortable;
}

std::atomic<TransformLanesFn>& Transform() {
    // A local static is set up on the first call, even when that comes from another file's static
    // initialiser, and C++ makes this thread-safe.
    static std::atomic<TransformLanesFn> transform{PickTransformLanes(LaneInstructions::kWidest)};
    return transform;
}

#undef QX_MD5_STEPS

}  // namespace

void DigestPair(const void* first, size_t firstLength, const void* second, size_t secondLength,
                uint8_t firstDigest[16], uint8_t secondDigest[16]) {
    // PadBlock relies on these zeros for the padding it does not write. The two lengths may
    // differ, as each block is padded by itself.
    uint32_t x[2][16] = {};
    PadBlock(first, firstLength, x[0]);
    PadBlock(second, secondLength, x[1]);
    uint32_t state[2][4];
    for (auto& s : state) std::memcpy(s, kInitial, sizeof kInitial);
    TransformPair(x, state);
    PutDigest(state[0], firstDigest);
    PutDigest(state[1], secondDigest);
}

void PadLanes(LaneWords blocks[16], size_t length, int first, int last) {
    for (int l = first; l < last; ++l) {
        // Fits only lengths that are multiples of 4, up to 52, since the end mark takes the low
        // byte of a whole word. For 24 bytes, word 6 becomes 0x80 and word 14 becomes 192. The
        // other words after the message are not cleared here and must already be zero.
        blocks[length / 4][l] = 0x80;
        blocks[14][l] = uint32_t(length * 8);
    }
}

void DigestLanes(int count, const LaneWords blocks[16], uint8_t digests[][16]) {
    LaneWords digestWords[4];
    // All lanes are computed whatever count is, which must not exceed kMaxMessages. Relaxed order
    // is enough: the versions give equal digests, so seeing a switch late affects only speed.
    Transform().load(std::memory_order_relaxed)(blocks, digestWords);
    for (int l = 0; l < count; ++l) {
        // Turns the layout round, from one word of every lane to the four words of one digest.
        const uint32_t digest[4] = {digestWords[0][l], digestWords[1][l], digestWords[2][l], digestWords[3][l]};
        PutDigest(digest, digests[l]);
    }
}

void UseLaneInstructions(LaneInstructions widest) {
    // Takes effect for the whole process from the next load of the pointer; a transform already
    // running finishes in its old version.
    Transform().store(PickTransformLanes(widest), std::memory_order_relaxed);
}

}  // namespace CodecMd5
