#include "qxvannic/http/HttpCommand.h"

#include <curl/curl.h>

#include <new>
#include <random>
#include <unordered_set>
#include <vector>

#include "platform/Clock.h"
#include "qxvannic/CommonUtilsUrl.h"
#include "qxvannic/http/CurlHttp.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpError.h"
#include "qxvannic/http/HttpMgr.h"
#include "qxvannic/nettools/DNSThread.h"
#include "tavrin/BufferStream.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/Mutex.h"

namespace {

const wchar_t kSource[] = L"http\\HttpCommand";
constexpr uint32_t kCommandIdleTimeoutMs = 20000;
constexpr size_t kBodySinkCapacity = 0xffff;
constexpr size_t kMaxChosenIps = 3;
// Shorter strings are not taken as URLs, either from the caller or from the backup list.
constexpr size_t kMinUrlLength = 3;
constexpr size_t kMinLookupAddressLength = 7;  // "1.2.3.4"
constexpr uint32_t kLookupStopMs = 100;

void* TaskIdAsUser(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint64_t UserAsTaskId(void* user) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)); }

// Every request object alive, so tearing the globals down can detach those that point at them.
std::unordered_set<CHttpCommand*>& LiveRequests() {
    static std::unordered_set<CHttpCommand*> requests;
    return requests;
}

}  // namespace

CCurlWorkshop* CHttpCommand::_theCommandWorkShopPtr = nullptr;
CHttpMgr* CHttpCommand::_theCommandQueuePtr = nullptr;

CHttpCommand::CHttpCommand() : CHttpBase(_theCommandWorkShopPtr, _theCommandQueuePtr) {
    m_idleTimeout = kCommandIdleTimeoutMs;
    LiveRequests().insert(this);
}

CHttpCommand::CHttpCommand(const CHttpCommand& other) : CHttpBase(other) {
    CopyRequest(other);
    LiveRequests().insert(this);
}

CHttpCommand& CHttpCommand::operator=(const CHttpCommand& other) {
    if (this == &other) return *this;
    // A running look-up belongs to the request that is about to be overwritten, so it ends before
    // the lists and id change.
    StopLookup();
    CHttpBase::operator=(other);
    CopyRequest(other);
    return *this;
}

// Everything of a request but its look-up thread, which stays with the object that started it.
void CHttpCommand::CopyRequest(const CHttpCommand& other) {
    m_callback = other.m_callback;
    m_user = other.m_user;
    m_postBody = other.m_postBody;
    m_requestHeaders = other.m_requestHeaders;
    m_requestForms = other.m_requestForms;
    m_callerFlag = other.m_callerFlag;
    m_urlList = other.m_urlList;
    m_firstUrl = other.m_firstUrl;
    m_dnsUrl = other.m_dnsUrl;
    m_ipList = other.m_ipList;
    m_dnsReResolved = other.m_dnsReResolved;
    m_ipListInUse = other.m_ipListInUse;
    m_addressPinned = other.m_addressPinned;
    m_lookupError = other.m_lookupError;
    m_logInfo = other.m_logInfo;
}

CHttpCommand::~CHttpCommand() {
    StopLookup();
    CHttpBase::Stop();
    LiveRequests().erase(this);
}

// A request counts as busy in three states: its attempt runs, it waits for a retry or a look-up,
// or it stands in a scheduler's list. QueueGlobal relies on this to tell a new request from a
// further attempt.
bool CHttpCommand::IsBusy() {
    if (IsNetStarted() || m_retryPending) return true;
    CHttpMgr* mgr = GetMgr();
    return mgr && mgr->IsHttpBaseExisted(this);
}

bool CHttpCommand::PrepareRequest(const std::wstring& url) {
    // Tested before the list is touched, so a refused call adds no URL to the request in progress.
    if (IsBusy()) return false;
    if (url.size() >= kMinUrlLength) m_urlList.push_front(url);
    // An empty url still passes when HttpGetEx has already stored backups.
    return !m_urlList.empty();
}

void CHttpCommand::FinishSetUp(HttpCommandCallback callback, void* user, bool flag) {
    m_callerFlag = flag;
    m_callback = callback;
    m_user = user;
    std::vector<std::wstring> sorted(m_urlList.begin(), m_urlList.end());
    CommonUtils::SortHttpList(sorted);
    m_urlList.assign(sorted.begin(), sorted.end());

    // Read after the sort, so the look-up and the pinned addresses later serve whichever URL ended
    // up in front.
    m_dnsUrl = GetUrl();
    m_firstUrl = m_dnsUrl;
    m_dnsReResolved = false;
    m_ipListInUse = false;
    m_lookupError = 0;
    ResetTryCount();
    // Connect-to entries outlive Stop, so without this a reused object would still connect to the
    // last address of its earlier request.
    if (m_addressPinned) {  // the pin of the previous request
        SetIp(L"", L"", 0);
        m_addressPinned = false;
    }
    const std::wstring host = CommonUtils::DomainFromSimpleUrl(m_dnsUrl);
    if (CommonUtils::IsIpAddress(host)) {
        // A host that is already an address needs no look-up; the empty m_dnsUrl makes Done skip
        // both the address list and the fresh look-up.
        m_dnsUrl.clear();
    } else {
        // m_ipList is not cleared first because HttpGetEx may have filled it; the mapped addresses
        // go behind those and are tried after them.
        for (const std::wstring& ip : GetHostMappingIpSet(host)) m_ipList.push_back(ip);
    }
}

bool CHttpCommand::HttpGet(const std::wstring& url, HttpCommandCallback callback, void* user, bool flag) {
    if (!PrepareRequest(url)) return false;
    SetHttpMethod(kMethodGet);
    // A reused object may still hold the body of an earlier POST.
    m_postBody.clear();
    SetTotalSend(0);
    FinishSetUp(callback, user, flag);
    return AddToMgr();
}

bool CHttpCommand::HttpPost(const std::wstring& url, HttpCommandCallback callback, const std::string& body, void* user,
                            bool flag) {
    if (!PrepareRequest(url)) return false;
    m_postBody = body;
    SetTotalSend(body.size());
    SetHttpMethod(kMethodPost);
    FinishSetUp(callback, user, flag);
    return AddToMgr();
}

bool CHttpCommand::HttpGetEx(const std::wstring& url, HttpCommandCallback callback, void* user,
                             const std::wstring& backups, bool flag, const std::wstring& ips) {
    if (!backups.empty()) {
        std::vector<std::wstring> pieces;
        CodeConversion::Split(backups, L";", pieces, false);
        m_urlList.insert(m_urlList.end(), pieces.begin(), pieces.end());
    }
    if (!url.empty()) {
        // PrepareRequest puts url in front itself, so a backup equal to it is dropped here and the
        // URL is not tried twice.
        m_urlList.remove_if([&url](const std::wstring& entry) { return entry == url || entry.size() < kMinUrlLength; });
    }
    if (!ips.empty()) {
        std::vector<std::wstring> choices;
        CodeConversion::Split(ips, L";", choices, true);
        std::mt19937 random{std::random_device{}()};
        // Draws without replacement: of five addresses the index ranges over 0-4, then 0-3, then
        // 0-2, and three different positions end up in m_ipList. With fewer than three the loop
        // ends when choices is empty.
        for (size_t i = 0; i < kMaxChosenIps && !choices.empty(); ++i) {
            const size_t index = std::uniform_int_distribution<size_t>(0, choices.size() - 1)(random);
            m_ipList.push_back(choices[index]);
            choices.erase(choices.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    return HttpGet(url, callback, user, flag);
}

bool CHttpCommand::QueueGlobal() {
    if (!_theCommandQueuePtr) return false;
    // Stop empties m_headerLines and m_forms, so they are saved only while the request is idle. On
    // a retry m_retryPending is already set, IsBusy is true, and the saved copies are not
    // overwritten with empty lists.
    if (!IsBusy()) {
        m_requestHeaders = m_headerLines;
        m_requestForms = m_forms;
    }
    return CHttpBase::AddToMgr(_theCommandQueuePtr);
}

bool CHttpCommand::AddToMgr() {
    // A status left from the previous attempt would outrank a later curl error in UpdateErrorCode
    // and give the new attempt the wrong outcome.
    m_errorInfo.clear();
    return QueueGlobal();
}

// Queues the request again with the callback, method and body it already has, without going
// through FinishSetUp. After an answer both lists are empty, and m_firstUrl supplies the URL
// again.
bool CHttpCommand::ReTryPing() {
    if (GetUrl().empty()) m_urlList.push_front(m_firstUrl);
    m_errorInfo.clear();
    QueueGlobal();
    return true;
}

// The lists decide the stage: the front URL while there is one, then m_dnsUrl while addresses
// remain, else an empty string. The result is a reference into these members, so a caller that
// changes the lists has to copy it first.
const std::wstring& CHttpCommand::GetUrl() const {
    static const std::wstring empty;
    if (!m_urlList.empty()) return m_urlList.front();
    if (!m_ipList.empty()) return m_dnsUrl;
    return empty;
}

bool CHttpCommand::Build() {
    if (m_urlList.empty() && !m_dnsUrl.empty() && !m_ipList.empty()) {
        QXLOG(0, kSource, L"CHttpCommand setip %s %s", CommonUtils::UrlWithoutPassword(GetUrl()), m_ipList.front());
        SetIp(L"", m_ipList.front(), static_cast<uint16_t>(CommonUtils::PortFromSimpleUrl(m_dnsUrl)));
        m_addressPinned = true;
    }
    return CHttpBase::Build();
}

uint64_t CHttpCommand::Start() {
    if (IsNetStarted()) return 0;
    // Drops the previous attempt's transfer first; each attempt gets a new one with an empty body
    // sink, so parts of a failed response don't mix into the next.
    ClearNetIO();
    auto* http = new CCurlHttp(GetMgr(), GetWorkshop());
    const CRefPtr<CCurlBase> curl(http);
    http->SetBodySink(new OBufferStream(kBodySinkCapacity));
    if (GetHttpMethod() == kMethodPost && !m_postBody.empty()) {
        http->SetBodySource(new IBufferStream(m_postBody.data(), m_postBody.size(), true));
    }
    SetCurlHttp(curl);
    // The Stop between two attempts has emptied both lists, so a retry would otherwise go out
    // without them.
    m_headerLines = m_requestHeaders;
    m_forms = m_requestForms;
    return CHttpBase::Start();
}

// Can be called repeatedly: the null pointer makes further calls return at once, and
// StartFreshLookup creates a new thread object when it finds null.
void CHttpCommand::StopLookup() {
    if (!m_dnsThread) return;
    m_dnsThread->StopThread(kLookupStopMs);
    delete m_dnsThread;  // waits for a run that outlasted the limit
    m_dnsThread = nullptr;
}

bool CHttpCommand::Stop() {
    StopLookup();
    return CHttpBase::Stop();
}

void CHttpCommand::RecvHeader(int status, const ProtoValue& headers) {
    CHttpBase::RecvHeader(status, headers);
    SetTimeoutCheck();
    // Every status is recorded, 200 as well; UpdateErrorCode decides which ones count as errors.
    m_errorInfo[error_type_str()[kHttpErrorHttp]][L"code"] = ProtoValue(status);
}

// The worker may still be writing when the attempt ended by its idle time-out: both read
// under the stream lock.
std::string CHttpCommand::PrimaryIpOf(CCurlBase* curl) {
    MutexLock hold(curl->GetStreamLock());
    auto* http = dynamic_cast<CCurlHttp*>(curl);
    return http ? http->GetPrimaryIp() : std::string();
}

void CHttpCommand::AnswerWithBodyOf(CCurlBase* attempt, int type, int code) {
    std::string body;
    {
        MutexLock hold(attempt->GetStreamLock());
        auto* http = dynamic_cast<CCurlHttp*>(attempt);
        if (auto* sink = http ? dynamic_cast<OBufferStream*>(http->GetBodySink()) : nullptr) {
            try {
                body = sink->take();
            } catch (const std::bad_alloc&) {
                QXLOG(2, kSource, L"CHttpCommand body of %llu bytes does not fit in memory",
                      static_cast<unsigned long long>(sink->size()));
                sink->clear();
                type = kHttpErrorCurl;
                code = CURLE_OUT_OF_MEMORY;
            }
        }
    }
    Answer(std::move(body), type, code);
}

void CHttpCommand::Done(int type, int code) {
    const CRefPtr<CCurlBase> curl = GetCurlHttp();
    if (!curl) {
        QXLOG(2, kSource, L"m_curlHttp is Null et:%d ec:%d", type, code);
        return;
    }
    const std::wstring ip = CodeConversion::s2t(PrimaryIpOf(curl.get()));
    if (type == kHttpErrorCurl) {
        const wchar_t* const* kinds = error_type_str();
        m_errorInfo[kinds[kHttpErrorCurl]][L"code"] = ProtoValue(code);
        auto* http = dynamic_cast<CCurlHttp*>(curl.get());
        const auto* sink = http ? dynamic_cast<const OBufferStream*>(http->GetBodySink()) : nullptr;
        if (sink && sink->error() != 0) {
            const uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(sink->error()));
            const uint32_t kind = static_cast<uint32_t>(value >> 32);
            if (kind < static_cast<uint32_t>(kHttpErrorKindCount)) {
                m_errorInfo[kinds[kind]][L"code"] = ProtoValue(HttpErrorCodeOf(value));
            }
        }
        const uint64_t value = UpdateErrorCode();
        type = HttpErrorKindOf(value);
        code = HttpErrorCodeOf(value);
        if (type == kHttpErrorCurl && code == CURLE_PEER_FAILED_VERIFICATION) {
            QXLOG(0, kSource, L"ssl 验证失败:%s", CommonUtils::UrlWithoutPassword(GetUrl()));
        }
    }
    const std::wstring url = CommonUtils::UrlWithoutPassword(GetUrl());  // for log lines

    const bool retryable = (type == kHttpErrorCurl && code != 0) ||
                           (type == kHttpErrorUser && static_cast<uint32_t>(code) == kHttpUserIdleTimeout);
    const bool failed = retryable || (type == kHttpErrorHttp && code != 0);
    const int64_t attemptLimit = (m_urlList.size() > 1 || !m_ipList.empty()) ? 1 : m_maxRetries;

    if (static_cast<int64_t>(GetTryCount()) <= attemptLimit && retryable) {
        QXLOG(2, kSource, L"CHttpCommand::Done() 重试.... type:%d code:%d  url:%s ip:%s", type, code, url, ip);
        Stop();
        Requeue(curl.get(), type, code);
        return;
    }
    if (m_urlList.size() > 1 && failed) {
        Stop();
        ResetTryCount();
        m_urlList.pop_front();
        QXLOG(0, kSource, L"CHttpCommand::Done() type:%d code:%d  url:%s ip:%s 连接失败，尝试使用备用地址:%s", type, code,
              url, ip, CommonUtils::UrlWithoutPassword(GetUrl()));
        Requeue(curl.get(), type, code);
        return;
    }
    if (m_ipListInUse && !m_ipList.empty()) m_ipList.pop_front();
    if (!m_dnsUrl.empty()) {
        if (!m_ipList.empty() && failed) {
            Stop();
            ResetTryCount();
            m_urlList.clear();
            QXLOG(0, kSource, L"CHttpCommand::Done() 重试ip列表.... type:%d code:%d url:%s", type, code, CommonUtils::UrlWithoutPassword(m_dnsUrl));
            m_ipListInUse = true;
            Requeue(curl.get(), type, code);
            return;
        }
        if (!m_dnsReResolved && failed) {
            ResetTryCount();
            QXLOG(0, kSource, L"CHttpCommand::Done() 开始重试DNS解析.... type:%d code:%d url:%s ", type, code, CommonUtils::UrlWithoutPassword(m_dnsUrl));
            if (StartFreshLookup(type, code)) return;
        }
    }

    Stop();
    if (type != 0) {
        QXLOG(2, kSource, L"CHttpCommand::Done() 最终失败.... type:%d code:%d  url:%s ip:%s", type, code, url, ip);
    }
    m_logInfo = ProtoValue::MakeObject();
    m_logInfo[L"url"] = ProtoValue(url);
    m_logInfo[L"ip"] = ProtoValue(ip);
    m_urlList.clear();
    m_ipList.clear();
    ResetTryCount();
    AnswerWithBodyOf(curl.get(), type, code);
}

void CHttpCommand::Requeue(CCurlBase* attempt, int type, int code) {
    m_retryPending = true;
    m_retryTick = platform::GetTickCount();
    if (AddToMgr()) return;
    // No scheduler to run the next attempt: this attempt's outcome is the answer.
    AnswerWithBodyOf(attempt, type, code);
}

bool CHttpCommand::StartFreshLookup(int type, int code) {
    m_retryPending = true;
    m_retryTick = platform::GetTickCount();
    // Allows one look-up per request; when the addresses it found fail too, Done gives the final
    // answer.
    m_dnsReResolved = true;
    // Kept so that a failed look-up is answered with the error that led to it.
    m_lookupError = MakeHttpError(type, code);
    const std::wstring host = CommonUtils::DomainFromSimpleUrl(m_dnsUrl);
    if (!m_dnsThread) m_dnsThread = new CDNSThread();
    return m_dnsThread->StartDNSResolve(TaskIdAsUser(GetHttpId()), CodeConversion::w2utf8(host), &cmd_dns_result_callback);
}

void CHttpCommand::Answer(std::string body, int type, int code) {
    m_retryPending = false;
    // The request's header lines and form fields served its attempts; the next request starts
    // without them.
    m_requestHeaders.clear();
    m_requestForms.clear();
    if (m_callback) PostHttpResultToMainThread(m_callback, m_user, std::move(body), type, code);
}

void CHttpCommand::OnDNSResult(int code, const std::wstring& domain, const std::wstring& ipList) {
    (void)code;
    Stop();
    const uint64_t outcome = m_lookupError != 0 ? m_lookupError : UpdateErrorCode();
    const int type = HttpErrorKindOf(outcome);
    const int error = HttpErrorCodeOf(outcome);
    m_urlList.clear();
    m_ipList.clear();
    if (m_dnsUrl.empty()) {
        QXLOG(0, kSource, L"CHttpCommand::OnDNSResult() 状态不对，忽略 type:%d code:%d", type, error);
        Answer(std::string(), type, error);
        return;
    }
    std::vector<std::wstring> pieces;
    CodeConversion::Split(ipList, L";", pieces, false);
    for (const std::wstring& piece : pieces) {
        if (piece.size() >= kMinLookupAddressLength) m_ipList.push_back(piece);
    }
    if (!domain.empty() && !m_ipList.empty()) {
        QXLOG(0, kSource, L"CHttpCommand::Done() 重试DNS解析到的ip列表.... type:%d code:%d  url:%s ip_list:%s", type, error,
              CommonUtils::UrlWithoutPassword(m_dnsUrl), ipList);
        m_ipListInUse = true;
        m_retryPending = true;
        m_retryTick = platform::GetTickCount();
        m_errorInfo.clear();
        if (!QueueGlobal()) Answer(std::string(), type, error);
        return;
    }
    QXLOG(0, kSource, L"CHttpCommand::OnDNSResult() 解析DNS失败 type:%d code:%d  url:%s", type, error, CommonUtils::UrlWithoutPassword(m_dnsUrl));
    Answer(std::string(), type, error);
}

void CHttpCommand::PostHttpResultToMainThread(HttpCommandCallback callback, void* user, std::string body, int type,
                                              int code) {
    PostMainThreadTask<HttpResultTask>(callback, user, std::move(body), type, code);
}

// Creates only what is still null, so a second call changes nothing.
bool CHttpCommand::InitGlobalCommand() {
    if (!_theCommandWorkShopPtr) {
        _theCommandWorkShopPtr = new CCurlWorkshop();
        _theCommandWorkShopPtr->Init();
        _theCommandWorkShopPtr->StartThread();
    }
    if (!_theCommandQueuePtr) _theCommandQueuePtr = new CHttpMgr();
    return true;
}

bool CHttpCommand::UnInitGlobalCommand() {
    // Requests that are in no list (never queued, or between requests) still name the globals.
    for (CHttpCommand* request : LiveRequests()) {
        if (request->GetMgr() == _theCommandQueuePtr || request->GetWorkshop() == _theCommandWorkShopPtr) {
            request->DetachFromMgrAndNet();
        }
    }
    if (_theCommandWorkShopPtr) {
        _theCommandWorkShopPtr->StopThread(CSimpleThread::kInfinite);
        _theCommandWorkShopPtr->UnInit();
        delete _theCommandWorkShopPtr;
        _theCommandWorkShopPtr = nullptr;
    }
    if (_theCommandQueuePtr) {
        _theCommandQueuePtr->Exit();
        delete _theCommandQueuePtr;
        _theCommandQueuePtr = nullptr;
    }
    return true;
}

// Needs regular calls from the host: a requeued attempt waits until a call finds its 500 ms
// passed.
bool CHttpCommand::CheckAllRetryPending() {
    if (_theCommandQueuePtr) _theCommandQueuePtr->CheckRetryPending();
    return true;
}

bool CHttpCommand::CheckAllTimeout() {
    if (_theCommandQueuePtr) _theCommandQueuePtr->CheckTimeout();
    return true;
}

void cmd_dns_result_callback(int code, void* user, const std::string& domain, const std::string& ipList) {
    if (code == 0 && !ipList.empty()) {
        QXLOG(0, kSource, L"cmd_dns_result_callback 解析成功 code:%d, domain:%s, ip_list:%s, id:0x%x", 0, domain, ipList,
              static_cast<unsigned long long>(UserAsTaskId(user)));
    } else {
        QXLOG(0, kSource, L"cmd_dns_result_callback 失败 code:%d, domain:%s ,id:0x%x", code, domain,
              static_cast<unsigned long long>(UserAsTaskId(user)));
    }
    CHttpMgr* mgr = CHttpCommand::_theCommandQueuePtr;
    CHttpCommand* command = nullptr;
    // AddHttp gives a new id at every queueing, so a late result for an earlier stay in the list
    // finds no task.
    if (user && mgr) command = dynamic_cast<CHttpCommand*>(mgr->GetHttpBaseById(UserAsTaskId(user)));
    if (!command) {
        QXLOG(2, kSource, L"DNS回调失效 找不到相关任务 id:0x%x %s", static_cast<unsigned long long>(UserAsTaskId(user)),
              domain);
        return;
    }
    command->OnDNSResult(code, CodeConversion::utf82w(domain), CodeConversion::utf82w(ipList));
}
