#pragma once

#include <cstddef>
#include <string>

#include "tavrin/Export.h"

// MD5 (RFC 1321) of bytes or of a file.
class QXVANNIC_API CMd5 {
public:
    CMd5();
    CMd5(const void* data, size_t size);
    ~CMd5();
    CMd5(const CMd5&) = delete;
    CMd5& operator=(const CMd5&) = delete;

    void update(const void* data, size_t size);
    // Hashes the whole file; false when it cannot be read (the digest is then of nothing read).
    bool updateFile(const std::wstring& path);
    // 32 lower-case hexadecimal characters / 16 bytes. Finishes the hash on first use.
    std::string hex_digest();
    std::string raw_digest();

private:
    void finish();
    void* m_ctx;
    unsigned char m_digest[16] = {};
    bool m_done = false;
};
