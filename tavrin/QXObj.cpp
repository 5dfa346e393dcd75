/*
 * Reads one formatting argument back as a number or as text: asSigned builds on asUnsigned, and
 * asNarrow goes through asWide unless the text is narrow already.
 */
#include "tavrin/QXObj.h"

#include <cwchar>

#include "tavrin/CodeConversion.h"

unsigned long long CQXOBJ::asUnsigned() const {
    switch (m_kind) {
    case Kind::Signed:
    case Kind::Unsigned:
    // A shift by 64 would be undefined, so full-width values skip the mask. An int -1 is stored as
    // 64 one bits and comes out as 0xffffffff.
    case Kind::Pointer: return m_width < 64 ? m_bits & ((1ULL << m_width) - 1) : m_bits;
    case Kind::Wide: return static_cast<unsigned long long>(std::wcstoll(m_wide.c_str(), nullptr, 10));
    case Kind::Narrow: return static_cast<unsigned long long>(std::strtoll(m_narrow.c_str(), nullptr, 10));
    case Kind::Empty: break;
    }
    return 0;
}

long long CQXOBJ::asSigned() const {
    const unsigned long long bits = asUnsigned();
    if (m_width >= 64) return static_cast<long long>(bits);
    // For an int -1 the bits are 0xffffffff and sign is 0x80000000: the XOR gives 0x7fffffff, and
    // subtracting sign leaves -1.
    const unsigned long long sign = 1ULL << (m_width - 1);
    return static_cast<long long>((bits ^ sign) - sign);  // sign-extends from m_width bits
}

std::wstring CQXOBJ::asWide() const {
    switch (m_kind) {
    case Kind::Wide: return m_wide;
    case Kind::Narrow: return CodeConversion::s2t(m_narrow);
    case Kind::Signed: return std::to_wstring(asSigned());
    case Kind::Unsigned: return std::to_wstring(asUnsigned());
    case Kind::Pointer: return CodeConversion::QxStrFormat(L"%p", *this);
    case Kind::Empty: break;
    }
    return std::wstring();
}

std::string CQXOBJ::asNarrow() const {
    if (m_kind == Kind::Narrow) return m_narrow;
    return CodeConversion::t2s(asWide());
}
