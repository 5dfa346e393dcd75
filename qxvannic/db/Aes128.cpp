#include "db/Aes128.h"

#include <atomic>
#include <cstring>
#include <new>

#include <openssl/evp.h>

#if defined(__x86_64__) || defined(__i386__)
#define QX_HAVE_AES_INSTRUCTIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

std::atomic<bool> g_useHardware{true};
std::atomic<bool> g_useWide{true};

bool HardwareAes() {
#ifdef QX_HAVE_AES_INSTRUCTIONS
    static const bool present = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return present && g_useHardware.load();
#else
    return false;
#endif
}

#ifdef QX_HAVE_AES_INSTRUCTIONS
// VAES: leaf 7, ECX bit 9 (read directly: not every compiler's feature test knows it).
bool HasVaes() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & (1u << 9)) != 0;
}
#endif

// AES instructions on 512-bit vectors: four blocks per instruction.
bool WideAes() {
#ifdef QX_HAVE_AES_INSTRUCTIONS
    static const bool present = __builtin_cpu_supports("avx512f") && HasVaes();
    return present && g_useWide.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

const EVP_CIPHER* Aes128Cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return cipher;
}

#ifdef QX_HAVE_AES_INSTRUCTIONS
#define QX_AES_TARGET __attribute__((target("aes,sse2")))

QX_AES_TARGET inline __m128i ExpandStep(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    // Running XOR of the four words, in two shifts.
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
    return _mm_xor_si128(key, assist);
}

// The schedules of N keys side by side: the steps of one key depend on each other, those of
// different keys do not.
template <int N>
QX_AES_TARGET void HardwareExpand(const uint8_t (*keys)[16], uint8_t (*out)[11][16]) {
    __m128i k[N];
    for (int j = 0; j < N; ++j) {
        k[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys[j]));
        _mm_store_si128(reinterpret_cast<__m128i*>(out[j][0]), k[j]);
    }
#define QX_EXPAND_ROUND(i, rcon)                                                \
    for (int j = 0; j < N; ++j) {                                               \
        k[j] = ExpandStep(k[j], _mm_aeskeygenassist_si128(k[j], rcon));         \
        _mm_store_si128(reinterpret_cast<__m128i*>(out[j][i]), k[j]);           \
    }
    QX_EXPAND_ROUND(1, 0x01)
    QX_EXPAND_ROUND(2, 0x02)
    QX_EXPAND_ROUND(3, 0x04)
    QX_EXPAND_ROUND(4, 0x08)
    QX_EXPAND_ROUND(5, 0x10)
    QX_EXPAND_ROUND(6, 0x20)
    QX_EXPAND_ROUND(7, 0x40)
    QX_EXPAND_ROUND(8, 0x80)
    QX_EXPAND_ROUND(9, 0x1b)
    QX_EXPAND_ROUND(10, 0x36)
#undef QX_EXPAND_ROUND
}

// The equivalent inverse cipher's schedule: reversed, middle keys through InvMixColumns.
QX_AES_TARGET void HardwareInvert(uint8_t (*keys)[16]) {
    __m128i k[11];
    for (int i = 0; i < 11; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(keys[i]));
    _mm_store_si128(reinterpret_cast<__m128i*>(keys[0]), k[10]);
    for (int i = 1; i < 10; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(keys[i]), _mm_aesimc_si128(k[10 - i]));
    _mm_store_si128(reinterpret_cast<__m128i*>(keys[10]), k[0]);
}

QX_AES_TARGET void HardwareCbcEncrypt(const uint8_t (*keys)[16], uint8_t* iv, const uint8_t* in, uint8_t* out, int blocks) {
    __m128i k[11];
    for (int i = 0; i < 11; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(keys[i]));
    __m128i chain = _mm_load_si128(reinterpret_cast<const __m128i*>(iv));
    for (int b = 0; b < blocks; ++b) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), chain);
        x = _mm_xor_si128(x, k[0]);
        for (int r = 1; r < 10; ++r) x = _mm_aesenc_si128(x, k[r]);
        chain = _mm_aesenclast_si128(x, k[10]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), chain);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(iv), chain);
}

// Four blocks at a time: CBC decryption has no chain between the block ciphers.
QX_AES_TARGET void HardwareCbcDecrypt(const uint8_t (*keys)[16], uint8_t* iv, const uint8_t* in, uint8_t* out, int blocks) {
    __m128i k[11];
    for (int i = 0; i < 11; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(keys[i]));
    __m128i chain = _mm_load_si128(reinterpret_cast<const __m128i*>(iv));
    int b = 0;
    for (; b + 4 <= blocks; b += 4) {
        const auto* src = reinterpret_cast<const __m128i*>(in + 16 * b);
        const __m128i c0 = _mm_loadu_si128(src), c1 = _mm_loadu_si128(src + 1);
        const __m128i c2 = _mm_loadu_si128(src + 2), c3 = _mm_loadu_si128(src + 3);
        __m128i x0 = _mm_xor_si128(c0, k[0]), x1 = _mm_xor_si128(c1, k[0]);
        __m128i x2 = _mm_xor_si128(c2, k[0]), x3 = _mm_xor_si128(c3, k[0]);
        for (int r = 1; r < 10; ++r) {
            x0 = _mm_aesdec_si128(x0, k[r]);
            x1 = _mm_aesdec_si128(x1, k[r]);
            x2 = _mm_aesdec_si128(x2, k[r]);
            x3 = _mm_aesdec_si128(x3, k[r]);
        }
        auto* dst = reinterpret_cast<__m128i*>(out + 16 * b);
        _mm_storeu_si128(dst, _mm_xor_si128(_mm_aesdeclast_si128(x0, k[10]), chain));
        _mm_storeu_si128(dst + 1, _mm_xor_si128(_mm_aesdeclast_si128(x1, k[10]), c0));
        _mm_storeu_si128(dst + 2, _mm_xor_si128(_mm_aesdeclast_si128(x2, k[10]), c1));
        _mm_storeu_si128(dst + 3, _mm_xor_si128(_mm_aesdeclast_si128(x3, k[10]), c2));
        chain = c3;
    }
    for (; b < blocks; ++b) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
        __m128i x = _mm_xor_si128(c, k[0]);
        for (int r = 1; r < 10; ++r) x = _mm_aesdec_si128(x, k[r]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm_xor_si128(_mm_aesdeclast_si128(x, k[10]), chain));
        chain = c;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(iv), chain);
}

// Sixteen blocks at a time in four 512-bit vectors of four blocks; gives the blocks done
// (whole groups of sixteen), the rest is left to HardwareCbcDecrypt.
__attribute__((target("vaes,avx512f"))) int WideCbcDecrypt(const uint8_t (*keys)[16], uint8_t* iv, const uint8_t* in,
                                                          uint8_t* out, int blocks) {
    // Each round key in all four blocks of a vector. (The zero-masked forms of the intrinsics
    // keep GCC 12's headers from reading an undefined source.)
    __m512i k[11];
    for (int i = 0; i < 11; ++i) {
        k[i] = _mm512_maskz_broadcast_i32x4(0xffff, _mm_load_si128(reinterpret_cast<const __m128i*>(keys[i])));
    }
    // The top block of previous is the ciphertext block before the group.
    __m512i previous = _mm512_maskz_broadcast_i32x4(0xffff, _mm_load_si128(reinterpret_cast<const __m128i*>(iv)));
    int b = 0;
    for (; b + 16 <= blocks; b += 16) {
        const auto* src = reinterpret_cast<const __m512i*>(in + 16 * b);
        const __m512i c0 = _mm512_loadu_si512(src), c1 = _mm512_loadu_si512(src + 1);
        const __m512i c2 = _mm512_loadu_si512(src + 2), c3 = _mm512_loadu_si512(src + 3);
        __m512i x0 = _mm512_xor_si512(c0, k[0]), x1 = _mm512_xor_si512(c1, k[0]);
        __m512i x2 = _mm512_xor_si512(c2, k[0]), x3 = _mm512_xor_si512(c3, k[0]);
        for (int r = 1; r < 10; ++r) {
            x0 = _mm512_aesdec_epi128(x0, k[r]);
            x1 = _mm512_aesdec_epi128(x1, k[r]);
            x2 = _mm512_aesdec_epi128(x2, k[r]);
            x3 = _mm512_aesdec_epi128(x3, k[r]);
        }
        // Each block's ciphertext predecessor: the top block of the vector before, then the
        // three lower blocks of its own.
        const __m512i p0 = _mm512_maskz_alignr_epi64(0xff, c0, previous, 6);
        const __m512i p1 = _mm512_maskz_alignr_epi64(0xff, c1, c0, 6);
        const __m512i p2 = _mm512_maskz_alignr_epi64(0xff, c2, c1, 6);
        const __m512i p3 = _mm512_maskz_alignr_epi64(0xff, c3, c2, 6);
        auto* dst = reinterpret_cast<__m512i*>(out + 16 * b);
        _mm512_storeu_si512(dst, _mm512_xor_si512(_mm512_aesdeclast_epi128(x0, k[10]), p0));
        _mm512_storeu_si512(dst + 1, _mm512_xor_si512(_mm512_aesdeclast_epi128(x1, k[10]), p1));
        _mm512_storeu_si512(dst + 2, _mm512_xor_si512(_mm512_aesdeclast_epi128(x2, k[10]), p2));
        _mm512_storeu_si512(dst + 3, _mm512_xor_si512(_mm512_aesdeclast_epi128(x3, k[10]), p3));
        previous = c3;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(iv), _mm512_maskz_extracti32x4_epi32(0xf, previous, 3));
    return b;
}

#define QX_WIDE_AES_TARGET __attribute__((target("vaes,avx512f")))

// InvMixColumns of four round keys: a last encryption round (SubBytes, ShiftRows) undone by a
// middle decryption round (InvShiftRows, InvSubBytes, InvMixColumns), both with zero keys.
QX_WIDE_AES_TARGET inline __m512i InvMixColumns4(__m512i x) {
    const __m512i zero = _mm512_setzero_si512();
    return _mm512_aesdec_epi128(_mm512_aesenclast_epi128(x, zero), zero);
}

// Round key i of four keys into slot of their schedules.
QX_WIDE_AES_TARGET inline void PutRoundKeys4(__m512i k, uint8_t (*schedules)[11][16], int slot) {
    _mm_store_si128(reinterpret_cast<__m128i*>(schedules[0][slot]), _mm512_maskz_extracti32x4_epi32(0xf, k, 0));
    _mm_store_si128(reinterpret_cast<__m128i*>(schedules[1][slot]), _mm512_maskz_extracti32x4_epi32(0xf, k, 1));
    _mm_store_si128(reinterpret_cast<__m128i*>(schedules[2][slot]), _mm512_maskz_extracti32x4_epi32(0xf, k, 2));
    _mm_store_si128(reinterpret_cast<__m128i*>(schedules[3][slot]), _mm512_maskz_extracti32x4_epi32(0xf, k, 3));
}

// The schedules of 4 * groups keys, four in each 512-bit vector; for decryption those of the
// equivalent inverse cipher. The AES round stands in for aeskeygenassist: with the rotated
// last word in all four columns ShiftRows changes nothing, so a last round keyed with rcon
// gives SubWord(RotWord(w3)) ^ rcon in every word.
QX_WIDE_AES_TARGET void WideExpand(int groups, const uint8_t (*keys)[16], bool decrypt, uint8_t (*out)[11][16]) {
    static const int kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    for (int g = 0; g < groups; ++g) {
        uint8_t(*schedules)[11][16] = out + 4 * g;
        __m512i k = _mm512_loadu_si512(keys + 4 * g);
        PutRoundKeys4(k, schedules, decrypt ? 10 : 0);
        for (int round = 1; round <= 10; ++round) {
            const __m512i last = _mm512_maskz_shuffle_epi32(0xffff, k, _MM_PERM_DDDD);
            const __m512i rotated = _mm512_maskz_ror_epi32(0xffff, last, 8);
            const __m512i assist = _mm512_aesenclast_epi128(rotated, _mm512_set1_epi32(kRcon[round - 1]));
            // Running XOR of the four words, in two shifts by one and two words (zeros shifted in).
            k = _mm512_xor_si512(k, _mm512_maskz_shuffle_epi32(0xeeee, k, _MM_PERM_CBAA));
            k = _mm512_xor_si512(k, _mm512_maskz_shuffle_epi32(0xcccc, k, _MM_PERM_BAAA));
            k = _mm512_xor_si512(k, assist);
            if (!decrypt) {
                PutRoundKeys4(k, schedules, round);
            } else {
                PutRoundKeys4(round < 10 ? InvMixColumns4(k) : k, schedules, 10 - round);
            }
        }
    }
}
#else
// Never called: objects use OpenSSL when the processor has no AES instructions.
template <int N>
void HardwareExpand(const uint8_t (*)[16], uint8_t (*)[11][16]) {}
void HardwareInvert(uint8_t (*)[16]) {}
void HardwareCbcEncrypt(const uint8_t (*)[16], uint8_t*, const uint8_t*, uint8_t*, int) {}
void HardwareCbcDecrypt(const uint8_t (*)[16], uint8_t*, const uint8_t*, uint8_t*, int) {}
int WideCbcDecrypt(const uint8_t (*)[16], uint8_t*, const uint8_t*, uint8_t*, int) { return 0; }
void WideExpand(int, const uint8_t (*)[16], bool, uint8_t (*)[11][16]) {}
#endif

}  // namespace

void CAes128::UseHardware(bool enabled) { g_useHardware = enabled; }

void CAes128::UseWideInstructions(bool enabled) { g_useWide = enabled; }

CAes128::CAes128() : m_hardware(HardwareAes()) {
    if (m_hardware) return;
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_ctx) throw std::bad_alloc();
}

CAes128::~CAes128() { EVP_CIPHER_CTX_free(m_ctx); }

void CAes128::ExpandKey(const uint8_t* key) {
    HardwareExpand<1>(reinterpret_cast<const uint8_t(*)[16]>(key), reinterpret_cast<uint8_t(*)[11][16]>(m_roundKeys));
}

bool CAes128::MakeSchedules(int direction, int count, const uint8_t (*keys)[16], Schedule schedules[]) const {
    if (!m_hardware || (count != 1 && count != kSchedulesAtOnce)) return false;
    uint8_t(*out)[11][16] = &schedules[0].roundKeys;
    static_assert(sizeof(Schedule) == sizeof *out, "a schedule is its round keys");
    if (count == kSchedulesAtOnce && WideAes()) {
        static_assert(kSchedulesAtOnce % 4 == 0, "four schedules a vector");
        WideExpand(kSchedulesAtOnce / 4, keys, direction == kDecrypt, out);
        return true;
    }
    if (count == 1) {
        HardwareExpand<1>(keys, out);
    } else {
        HardwareExpand<kSchedulesAtOnce>(keys, out);
    }
    if (direction == kDecrypt) {
        for (int j = 0; j < count; ++j) HardwareInvert(schedules[j].roundKeys);
    }
    return true;
}

void CAes128::InvertKeySchedule() { HardwareInvert(m_roundKeys); }

int CAes128::Init(int direction, const uint8_t* key, const uint8_t* iv) { return Key(direction, key, nullptr, iv); }

int CAes128::Init(int direction, const Schedule& schedule, const uint8_t* iv) {
    return Key(direction, nullptr, &schedule, iv);
}

int CAes128::Key(int direction, const uint8_t* key, const Schedule* schedule, const uint8_t* iv) {
    m_state = kNotInitialised;
    if (direction != kEncrypt && direction != kDecrypt) return kBadDirection;
    if (!key && !(schedule && m_hardware)) return kNoKey;
    m_mode = 1;
    m_direction = direction;
    m_rounds = 10;
    if (iv) {
        std::memcpy(m_iv, iv, sizeof m_iv);
    } else {
        std::memset(m_iv, 0, sizeof m_iv);
    }
    if (schedule) {
        std::memcpy(m_roundKeys, schedule->roundKeys, sizeof schedule->roundKeys);
    } else if (m_hardware) {
        ExpandKey(key);
        if (direction == kDecrypt) InvertKeySchedule();
    } else {
        const int enc = direction == kEncrypt ? 1 : 0;
        if (!EVP_CipherInit_ex2(m_ctx, m_cipherSet ? nullptr : Aes128Cbc(), key, m_iv, enc, nullptr)) return kNoKey;
        if (!m_cipherSet) {
            EVP_CIPHER_CTX_set_padding(m_ctx, 0);
            m_cipherSet = true;
        }
    }
    m_state = kInitialised;
    return 0;
}

int CAes128::CbcEncrypt(const uint8_t* input, int lengthBits, uint8_t* output) {
    return Process(kEncrypt, input, lengthBits, output);
}

int CAes128::CbcDecrypt(const uint8_t* input, int lengthBits, uint8_t* output) {
    return Process(kDecrypt, input, lengthBits, output);
}

int CAes128::Process(int direction, const uint8_t* input, int lengthBits, uint8_t* output) {
    if (m_state != kInitialised) return kNotReady;
    if (m_direction != direction) return kWrongDirection;
    if (!input || lengthBits <= 0) return 0;
    const int blocks = lengthBits / 128;
    if (blocks == 0) return 0;
    if (m_hardware) {
        if (direction == kEncrypt) {
            HardwareCbcEncrypt(m_roundKeys, m_iv, input, output, blocks);
        } else {
            const int done = WideAes() ? WideCbcDecrypt(m_roundKeys, m_iv, input, output, blocks) : 0;
            if (done < blocks) HardwareCbcDecrypt(m_roundKeys, m_iv, input + 16 * done, output + 16 * done, blocks - done);
        }
        return blocks * 128;
    }
    int written = 0;
    if (!EVP_CipherUpdate(m_ctx, output, &written, input, blocks * 16)) return 0;
    return written * 8;
}
