#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Export.h"

// One formatting argument: any integer, a pointer or a text of either width. An integer keeps
// the width of its type, so "%x" of an int -1 gives ffffffff as printf does.
class QXVANNIC_API CQXOBJ {
public:
    enum class Kind { Empty, Signed, Unsigned, Pointer, Wide, Narrow };

    CQXOBJ() = default;
    CQXOBJ(int v) : CQXOBJ(Kind::Signed, static_cast<unsigned long long>(v), sizeof v) {}
    CQXOBJ(long v) : CQXOBJ(Kind::Signed, static_cast<unsigned long long>(v), sizeof v) {}
    CQXOBJ(long long v) : CQXOBJ(Kind::Signed, static_cast<unsigned long long>(v), sizeof v) {}
    CQXOBJ(unsigned v) : CQXOBJ(Kind::Unsigned, v, sizeof v) {}
    CQXOBJ(unsigned long v) : CQXOBJ(Kind::Unsigned, v, sizeof v) {}
    CQXOBJ(unsigned long long v) : CQXOBJ(Kind::Unsigned, v, sizeof v) {}
    CQXOBJ(bool v) : CQXOBJ(v ? 1 : 0) {}
    CQXOBJ(const void* p) : CQXOBJ(Kind::Pointer, reinterpret_cast<uintptr_t>(p), sizeof p) {}
    CQXOBJ(const wchar_t* s) : m_kind(Kind::Wide), m_wide(s ? s : L"") {}
    CQXOBJ(const char* s) : m_kind(Kind::Narrow), m_narrow(s ? s : "") {}
    CQXOBJ(const std::wstring& s) : m_kind(Kind::Wide), m_wide(s) {}
    CQXOBJ(const std::string& s) : m_kind(Kind::Narrow), m_narrow(s) {}

    Kind kind() const { return m_kind; }
    bool empty() const { return m_kind == Kind::Empty; }
    // Integer view in the argument's own width (64 bits for text): text parses as a decimal
    // number, a pointer gives its address.
    long long asSigned() const;
    unsigned long long asUnsigned() const;
    std::wstring asWide() const;
    std::string asNarrow() const;

private:
    CQXOBJ(Kind kind, unsigned long long bits, size_t bytes)
        : m_kind(kind), m_bits(bits), m_width(static_cast<unsigned>(bytes * 8)) {}

    Kind m_kind = Kind::Empty;
    unsigned long long m_bits = 0;  // an integer's two's-complement bits, m_width of them
    unsigned m_width = 64;
    std::wstring m_wide;
    std::string m_narrow;
};
