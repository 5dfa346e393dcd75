/*
 * Installs itself as the logger's sink and copies each record into a list, which tests then search
 * from the same or another thread. The sink holds this object's address, and one mutex guards the
 * list.
 */
#include "support/LogCapture.h"

LogCapture::LogCapture() {
    Logger::SetCaptureSink([this](const LogRecord& record) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(record);
    });
}

LogCapture::~LogCapture() { Logger::SetCaptureSink(nullptr); }

std::vector<LogRecord> LogCapture::Records() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records;
}

// An empty source, the default, accepts records from any source; an empty text matches any
// message.
bool LogCapture::Contains(const std::wstring& text, const std::wstring& source) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const LogRecord& r : m_records)
        if ((source.empty() || r.source == source) && r.message.find(text) != std::wstring::npos) return true;
    return false;
}

size_t LogCapture::Count(const std::wstring& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const LogRecord& r : m_records)
        if (r.message.find(text) != std::wstring::npos) ++n;
    return n;
}
