// qxhost download: a download task derived from CHttpBase, as a host writes one. It streams
// the body to a file, resumes with a range, throttles through the worker's speed meter and
// shows a progress line on stderr.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "Commands.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpBase.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/BufferStream.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

using qxhost::DemoFolder;

constexpr char kStdout[] = "-";
constexpr uint32_t kIdleTimeoutMs = 20000;  // as API requests: no byte for this long ends the download

// Body sink over a file, or standard output for "-"; writing to a file starts at the given
// offset. A resume (cut) replaces what the file holds from the offset on, and clear() (the
// server ignored the range) starts the file over: either happens when the first byte comes, or
// at Commit, so an answer that brings no byte leaves the file as it was. The first failure of a
// write, flush, cut or close is kept (errno), and the file is closed then; so is a file that
// lost its name meanwhile (ENOENT at close).
class FileSink : public OBaseStream {
public:
    FileSink(const std::string& path, uint64_t offset, bool cut)
        : m_toStdout(path == kStdout), m_cutPending(cut), m_cutAt(offset) {
        if (m_toStdout) {
            const int fd = ::dup(STDOUT_FILENO);
            m_file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
            if (!m_file && fd >= 0) ::close(fd);
            offset = 0;
        } else {
            m_file = std::fopen(path.c_str(), offset ? "r+b" : "wb");
            if (!m_file && offset) m_file = std::fopen(path.c_str(), "w+b");
        }
        if (!m_file) {
            m_error = errno ? errno : EIO;
            return;
        }
        std::setvbuf(m_file, nullptr, _IOFBF, 1 << 20);
        struct stat status {};
        if (fstat(fileno(m_file), &status) == 0) m_sizeAtOpen = static_cast<uint64_t>(status.st_size);
        if (offset && fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) Fail();
    }
    ~FileSink() override { close(); }
    bool ok() const { return m_file != nullptr; }
    int error() const { return m_error; }
    uint64_t sizeAtOpen() const { return m_sizeAtOpen; }
    long write_raw(const void* data, size_t size) override {
        if (!m_file || !MakePendingCut()) return -1;
        if (std::fwrite(data, 1, size, m_file) != size) {
            Fail();
            return -1;
        }
        return static_cast<long>(size);
    }
    void clear() override {
        m_cutPending = true;
        m_cutAt = 0;
    }
    // The download succeeded: a cut still pending is made (the answer's body was empty).
    void Commit() {
        if (m_file) MakePendingCut();
    }
    // Flushes what is buffered.
    void close() override {
        if (!m_file) return;
        struct stat status {};
        const bool named = m_toStdout || fstat(fileno(m_file), &status) != 0 || status.st_nlink > 0;
        const bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        if (!closed && m_error == 0) m_error = errno ? errno : EIO;
        if (!named && m_error == 0) m_error = ENOENT;
    }

private:
    bool MakePendingCut() {
        if (!m_cutPending) return true;
        m_cutPending = false;
        const auto at = static_cast<off_t>(m_cutAt);
        if (std::fflush(m_file) == 0 && ftruncate(fileno(m_file), at) == 0 && fseeko(m_file, at, SEEK_SET) == 0) {
            return true;
        }
        Fail();
        return false;
    }
    void Fail() {
        if (m_error == 0) m_error = errno ? errno : EIO;
        std::fclose(m_file);
        m_file = nullptr;
    }

    std::FILE* m_file = nullptr;
    bool m_toStdout;
    uint64_t m_sizeAtOpen = 0;
    bool m_cutPending = false;
    uint64_t m_cutAt = 0;
    int m_error = 0;
};

// Whether a download's transfer object saw a status line (the status is then the server's).
class DownloadCurl : public CCurlHttp {
public:
    using CCurlHttp::CCurlHttp;
    // Worker thread, under the stream lock.
    unsigned int OnRecieveHeader(void* data, unsigned int length) override {
        if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) m_statusRead = true;
        return CCurlHttp::OnRecieveHeader(data, length);
    }
    // Main thread; an idle time-out may end the task while the worker still reads.
    bool StatusRead() {
        MutexLock hold(GetStreamLock());
        return m_statusRead;
    }

private:
    bool m_statusRead = false;
};

class DownloadTask : public CHttpBase {
public:
    DownloadTask(CCurlWorkshop* workshop, CHttpMgr* mgr, const std::string& file) : CHttpBase(workshop, mgr), m_file(file) {
        m_idleTimeout = kIdleTimeoutMs;
    }
    ~DownloadTask() override { Stop(); }

    uint64_t Start() override {
        if (IsNetStarted()) return CHttpBase::Start();
        ClearNetIO();
        CRefPtr<CCurlHttp> curl(new DownloadCurl(GetMgr(), GetWorkshop()));
        auto* sink = new FileSink(m_file, GetRangeStart(), resume);
        if (!sink->ok()) {
            writeError = sink->error();
            delete sink;
            return MakeHttpError(kHttpErrorSys, writeError);
        }
        curl->SetBodySink(sink);
        curl->SetReportProgress(true);
        curl->SetResumeRequested(GetRangeStart() != 0);
        SetCurlHttp(CRefPtr<CCurlBase>(curl));
        return CHttpBase::Start();
    }

    // Large receive blocks for fast links. The meter holds a block back until its tenth of a second
    // has room, a second at most, so a throttled download takes blocks of a tenth of its limit
    // (libcurl's bounds: 1 to 16 KiB): a block of more would pass faster than the limit.
    bool Build() override {
        if (!CHttpBase::Build()) return false;
        CURL* easy = GetCurlHttp()->GetEasyHandle();
        const uint64_t block = limit == 0 ? 256 * 1024 : std::clamp<uint64_t>(limit / 10, 1024, 16 * 1024);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(block));
        // The task's own range rule has no single byte ("N-N") and no range from 0: the host's text
        // stands, and the answer must carry that range.
        if (!range.empty()) {
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
            static_cast<CCurlHttp*>(GetCurlHttp().get())->SetRequestedRange(GetRangeStart(), rangeEnd);
        }
        return true;
    }

    void Done(int kind, int code) override {
        m_errorInfo[error_type_str()[kind >= 0 && kind < kHttpErrorKindCount ? kind : kHttpErrorSys]][L"code"] = code;
        auto* http = dynamic_cast<DownloadCurl*>(GetCurlHttp().get());
        const bool statusRead = http && http->StatusRead();
        if (statusRead) m_errorInfo[L"http"][L"code"] = http->GetHttpCode();
        result = UpdateErrorCode();
        auto* sink = http ? dynamic_cast<FileSink*>(http->GetBodySink()) : nullptr;
        // A resume the server refused with 416 because the file, of exactly that size, holds all
        // (what standard output stands for is the caller's business).
        const bool holdsAll = sink && (m_file == kStdout || sink->sizeAtOpen() == GetRangeStart());
        if (statusRead && http->IsRangeComplete() && holdsAll) result = 0;
        if (sink && result == 0) {
            MutexLock hold(http->GetStreamLock());  // (the worker is done: the lock only pairs with it)
            sink->Commit();
        }
        if (http) {
            http->CloseIOStream();  // the file is complete only once this flush succeeds
            if (sink) writeError = sink->error();
        }
        if (result == 0 && writeError != 0) result = MakeHttpError(kHttpErrorSys, writeError);
        Stop();
        finished = true;
    }

    void RecvHeader(int status, const ProtoValue& headers) override {
        CHttpBase::RecvHeader(status, headers);
        SetTimeoutCheck();
    }
    void AddCompleteSize(uint64_t bytes) override {
        received += bytes;
        SetTimeoutCheck();
    }

    std::string range;  // "START-[END]", "" for the whole file
    uint64_t rangeEnd = 0;  // 0: to the end
    bool resume = false;  // the range is "START-" with START > 0: FILE holds the bytes before it
    uint64_t limit = 0;  // bytes per second, 0: none
    bool finished = false;
    uint64_t result = 0;
    uint64_t received = 0;
    int writeError = 0;  // errno of the file's first failed open, write, flush or close

private:
    std::string m_file;
};

struct DownloadRequest {
    std::string url;
    std::string file;
    std::string range;  // as the task sends it; "" for the whole file
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = 0;  // 0: to the end
    uint64_t limit = 0;  // bytes per second, 0: none
    bool http2 = false;
};

// "START-" or "START-END" with END not below START (both bytes included).
bool ParseRange(const std::string& text, DownloadRequest& request) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    const std::string endText = text.substr(dash + 1);
    if (!qxhost::ParseNumber(text.substr(0, dash), request.rangeStart)) return false;
    if (!endText.empty() && (!qxhost::ParseNumber(endText, request.rangeEnd) || request.rangeEnd < request.rangeStart)) {
        return false;
    }
    request.range = text;
    return true;
}

// "START-" with START > 0 into a file: the file's first START bytes stay, the answer replaces the rest.
bool IsResume(const DownloadRequest& request) {
    return request.rangeStart != 0 && request.rangeEnd == 0 && request.file != kStdout;
}

// A resume needs a file that holds at least the bytes before START; false after a message.
bool CanResume(const DownloadRequest& request) {
    struct stat status {};
    if (stat(request.file.c_str(), &status) != 0) {
        std::fprintf(stderr, "cannot resume %s: %s\n", request.file.c_str(), std::strerror(errno));
        return false;
    }
    if (static_cast<uint64_t>(status.st_size) >= request.rangeStart) return true;
    std::fprintf(stderr, "cannot resume %s at byte %" PRIu64 ": it holds %" PRIu64 " bytes\n", request.file.c_str(),
                 request.rangeStart, static_cast<uint64_t>(status.st_size));
    return false;
}

// Rewrites one line by starting with a carriage return; the trailing spaces cover the remains of a
// longer previous line. For example, 2048000 bytes after 4 seconds are 512000 bytes per second,
// shown as 500.0 KB/s. A zero elapsed time gives rate 0 instead of a division by zero.
void ShowProgress(const DownloadTask& task, uint32_t startTick, bool last) {
    const double seconds = (platform::GetTickCount() - startTick) / 1000.0;
    const double rate = seconds > 0 ? task.received / seconds : 0;
    std::fprintf(stderr, "\r%" PRIu64 " bytes  %.1f KB/s%s", task.received, rate / 1024, last ? "\n" : "   ");
}

// Runs one download task on a worker and scheduler of its own; 0 or the task's error value.
uint64_t RunDownload(const DownloadRequest& request) {
    CCurlWorkshop workshop;
    workshop.Init();
    workshop.StartThread();
    CHttpMgr mgr;
    CSpeedCenter& meter = workshop.GetSpeedCenter();
    if (request.limit) {
        meter.Init();
        meter.SetMaxDownload(request.limit);
        for (int i = 0; i < 10; ++i) meter.UpdateSpeed();  // the limit is in force from the first byte
    }
    uint64_t result = 0;
    {
        DownloadTask task(&workshop, &mgr, request.file);
        task.SetUrl(CodeConversion::s2t(request.url));
        task.SetRangeStart(request.rangeStart);
        task.range = request.range;
        task.rangeEnd = request.rangeEnd;
        task.resume = IsResume(request);
        task.SetUseHttp2(request.http2);
        task.limit = request.limit;
        const uint32_t startTick = platform::GetTickCount();
        const uint32_t timer = platform::SetTimer(100, [&](uint32_t) {
            meter.UpdateSpeed();
            mgr.CheckTimeout();
            ShowProgress(task, startTick, false);
        });
        task.AddToMgr(&mgr);
        while (!task.finished) PumpMainLoop(100);
        platform::KillTimer(timer);
        ShowProgress(task, startTick, true);
        if (task.writeError)
            std::fprintf(stderr, "cannot write %s: %s\n",
                         request.file == kStdout ? "standard output" : request.file.c_str(), std::strerror(task.writeError));
        result = task.result;
    }
    meter.Uninit();
    workshop.StopThread();
    workshop.UnInit();
    while (PumpMainLoop(0) > 0) {
    }  // the worker has stopped: what it posted is all queued
    mgr.Exit();
    return result;
}

void ReportFailure(uint64_t result) {
    const int kind = HttpErrorKindOf(result);
    const std::wstring name = kind >= 0 && kind < kHttpErrorKindCount ? error_type_str()[kind] : L"?";
    std::fprintf(stderr, "download failed: kind %s (%d) code %d\n", CodeConversion::t2s(name).c_str(), kind,
                 HttpErrorCodeOf(result));
}

int Download(const qxhost::CommandLine& line) {
    const std::vector<std::string>& positional = line.arguments();
    if (positional.size() != 2) return line.UsageError();
    DownloadRequest request;
    request.url = positional[0];
    request.file = positional[1];
    if (line.Has("range") && !ParseRange(line.Value("range"), request)) {
        std::fprintf(stderr, "qxhost download: bad value for --range: %s\n", line.Value("range").c_str());
        return 2;
    }
    if (!line.Number("limit", 0, request.limit)) return 2;
    const std::string cafile = line.Value("cafile");
    if (!cafile.empty()) CHttpBase::SetCaFile(CodeConversion::s2t(cafile));
    request.http2 = line.Has("http2");
    if (IsResume(request) && !CanResume(request)) return 1;
    const uint64_t result = RunDownload(request);
    if (result == 0) return 0;
    ReportFailure(result);
    return 1;
}

// Demo: a one-shot HTTP server on loopback answers one request; the task downloads it to a
// temporary file.
bool DownloadFromLoopback() {
    const std::string body(200000, 'q');
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port was left at 0, so bind picks a free one; getsockname writes it back into address,
    // from which the URL is built.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return false;
    }
    std::thread server([listener, &body] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char buffer[4096];
        // The request head may arrive in pieces. Searching the whole accumulated text also finds a
        // blank line split between two reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        // send may accept only part of the 200000-byte body, so the loop continues from what was
        // sent. MSG_NOSIGNAL turns a client that left early into an error return instead of a
        // SIGPIPE that would end the process.
        for (size_t sent = 0; sent < reply.size();) {
            const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        close(fd);
    });
    const DemoFolder folder("download");
    DownloadRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/demo.bin";
    if (folder.ok()) request.file = folder.path() + "/demo.bin";
    // Without a temporary folder the download is skipped but counts as failed, so that the waiting
    // server thread is still released below.
    const uint64_t result = request.file.empty() ? 1 : RunDownload(request);
    if (result != 0) shutdown(listener, SHUT_RDWR);  // a server still waiting for its client gives up
    // The thread uses the listener and refers to body, so it is joined before the listener is
    // closed and before body goes out of scope.
    server.join();
    close(listener);
    std::FILE* file = request.file.empty() ? nullptr : std::fopen(request.file.c_str(), "rb");
    size_t size = 0;
    if (file) {
        std::fseek(file, 0, SEEK_END);
        size = static_cast<size_t>(std::ftell(file));
        std::fclose(file);
    }
    std::printf("   downloaded %zu bytes from %s\n", size, request.url.c_str());
    if (result != 0) ReportFailure(result);
    return result == 0 && size == body.size();
}

}  // namespace

QXHOST_DEMO_STEP(30, "download task: a loopback server, the transfer worker and the scheduler", DownloadFromLoopback);
QXHOST_COMMAND("download",
               "download URL FILE [--range START-[END]] [--limit BYTES_PER_S] [--cafile F] [--http2]\n"
               "                            a download task; FILE - is stdout",
               {{"range", true}, {"limit", true}, {"cafile", true}, {"http2", false}}, Download);
