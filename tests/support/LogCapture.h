#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tavrin/FileLogger.h"

// Collects every log line while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogRecord> Records() const;
    // True when a line from that source contains the text.
    bool Contains(const std::wstring& text, const std::wstring& source = L"") const;
    size_t Count(const std::wstring& text) const;

private:
    mutable std::mutex m_lock;
    std::vector<LogRecord> m_records;
};
