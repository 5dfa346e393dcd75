// Text conversions: decoding any bytes gives text that encodes and decodes to itself; system
// names decode and encode to the same bytes.
#include "FuzzSupport.h"
#include "platform/DriveMap.h"
#include "tavrin/CodeConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::wstring fromUtf8 = CodeConversion::utf82w(bytes);
    const std::string utf8 = CodeConversion::w2utf8(fromUtf8);
    FUZZ_CHECK(CodeConversion::utf82w(utf8) == fromUtf8);
    FUZZ_CHECK(CodeConversion::w2utf8(CodeConversion::utf82w(utf8)) == utf8);
    FUZZ_CHECK(CodeConversion::s2t(bytes, 0) == fromUtf8);
    // System names come back as the same bytes.
    FUZZ_CHECK(CodeConversion::w2fs(CodeConversion::fs2w(bytes)) == bytes);
    FUZZ_CHECK(platform::NameToPosix(platform::NameFromPosix(bytes)) == bytes);

    const std::wstring fromUtf16 = CodeConversion::utf16le2w(bytes);
    const std::string utf16 = CodeConversion::w2utf16le(fromUtf16);
    FUZZ_CHECK(CodeConversion::utf16le2w(utf16) == fromUtf16);

    std::wstring trimmed = fromUtf8;
    CodeConversion::trim(trimmed);
    CodeConversion::_ttolower(fromUtf8);
    CodeConversion::_tencodeurl(fromUtf8);
    const std::string scrambled = CodeConversion::SimpleEncryptT(fromUtf16);
    FUZZ_CHECK(CodeConversion::SimpleDecryptT(scrambled) == fromUtf16);
    std::vector<std::wstring> pieces;
    CodeConversion::Split(fromUtf8, L",", pieces, true);
    return 0;
}
