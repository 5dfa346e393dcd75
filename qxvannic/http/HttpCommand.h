#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "qxvannic/http/HttpBase.h"
#include "tavrin/Export.h"
#include "tavrin/MainThreadTask.h"
#include "tavrin/ProtoValue.h"

class CCurlWorkshop;
class CDNSThread;
class CHttpMgr;

// The answer of an API request: the response body, the error kind and the code (0, 0 on
// success).
typedef void (*HttpCommandCallback)(void* user, const std::string& body, int type, int code);

// Runs callback(user, body, type, code) on the main thread.
typedef MainThreadTask4<void*, void*, std::string, const std::string&, int, int, int, int> HttpResultTask;

// An API request: one GET or POST with backup URLs and server addresses that ends in exactly
// one answer on the main thread, after retries, failover to the next URL, then to each pinned
// address, then one fresh name look-up of its host. Main thread only. A request can be reused
// once its answer is posted; deleting it cancels it without an answer.
class QXVANNIC_API CHttpCommand : public CHttpBase {
public:
    // The worker and scheduler that every request uses (InitGlobalCommand).
    static CCurlWorkshop* _theCommandWorkShopPtr;
    static CHttpMgr* _theCommandQueuePtr;

    CHttpCommand();
    // A copy takes the request's lists and values but not its look-up thread.
    CHttpCommand(const CHttpCommand& other);
    CHttpCommand& operator=(const CHttpCommand& other);
    ~CHttpCommand() override;

    // False while the request is queued, running or waiting for a retry, or when no URL of 3 or
    // more characters is left; then nothing is queued and no answer will come.
    bool HttpGet(const std::wstring& url, HttpCommandCallback callback, void* user, bool flag);
    // backups: ";"-separated URLs; ips: ";"-separated addresses, of which up to 3 are chosen
    // at random. Both are added even when the request then refuses.
    bool HttpGetEx(const std::wstring& url, HttpCommandCallback callback, void* user, const std::wstring& backups,
                   bool flag, const std::wstring& ips);
    bool HttpPost(const std::wstring& url, HttpCommandCallback callback, const std::string& body, void* user,
                  bool flag);
    bool AddToMgr();
    bool ReTryPing();

    const std::wstring& GetUrl() const override;
    bool Build() override;
    uint64_t Start() override;
    bool Stop() override;
    void Done(int type, int code) override;
    void RecvHeader(int status, const ProtoValue& headers) override;

    // The look-up's result for this request; ends it or tries the addresses found.
    void OnDNSResult(int code, const std::wstring& domain, const std::wstring& ipList);

    ProtoValue GetLogInfo() const { return m_logInfo; }
    void* GetUserData() const { return m_user; }

    static bool InitGlobalCommand();
    static bool UnInitGlobalCommand();
    static bool CheckAllRetryPending();
    static bool CheckAllTimeout();

    // The body moves into the posted task.
    static void PostHttpResultToMainThread(HttpCommandCallback callback, void* user, std::string body, int type,
                                           int code);

private:
    // Lists and flags of a new request; false when it must be refused.
    bool PrepareRequest(const std::wstring& url);
    void FinishSetUp(HttpCommandCallback callback, void* user, bool flag);
    // Queues with the global scheduler. A request queued while idle takes the header lines and
    // form fields the host set for it; each attempt's Start applies them again.
    bool QueueGlobal();
    void StopLookup();
    // Row 4 of the decision: one fresh look-up of the DNS URL's host; false when it cannot start.
    bool StartFreshLookup(int type, int code);
    // Marks the next attempt as a delayed retry and queues it; answers with this attempt's
    // outcome (and its body) when there is no scheduler to queue it with.
    void Requeue(CCurlBase* attempt, int type, int code);
    void Answer(std::string body, int type, int code);
    void CopyRequest(const CHttpCommand& other);
    bool IsBusy();
    static std::string PrimaryIpOf(CCurlBase* curl);
    // Answers with the body moved out of the attempt's memory sink; a body that cannot be put
    // together in memory is dropped and the answer is libcurl's out-of-memory error.
    void AnswerWithBodyOf(CCurlBase* attempt, int type, int code);

    HttpCommandCallback m_callback = nullptr;
    void* m_user = nullptr;
    std::string m_postBody;
    std::vector<std::string> m_requestHeaders;
    std::vector<std::pair<std::string, std::string>> m_requestForms;
    bool m_callerFlag = false;
    std::list<std::wstring> m_urlList;
    std::wstring m_firstUrl;
    std::wstring m_dnsUrl;
    std::list<std::wstring> m_ipList;
    bool m_dnsReResolved = false;
    bool m_ipListInUse = false;
    bool m_addressPinned = false;  // Build pinned an address of the IP list
    CDNSThread* m_dnsThread = nullptr;
    uint64_t m_lookupError = 0;  // the outcome of the attempt that led to the fresh look-up
    ProtoValue m_logInfo;
};

// The look-up thread's result callback: user carries the request's task id, so a result for a
// request that has moved on or gone is recognised and dropped.
QXVANNIC_API void cmd_dns_result_callback(int code, void* user, const std::string& domain, const std::string& ipList);
