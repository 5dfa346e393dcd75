#pragma once

#include <string>

#include "tavrin/Export.h"

// Single DES in ECB mode over byte strings. The key is the first 8 bytes of the key string,
// completed with zero bytes; it is used unchecked (no parity or weak-key test). A last partial
// block is filled with bytes of the fill count; whole blocks get no pad block.
class QXVANNIC_API CQxDes {
public:
    // Cipher bytes: the input length raised to a multiple of 8; "" for empty data, or when the
    // cipher is not available.
    std::string des_encrypt(const std::string& data, const std::string& key);
    // Plain bytes with the fill removed; "" when the fill bytes are inconsistent.
    std::string des_decrypt(const std::string& cipher, const std::string& key);
};
