#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qxvannic/http/CurlHttp.h"
#include "qxvannic/http/HttpError.h"
#include "tavrin/Export.h"
#include "tavrin/ProtoValue.h"
#include "tavrin/RefPtr.h"

class CCurlWorkshop;
class CHttpBase;
class CHttpMgr;

// A task's scheduling priority (higher first). Reads and writes like an int; a change to the
// priority of a task that waits in a scheduler's list tells that scheduler, which moves the task
// in its order at its next step. Main thread.
class QXVANNIC_API CTaskPriority {
public:
    CTaskPriority(int value = 0) : m_value(value) {}
    CTaskPriority(const CTaskPriority& other) : m_value(other.m_value) {}
    CTaskPriority& operator=(const CTaskPriority& other) { return *this = other.m_value; }
    CTaskPriority& operator=(int value);
    operator int() const { return m_value; }

private:
    friend class CHttpBase;
    friend class CHttpMgr;
    int m_value;
    CHttpBase* m_task = nullptr;        // the task this is the priority of, while listed
    std::vector<CHttpMgr*> m_lists;     // the schedulers whose lists the task stands in
};

// One HTTP task: what to fetch or send, how to connect, and its life under a scheduler. Each
// attempt runs on one transfer object that a subclass creates in its Start (SetCurlHttp)
// before calling CHttpBase::Start; the subclass's Done decides what follows an attempt.
// Everything runs on the host's main thread except OnPreAddToCurl (the transfer worker).
// A subclass calls Stop at the start of its own destructor: the worker may be running the
// task's OnPreAddToCurl until Stop has withdrawn it, and must not meet a half-destroyed object.
class QXVANNIC_API CHttpBase {
public:
    enum Method : uint32_t { kMethodGet = 1, kMethodPost = 2 };

    CHttpBase(CCurlWorkshop* workshop, CHttpMgr* mgr);
    // Member-wise: the copy shares the transfer object and keeps manager, workshop, id and
    // flags, but is in no scheduler's list. Assign only to a task that is in none either.
    CHttpBase(const CHttpBase&) = default;
    CHttpBase& operator=(const CHttpBase&) = default;
    virtual ~CHttpBase();

    virtual const std::wstring& GetUrl() const;
    // Pins every host and port of the attempt to ip:port (an empty ip removes every pin).
    virtual void SetIp(const std::wstring& host, const std::wstring& ip, uint16_t port);
    // True when more than 500 ms passed since the retry tick.
    virtual bool CheckStart();
    // Sets every libcurl option of the attempt on m_curlHttp.
    virtual bool Build();
    // Starts an attempt; 0 when started, else an error value. A URL holding a NUL byte, or a
    // header line (the host of SetHost included) holding CR, LF or NUL, is refused before
    // anything is sent: kind "user", code kHttpUserUnsafeRequest.
    virtual uint64_t Start();
    // Ends the attempt and leaves the manager. The header lines (with the host of SetHost) and
    // form fields end with it; connect-to entries, query string, range, try count and error
    // record stay.
    virtual bool Stop();
    virtual void OnPreAddToCurl() {}
    virtual void OnAddCurl(int result);
    virtual void OnRemoveCurl() {}
    virtual void Done(int kind, int code) = 0;
    virtual void RecvHeader(int status, const ProtoValue& headers);
    virtual void UpdateProgress() {}
    virtual void AddCompleteSize(uint64_t bytes) { (void)bytes; }

    const CRefPtr<CCurlBase>& GetCurlHttp() const { return m_curlHttp.ref(); }
    bool HasCurl(const CCurlBase* curl) const { return curl != nullptr && m_curlHttp.ref().get() == curl; }
    void SetUrl(const std::wstring& url) { m_url = url; }
    std::wstring GetHost() const { return m_host; }
    std::wstring& GetParam() { return m_param; }
    bool IsNetStarted() const { return m_netStarted; }
    void SetNetStarted(bool started) { m_netStarted = started; }
    uint32_t GetHttpMethod() const { return m_method; }
    void SetHttpMethod(uint32_t method) { m_method = method; }
    uint64_t GetRangeStart() const { return m_rangeStart; }
    void SetRangeStart(uint64_t start) { m_rangeStart = start; }
    void SetRangeEnd(uint64_t end) { m_rangeEnd = end; }
    uint64_t GetTotalSend() const { return m_totalSend; }
    void SetTotalSend(uint64_t bytes) { m_totalSend = bytes; }
    uint64_t GetHttpId() const { return m_httpId; }
    void SetHttpId(uint64_t id) { m_httpId = id; }
    uint32_t GetTryCount() const { return m_tryCount; }
    void ResetTryCount() { m_tryCount = 0; }
    void IncTryCount() { ++m_tryCount; }
    bool IsCountedRunning() const { return m_countedRunning; }
    void SetCountedRunning(bool counted) { m_countedRunning = counted; }
    bool IsVerfityHost() const { return m_verifyHost; }
    // On by default: HTTPS peers must present a certificate for the URL's host name.
    void SetVerfityHost(bool verify) { m_verifyHost = verify; }
    void SetUseHttp2(bool use) { m_useHttp2 = use; }
    void SetTimeoutCheck();
    void StopTimeoutCheck() { m_lastActivityTick = 0; }
    bool IsRetryPending() const { return m_retryPending; }
    uint32_t GetLastActivityTick() const { return m_lastActivityTick; }
    bool IsRedirected() const { return m_redirected; }

    std::wstring GetFullUrl() const;
    void SetHost(const std::wstring& host);
    void AddParam(const std::wstring& name, const std::wstring& value);
    void AddHeader(const std::string& line) { m_headerLines.push_back(line); }
    void ClearHeaders() { m_headerLines.clear(); }
    void AddResolve(const std::string& entry) { m_resolves.push_back(entry); }
    void ClearResolve() { m_resolves.clear(); }
    void AddForm(const std::string& name, const std::string& contents) { m_forms.emplace_back(name, contents); }
    void ClearForms() { m_forms.clear(); }
    const std::vector<std::string>& GetHeaderLines() const { return m_headerLines; }
    const std::vector<std::string>& GetResolves() const { return m_resolves; }

    bool AddToMgr(CHttpMgr* mgr);
    bool RemoveFromMgr();
    bool DetachFromMgrAndNet();
    bool AddToNetWorkShop();
    bool RemoveFromNetWorkshop();
    // Disables the transfer object, closes its streams and drops it.
    void ClearNetIO();
    void CheckTimeout();
    CHttpMgr* GetMgr() const { return m_mgr; }
    CCurlWorkshop* GetWorkshop() const { return m_workshop; }

    // The error value the error record stands for: "sys", then "user", then "http" (below 100
    // or from 400), then "curl".
    uint64_t UpdateErrorCode();

    // Host-to-address table (process-wide, main thread only).
    static void AddHostIpMapping(const std::wstring& host, const std::wstring& ip);
    static bool HasHostIpMapping(const std::wstring& host);
    static const std::set<std::wstring>& GetHostMappingIpSet(const std::wstring& host);

    // Trusted roots for HTTPS peers: a PEM bundle; empty (the default) means the system bundle.
    static void SetCaFile(const std::wstring& path);
    static std::wstring GetCaFile();
    // The largest body a transfer keeps in memory (an API request's answer, any OBufferStream
    // sink); a larger one fails with libcurl's CURLE_FILESIZE_EXCEEDED. Default 64 MiB.
    static void SetMaxMemoryBody(uint64_t bytes);
    static uint64_t GetMaxMemoryBody();

protected:
    // Installs the attempt's transfer object; the scheduler's worker-side look-up sees either
    // the old or the new one, never a torn value.
    void SetCurlHttp(const CRefPtr<CCurlBase>& curl);

    std::vector<std::string> m_headerLines;
    std::vector<std::string> m_resolves;
    std::vector<std::pair<std::string, std::string>> m_forms;
    bool m_netStarted = false;
    uint32_t m_startTick = 0;
    std::wstring m_host;
    std::wstring m_url;
    std::wstring m_param;
    uint64_t m_httpId = 0;
    uint32_t m_method = kMethodGet;
    uint64_t m_rangeStart = 0;
    uint64_t m_rangeEnd = 0;
    uint64_t m_totalSend = 0;
    uint32_t m_tryCount = 0;
    bool m_countedRunning = false;
    bool m_useHttp2 = false;
    ProtoValue m_errorInfo;  // error record: kind name -> { "code": n }
    int m_maxRetries = 2;
    uint32_t m_connectTimeout = 5;  // seconds
    bool m_retryPending = false;
    uint32_t m_retryTick = 0;
    CTaskPriority m_priority;
    bool m_verifyHost = true;
    uint32_t m_lastActivityTick = 0;  // 0: idle time-out off
    uint32_t m_idleTimeout = 0;  // ms, 0: none
    bool m_redirected = false;

private:
    friend class CHttpMgr;

    // The task's reference to its transfer, counted on the transfer as a task holder.
    class CurlSlot {
    public:
        CurlSlot() = default;
        explicit CurlSlot(const CRefPtr<CCurlBase>& curl) : m_ref(curl) { Hold(); }
        CurlSlot(const CurlSlot& other) : m_ref(other.m_ref) { Hold(); }
        CurlSlot& operator=(const CurlSlot& other) {
            CurlSlot copy(other);
            swap(copy);
            return *this;
        }
        ~CurlSlot() {
            if (m_ref) m_ref->DropTaskHolder();
        }
        void swap(CurlSlot& other) { m_ref.swap(other.m_ref); }
        const CRefPtr<CCurlBase>& ref() const { return m_ref; }

    private:
        void Hold() {
            if (m_ref) m_ref->AddTaskHolder();
        }
        CRefPtr<CCurlBase> m_ref;
    };

    void ReplaceCurlHttp(const CRefPtr<CCurlBase>& curl);
    bool IsRequestTextSafe() const;
    void ApplyRequestOptions(CCurlHttp& http, CURL* easy);

    CurlSlot m_curlHttp;
    CHttpMgr* m_mgr;
    CCurlWorkshop* m_workshop;
};
