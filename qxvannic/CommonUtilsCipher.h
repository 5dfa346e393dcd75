#pragma once

#include <string>

#include "tavrin/Export.h"

// A machine-bound text cipher: bytes XORed with this machine's MAC text (GetMacAddr) and a mix
// byte ((mix & 0xFF) ^ ((mix >> 8) & 0xFF)), written as uppercase hex. Text encrypted on one
// machine decrypts only where GetMacAddr answers the same.
namespace CommonUtils {

// Two hex digits per byte; "" when no MAC text is known.
QXVANNIC_API std::string EncryptString(const unsigned char* data, unsigned length, unsigned mix);
// The bytes of the hex text (either letter case; a trailing odd character is ignored); "" when no
// MAC text is known or the text is shorter than two characters.
QXVANNIC_API std::string DecryptString(const unsigned char* hex, int length, unsigned mix);

}  // namespace CommonUtils
