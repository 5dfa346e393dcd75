#pragma once

#include <cstdint>

#include "db/Aes128.h"

// What a codec context needs to know of the database it serves.
struct CodecDbInfo {
    int pageSize = 0;  // 0 until known
};

// Codec context of one encrypted database: its keys, its cipher and a scratch page. Every
// page is AES-128-CBC encrypted whole under a key and an IV computed from its page number;
// the database key comes from a pass phrase through MD5 and RC4.
class CDbPageCodec {
public:
    static constexpr int kKeySize = 16;
    static constexpr int kMaxPageSize = 65536;

    CDbPageCodec() = default;
    CDbPageCodec(const CDbPageCodec&) = delete;
    CDbPageCodec& operator=(const CDbPageCodec&) = delete;

    // 16-byte database key of a pass phrase; only its first 32 bytes count, a length below 1
    // counts as none.
    static void DeriveKey(const void* passPhrase, int length, uint8_t key[kKeySize]);
    static void Md5Digest(const void* data, int length, uint8_t digest[16]);
    // RC4 keyed with 16 bytes over exactly 32 bytes, in place.
    static void Rc4Pass(const uint8_t key[kKeySize], uint8_t data[32]);
    static void MakePageIv(uint32_t pageNumber, uint8_t iv[16]);

    // In place; the length is a multiple of 16 (a whole page or a prefix of one).
    void EncryptPage(uint32_t pageNumber, uint8_t* data, int length, bool useWriteKey);
    void DecryptPage(uint32_t pageNumber, uint8_t* data, int length);

    // Flags, keys and btree of the other context; the cipher is never shared.
    void CopyFrom(const CDbPageCodec& other);
    // true: readKey into writeKey; false: writeKey into readKey.
    void CopyKey(bool readToWrite);

    bool isEncrypted = false;
    bool hasReadKey = false;
    uint8_t readKey[kKeySize] = {};
    bool hasWriteKey = false;
    uint8_t writeKey[kKeySize] = {};
    CAes128 aes;
    const CodecDbInfo* btree = nullptr;
    alignas(16) uint8_t pageBuffer[kMaxPageSize];

private:
    static constexpr int kRun = CAes128::kSchedulesAtOnce;
    static constexpr int kRecent = 32;

    void Crypt(uint32_t pageNumber, uint8_t* data, int length, const uint8_t* key, int direction);
    // Keys the cipher for a page under a database key.
    void KeyCipher(uint32_t pageNumber, const uint8_t* key, int direction);

    // Page keys, IVs and cipher schedules of N pages from first on under one database key.
    template <int N>
    struct PageSecrets {
        uint8_t databaseKey[kKeySize] = {};
        uint32_t first = 0;
        bool valid = false;
        uint8_t digests[2 * N][16];  // the keys, then the IVs
        int scheduleDirection = -1;  // of the schedules, -1 none
        CAes128::Schedule schedules[N];

        bool Holds(uint32_t pageNumber, const uint8_t* key) const;
        void Make(uint32_t pageNumber, const uint8_t* key);
        void KeyCipher(CAes128& aes, uint32_t pageNumber, int direction);
    };
    // A run of pages made together when pages are read or written in page order, and single
    // pages read again (page 1, whose header is read at every lock; inner b-tree pages).
    PageSecrets<kRun> m_run;
    PageSecrets<1> m_recent[kRecent];
    uint32_t m_lastPage = 0;
};

// The pager-side page callback: mode 3, 2 and 0 decrypt in place (read key), 6 gives an
// encrypted copy for the database file (write key), 7 one for a journal (read key); other
// modes and contexts that do not encrypt give the data unchanged.
void* DbCodecPage(void* codec, void* data, uint32_t pageNumber, int mode);
// Deletes a context; null is accepted.
void DbCodecFree(void* codec);
