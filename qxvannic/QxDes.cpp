#include "qxvannic/QxDes.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <memory>

#include "tavrin/FileLogger.h"

namespace {

constexpr size_t kBlock = 8;
const wchar_t kSource[] = L"QxDes";

// DES lives in OpenSSL's legacy provider; it is loaded into a library context of our own so
// that the process's default context is left as the host configured it.
class DesCipher {
public:
    DesCipher() {
        m_context = OSSL_LIB_CTX_new();
        if (m_context) m_legacy = OSSL_PROVIDER_load(m_context, "legacy");
        if (m_legacy) m_cipher = EVP_CIPHER_fetch(m_context, "DES-ECB", nullptr);
        if (!m_cipher) QXLOG(2, kSource, L"DES-ECB is not available from the OpenSSL legacy provider");
    }
    ~DesCipher() {
        EVP_CIPHER_free(m_cipher);
        if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
        OSSL_LIB_CTX_free(m_context);
    }
    DesCipher(const DesCipher&) = delete;
    DesCipher& operator=(const DesCipher&) = delete;

    static DesCipher& Instance() {
        static DesCipher cipher;
        return cipher;
    }

    // Runs whole blocks through the cipher; false when it is not available or fails.
    bool Run(const std::string& key, const std::string& blocks, bool encrypt, std::string& out) const {
        if (!m_cipher) return false;
        unsigned char keyBytes[kBlock] = {};
        key.copy(reinterpret_cast<char*>(keyBytes), kBlock);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                &EVP_CIPHER_CTX_free);
        if (!context || EVP_CipherInit_ex2(context.get(), m_cipher, keyBytes, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
            return false;
        }
        out.assign(blocks.size() + kBlock, '\0');
        auto* target = reinterpret_cast<unsigned char*>(&out[0]);
        const auto* source = reinterpret_cast<const unsigned char*>(blocks.data());
        size_t done = 0;
        // The cipher takes an int length: whole blocks at most 1 GiB at a time.
        constexpr size_t kPiece = size_t(1) << 30;
        for (size_t offset = 0; offset < blocks.size(); offset += kPiece) {
            int written = 0;
            const size_t piece = std::min(kPiece, blocks.size() - offset);
            if (EVP_CipherUpdate(context.get(), target + done, &written, source + offset, static_cast<int>(piece)) != 1) {
                return false;
            }
            done += static_cast<size_t>(written);
        }
        int finalWritten = 0;
        if (EVP_CipherFinal_ex(context.get(), target + done, &finalWritten) != 1) return false;
        out.resize(done + static_cast<size_t>(finalWritten));
        return true;
    }

private:
    OSSL_LIB_CTX* m_context = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    EVP_CIPHER* m_cipher = nullptr;
};

// Looks at up to 8 bytes from the end: 0 and 8..255 are passed over, the first of 1..7 sets the
// fill length, which that many equal bytes must confirm. false: inconsistent fill.
bool RemoveFill(std::string& plain) {
    unsigned fill = 0, seen = 0;
    size_t looked = 0;
    for (size_t i = plain.size(); i > 0 && looked < kBlock; --i, ++looked) {
        const unsigned char byte = static_cast<unsigned char>(plain[i - 1]);
        if (byte == 0 || byte >= kBlock) continue;
        if (fill == 0) fill = byte;
        else if (byte != fill) return false;
        if (++seen == fill) {
            plain.resize(plain.size() - fill);
            return true;
        }
    }
    return fill == 0;
}

}  // namespace

std::string CQxDes::des_encrypt(const std::string& data, const std::string& key) {
    if (data.empty()) return "";
    std::string blocks = data;
    const size_t rest = data.size() % kBlock;
    if (rest != 0) blocks.append(kBlock - rest, static_cast<char>(kBlock - rest));
    std::string cipher;
    return DesCipher::Instance().Run(key, blocks, true, cipher) ? cipher : "";
}

std::string CQxDes::des_decrypt(const std::string& cipher, const std::string& key) {
    if (cipher.empty()) return "";
    std::string blocks = cipher;
    const size_t rest = cipher.size() % kBlock;
    if (rest != 0) blocks.append(kBlock - rest, '\0');
    std::string plain;
    if (!DesCipher::Instance().Run(key, blocks, false, plain)) return "";
    return RemoveFill(plain) ? plain : "";
}
