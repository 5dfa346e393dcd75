#pragma once

#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// AES with a 128-bit key in CBC mode over whole 16-byte blocks, without padding. One object
// serves one codec and is keyed afresh for every page, so keying must be cheap: with the
// processor's AES instructions the key schedule is expanded here; without them OpenSSL's EVP
// cipher does the work. Keying never allocates.
class CAes128 {
public:
    enum State { kInitialised = 0, kNotInitialised = 1 };
    enum Direction { kEncrypt = 0, kDecrypt = 1 };
    enum Result { kBadDirection = -2, kNoKey = -4, kNotReady = -5, kWrongDirection = -6 };

    CAes128();
    ~CAes128();
    CAes128(const CAes128&) = delete;
    CAes128& operator=(const CAes128&) = delete;

    // The round keys of one key for one direction, made ahead.
    struct Schedule {
        alignas(16) uint8_t roundKeys[11][16];
    };
    static constexpr int kSchedulesAtOnce = 8;

    // 0, or kBadDirection / kNoKey (the object is then not initialised). No iv means all zero.
    int Init(int direction, const uint8_t* key, const uint8_t* iv = nullptr);
    // The same from a schedule MakeSchedules made for the direction.
    int Init(int direction, const Schedule& schedule, const uint8_t* iv);
    // Schedules of 1 or kSchedulesAtOnce keys, side by side (the steps of one key depend on
    // each other, those of different keys do not); false, and nothing made, for another count
    // or when this object keys OpenSSL's cipher instead.
    bool MakeSchedules(int direction, int count, const uint8_t (*keys)[16], Schedule schedules[]) const;
    // Both give the number of bits processed (whole blocks of lengthBits), 0 for no input,
    // kNotReady or kWrongDirection. Input and output may be the same buffer. The chain goes
    // on from one call to the next until the next Init.
    int CbcEncrypt(const uint8_t* input, int lengthBits, uint8_t* output);
    int CbcDecrypt(const uint8_t* input, int lengthBits, uint8_t* output);

    void MarkNotInitialised() { m_state = kNotInitialised; }
    bool initialised() const { return m_state == kInitialised; }

    // Whether new objects use the processor's AES instructions (when it has them); tests
    // switch it off to run the OpenSSL path.
    static void UseHardware(bool enabled);
    // Whether the AES instructions on 512-bit vectors are used (when the processor has them);
    // tests switch them off to run the 128-bit ones.
    static void UseWideInstructions(bool enabled);

private:
    int Key(int direction, const uint8_t* key, const Schedule* schedule, const uint8_t* iv);
    int Process(int direction, const uint8_t* input, int lengthBits, uint8_t* output);
    void ExpandKey(const uint8_t* key);
    void InvertKeySchedule();

    int m_state = kNotInitialised;
    int m_mode = 1;  // CBC
    int m_direction = kEncrypt;
    alignas(16) uint8_t m_iv[16] = {};
    int m_rounds = 10;
    alignas(16) uint8_t m_roundKeys[15][16] = {};
    bool m_hardware;
    EVP_CIPHER_CTX* m_ctx = nullptr;  // without the AES instructions
    bool m_cipherSet = false;         // the context holds the cipher; later keyings change key/IV
};
