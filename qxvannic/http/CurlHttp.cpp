// Form posts go through curl_formadd, which newer headers mark deprecated.
#define CURL_DISABLE_DEPRECATION
#include "qxvannic/http/CurlHttp.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/Clock.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace {

const wchar_t kSource[] = L"http\\CurlHttp";
constexpr unsigned kLoggedBodyBytes = 1000;
constexpr uint32_t kRecvProgressIntervalMs = 10;
constexpr uint32_t kSentProgressIntervalMs = 100;
constexpr int kNoEasyHandle = 93;
constexpr size_t kHeaderTextReserve = 1024;

// The events reach the main loop as calls that hold a reference to their transfer: no block of
// their own for the main thread to free.
void PostCall(bool urgent, const platform::MainLoopCall& call) {
    bool collected;
    try {
        collected = CurlEvents::Batch::Collect(call, urgent);
    } catch (...) {
        call.drop(call.context);  // the reference the event took
        throw;
    }
    if (!collected) platform::PostCallsToMainLoop(&call, 1);
}

void DropTransferEvent(void* context) { static_cast<CCurlBase*>(context)->Release(); }

template <class Value, void (*Notify)(const CRefPtr<CCurlBase>&, Value)>
void RunTransferEvent(void* context, uint64_t value) {
    const auto curl = CRefPtr<CCurlBase>::Adopt(static_cast<CCurlBase*>(context));
    Notify(curl, static_cast<Value>(value));
}

// Posts Notify(curl, value); an event the listener need not see at once (urgent false) may wait
// in the thread's batch for the next one that is.
template <class Value, void (*Notify)(const CRefPtr<CCurlBase>&, Value)>
void PostTransferEvent(bool urgent, const CRefPtr<CCurlBase>& curl, Value value) {
    curl->AddRef();
    PostCall(urgent, {&RunTransferEvent<Value, Notify>, &DropTransferEvent, curl.get(), static_cast<uint64_t>(value)});
}

}  // namespace

// The header event carries its status (three digits), the attempt it belongs to and the end of
// its block in m_headerText (zero: a null value): the worker hands no block of its own to the
// main thread, which builds the value from a copy it takes under the stream lock.
struct CCurlHttp::HeaderMark {
    uint16_t status;
    uint16_t attempt;
    uint32_t textEnd;
};

void CCurlHttp::PostHeaderEvent(size_t textEnd) {
    const HeaderMark mark{static_cast<uint16_t>(GetHttpCode()), m_attempt, static_cast<uint32_t>(textEnd)};
    uint64_t value = 0;
    static_assert(sizeof(mark) == sizeof(value), "a header mark is a call's value");
    std::memcpy(&value, &mark, sizeof(mark));
    AddRef();
    PostCall(true, {&RunHeaderEvent, &DropTransferEvent, static_cast<CCurlBase*>(this), value});
}

void CCurlHttp::RunHeaderEvent(void* context, uint64_t value) {
    const auto curl = CRefPtr<CCurlBase>::Adopt(static_cast<CCurlBase*>(context));
    auto* http = static_cast<CCurlHttp*>(curl.get());
    HeaderMark mark;
    std::memcpy(&mark, &value, sizeof(mark));
    std::string text;
    {
        MutexLock hold(http->m_ioLock);
        if (mark.attempt == http->m_attempt) text.assign(http->m_headerText, 0, mark.textEnd);
    }
    ProtoValue headers;
    ParseHeaderLines(text, 0, headers);
    CurlNotifyHeader(curl, mark.status, headers);
}

namespace {

const char kContentRangeName[] = "content-range:";
const char kContentLengthName[] = "content-length:";

// Where the value starts when the line is a header of that name (lower case, with its colon)
// in any case; else null.
const char* HeaderValue(const char* line, size_t length, const char* name) {
    const size_t n = std::char_traits<char>::length(name);
    return length >= n && strncasecmp(line, name, n) == 0 ? line + n : nullptr;
}

// A header value of decimal digits that no signed 64-bit length holds.
bool LengthOverflows(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    const char* digits = begin;
    while (begin < end && *begin >= '0' && *begin <= '9') ++begin;
    int64_t value = 0;
    return begin != digits && std::from_chars(digits, begin, value).ec == std::errc::result_out_of_range;
}

bool StatusOk(int status) { return status >= 100 && status < 400; }

// Peer bytes for a log line: control characters as \xNN, so they cannot break or forge lines.
std::wstring LoggablePeerText(const char* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte < 0x20 || byte == 0x7f) {
            text += CodeConversion::QxStrFormatA("\\x%02x", static_cast<unsigned>(byte));
        } else {
            text += static_cast<char>(byte);
        }
    }
    return CodeConversion::s2t(text, 0);
}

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

int CCurlBase::FinishResult(int curlResult) {
    return curlResult != CURLE_OK && GetFailure() != 0 ? GetFailure() : curlResult;
}

void CCurlBase::FailTransfer(int curlCode) {
    int none = 0;
    m_failure.compare_exchange_strong(none, curlCode, std::memory_order_acq_rel);
}

bool CCurlBase::ProgressDue(uint32_t now, uint32_t intervalMs) {
    // The interval must be exceeded: with 10 ms, a gap of 10 is not due and 11 is. Sending and
    // receiving share this tick, so a report in one direction also delays the other.
    if (now - m_lastProgressTick <= intervalMs) return false;
    m_lastProgressTick = now;
    return true;
}

CCurlHttp::CCurlHttp(CurlListener* listener, CCurlWorkshop* workshop) : CCurlBase(listener, workshop) {}

// The transfer owns its streams, header list, connect list and form, so callers must not free them
// after handing them over.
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
    ++m_attempt;
    m_headerText.clear();
    // Room for a usual header block, taken here: the worker's appends then allocate nothing that
    // this thread frees later.
    m_headerText.reserve(kHeaderTextReserve);
    m_headersParsed = 0;
    m_headers.clear();
    m_memoryBodyLimit = UINT64_MAX;
    m_bodyWritten = 0;
    m_rangeRequested = false;
    m_contentRange = ContentRange();
    m_partialAccepted = false;
    m_rangeComplete = false;
    ClearFailure();
    FreeFormPost();
    return true;
}

void CCurlHttp::SetMemoryBodyLimit(uint64_t bytes) {
    if (!MemorySink()) return;
    m_memoryBodyLimit = bytes;
    if (CURL* easy = GetEasyHandle()) {
        const uint64_t most = static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max());
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(bytes, most)));
    }
}

void CCurlHttp::SetRequestedRange(uint64_t start, uint64_t end) {
    m_rangeRequested = true;
    m_rangeStart = start;
    m_rangeEnd = end;
}

OBufferStream* CCurlHttp::MemorySink() const { return dynamic_cast<OBufferStream*>(m_bodySink); }

void CCurlHttp::FreeFormPost() {
    if (m_formPost) curl_formfree(m_formPost);
    // Both pointers must be null for curl_formadd to start a new form, and a second call then
    // frees nothing.
    m_formPost = nullptr;
    m_formLast = nullptr;
}

int CCurlHttp::UpdateHttpCode() {
    CURL* easy = GetEasyHandle();
    if (!easy) return kNoEasyHandle;
    // libcurl writes a long through this pointer, so the variable cannot be an int.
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
    // Closes the streams but keeps the pointers; deleting is left to the setters and the
    // destructor.
    MutexLock hold(m_ioLock);
    if (m_bodySink) m_bodySink->close();
    if (m_bodySource) m_bodySource->close();
}

void CCurlHttp::SetBodySink(OBaseStream* sink) {
    MutexLock hold(m_ioLock);
    // Takes ownership and deletes the previous sink. Passing the current sink again keeps it
    // alive, and null just drops the old one.
    if (m_bodySink != sink) delete m_bodySink;
    m_bodySink = sink;
}

void CCurlHttp::SetBodySource(IBaseStream* source) {
    MutexLock hold(m_ioLock);
    if (m_bodySource != source) delete m_bodySource;
    m_bodySource = source;
}

curl_slist* CCurlHttp::AppendRequestHeader(const std::string& line) {
    // libcurl copies the string, so the line may be a temporary. The returned list still belongs
    // to this object.
    m_requestHeaders = curl_slist_append(m_requestHeaders, line.c_str());
    return m_requestHeaders;
}

curl_slist* CCurlHttp::AppendConnectTo(const std::string& entry) {
    m_connectTo = curl_slist_append(m_connectTo, entry.c_str());
    return m_connectTo;
}

curl_httppost* CCurlHttp::AddFormField(const std::string& name, const std::string& contents) {
    // The explicit length lets contents hold zero bytes. It is cast to long because curl_formadd
    // is variadic and reads that type.
    curl_formadd(&m_formPost, &m_formLast, CURLFORM_COPYNAME, name.c_str(), CURLFORM_COPYCONTENTS,
                 contents.c_str(), CURLFORM_CONTENTSLENGTH, static_cast<long>(contents.size()), CURLFORM_END);
    return m_formPost;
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
            m_bodyWritten = 0;
        }
        m_contentRange = ContentRange();  // a new header block
        m_partialAccepted = false;
    }
    const char* text = static_cast<const char*>(data);
    const char* const end = text + length;
    if (const char* value = HeaderValue(text, length, kContentRangeName)) ReadContentRange(std::string(value, end));
    const char* announced = HeaderValue(text, length, kContentLengthName);
    if (announced && LengthOverflows(announced, end)) {
        // libcurl would read such a body to the connection's end and call it complete.
        QXLOG(2, kSource, L"CCurlHttp::OnRecieveHeader Content-Length past 2^63-1");
        FailTransfer(CURLE_WEIRD_SERVER_REPLY);
        return 0;
    }
    if (!StatusOk(GetHttpCode())) {
        PostHeaderEvent(0);  // the value is null
        return length;
    }
    if ((length == 2 && text[0] == '\r' && text[1] == '\n') || (length == 1 && text[0] == '\n')) {
        // An interim block's lines merge into the final block, which is posted once with all of
        // them: a peer sending 1xx blocks cannot make the host copy the growing set for each.
        if (GetHttpCode() < 200) return length;
        if (!AcceptPartialContent()) return 0;
        ReserveMemoryBody();
        // The block's value is built from these lines on the main thread.
        PostHeaderEvent(m_headerText.size());
        return length;
    }
    const void* colon = std::memchr(text, ':', length);
    if (colon && colon != text) m_headerText.append(text, length);
    return length;
}

namespace {

// Reads the decimal number at the front of text (no sign, no overflow) and drops it.
bool TakeNumber(std::string& text, uint64_t& number) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, number);
    if (result.ec != std::errc() || result.ptr == text.data()) return false;
    text.erase(0, static_cast<size_t>(result.ptr - text.data()));
    return true;
}

bool TakePrefix(std::string& text, const char* prefix) {
    const size_t n = std::char_traits<char>::length(prefix);
    if (text.compare(0, n, prefix) != 0) return false;
    text.erase(0, n);
    return true;
}

}  // namespace

bool CCurlHttp::ParseContentRange(const std::string& value, ContentRange& range) {
    const size_t begin = value.find_first_not_of(" \t");
    const size_t end = value.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos || end < begin) return false;
    std::string text = value.substr(begin, end - begin + 1);
    if (text.size() < 6 || strncasecmp(text.c_str(), "bytes ", 6) != 0) return false;
    text.erase(0, text.find_first_not_of(' ', 6));
    range = ContentRange();
    range.seen = true;
    if (TakePrefix(text, "*/")) {
        range.unsatisfied = true;
        range.totalKnown = TakeNumber(text, range.total);
        return range.totalKnown && text.empty();
    }
    if (!TakeNumber(text, range.first) || !TakePrefix(text, "-") || !TakeNumber(text, range.last) ||
        !TakePrefix(text, "/")) {
        return false;
    }
    if (text == "*") return true;
    range.totalKnown = TakeNumber(text, range.total);
    return range.totalKnown && text.empty();
}

void CCurlHttp::ReadContentRange(const std::string& value) {
    if (!ParseContentRange(value, m_contentRange)) {
        m_contentRange = ContentRange();
        m_contentRange.seen = true;  // present but unreadable: matches no range
        m_contentRange.unsatisfied = true;
        return;
    }
    if (GetHttpCode() == 416 && m_rangeRequested && m_rangeStart > 0) {
        m_rangeComplete = m_contentRange.unsatisfied && m_contentRange.total == m_rangeStart;
    }
}

bool CCurlHttp::AcceptPartialContent() {
    if (GetHttpCode() != 206) return true;
    const ContentRange& r = m_contentRange;
    const uint64_t start = m_rangeRequested ? m_rangeStart : 0;
    const uint64_t end = m_rangeRequested ? m_rangeEnd : 0;
    // Unasked, a 206 must be the whole resource: a piece would pass for all of it.
    const bool whole = m_rangeRequested || (r.totalKnown && r.last + 1 == r.total);
    const bool matches = r.seen && !r.unsatisfied && r.first == start && r.first <= r.last &&
                         (end == 0 || r.last <= end) && (!r.totalKnown || r.last < r.total) && whole;
    // (The whole 64-bit span is one byte more than a count holds; no body gets that far.)
    const uint64_t span = r.last - r.first;
    const uint64_t bytes = span == UINT64_MAX ? span : span + 1;
    CURL* easy = GetEasyHandle();
    curl_off_t announced = -1;
    if (easy) curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (matches && (announced < 0 || static_cast<uint64_t>(announced) == bytes)) {
        m_partialAccepted = true;
        m_partialBytes = bytes;
        return true;
    }
    QXLOG(2, kSource, L"CCurlHttp::OnRecieveHeader 206 range does not match the request: asked %llu-%llu",
          static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    FailTransfer(CURLE_RANGE_ERROR);
    return false;
}

void CCurlHttp::ReserveMemoryBody() {
    OBufferStream* sink = MemorySink();
    CURL* easy = GetEasyHandle();
    curl_off_t announced = -1;
    if (!sink || !easy || curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) return;
    if (announced > 0 && static_cast<uint64_t>(announced) <= m_memoryBodyLimit) {
        sink->reserve(static_cast<size_t>(announced));
    }
}

const ProtoValue& CCurlHttp::GetHeaders() const {
    ParseHeaderLines(m_headerText, m_headersParsed, m_headers);
    m_headersParsed = m_headerText.size();
    return m_headers;
}

namespace {

bool IsHeaderBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The bytes [begin, end) without the white space at either end, as wide text: ASCII maps one
// to one, anything else is decoded as UTF-8.
void AssignTrimmedWide(const char* begin, const char* end, std::wstring& out) {
    while (begin < end && IsHeaderBlank(*begin)) ++begin;
    while (end > begin && IsHeaderBlank(end[-1])) --end;
    if (std::all_of(begin, end, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.resize(static_cast<size_t>(end - begin));  // (assign from char iterators copies twice)
        std::copy(begin, end, out.begin());
    } else {
        out = CodeConversion::s2t(std::string(begin, end), 0);
    }
}

bool SplitHeaderLine(const char* line, size_t length, std::wstring& name, std::wstring& value) {
    const auto* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (!colon || colon == line) return false;
    AssignTrimmedWide(line, colon, name);
    AssignTrimmedWide(colon + 1, line + length, value);
    return true;
}

}  // namespace

bool SplitHeaderLine(const std::string& line, std::wstring& name, std::wstring& value) {
    return SplitHeaderLine(line.data(), line.size(), name, value);
}

void ParseHeaderLines(const std::string& text, size_t offset, ProtoValue& headers) {
    std::wstring name, value;
    const char* const end = text.data() + text.size();
    for (const char* line = text.data() + std::min(offset, text.size()); line < end;) {
        const auto* newline = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* next = newline ? newline + 1 : end;
        if (SplitHeaderLine(line, static_cast<size_t>(next - line), name, value)) {
            headers[name] = ProtoValue(std::move(value));
        }
        line = next;
    }
}

unsigned int CCurlHttp::OnRecieveBody(void* data, unsigned int length) {
    const int status = GetHttpCode();
    if (!StatusOk(status)) {
        QXLOG(2, kSource, L"CCurlHttp::OnRecieveBody HTTP error  httpcode:%d %s", status,
              LoggablePeerText(static_cast<const char*>(data), std::min(length, kLoggedBodyBytes)));
        return 0;
    }
    if (!m_bodySink) return 0;
    if (m_partialAccepted && length > m_partialBytes - m_bodyWritten) {
        QXLOG(2, kSource, L"CCurlHttp::OnRecieveBody 206 body runs past its %llu bytes",
              static_cast<unsigned long long>(m_partialBytes));
        FailTransfer(CURLE_RANGE_ERROR);
        return 0;
    }
    if (length > m_memoryBodyLimit - std::min(m_bodyWritten, m_memoryBodyLimit)) {
        QXLOG(2, kSource, L"CCurlHttp::OnRecieveBody body exceeds %llu bytes",
              static_cast<unsigned long long>(m_memoryBodyLimit));
        if (OBufferStream* sink = MemorySink()) sink->clear();  // the partial body goes at once
        FailTransfer(CURLE_FILESIZE_EXCEEDED);
        return 0;
    }
    const long written = m_bodySink->write_raw(data, length);
    if (written > 0) m_bodyWritten += static_cast<uint64_t>(written);
    if (written >= 0) return static_cast<unsigned int>(written);
    const OBufferStream* buffer = dynamic_cast<const OBufferStream*>(m_bodySink);
    QXLOG(2, kSource, L"CCurlHttp::OnRecieveBody  Write file error %d",
          buffer ? static_cast<long long>(buffer->error()) : static_cast<long long>(written));
    return 0;
}

int CCurlHttp::FinishResult(int curlResult) {
    {
        MutexLock hold(m_ioLock);
        if (curlResult == CURLE_OK && m_partialAccepted && m_bodyWritten < m_partialBytes) {
            QXLOG(2, kSource, L"CCurlHttp 206 body ended at %llu of %llu bytes",
                  static_cast<unsigned long long>(m_bodyWritten), static_cast<unsigned long long>(m_partialBytes));
            return CURLE_PARTIAL_FILE;
        }
    }
    return CCurlBase::FinishResult(curlResult);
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
    // Checked again under the lock, because the transfer may have been disabled after the caller's
    // first check.
    if (!curl->IsEnabled()) return false;
    call();
    return true;
}

// Runs a callback's work and returns its count; no exception (an allocation failure above all)
// may cross libcurl's frames, so one fails the transfer and the callback returns `refusal`.
template <class Work>
size_t Guarded(CCurlBase* curl, size_t refusal, Work work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        curl->FailTransfer(CURLE_OUT_OF_MEMORY);
    } catch (...) {
        curl->FailTransfer(CURLE_ABORTED_BY_CALLBACK);
    }
    return refusal;
}

}  // namespace

size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto* curl = static_cast<CCurlBase*>(user);
    if (!curl || !curl->IsEnabled()) return 0;
    return Guarded(curl, 0, [&]() -> size_t {
        unsigned int n = 0;
        if (!WithEnabledStreams(curl, curl->GetStreamLock(), [&] {
                n = curl->OnRecieveHeader(data, static_cast<unsigned int>(size * count));
            })) {
            return 0;
        }
        return n;
    });
}

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* raw = static_cast<CCurlBase*>(user);
    if (!raw || !raw->IsEnabled()) return 0;
    const CRefPtr<CCurlBase> curl(raw);
    return Guarded(raw, 0, [&]() -> size_t {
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
                PostTransferEvent<unsigned int, &CurlNotifyRecvData>(true, curl, pending);
            }
            if (CCurlWorkshop* workshop = raw->GetWorkshop()) workshop->GetSpeedCenter().AddDownloadSize(n);
        }
        return n;
    });
}

size_t CurlReadCallback(char* buffer, size_t size, size_t count, void* user) {
    auto* raw = static_cast<CCurlBase*>(user);
    if (!raw || !raw->IsEnabled()) return CURL_READFUNC_ABORT;
    const CRefPtr<CCurlBase> curl(raw);
    return Guarded(raw, CURL_READFUNC_ABORT, [&]() -> size_t {
        unsigned int n = 0;
        if (!WithEnabledStreams(raw, raw->GetStreamLock(), [&] {
                n = raw->OnSendBody(buffer, static_cast<unsigned int>(size * count));
            })) {
            return CURL_READFUNC_ABORT;
        }
        if (raw->IsReportProgress() && n != CURL_READFUNC_ABORT &&
            raw->ProgressDue(platform::GetTickCount(), kSentProgressIntervalMs)) {
            PostTransferEvent<unsigned int, &CurlNotifySentData>(true, curl, n);
        }
        return n;
    });
}

void CurlNotifyFinish(const CRefPtr<CCurlBase>& curl, int result) {
    if (!curl) return;
    result = curl->FinishResult(result);
    const uint64_t pending = curl->TakePendingReceived();
    if (pending != 0) CurlNotifyRecvData(curl, static_cast<unsigned int>(pending));
    // Looked up again: the progress call may have deleted the listener.
    if (CurlListener* listener = curl->GetListener()) listener->didFinish(curl.get(), result);
}

void CurlNotifyRecvData(const CRefPtr<CCurlBase>& curl, unsigned int count) {
    // The listener is looked up on delivery, not on posting, so one that has been removed in
    // between is not called.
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
    // The loop takes the events, also when it cannot queue them (it drops them then).
    const auto forget = [this] {
        m_events.clear();
        m_urgent = false;
    };
    try {
        platform::PostCallsToMainLoop(m_events.data(), m_events.size());
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

void Batch::FlushDue() {
    if (m_urgent || (!m_events.empty() && platform::GetTickCount() - m_heldSince >= kHoldMs)) Flush();
}

bool Batch::Collect(const platform::MainLoopCall& event, bool urgent) {
    Batch* batch = t_batch;
    if (!batch) return false;
    if (batch->m_events.empty()) batch->m_heldSince = platform::GetTickCount();
    batch->m_events.push_back(event);
    batch->m_urgent = batch->m_urgent || urgent;
    return true;
}

void PostFinish(const CRefPtr<CCurlBase>& curl, int result) {
    PostTransferEvent<int, &CurlNotifyFinish>(true, curl, result);
}

void PostRemoved(const CRefPtr<CCurlBase>& curl, int value) {
    PostTransferEvent<int, &CurlNotifyRemoved>(false, curl, value);
}

void PostAdded(const CRefPtr<CCurlBase>& curl, int result) {
    PostTransferEvent<int, &CurlNotifyAdded>(result != 0, curl, result);
}

}  // namespace CurlEvents
