// Form posts go through CURLOPT_HTTPPOST, which newer headers mark deprecated.
#define CURL_DISABLE_DEPRECATION
#include "qxvannic/http/HttpBase.h"

#include <strings.h>

#include <atomic>
#include <mutex>

#include "platform/Clock.h"
#include "platform/DriveMap.h"
#include "qxvannic/CommonUtilsUrl.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace {

const wchar_t kSource[] = L"http\\HttpBase";
const char kUserAgent[] = "HTTP-RNQX-1.0";
constexpr long kMaxRedirects = 5;
constexpr uint32_t kRetryDelayMs = 500;

constexpr uint64_t kDefaultMaxMemoryBody = 64ull << 20;
std::atomic<uint64_t> g_maxMemoryBody{kDefaultMaxMemoryBody};

// Guards the path in CaFileSetting, which is shared by all tasks.
std::mutex& CaFileLock() {
    static std::mutex lock;
    return lock;
}
std::wstring& CaFileSetting() {
    static std::wstring path;
    return path;
}

// True when more than spanMs passed since the tick `since`. The signed difference measures
// across a wrap of the tick count, and a `since` later than the clock (a task started after its
// caller read the clock) counts as no time passed.
bool SpanPassed(uint32_t since, uint32_t spanMs) {
    // For example, from tick 0xFFFFFF00 to tick 0x00000100 the difference is 512, although the
    // later number is smaller.
    const int32_t elapsed = static_cast<int32_t>(platform::GetTickCount() - since);
    // Compared in 64 bits so that a span above the signed 32-bit maximum does not turn negative.
    return static_cast<int64_t>(elapsed) > static_cast<int64_t>(spanMs);
}

bool IsHttpsUrl(const std::string& url) { return url.size() >= 6 && strncasecmp(url.c_str(), "https:", 6) == 0; }

// "start-" or "start-end", or "" when no range is asked for.
std::string RangeText(uint64_t start, uint64_t end) {
    if (start != 0 && end == 0) return CodeConversion::QxStrFormatA("%llu-", start);
    if (end > start) return CodeConversion::QxStrFormatA("%llu-%llu", start, end);
    return "";
}

}  // namespace

CTaskPriority& CTaskPriority::operator=(int value) {
    if (value == m_value) return *this;
    m_value = value;
    for (CHttpMgr* list : m_lists) list->PriorityChanged(m_task);
    return *this;
}

CHttpBase::CHttpBase(CCurlWorkshop* workshop, CHttpMgr* mgr) : m_mgr(mgr), m_workshop(workshop) {}

// The qualified name picks this class's Stop; the derived parts are already destroyed at this
// point.
CHttpBase::~CHttpBase() { CHttpBase::Stop(); }

const std::wstring& CHttpBase::GetUrl() const { return m_url; }

void CHttpBase::SetCaFile(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(CaFileLock());
    CaFileSetting() = path;
}

std::wstring CHttpBase::GetCaFile() {
    std::lock_guard<std::mutex> hold(CaFileLock());
    // Returns a copy made under the lock, so the caller can use it after a later SetCaFile.
    return CaFileSetting();
}

void CHttpBase::SetMaxMemoryBody(uint64_t bytes) { g_maxMemoryBody.store(bytes, std::memory_order_relaxed); }

uint64_t CHttpBase::GetMaxMemoryBody() { return g_maxMemoryBody.load(std::memory_order_relaxed); }

void CHttpBase::SetCurlHttp(const CRefPtr<CCurlBase>& curl) { ReplaceCurlHttp(curl); }

void CHttpBase::ReplaceCurlHttp(const CRefPtr<CCurlBase>& curl) {
    CurlSlot slot(curl);
    for (CHttpMgr* list : m_priority.m_lists) {
        if (list == m_mgr) continue;
        MutexLock hold(list->m_lock);
        list->RebindLocked(this, curl.get());
    }
    if (m_mgr) {
        MutexLock hold(m_mgr->m_lock);
        m_mgr->RebindLocked(this, curl.get());
        m_curlHttp.swap(slot);
    } else {
        m_curlHttp.swap(slot);
    }
    // The former transfer object is released here, outside the scheduler's lock.
}

void CHttpBase::SetIp(const std::wstring& host, const std::wstring& ip, uint16_t port) {
    (void)host;
    m_resolves.clear();
    if (ip.empty()) return;
    QXLOG(0, kSource, L"设置ip%s--%s:%u", CommonUtils::UrlWithoutPassword(GetUrl()), ip, static_cast<unsigned>(port));
    m_resolves.push_back(CodeConversion::t2s(CodeConversion::QxStrFormat(L"::%s:%u", ip, static_cast<unsigned>(port)), 0));
}

// With a retry tick set, a start is refused until more than 500 ms have passed: 500 is still too
// early, 501 is enough.
bool CHttpBase::CheckStart() {
    if (m_retryTick == 0) return true;  // no retry tick set: nothing to wait for
    return SpanPassed(m_retryTick, kRetryDelayMs);
}

bool CHttpBase::Build() {
    if (!m_curlHttp.ref()) {
        QXLOG(2, kSource, L"m_curlHttp is Null");
        return false;
    }
    const CRefPtr<CCurlBase> hold(m_curlHttp.ref());
    auto* http = dynamic_cast<CCurlHttp*>(hold.get());
    if (!http) {
        QXLOG(2, kSource, L"m_curlHttp is not an HTTP transfer");
        return false;
    }
    // Must come before the options: it creates the easy handle on first use and would wipe
    // anything set earlier.
    http->Reset();
    CURL* easy = http->GetEasyHandle();
    if (!easy) return false;
    ApplyRequestOptions(*http, easy);
    return true;
}

void CHttpBase::ApplyRequestOptions(CCurlHttp& http, CURL* easy) {
    const std::string url = CodeConversion::t2s(GetFullUrl(), 0);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<CCurlBase*>(&http));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlWriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<CCurlBase*>(&http));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CurlReadCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, static_cast<CCurlBase*>(&http));
    // HTTP only: no other scheme libcurl knows (file, gopher, ...) is ever fetched.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A redirect never leaves HTTP, and never leaves TLS once the request began over it.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, IsHttpsUrl(url) ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_connectTimeout));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The chain is always verified; the name too unless the task opted out.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, m_verifyHost ? 2L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    const std::wstring caFile = GetCaFile();
    if (!caFile.empty()) {
        // The file's roots alone, not also the system's folder of roots; libcurl then keeps the
        // parsed file for the connections that follow.
        // A path that names no file gives "": no roots at all, never the system's.
        const std::string path = platform::PosixPathOf(caFile);
        curl_easy_setopt(easy, CURLOPT_CAINFO, path.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, m_useHttp2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    if (m_method == kMethodPost) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (http.GetBodySource()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_totalSend));
            http.SetUploadTotal(m_totalSend);
        }
    } else {
        const std::string range = RangeText(m_rangeStart, m_rangeEnd);
        if (!range.empty()) {
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
            http.SetRequestedRange(m_rangeStart, m_rangeEnd);
        }
    }
    http.SetMemoryBodyLimit(GetMaxMemoryBody());
    if (!m_headerLines.empty()) {
        curl_slist* list = nullptr;
        for (const auto& line : m_headerLines) list = http.AppendRequestHeader(line);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    }
    if (!m_resolves.empty()) {
        curl_slist* list = nullptr;
        for (const auto& entry : m_resolves) list = http.AppendConnectTo(entry);
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, list);
    }
    if (!m_forms.empty()) {
        curl_httppost* form = nullptr;
        for (const auto& field : m_forms) form = http.AddFormField(field.first, field.second);
        curl_easy_setopt(easy, CURLOPT_HTTPPOST, form);
    }
}

uint64_t CHttpBase::Start() {
    if (m_netStarted) {
        QXLOG(2, kSource, L"出错了，居然重复Start任务了");
        return MakeHttpError(kHttpErrorUser, static_cast<int>(kHttpUserStartedTwice));
    }
    if (!IsRequestTextSafe()) {
        QXLOG(2, kSource, L"CHttpBase::Start refused: CR, LF or NUL in the URL or a header line");
        return MakeHttpError(kHttpErrorUser, static_cast<int>(kHttpUserUnsafeRequest));
    }
    ++m_tryCount;
    m_netStarted = true;
    Build();
    if (m_curlHttp.ref() && m_workshop) m_workshop->AddCurl(m_curlHttp.ref());
    m_lastActivityTick = platform::GetTickCount();
    m_startTick = m_lastActivityTick;
    return 0;
}

// libcurl takes C strings: a NUL would cut the URL or a line short, and a CR or LF in a line
// would start another header or request on the wire.
bool CHttpBase::IsRequestTextSafe() const {
    if (GetFullUrl().find(L'\0') != std::wstring::npos) return false;
    for (const std::string& line : m_headerLines) {
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
    }
    return true;
}

// Can be called again: the network part runs only after a Start. RemoveCurl has to come before
// ClearNetIO, which empties the slot holding the transfer.
bool CHttpBase::Stop() {
    m_headerLines.clear();
    m_forms.clear();
    m_host.clear();  // its "Host:" line went with the header lines
    if (m_netStarted) {
        m_netStarted = false;
        if (m_curlHttp.ref() && m_workshop) m_workshop->RemoveCurl(m_curlHttp.ref());
        m_lastActivityTick = 0;
    }
    ClearNetIO();
    if (m_mgr && m_mgr->RemoveHttp(this)) m_mgr = nullptr;
    return true;
}

// Disabling comes first so that callbacks stop, then the streams are closed. The slot is emptied
// last, because curl is a reference into it and would be null afterwards.
void CHttpBase::ClearNetIO() {
    const CRefPtr<CCurlBase>& curl = m_curlHttp.ref();
    if (!curl) return;
    curl->SetEnabled(false);
    curl->CloseIOStream();
    ReplaceCurlHttp(nullptr);
}

// A nonzero result is libcurl's refusal to admit the transfer and ends the task; success restarts
// the idle count.
void CHttpBase::OnAddCurl(int result) {
    if (result != 0) {
        Done(kHttpErrorCurl, result);
    } else {
        m_lastActivityTick = platform::GetTickCount();
    }
}

void CHttpBase::RecvHeader(int status, const ProtoValue& headers) {
    (void)headers;
    if (status < 300 || status > 399) return;
    m_redirected = true;
    if (!m_resolves.empty()) {
        // The pinned address belongs to the first server and would also catch the redirect target.
        // ApplyRequestOptions reads this list, so the change counts from the next Build.
        m_resolves.clear();
        QXLOG(0, kSource, L"取消指定ip");
    }
}

void CHttpBase::SetTimeoutCheck() { m_lastActivityTick = platform::GetTickCount(); }

// With "a=1" as parameters, "/p" becomes "/p?a=1", "/p?x=1" becomes "/p?x=1&a=1", and "/p?" just
// gets them appended. After the first check the text holds at least a question mark, so back() is
// valid.
std::wstring CHttpBase::GetFullUrl() const {
    std::wstring url = GetUrl();
    if (m_param.empty()) return url;
    if (url.find(L'?') == std::wstring::npos) url += L'?';
    if (url.back() != L'?' && url.back() != L'&') url += L'&';
    return url + m_param;
}

void CHttpBase::SetHost(const std::wstring& host) {
    // Repeating the current name adds no second header line. Stop clears m_host along with the
    // lines, so the same name is added afresh afterwards.
    if (host != m_host && !host.empty()) {
        m_headerLines.push_back(CodeConversion::t2s(CodeConversion::QxStrFormat(L"Host: %s", host), 0));
    }
    m_host = host;
}

// Only the value is encoded; the name goes in as given, so it must already be fit for a URL.
void CHttpBase::AddParam(const std::wstring& name, const std::wstring& value) {
    if (!m_param.empty()) m_param += L'&';
    m_param += name + L"=" + CodeConversion::_tencodeurl(value);
}

bool CHttpBase::AddToMgr(CHttpMgr* mgr) {
    if (m_mgr && m_mgr != mgr) return m_mgr->RemoveHttp(this);
    if (!mgr) return false;
    m_mgr = mgr;
    mgr->AddHttp(this);
    return true;
}

bool CHttpBase::RemoveFromMgr() {
    if (m_mgr && m_mgr->RemoveHttp(this)) m_mgr = nullptr;
    return false;
}

// Only forgets both pointers and tells neither object; a later Stop then skips the worker and the
// scheduler and just clears this task's own state.
bool CHttpBase::DetachFromMgrAndNet() {
    m_mgr = nullptr;
    m_workshop = nullptr;
    return true;
}

bool CHttpBase::AddToNetWorkShop() {
    if (!m_curlHttp.ref() || !m_workshop) return false;
    return m_workshop->AddCurl(m_curlHttp.ref());
}

bool CHttpBase::RemoveFromNetWorkshop() {
    if (!m_curlHttp.ref() || !m_workshop) return false;
    return m_workshop->RemoveCurl(m_curlHttp.ref());
}

void CHttpBase::CheckTimeout() {
    if (m_idleTimeout == 0 || m_lastActivityTick == 0) return;
    if (!SpanPassed(m_lastActivityTick, m_idleTimeout)) return;
    // Cleared first: Done may start the next attempt (a new tick) or delete the task.
    m_lastActivityTick = 0;
    Done(kHttpErrorUser, static_cast<int>(kHttpUserIdleTimeout));
}

// The first kind with an error wins, in the order system, user, HTTP, curl. HTTP codes from 100 to
// 399 are not errors and fall through: 200 with curl code 28 yields the curl error, while 404 with
// 28 yields the HTTP one.
uint64_t CHttpBase::UpdateErrorCode() {
    const auto code = [this](const wchar_t* kind) { return static_cast<int>(m_errorInfo[kind][L"code"]); };
    const wchar_t* const* names = error_type_str();
    if (m_errorInfo.has_member(names[kHttpErrorSys])) {
        if (const int c = code(names[kHttpErrorSys])) return MakeHttpError(kHttpErrorSys, c);
    }
    if (m_errorInfo.has_member(names[kHttpErrorUser])) {
        if (const int c = code(names[kHttpErrorUser])) return MakeHttpError(kHttpErrorUser, c);
    }
    if (m_errorInfo.has_member(names[kHttpErrorHttp])) {
        const int c = code(names[kHttpErrorHttp]);
        if (c < 100 || c >= 400) return MakeHttpError(kHttpErrorHttp, c);
    }
    if (m_errorInfo.has_member(names[kHttpErrorCurl])) {
        if (const int c = code(names[kHttpErrorCurl])) return MakeHttpError(kHttpErrorCurl, c);
    }
    return 0;
}
