#include "tavrin/QXObj.h"

#include <cwchar>

#include "tavrin/CodeConversion.h"

long long CQXOBJ::asSigned() const {
    switch (m_kind) {
    case Kind::Signed: return m_int;
    case Kind::Unsigned:
    case Kind::Pointer: return static_cast<long long>(m_uint);
    case Kind::Wide: return std::wcstoll(m_wide.c_str(), nullptr, 10);
    case Kind::Narrow: return std::strtoll(m_narrow.c_str(), nullptr, 10);
    case Kind::Empty: break;
    }
    return 0;
}

unsigned long long CQXOBJ::asUnsigned() const {
    switch (m_kind) {
    case Kind::Signed: return static_cast<unsigned long long>(m_int);
    case Kind::Unsigned:
    case Kind::Pointer: return m_uint;
    case Kind::Wide:
    case Kind::Narrow: return static_cast<unsigned long long>(asSigned());
    case Kind::Empty: break;
    }
    return 0;
}

std::wstring CQXOBJ::asWide() const {
    switch (m_kind) {
    case Kind::Wide: return m_wide;
    case Kind::Narrow: return CodeConversion::s2t(m_narrow);
    case Kind::Signed: return std::to_wstring(m_int);
    case Kind::Unsigned: return std::to_wstring(m_uint);
    case Kind::Pointer: return CodeConversion::QxStrFormat(L"%p", *this);
    case Kind::Empty: break;
    }
    return std::wstring();
}

std::string CQXOBJ::asNarrow() const {
    if (m_kind == Kind::Narrow) return m_narrow;
    return CodeConversion::t2s(asWide());
}
