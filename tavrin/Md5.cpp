/*
 * Computes an MD5 digest through OpenSSL's EVP interface, fed piece by piece from memory or from a
 * file. All input goes through update into one running context. The first request for a digest
 * closes that context and keeps the 16 result bytes, and input arriving later is ignored.
 */
#include "tavrin/Md5.h"

#include <openssl/evp.h>

#include "tavrin/FileEx.h"

CMd5::CMd5() : m_ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_md5(), nullptr);
}

CMd5::CMd5(const void* data, size_t size) : CMd5() { update(data, size); }

CMd5::~CMd5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void CMd5::update(const void* data, size_t size) {
    if (!m_done && size) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size);
}

bool CMd5::updateFile(const std::wstring& path) {
    CFileEx file;
    if (!file.Open(path, CFileEx::modeRead | CFileEx::typeBinary)) return false;
    try {
        char buffer[65536];
        for (;;) {
            const size_t n = file.Read(buffer, sizeof buffer);
            if (n == 0) break;
            update(buffer, n);
        }
    } catch (const CFileExException&) {
        return false;
    }
    return true;
}

void CMd5::finish() {
    // A context is finalised only once, so repeated digest calls reuse the bytes in m_digest.
    if (m_done) return;
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), m_digest, &len);
    m_done = true;
}

std::string CMd5::hex_digest() {
    finish();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : m_digest) {
        // High half first: byte 0xAF gives index 10, then 15, and so the text "af".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string CMd5::raw_digest() {
    finish();
    return std::string(reinterpret_cast<const char*>(m_digest), sizeof m_digest);
}
