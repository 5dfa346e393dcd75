// Form posts go through curl_formadd, which newer headers mark deprecated.
#define CURL_DISABLE_DEPRECATION
#include "qxvannic/http/CurlHttp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Clock.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/MainThreadTask.h"

namespace {

const wchar_t kSource[] = L"http\\CurlHttp";
constexpr unsigned kLoggedBodyBytes = 1000;
constexpr uint32_t kRecvProgressIntervalMs = 10;
constexpr uint32_t kSentProgressIntervalMs = 100;
constexpr int kNoEasyHandle = 93;

using CurlEventTask = MainThreadTask2<CRefPtr<CCurlBase>, const CRefPtr<CCurlBase>&, int, int>;
using CurlProgressTask =
    MainThreadTask2<CRefPtr<CCurlBase>, const CRefPtr<CCurlBase>&, unsigned int, unsigned int>;
using CurlHeaderTask = MainThreadTask3<CRefPtr<CCurlBase>, const CRefPtr<CCurlBase>&, int, int,
                                       ProtoValue, const ProtoValue&>;
using CurlHeaderTextTask = MainThreadTask3<CRefPtr<CCurlBase>, const CRefPtr<CCurlBase>&, int, int,
                                           std::string, const std::string&>;

// Sets the headers of the "Name: value" lines in text from offset on, later lines winning.
void ParseHeaderLines(const std::string& text, size_t offset, ProtoValue& headers) {
    std::string line;
    std::wstring name, value;
    while (offset < text.size()) {
        size_t end = text.find('\n', offset);
        end = end == std::string::npos ? text.size() : end + 1;
        line.assign(text, offset, end - offset);
        if (SplitHeaderLine(line, name, value)) headers[name] = ProtoValue(value);
        offset = end;
    }
}

// The header event as the listener receives it: the value is built here, on the main thread.
void NotifyHeaderText(const CRefPtr<CCurlBase>& curl, int status, const std::string& text) {
    ProtoValue headers;
    ParseHeaderLines(text, 0, headers);
    CurlNotifyHeader(curl, status, headers);
}

// Builds an event task and posts it, or adds it to the thread's batch.
template <class Task, class... Args>
void PostEvent(typename Task::Callback callback, Args&&... args) {
    const CRefPtr<MainThreadTaskBase> task(new Task(callback, std::forward<Args>(args)...));
    if (!CurlEvents::Batch::Collect(task)) callOnMainThreadImpl(&RunMainThreadTask, task);
}

bool StatusOk(int status) { return status >= 100 && status < 400; }
bool StatusNeedsRefresh(int status) {
    // Interim 1xx blocks are followed by the final status line, so they are refreshed as well.
    return status == CCurlHttp::kStatusNotRead || (status >= 100 && status < 200) ||
           (status >= 300 && status < 400);
}

}  // namespace

CurlListener::CurlListener() : m_link(new Link(this)) {}

CurlListener::~CurlListener() { m_link->listener.store(nullptr, std::memory_order_release); }

CCurlBase::CCurlBase(CurlListener* listener, CCurlWorkshop* workshop)
    : m_listener(listener ? listener->m_link : nullptr), m_workshop(workshop) {}

CCurlBase::~CCurlBase() { CleanEasyHandle(); }

void CCurlBase::CleanEasyHandle() {
    if (CURL* easy = ReleaseEasyHandle()) curl_easy_cleanup(easy);
}

bool CCurlBase::ProgressDue(uint32_t now, uint32_t intervalMs) {
    if (now - m_lastProgressTick <= intervalMs) return false;
    m_lastProgressTick = now;
    return true;
}

CCurlHttp::CCurlHttp(CurlListener* listener, CCurlWorkshop* workshop) : CCurlBase(listener, workshop) {}

CCurlHttp::~CCurlHttp() {
    if (m_bodySink) {
        m_bodySink->close();
        delete m_bodySink;
    }
    if (m_bodySource) {
        m_bodySource->close();
        delete m_bodySource;
    }
    curl_slist_free_all(m_requestHeaders);
    curl_slist_free_all(m_connectTo);
    FreeFormPost();
}

bool CCurlHttp::Reset() {
    if (CURL* easy = GetEasyHandle()) {
        curl_easy_reset(easy);
    } else {
        CURL* spare = GetWorkshop() ? GetWorkshop()->TakeEasyHandle() : nullptr;
        SetEasyHandle(spare ? spare : curl_easy_init());
    }
    m_uploadTotal = 0;
    m_uploaded = 0;
    m_status.store(kStatusNotRead);
    m_headerText.clear();
    m_headersParsed = 0;
    m_headers.clear();
    FreeFormPost();
    return true;
}

void CCurlHttp::FreeFormPost() {
    if (m_formPost) curl_formfree(m_formPost);
    m_formPost = nullptr;
    m_formLast = nullptr;
}

int CCurlHttp::UpdateHttpCode() {
    CURL* easy = GetEasyHandle();
    if (!easy) return kNoEasyHandle;
    long code = kStatusNotRead;
    const CURLcode rc = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) code = kStatusNotRead;
    m_status.store(static_cast<int>(code));
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) m_primaryIp = ip;
    return rc;
}

bool CCurlHttp::IsHttpCodeOk() const { return StatusOk(GetHttpCode()); }

void CCurlHttp::CloseIOStream() {
    MutexLock hold(m_ioLock);
    if (m_bodySink) m_bodySink->close();
    if (m_bodySource) m_bodySource->close();
}

void CCurlHttp::SetBodySink(OBaseStream* sink) {
    MutexLock hold(m_ioLock);
    if (m_bodySink != sink) delete m_bodySink;
    m_bodySink = sink;
}

void CCurlHttp::SetBodySource(IBaseStream* source) {
    MutexLock hold(m_ioLock);
    if (m_bodySource != source) delete m_bodySource;
    m_bodySource = source;
}

curl_slist* CCurlHttp::AppendRequestHeader(const std::string& line) {
    m_requestHeaders = curl_slist_append(m_requestHeaders, line.c_str());
    return m_requestHeaders;
}

curl_slist* CCurlHttp::AppendConnectTo(const std::string& entry) {
    m_connectTo = curl_slist_append(m_connectTo, entry.c_str());
    return m_connectTo;
}

curl_httppost* CCurlHttp::AddFormField(const std::string& name, const std::string& contents) {
    curl_formadd(&m_formPost, &m_formLast, CURLFORM_COPYNAME, name.c_str(), CURLFORM_COPYCONTENTS,
                 contents.c_str(), CURLFORM_CONTENTSLENGTH, static_cast<long>(contents.size()), CURLFORM_END);
    return m_formPost;
}

void CCurlHttp::PostHeaders(const ProtoValue& headers) {
    PostEvent<CurlHeaderTask>(&CurlNotifyHeader, CRefPtr<CCurlBase>(this), GetHttpCode(), headers);
}

unsigned int CCurlHttp::OnRecieveHeader(void* data, unsigned int length) {
    if (StatusNeedsRefresh(GetHttpCode())) {
        const int rc = UpdateHttpCode();
        const int status = GetHttpCode();
        if (rc != 0 || !StatusOk(status)) {
            QXLOG(2, kSource, L"CCurlHttp::OnRecieveHeader HTTP error code:%d httpcode:%d ", rc, status);
        }
        if (status == 200 && m_resumeRequested) {
            QXLOG(0, kSource, L"httpcode==200 不支持断点续传，清空文件");
            if (m_bodySink) m_bodySink->clear();
        }
    }
    if (!StatusOk(GetHttpCode())) {
        PostHeaders(ProtoValue::null);
        return length;
    }
    const char* line = static_cast<const char*>(data);
    if ((length == 2 && line[0] == '\r' && line[1] == '\n') || (length == 1 && line[0] == '\n')) {
        // The block's value is built from these lines on the main thread.
        PostEvent<CurlHeaderTextTask>(&NotifyHeaderText, CRefPtr<CCurlBase>(this), GetHttpCode(), m_headerText);
        return length;
    }
    const void* colon = std::memchr(line, ':', length);
    if (colon && colon != line) m_headerText.append(line, length);
    return length;
}

const ProtoValue& CCurlHttp::GetHeaders() const {
    ParseHeaderLines(m_headerText, m_headersParsed, m_headers);
    m_headersParsed = m_headerText.size();
    return m_headers;
}

bool SplitHeaderLine(const std::string& line, std::wstring& name, std::wstring& value) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    name = CodeConversion::s2t(line.substr(0, colon), 0);
    value = CodeConversion::s2t(line.substr(colon + 1), 0);
    CodeConversion::trim(name);
    CodeConversion::trim(value);
    return true;
}

unsigned int CCurlHttp::OnRecieveBody(void* data, unsigned int length) {
    const int status = GetHttpCode();
    if (!StatusOk(status)) {
        const std::string head(static_cast<const char*>(data), std::min(length, kLoggedBodyBytes));
        QXLOG(2, kSource, L"CCurlHttp::OnRecieveBody HTTP error  httpcode:%d %s", status, CodeConversion::s2t(head, 0));
        return 0;
    }
    if (!m_bodySink) return 0;
    const long written = m_bodySink->write_raw(data, length);
    if (written >= 0) return static_cast<unsigned int>(written);
    const OBufferStream* buffer = dynamic_cast<const OBufferStream*>(m_bodySink);
    QXLOG(2, kSource, L"CCurlHttp::OnRecieveBody  Write file error %d",
          buffer ? static_cast<long long>(buffer->error()) : static_cast<long long>(written));
    return 0;
}

unsigned int CCurlHttp::OnSendBody(void* buffer, unsigned int length) {
    if (!m_bodySource || m_uploadTotal == 0 || m_uploaded >= m_uploadTotal) return 0;
    const uint64_t wanted = std::min<uint64_t>(length, m_uploadTotal - m_uploaded);
    const long n = m_bodySource->read_raw(buffer, static_cast<size_t>(wanted));
    if (n > 0) {
        m_uploaded += static_cast<uint64_t>(n);
        return static_cast<unsigned int>(n);
    }
    if (n == 0) {
        // The source ended before the size the request declared: the peer would wait for the rest.
        QXLOG(2, kSource, L"CCurlHttp::OnSendBody source ended at %llu of %llu bytes",
              static_cast<unsigned long long>(m_uploaded), static_cast<unsigned long long>(m_uploadTotal));
    } else {
        QXLOG(2, kSource, L"CCurlHttp::OnSendBody  Read file error %d", errno);
    }
    return CURL_READFUNC_ABORT;
}

namespace {

// Runs one stream callback with the transfer's stream lock held, unless it is disabled.
template <class Call>
bool WithEnabledStreams(CCurlBase* curl, Mutex& lock, Call call) {
    MutexLock hold(lock);
    if (!curl->IsEnabled()) return false;
    call();
    return true;
}

}  // namespace

size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto* curl = static_cast<CCurlBase*>(user);
    if (!curl || !curl->IsEnabled()) return 0;
    unsigned int n = 0;
    if (!WithEnabledStreams(curl, curl->GetStreamLock(), [&] {
            n = curl->OnRecieveHeader(data, static_cast<unsigned int>(size * count));
        })) {
        return 0;
    }
    return n;
}

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* raw = static_cast<CCurlBase*>(user);
    if (!raw || !raw->IsEnabled()) return 0;
    const CRefPtr<CCurlBase> curl(raw);
    unsigned int n = 0;
    if (!WithEnabledStreams(raw, raw->GetStreamLock(), [&] {
            n = raw->OnRecieveBody(data, static_cast<unsigned int>(size * count));
        })) {
        return 0;
    }
    if (raw->IsReportProgress()) {
        raw->AddPendingReceived(n);
        if (raw->ProgressDue(platform::GetTickCount(), kRecvProgressIntervalMs)) {
            const auto pending = static_cast<unsigned int>(raw->TakePendingReceived());
            PostEvent<CurlProgressTask>(&CurlNotifyRecvData, curl, pending);
        }
        if (CCurlWorkshop* workshop = raw->GetWorkshop()) workshop->GetSpeedCenter().AddDownloadSize(n);
    }
    return n;
}

size_t CurlReadCallback(char* buffer, size_t size, size_t count, void* user) {
    auto* raw = static_cast<CCurlBase*>(user);
    if (!raw || !raw->IsEnabled()) return CURL_READFUNC_ABORT;
    const CRefPtr<CCurlBase> curl(raw);
    unsigned int n = 0;
    if (!WithEnabledStreams(raw, raw->GetStreamLock(), [&] {
            n = raw->OnSendBody(buffer, static_cast<unsigned int>(size * count));
        })) {
        return CURL_READFUNC_ABORT;
    }
    if (raw->IsReportProgress() && n != CURL_READFUNC_ABORT &&
        raw->ProgressDue(platform::GetTickCount(), kSentProgressIntervalMs)) {
        PostEvent<CurlProgressTask>(&CurlNotifySentData, curl, n);
    }
    return n;
}

void CurlNotifyFinish(const CRefPtr<CCurlBase>& curl, int result) {
    if (!curl) return;
    CurlListener* listener = curl->GetListener();
    const uint64_t pending = curl->TakePendingReceived();
    if (!listener) return;
    if (pending != 0) listener->didReceiveDataOfLength(curl.get(), static_cast<int>(pending));
    listener->didFinish(curl.get(), result);
}

void CurlNotifyRecvData(const CRefPtr<CCurlBase>& curl, unsigned int count) {
    if (curl && curl->GetListener()) curl->GetListener()->didReceiveDataOfLength(curl.get(), static_cast<int>(count));
}

void CurlNotifySentData(const CRefPtr<CCurlBase>& curl, unsigned int count) {
    if (curl && curl->GetListener()) curl->GetListener()->didSentDataOfLength(curl.get(), static_cast<int>(count));
}

void CurlNotifyHeader(const CRefPtr<CCurlBase>& curl, int status, const ProtoValue& headers) {
    if (curl && curl->GetListener()) curl->GetListener()->didRecvHeader(curl.get(), status, headers);
}

void CurlNotifyRemoved(const CRefPtr<CCurlBase>& curl, int value) {
    if (curl && curl->GetListener()) curl->GetListener()->didRemovedCurl(curl.get(), value);
}

void CurlNotifyAdded(const CRefPtr<CCurlBase>& curl, int result) {
    if (curl && curl->GetListener()) curl->GetListener()->didAddCurl(curl.get(), result);
}

namespace CurlEvents {

namespace {
thread_local Batch* t_batch = nullptr;
}

Batch::Batch() : m_outer(t_batch) { t_batch = this; }

Batch::~Batch() {
    Flush();
    t_batch = m_outer;
}

void Batch::Flush() {
    for (const auto& event : m_events) callOnMainThreadImpl(&RunMainThreadTask, event);
    m_events.clear();
}

bool Batch::Collect(const CRefPtr<MainThreadTaskBase>& event) {
    Batch* batch = t_batch;
    if (!batch) return false;
    batch->m_events.push_back(event);
    return true;
}

void PostFinish(const CRefPtr<CCurlBase>& curl, int result) {
    PostEvent<CurlEventTask>(&CurlNotifyFinish, curl, result);
}

void PostRemoved(const CRefPtr<CCurlBase>& curl, int value) {
    PostEvent<CurlEventTask>(&CurlNotifyRemoved, curl, value);
}

void PostAdded(const CRefPtr<CCurlBase>& curl, int result) {
    PostEvent<CurlEventTask>(&CurlNotifyAdded, curl, result);
}

}  // namespace CurlEvents
