#include "tavrin/FileLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/DriveMap.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/UnloadOrder.h"

namespace {

// The process-wide output shared by both loggers.
class LogOutput {
public:
    static LogOutput& Get() {
        static LogOutput* output = tavrin::FreedLast(new LogOutput());  // destructors log while the library unloads
        return *output;
    }

    void SetFile(const std::wstring& path) {
        std::lock_guard<std::mutex> guard(m_lock);
        CloseLocked();
        m_path = path;
        // A new path gets a fresh attempt; after a failed open nothing else clears this flag.
        m_openFailed = false;
        UpdateTakenLocked();
    }
    std::wstring File() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_path;
    }
    void SetSink(std::function<void(const LogRecord&)> sink) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sink = std::move(sink);
        UpdateTakenLocked();
    }
    bool Taken() const { return m_taken.load(std::memory_order_acquire); }

    // The library unloads: the file is closed, and a line logged later opens it for itself.
    void CloseForUnload() {
        std::lock_guard<std::mutex> guard(m_lock);
        CloseLocked();
        m_unloading = true;
    }

    void Write(const LogRecord& record, const std::string& line) {
        std::function<void(const LogRecord&)> sink;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            sink = m_sink;
            if (OpenLocked()) {
                AppendLocked(line);
                if (m_unloading) CloseLocked();
            }
        }
        if (!sink) return;
        // The library logs under its own locks and from destructors: nothing of the host's
        // sink may unwind through them.
        try {
            sink(record);
        } catch (...) {
        }
    }

private:
    LogOutput() {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string dir = ".";
        if (n > 0) {
            std::string path(exe, n);
            dir = path.substr(0, path.rfind('/'));
        }
        m_path = CodeConversion::fs2w(dir + "/logs/qxvannic.log");
        UpdateTakenLocked();
    }

    // One write per line; a line that a full disk cut short is ended before the next one.
    void AppendLocked(const std::string& line) {
        const std::string text = m_lineCut ? "\n" + line : line;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done > 0) m_lineCut = done < text.size();
    }

    bool OpenLocked() {
        if (m_fd >= 0) return true;
        if (m_path.empty() || m_openFailed) return false;
        // A path that names no file (a NUL inside, an unmapped drive) opens nothing.
        const std::string posix = platform::PosixPathOf(m_path);
        if (posix.empty()) {
            m_openFailed = true;
            UpdateTakenLocked();
            return false;
        }
        // Create the missing folders of the path.
        for (size_t pos = posix.find('/', 1); pos != std::string::npos; pos = posix.find('/', pos + 1)) {
            mkdir(posix.substr(0, pos).c_str(), 0755);
        }
        m_fd = ::open(posix.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        m_openFailed = m_fd < 0;
        m_lineCut = false;
        UpdateTakenLocked();
        return m_fd >= 0;
    }
    void UpdateTakenLocked() {
        m_taken.store(m_sink || (!m_path.empty() && !m_openFailed), std::memory_order_release);
    }
    void CloseLocked() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    std::mutex m_lock;
    std::wstring m_path;
    int m_fd = -1;
    bool m_lineCut = false;  // the last write ended inside its line
    bool m_openFailed = false;
    bool m_unloading = false;
    std::function<void(const LogRecord&)> m_sink;
    std::atomic<bool> m_taken{false};  // some output takes lines; read without the lock
};

std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Taken from the same now as the seconds, so both parts of the stamp belong to one instant.
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// Destroyed when the library unloads (or the process ends).
struct CloseLogAtUnload {
    ~CloseLogAtUnload() { LogOutput::Get().CloseForUnload(); }
} g_closeLogAtUnload;

// The text for one log line: control characters (C0, DEL and C1) written as escapes, so that
// no text can end the line or start another; all else as it stands.
std::string OneLine(const std::wstring& text) {
    std::wstring escaped;
    escaped.reserve(text.size());
    for (const wchar_t ch : text) {
        if (ch == L'\r') escaped += L"\\r";
        else if (ch == L'\n') escaped += L"\\n";
        else if (ch == L'\t') escaped += L"\\t";
        else if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) escaped += CodeConversion::QxStrFormat(L"\\x%02x", static_cast<unsigned>(ch));
        else escaped += ch;
    }
    return CodeConversion::w2utf8(escaped);
}

}  // namespace

void Logger::Log(int level, int line, const wchar_t* source, const wchar_t* format, const CQXOBJ& a1,
                 const CQXOBJ& a2, const CQXOBJ& a3, const CQXOBJ& a4, const CQXOBJ& a5, const CQXOBJ& a6,
                 const CQXOBJ& a7, const CQXOBJ& a8, const CQXOBJ& a9) {
    LogRecord record;
    record.level = level;
    record.line = line;
    record.source = source ? source : L"";
    record.message = CodeConversion::QxStrFormat(format, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    record.trace = m_trace;

    std::string text = Timestamp();
    text += " [" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "] ";
    text += (m_trace ? "T" : "L") + std::to_string(level) + " ";
    text += OneLine(record.source) + ":" + std::to_string(line) + " ";
    text += OneLine(record.message);
    text += '\n';
    LogOutput::Get().Write(record, text);
}

void Logger::SetLogFile(const std::wstring& path) { LogOutput::Get().SetFile(path); }
std::wstring Logger::GetLogFile() { return LogOutput::Get().File(); }
void Logger::SetCaptureSink(std::function<void(const LogRecord&)> sink) { LogOutput::Get().SetSink(std::move(sink)); }
bool Logger::HasOutput() { return LogOutput::Get().Taken(); }
