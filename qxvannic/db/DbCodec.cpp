/*
 * Turns a pass phrase into a 16-byte database key and encrypts or decrypts single pages, each
 * under a key and an IV hashed from its page number. A page passes from DbCodecPage through
 * EncryptPage or DecryptPage to Crypt, where KeyCipher keys the aes member before CBC runs over
 * the data in place. To save hashing, KeyCipher keeps page secrets in m_run and m_recent, each
 * entry marked with the database key it came from. The calls change the cipher, these caches and
 * pageBuffer without a lock, so one context serves one caller at a time.
 */
#include "db/DbCodec.h"

#include "db/CodecMd5.h"

#include <cstring>
#include <utility>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace {

// Password padding string of the PDF standard security handler.
const uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                              0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                              0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
const uint8_t kSalt[4] = {'p', 'I', 'x', 'E'};

void PutLe32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

// Input and output are the same buffer, which works because MD5_Update takes in all 16 bytes
// before MD5_Final writes over them.
void Md5Rounds(uint8_t digest[16], int rounds) {
    for (int i = 0; i < rounds; ++i) CDbPageCodec::Md5Digest(digest, 16, digest);
}

}  // namespace

void CDbPageCodec::Md5Digest(const void* data, int length, uint8_t digest[16]) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    if (length > 0) MD5_Update(&ctx, data, static_cast<size_t>(length));
    MD5_Final(digest, &ctx);
}

void CDbPageCodec::Rc4Pass(const uint8_t key[kKeySize], uint8_t data[32]) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + s[i] + key[i % kKeySize]);
        std::swap(s[i], s[j]);
    }
    uint8_t x = 0;
    uint8_t y = 0;
    for (int n = 0; n < 32; ++n) {
        x = static_cast<uint8_t>(x + 1);
        y = static_cast<uint8_t>(y + s[x]);
        std::swap(s[x], s[y]);
        data[n] ^= s[static_cast<uint8_t>(s[x] + s[y])];
    }
}

void CDbPageCodec::DeriveKey(const void* passPhrase, int length, uint8_t key[kKeySize]) {
    // A null pointer or a length below 1 gives m = 0, and the padding alone fills the block. A
    // 5-byte pass phrase is followed by the first 27 padding bytes; one of 40 bytes is cut to 32
    // and gets none.
    const int m = length < 1 || !passPhrase ? 0 : (length > 32 ? 32 : length);
    uint8_t padded[32];
    if (m > 0) std::memcpy(padded, passPhrase, static_cast<size_t>(m));
    std::memcpy(padded + m, kPadding, static_cast<size_t>(32 - m));

    uint8_t ownerKey[16];
    Md5Digest(kPadding, 32, ownerKey);
    Md5Rounds(ownerKey, 50);

    uint8_t mixed[64];
    std::memcpy(mixed, padded, 32);
    uint8_t* x = mixed + 32;
    std::memcpy(x, padded, 32);
    // Only the second half of mixed goes through the 20 passes, each keyed with the owner key
    // XORed with the pass number; the first half stays the padded pass phrase, and the final hash
    // covers both.
    for (int i = 0; i < 20; ++i) {
        uint8_t passKey[kKeySize];
        for (int k = 0; k < kKeySize; ++k) passKey[k] = static_cast<uint8_t>(ownerKey[k] ^ i);
        Rc4Pass(passKey, x);
    }
    Md5Digest(mixed, 64, key);
    Md5Rounds(key, 50);
}

namespace {

constexpr int32_t kIvModulus = 2147483399;
constexpr int32_t kIvMultiplier = 40692;
constexpr int kIvWords = 4;

// z1..z4 of L'Ecuyer's generator (multiplier 40692, modulus 2147483399, by Schrage's method)
// from z0 = page number + 1: the words hashed into the page IV, little-endian.
void PageIvWords(uint32_t pageNumber, uint32_t words[kIvWords]) {
    // Page 1 starts from z = 2, giving 81384, then with q = 1 and r = 28610 the next word 40692 *
    // 28610 - 3791 = 1164194329. Splitting z into q and r keeps the products within int32_t, where
    // 40692 * z would overflow.
    int32_t z = static_cast<int32_t>(pageNumber + 1);
    for (int j = 0; j < kIvWords; ++j) {
        const int32_t q = z / 52774;
        const int32_t r = z - 52774 * q;
        z = kIvMultiplier * r - 3791 * q;
        if (z < 0) z += kIvModulus;
        words[j] = static_cast<uint32_t>(z);
    }
}

void PageIvInput(uint32_t pageNumber, uint8_t input[16]) {
    uint32_t words[kIvWords];
    PageIvWords(pageNumber, words);
    for (int j = 0; j < kIvWords; ++j) PutLe32(input + 4 * j, words[j]);
}

// The bytes hashed into the page key.
void PageKeyInput(const uint8_t* key, uint32_t pageNumber, uint8_t input[24]) {
    std::memcpy(input, key, CDbPageCodec::kKeySize);
    PutLe32(input + 16, pageNumber);
    std::memcpy(input + 20, kSalt, 4);
}

uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The key inputs of pages first.. first + pages - 1 into lanes [0, pages): the database key,
// the page number, the salt.
void PageKeyLanes(const uint8_t* key, uint32_t first, int pages, CodecMd5::LaneWords blocks[16]) {
    // blocks[w][l] is word w of message l. The words must spell the same 24 bytes as PageKeyInput,
    // or a page would get another key when made in a run than when made alone.
    for (int l = 0; l < pages; ++l) {
        for (int w = 0; w < 4; ++w) blocks[w][l] = GetLe32(key + 4 * w);
        blocks[4][l] = first + uint32_t(l);
        blocks[5][l] = GetLe32(kSalt);
    }
    CodecMd5::PadLanes(blocks, 24, 0, pages);
}

// 40692^(j + 1) mod the modulus: what z(j + 1) grows by when z0 grows by one.
constexpr uint32_t IvStep(int j) {
    int64_t step = 1;
    for (int i = 0; i <= j; ++i) step = step * kIvMultiplier % kIvModulus;
    return uint32_t(step);
}
constexpr uint32_t kIvSteps[kIvWords] = {IvStep(0), IvStep(1), IvStep(2), IvStep(3)};

// The IV inputs of pages first.. first + pages - 1 into lanes [pages, 2 pages). While z0 stays
// below the modulus, Schrage's method gives 40692^j z0 mod the modulus exactly, so each word
// is that of the page before plus a fixed step; other pages take the generator whole.
void PageIvLanes(uint32_t first, int pages, CodecMd5::LaneWords blocks[16]) {
    uint32_t words[kIvWords];
    // The last page of the run starts from z0 = first + pages, so this tests the largest z0. The
    // sum is taken in 64 bits so that it cannot wrap for high page numbers.
    if (uint64_t(first) + uint64_t(pages) < uint64_t(kIvModulus)) {
        PageIvWords(first, words);
        for (int j = 0; j < kIvWords; ++j) {
            uint32_t z = words[j];
            for (int l = 0; l < pages; ++l) {
                blocks[j][pages + l] = z;
                z += kIvSteps[j];
                // Both terms were below the modulus, so their sum fits in 32 unsigned bits and one
                // subtraction is enough.
                if (z >= uint32_t(kIvModulus)) z -= uint32_t(kIvModulus);
            }
        }
    } else {
        for (int l = 0; l < pages; ++l) {
            PageIvWords(first + uint32_t(l), words);
            for (int j = 0; j < kIvWords; ++j) blocks[j][pages + l] = words[j];
        }
    }
    CodecMd5::PadLanes(blocks, 16, pages, 2 * pages);
}

// Page keys of pages first.. first + pages - 1 into digests[0, pages), their IVs after them.
void MakePageSecrets(const uint8_t* key, uint32_t first, int pages, uint8_t digests[][16]) {
    if (pages == 1) {
        uint8_t keyInput[24];
        uint8_t ivInput[16];
        PageKeyInput(key, first, keyInput);
        PageIvInput(first, ivInput);
        CodecMd5::DigestPair(keyInput, sizeof keyInput, ivInput, sizeof ivInput, digests[0], digests[1]);
        return;
    }
    CodecMd5::LaneWords blocks[16] = {};
    PageKeyLanes(key, first, pages, blocks);
    PageIvLanes(first, pages, blocks);
    CodecMd5::DigestLanes(2 * pages, blocks, digests);
}

}  // namespace

void CDbPageCodec::MakePageIv(uint32_t pageNumber, uint8_t iv[16]) {
    uint8_t input[16];
    PageIvInput(pageNumber, input);
    Md5Digest(input, 16, iv);
}

template <int N>
bool CDbPageCodec::PageSecrets<N>::Holds(uint32_t pageNumber, const uint8_t* key) const {
    // The subtraction is unsigned, so a page before first fails the same test: with first 10, page
    // 9 gives 4294967295. Comparing the database key lets readKey and writeKey change without
    // clearing the caches.
    return valid && pageNumber - first < uint32_t(N) && std::memcmp(databaseKey, key, kKeySize) == 0;
}

template <int N>
void CDbPageCodec::PageSecrets<N>::Make(uint32_t pageNumber, const uint8_t* key) {
    static_assert(2 * N <= CodecMd5::kMaxMessages, "the keys and IVs are hashed side by side");
    MakePageSecrets(key, pageNumber, N, digests);
    std::memcpy(databaseKey, key, kKeySize);
    first = pageNumber;
    valid = true;
    // The schedules still belong to the replaced page keys; -1 makes the next KeyCipher build them
    // again.
    scheduleDirection = -1;
}

template <int N>
void CDbPageCodec::PageSecrets<N>::KeyCipher(CAes128& aes, uint32_t pageNumber, int direction) {
    // One array serves both directions, so schedules for all N pages are built on first use and
    // again whenever the direction changes. If MakeSchedules gives false, the cipher is keyed from
    // the page key itself.
    if (scheduleDirection != direction && aes.MakeSchedules(direction, N, digests, schedules)) {
        scheduleDirection = direction;
    }
    const uint32_t slot = pageNumber - first;
    if (scheduleDirection == direction) {
        aes.Init(direction, schedules[slot], digests[N + slot]);
    } else {
        aes.Init(direction, digests[slot], digests[N + slot]);
    }
}

void CDbPageCodec::KeyCipher(uint32_t pageNumber, const uint8_t* key, int direction) {
    // m_lastPage starts at 0, so page 1 as the first access counts as in order. Reading 7 and then
    // 8 makes a run from 8 on, which serves the pages after it until it ends.
    const bool inOrder = pageNumber - 1 == m_lastPage;
    m_lastPage = pageNumber;
    if (!m_run.Holds(pageNumber, key) && inOrder) m_run.Make(pageNumber, key);
    if (m_run.Holds(pageNumber, key)) {
        m_run.KeyCipher(aes, pageNumber, direction);
        return;
    }
    // Pages 1 and 33 share slot 1 and replace each other; Holds tells them apart, so a clash costs
    // only the hashing.
    PageSecrets<1>& recent = m_recent[pageNumber % kRecent];
    if (!recent.Holds(pageNumber, key)) recent.Make(pageNumber, key);
    recent.KeyCipher(aes, pageNumber, direction);
}

void CDbPageCodec::Crypt(uint32_t pageNumber, uint8_t* data, int length, const uint8_t* key, int direction) {
    KeyCipher(pageNumber, key, direction);
    if (direction == CAes128::kEncrypt) {
        aes.CbcEncrypt(data, length * 8, data);
    } else {
        aes.CbcDecrypt(data, length * 8, data);
    }
}

void CDbPageCodec::EncryptPage(uint32_t pageNumber, uint8_t* data, int length, bool useWriteKey) {
    Crypt(pageNumber, data, length, useWriteKey ? writeKey : readKey, CAes128::kEncrypt);
}

// Takes the read key alone, so pages written under a different write key read back correctly only
// after CopyKey has made the two equal.
void CDbPageCodec::DecryptPage(uint32_t pageNumber, uint8_t* data, int length) {
    Crypt(pageNumber, data, length, readKey, CAes128::kDecrypt);
}

void CDbPageCodec::CopyFrom(const CDbPageCodec& other) {
    isEncrypted = other.isEncrypted;
    hasReadKey = other.hasReadKey;
    hasWriteKey = other.hasWriteKey;
    std::memcpy(readKey, other.readKey, kKeySize);
    std::memcpy(writeKey, other.writeKey, kKeySize);
    btree = other.btree;
    // The cipher may still be keyed from the old keys. The page caches can stay, as Holds checks
    // them against the key in use.
    aes.MarkNotInitialised();
}

void CDbPageCodec::CopyKey(bool readToWrite) {
    if (readToWrite) {
        std::memcpy(writeKey, readKey, kKeySize);
    } else {
        std::memcpy(readKey, writeKey, kKeySize);
    }
}

void* DbCodecPage(void* codec, void* data, uint32_t pageNumber, int mode) {
    auto* ctx = static_cast<CDbPageCodec*>(codec);
    if (!ctx || !ctx->isEncrypted || !ctx->btree) return data;
    const int pageSize = ctx->btree->pageSize;
    if (pageSize <= 0 || pageSize > CDbPageCodec::kMaxPageSize) return data;
    auto* page = static_cast<uint8_t*>(data);
    switch (mode) {
    case 0:
    case 2:
    case 3:
        if (ctx->hasReadKey) ctx->DecryptPage(pageNumber, page, pageSize);
        return data;
    case 6:
    case 7: {
        const bool forDatabase = mode == 6;
        if (forDatabase ? !ctx->hasWriteKey : !ctx->hasReadKey) return data;
        // The caller's page stays plain and only the copy is encrypted. The returned buffer
        // belongs to the context and is overwritten by the next mode 6 or 7 call.
        std::memcpy(ctx->pageBuffer, page, static_cast<size_t>(pageSize));
        ctx->EncryptPage(pageNumber, ctx->pageBuffer, pageSize, forDatabase);
        return ctx->pageBuffer;
    }
    default:
        return data;
    }
}

void DbCodecFree(void* codec) { delete static_cast<CDbPageCodec*>(codec); }
