#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// A second process that holds a file open through the platform layer (with the given access
// and share mode) until destroyed. ok() is false when the child could not open the file.
class FileHolder {
public:
    FileHolder(const std::wstring& path, uint32_t access, uint32_t share);
    ~FileHolder();
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    bool ok() const { return m_opened; }
    uint32_t error() const { return m_error; }  // the child's last error when it failed

private:
    pid_t m_child = -1;
    int m_release = -1;  // closing it lets the child exit
    bool m_opened = false;
    uint32_t m_error = 0;
};
