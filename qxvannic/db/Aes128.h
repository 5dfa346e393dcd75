#pragma once

#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// AES with a 128-bit key in CBC mode over whole 16-byte blocks, without padding. One object
// serves one codec and is keyed afresh for every page; keying never allocates.
class CAes128 {
public:
    enum State { kInitialised = 0, kNotInitialised = 1 };
    enum Direction { kEncrypt = 0, kDecrypt = 1 };
    enum Result { kBadDirection = -2, kNoKey = -4, kNotReady = -5, kWrongDirection = -6 };

    CAes128();
    ~CAes128();
    CAes128(const CAes128&) = delete;
    CAes128& operator=(const CAes128&) = delete;

    // 0, or kBadDirection / kNoKey (the object is then not initialised). No iv means all zero.
    int Init(int direction, const uint8_t* key, const uint8_t* iv = nullptr);
    // Both give the number of bits processed (whole blocks of lengthBits), 0 for no input,
    // kNotReady or kWrongDirection. Input and output may be the same buffer.
    int CbcEncrypt(const uint8_t* input, int lengthBits, uint8_t* output);
    int CbcDecrypt(const uint8_t* input, int lengthBits, uint8_t* output);

    void MarkNotInitialised() { m_state = kNotInitialised; }
    bool initialised() const { return m_state == kInitialised; }

private:
    int Process(int direction, const uint8_t* input, int lengthBits, uint8_t* output);

    int m_state = kNotInitialised;
    int m_direction = kEncrypt;
    uint8_t m_iv[16] = {};
    EVP_CIPHER_CTX* m_ctx;
    bool m_cipherSet = false;  // the context holds the cipher; later keyings only change key/IV
};
