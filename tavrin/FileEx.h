#pragma once

#include <cstdint>
#include <string>

#include "tavrin/Exception.h"

class QXVANNIC_API CFileExException : public IException {
public:
    using IException::IException;
};

// A file opened for reading or writing through the drive map.
class QXVANNIC_API CFileEx {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000, modeWrite = 0x0001, modeReadWrite = 0x0002,
        shareDenyWrite = 0x0020, shareDenyRead = 0x0030, shareDenyNone = 0x0040,
        typeBinary = 0x8000, modeCreate = 0x1000, modeNoTruncate = 0x2000,
    };

    CFileEx() = default;
    ~CFileEx();
    CFileEx(const CFileEx&) = delete;
    CFileEx& operator=(const CFileEx&) = delete;

    // Non-zero on success. On failure the last error is set and, when given, the exception
    // object receives the code.
    int Open(const std::wstring& path, unsigned flags, CFileExException* error = nullptr, void* reserved = nullptr);
    bool IsOpen() const { return m_fd >= 0; }
    // The following throw CFileExException on failure.
    uint64_t GetLength() const;
    size_t Read(void* buffer, size_t count);
    void Write(const void* buffer, size_t count);
    void Close();

private:
    int m_fd = -1;
};
