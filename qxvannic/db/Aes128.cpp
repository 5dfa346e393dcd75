#include "db/Aes128.h"

#include <cstring>
#include <new>

#include <openssl/evp.h>

namespace {

const EVP_CIPHER* Aes128Cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return cipher;
}

}  // namespace

CAes128::CAes128() : m_ctx(EVP_CIPHER_CTX_new()) {
    if (!m_ctx) throw std::bad_alloc();
}

CAes128::~CAes128() { EVP_CIPHER_CTX_free(m_ctx); }

int CAes128::Init(int direction, const uint8_t* key, const uint8_t* iv) {
    m_state = kNotInitialised;
    if (direction != kEncrypt && direction != kDecrypt) return kBadDirection;
    if (!key) return kNoKey;
    m_direction = direction;
    if (iv) {
        std::memcpy(m_iv, iv, sizeof m_iv);
    } else {
        std::memset(m_iv, 0, sizeof m_iv);
    }
    const int enc = direction == kEncrypt ? 1 : 0;
    if (!EVP_CipherInit_ex2(m_ctx, m_cipherSet ? nullptr : Aes128Cbc(), key, m_iv, enc, nullptr)) return kNoKey;
    if (!m_cipherSet) {
        EVP_CIPHER_CTX_set_padding(m_ctx, 0);
        m_cipherSet = true;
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
    const int bytes = (lengthBits / 128) * 16;
    if (bytes == 0) return 0;
    int written = 0;
    if (!EVP_CipherUpdate(m_ctx, output, &written, input, bytes)) return 0;
    return written * 8;
}
