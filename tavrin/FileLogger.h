#pragma once

#include <functional>
#include <string>

#include "tavrin/QXObj.h"
#include "tavrin/Singleton.h"

// One finished log line, as handed to a capture sink.
struct LogRecord {
    int level = 0;
    int line = 0;
    std::wstring source;   // e.g. L"http\\HttpBase"
    std::wstring message;  // the formatted text
    bool trace = false;    // written through TraceLogger
};

// Writes one line per call: time, thread, level, source name and line, message. Output goes to
// the log file (a process-wide setting) and to the capture sink when one is installed.
class QXVANNIC_API Logger {
public:
    virtual ~Logger() = default;
    void Log(int level, int line, const wchar_t* source, const wchar_t* format,
             const CQXOBJ& a1 = CQXOBJ(), const CQXOBJ& a2 = CQXOBJ(), const CQXOBJ& a3 = CQXOBJ(),
             const CQXOBJ& a4 = CQXOBJ(), const CQXOBJ& a5 = CQXOBJ(), const CQXOBJ& a6 = CQXOBJ(),
             const CQXOBJ& a7 = CQXOBJ(), const CQXOBJ& a8 = CQXOBJ(), const CQXOBJ& a9 = CQXOBJ());

    // Log file path (a POSIX path or a drive path); "" turns file output off.
    // Default: logs/qxvannic.log beside the program.
    static void SetLogFile(const std::wstring& path);
    static std::wstring GetLogFile();
    // Receives every line, on the logging thread; an empty function removes the sink. What it
    // throws is dropped.
    static void SetCaptureSink(std::function<void(const LogRecord&)> sink);
    // False while no output takes lines: no capture sink, and the log file off or not openable.
    static bool HasOutput();

protected:
    explicit Logger(bool trace) : m_trace(trace) {}

private:
    bool m_trace;
};

class QXVANNIC_API FileLogger : public Logger {
public:
    FileLogger() : Logger(false) {}
};

class QXVANNIC_API TraceLogger : public Logger {
public:
    TraceLogger() : Logger(true) {}
};

// QXLOG(level, L"http\\HttpBase", L"format %s", args...). While no output takes lines, the
// arguments are neither evaluated nor formatted.
#define QXLOG(level, source, ...) \
    (Logger::HasOutput() ? CSingleton<FileLogger>::Instance().Log((level), __LINE__, (source), __VA_ARGS__) : void())
#define QXTRACE(level, source, ...) \
    (Logger::HasOutput() ? CSingleton<TraceLogger>::Instance().Log((level), __LINE__, (source), __VA_ARGS__) : void())
