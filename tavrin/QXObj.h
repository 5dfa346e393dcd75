#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Export.h"

// One formatting argument: any integer, a pointer or a text of either width.
class QXVANNIC_API CQXOBJ {
public:
    enum class Kind { Empty, Signed, Unsigned, Pointer, Wide, Narrow };

    CQXOBJ() = default;
    CQXOBJ(int v) : m_kind(Kind::Signed), m_int(v) {}
    CQXOBJ(long v) : m_kind(Kind::Signed), m_int(v) {}
    CQXOBJ(long long v) : m_kind(Kind::Signed), m_int(v) {}
    CQXOBJ(unsigned v) : m_kind(Kind::Unsigned), m_uint(v) {}
    CQXOBJ(unsigned long v) : m_kind(Kind::Unsigned), m_uint(v) {}
    CQXOBJ(unsigned long long v) : m_kind(Kind::Unsigned), m_uint(v) {}
    CQXOBJ(bool v) : m_kind(Kind::Signed), m_int(v ? 1 : 0) {}
    CQXOBJ(const void* p) : m_kind(Kind::Pointer), m_uint(reinterpret_cast<uintptr_t>(p)) {}
    CQXOBJ(const wchar_t* s) : m_kind(Kind::Wide), m_wide(s ? s : L"") {}
    CQXOBJ(const char* s) : m_kind(Kind::Narrow), m_narrow(s ? s : "") {}
    CQXOBJ(const std::wstring& s) : m_kind(Kind::Wide), m_wide(s) {}
    CQXOBJ(const std::string& s) : m_kind(Kind::Narrow), m_narrow(s) {}

    Kind kind() const { return m_kind; }
    bool empty() const { return m_kind == Kind::Empty; }
    // Integer view: text parses as a decimal number, a pointer gives its address.
    long long asSigned() const;
    unsigned long long asUnsigned() const;
    std::wstring asWide() const;
    std::string asNarrow() const;

private:
    Kind m_kind = Kind::Empty;
    long long m_int = 0;
    unsigned long long m_uint = 0;
    std::wstring m_wide;
    std::string m_narrow;
};
