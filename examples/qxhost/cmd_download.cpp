// qxhost download: a download task derived from CHttpBase, as a host writes one. It streams
// the body to a file, resumes with a range, throttles through the worker's speed meter and
// shows a progress line on stderr.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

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

// Body sink over a file; writing starts at the given offset.
class FileSink : public OBaseStream {
public:
    FileSink(const std::string& path, uint64_t offset) {
        m_file = std::fopen(path.c_str(), offset ? "r+b" : "wb");
        if (!m_file && offset) m_file = std::fopen(path.c_str(), "w+b");
        if (m_file) {
            std::setvbuf(m_file, nullptr, _IOFBF, 1 << 20);
            if (offset && fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) close();
        }
    }
    ~FileSink() override { close(); }
    bool ok() const { return m_file != nullptr; }
    long write_raw(const void* data, size_t size) override {
        if (!m_file || std::fwrite(data, 1, size, m_file) != size) return -1;
        return static_cast<long>(size);
    }
    // The server ignored the range: start the file over.
    void clear() override {
        if (!m_file) return;
        std::fflush(m_file);
        if (ftruncate(fileno(m_file), 0) != 0 || fseeko(m_file, 0, SEEK_SET) != 0) close();
    }
    void close() override {
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
    }

private:
    std::FILE* m_file = nullptr;
};

class DownloadTask : public CHttpBase {
public:
    DownloadTask(CCurlWorkshop* workshop, CHttpMgr* mgr, const std::string& file) : CHttpBase(workshop, mgr), m_file(file) {}

    uint64_t Start() override {
        if (IsNetStarted()) return CHttpBase::Start();
        ClearNetIO();
        CRefPtr<CCurlHttp> curl(new CCurlHttp(GetMgr(), GetWorkshop()));
        auto* sink = new FileSink(m_file, GetRangeStart());
        if (!sink->ok()) {
            delete sink;
            return MakeHttpError(kHttpErrorSys, errno ? errno : 5);
        }
        curl->SetBodySink(sink);
        curl->SetReportProgress(true);
        curl->SetResumeRequested(GetRangeStart() != 0);
        SetCurlHttp(CRefPtr<CCurlBase>(curl));
        return CHttpBase::Start();
    }

    // Large receive blocks for fast links; a throttled download keeps libcurl's small ones so the
    // meter can hold it back smoothly.
    bool Build() override {
        if (!CHttpBase::Build()) return false;
        if (!throttled) curl_easy_setopt(GetCurlHttp()->GetEasyHandle(), CURLOPT_BUFFERSIZE, 256L * 1024);
        return true;
    }

    void Done(int kind, int code) override {
        m_errorInfo[error_type_str()[kind >= 0 && kind < kHttpErrorKindCount ? kind : kHttpErrorSys]][L"code"] = code;
        auto* http = dynamic_cast<CCurlHttp*>(GetCurlHttp().get());
        if (http && http->GetHttpCode() != CCurlHttp::kStatusNotRead) m_errorInfo[L"http"][L"code"] = http->GetHttpCode();
        result = UpdateErrorCode();
        Stop();
        finished = true;
    }

    void AddCompleteSize(uint64_t bytes) override { received += bytes; }

    bool throttled = false;
    bool finished = false;
    uint64_t result = 0;
    uint64_t received = 0;

private:
    std::string m_file;
};

bool ParseRange(const std::string& text, uint64_t& start, uint64_t& end) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    char* stop = nullptr;
    start = std::strtoull(text.c_str(), &stop, 10);
    if (stop != text.c_str() + dash) return false;
    end = dash + 1 < text.size() ? std::strtoull(text.c_str() + dash + 1, &stop, 10) : 0;
    return dash + 1 == text.size() || *stop == '\0';
}

void ShowProgress(const DownloadTask& task, uint32_t startTick, bool last) {
    const double seconds = (platform::GetTickCount() - startTick) / 1000.0;
    const double rate = seconds > 0 ? task.received / seconds : 0;
    std::fprintf(stderr, "\r%" PRIu64 " bytes  %.1f KB/s%s", task.received, rate / 1024, last ? "\n" : "   ");
}

int Download(const qxhost::Args& args) {
    const std::vector<std::string> positional = qxhost::Positional(args, {"range", "limit", "cafile"});
    if (positional.size() != 2) {
        std::fprintf(stderr, "usage: qxhost download URL FILE [--range START-END] [--limit BYTES_PER_S] [--cafile F] [--http2]\n");
        return 2;
    }
    uint64_t rangeStart = 0, rangeEnd = 0;
    const std::string range = qxhost::Option(args, "range");
    if (!range.empty() && !ParseRange(range, rangeStart, rangeEnd)) {
        std::fprintf(stderr, "bad --range: %s\n", range.c_str());
        return 2;
    }
    const std::string cafile = qxhost::Option(args, "cafile");
    if (!cafile.empty()) CHttpBase::SetCaFile(CodeConversion::s2t(cafile));
    const uint64_t limit = std::strtoull(qxhost::Option(args, "limit", "0").c_str(), nullptr, 10);

    CCurlWorkshop workshop;
    workshop.Init();
    workshop.StartThread();
    CHttpMgr mgr;
    CSpeedCenter& meter = workshop.GetSpeedCenter();
    if (limit) {
        meter.Init();
        meter.SetMaxDownload(limit);
        for (int i = 0; i < 10; ++i) meter.UpdateSpeed();  // the limit is in force from the first byte
    }

    int exitCode = 1;
    {
        DownloadTask task(&workshop, &mgr, positional[1]);
        task.SetUrl(CodeConversion::s2t(positional[0]));
        task.SetRangeStart(rangeStart);
        task.SetRangeEnd(rangeEnd);
        task.SetUseHttp2(qxhost::Flag(args, "http2"));
        task.throttled = limit != 0;
        const uint32_t startTick = platform::GetTickCount();
        const uint32_t timer = platform::SetTimer(100, [&](uint32_t) {
            meter.UpdateSpeed();
            ShowProgress(task, startTick, false);
        });
        task.AddToMgr(&mgr);
        while (!task.finished) PumpMainLoop(100);
        platform::KillTimer(timer);
        ShowProgress(task, startTick, true);
        if (task.result == 0) {
            exitCode = 0;
        } else {
            const int kind = HttpErrorKindOf(task.result);
            const std::wstring name = kind < kHttpErrorKindCount ? error_type_str()[kind] : L"?";
            std::fprintf(stderr, "download failed: kind %s (%d) code %d\n", CodeConversion::t2s(name).c_str(), kind,
                         HttpErrorCodeOf(task.result));
        }
    }
    meter.Uninit();
    workshop.StopThread();
    workshop.UnInit();
    while (PumpMainLoop(10) > 0) {
    }
    mgr.Exit();
    return exitCode;
}

}  // namespace

QXHOST_COMMAND("download", "download URL FILE [--range START-END] [--limit BYTES_PER_S] [--cafile F] [--http2]", Download);
