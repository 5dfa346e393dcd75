#pragma once

#include <string>

#include "tavrin/Export.h"

// Base of the library's exceptions: a code, a message and where it was raised.
class QXVANNIC_API IException {
public:
    IException(int code = 0, const std::wstring& message = L"") : m_code(code), m_message(message) {}
    virtual ~IException() = default;

    int code() const { return m_code; }
    const std::wstring& message() const { return m_message; }
    void setErrorSrc(const std::wstring& file, int line) { m_file = file; m_line = line; }
    const std::wstring& errorFile() const { return m_file; }
    int errorLine() const { return m_line; }
    // "message" or "file(line): message" when the source is set.
    virtual std::wstring errorMessage() const;

protected:
    int m_code;
    std::wstring m_message;
    std::wstring m_file;
    int m_line = 0;
};
