/*
 * Converts bytes to hex text and back by XOR with the repeated MAC text and one mix byte. XOR
 * undoes itself, so both directions apply the same key and need the same mix value from the
 * caller.
 */
#include "qxvannic/CommonUtilsCipher.h"

#include "qxvannic/CommonUtilsIdentity.h"
#include "tavrin/CodeConversion.h"

namespace CommonUtils {
namespace {

constexpr size_t kMacTextLength = 12;

// Folds the low 16 bits into one byte: 0x1234 gives 0x34 ^ 0x12 = 0x26. Higher bits have no
// effect.
unsigned char MixByte(unsigned mix) {
    return static_cast<unsigned char>((mix & 0xFF) ^ ((mix >> 8) & 0xFF));
}

// Non-hex characters count 16, as the stored texts were made with.
unsigned HexValue(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return 16;
}

}  // namespace

std::string EncryptString(const unsigned char* data, unsigned length, unsigned mix) {
    static const char kDigits[] = "0123456789ABCDEF";
    const std::string key = CodeConversion::w2s(GetMacAddr(), 0);
    if (key.size() != kMacTextLength || !data) return "";
    const unsigned char mixByte = MixByte(mix);
    std::string hex;
    hex.reserve(2 * static_cast<size_t>(length));
    for (unsigned i = 0; i < length; ++i) {
        // With data 0x41, key character '0' (0x30) and mix byte 0, the result is 0x71, written as
        // "71".
        const unsigned char byte = data[i] ^ static_cast<unsigned char>(key[i % kMacTextLength]) ^ mixByte;
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string DecryptString(const unsigned char* hex, int length, unsigned mix) {
    const std::string key = CodeConversion::w2s(GetMacAddr(), 0);
    if (key.empty() || length < 2 || !hex) return "";
    const unsigned char mixByte = MixByte(mix);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(length) / 2);
    for (int pos = 0; pos + 1 < length; pos += 2) {
        // The mask drops what a non-hex high digit adds: "G1" is 16 * 16 + 1 = 257, which becomes
        // 1. A non-hex low digit carries instead, so "1G" is 32.
        const unsigned value = (HexValue(hex[pos]) * 16 + HexValue(hex[pos + 1])) & 0xFF;
        const size_t pair = static_cast<size_t>(pos) / 2;
        bytes += static_cast<char>(value ^ static_cast<unsigned char>(key[pair % key.size()]) ^ mixByte);
    }
    return bytes;
}

}  // namespace CommonUtils
