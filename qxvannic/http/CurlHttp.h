#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "platform/MessageLoop.h"
#include "tavrin/BufferStream.h"
#include "tavrin/Export.h"
#include "tavrin/Mutex.h"
#include "tavrin/ProtoValue.h"
#include "tavrin/RefPtr.h"

class CCurlBase;
class CCurlWorkshop;

// Receives the events of a transfer. Every operation but OnPreAddToCurl arrives on the main
// thread through posted tasks; OnPreAddToCurl is called on the transfer worker just before the
// transfer joins libcurl.
class QXVANNIC_API CurlListener {
public:
    virtual void didFinish(CCurlBase* curl, int result) = 0;
    virtual void didReceiveDataOfLength(CCurlBase* curl, int length) = 0;
    virtual void didSentDataOfLength(CCurlBase* curl, int length) = 0;
    virtual void didRecvHeader(CCurlBase* curl, int status, const ProtoValue& headers) = 0;
    virtual void didRemovedCurl(CCurlBase* curl, int result) = 0;
    virtual void didAddCurl(CCurlBase* curl, int result) = 0;
    virtual void OnPreAddToCurl(CCurlBase* curl) = 0;

protected:
    CurlListener();
    CurlListener(const CurlListener&) = delete;
    CurlListener& operator=(const CurlListener&) = delete;
    // Transfers and their posted events that name this listener reach nothing from here on.
    ~CurlListener();

private:
    friend class CCurlBase;
    // What a transfer holds of its listener: cleared when the listener goes.
    struct Link : CRefThreadSafeBase<Link> {
        explicit Link(CurlListener* target) : listener(target) {}
        std::atomic<CurlListener*> listener;
    };
    CRefPtr<Link> m_link;
};

// One transfer attempt: an easy handle and the byte work done on the worker thread.
// Reference-counted; the owning task, the worker's lists and posted events hold it.
class QXVANNIC_API CCurlBase : public CRefThreadSafeBase<CCurlBase> {
public:
    CCurlBase(CurlListener* listener, CCurlWorkshop* workshop);
    ~CCurlBase() override;
    CCurlBase(const CCurlBase&) = delete;
    CCurlBase& operator=(const CCurlBase&) = delete;

    // One raw header line with its line end; returns the count consumed.
    virtual unsigned int OnRecieveHeader(void* data, unsigned int length) = 0;
    // Returns the count written; anything less aborts the transfer.
    virtual unsigned int OnRecieveBody(void* data, unsigned int length) = 0;
    // Returns the count read, 0 at the end of the upload, CURL_READFUNC_ABORT on failure.
    virtual unsigned int OnSendBody(void* buffer, unsigned int length) = 0;
    // Closes the body sink and source; the callbacks never run while this does.
    virtual void CloseIOStream() = 0;
    // The result the finish event reports for libcurl's result of the transfer: a callback's own
    // reason for an abort in place of libcurl's code for it. Main thread, after the transfer ended.
    virtual int FinishResult(int curlResult);

    CURL* GetEasyHandle() const { return m_easy.load(std::memory_order_acquire); }
    CurlListener* GetListener() const {
        return m_listener ? m_listener->listener.load(std::memory_order_acquire) : nullptr;
    }
    CCurlWorkshop* GetWorkshop() const { return m_workshop; }
    bool IsEnabled() const { return m_enabled.load(std::memory_order_acquire); }
    // Cleared by the owning task when it abandons the attempt: the callbacks stop and the
    // worker drops the transfer.
    void SetEnabled(bool enabled) { m_enabled.store(enabled, std::memory_order_release); }
    // While on, received bytes are posted as progress and fed to the worker's speed meter.
    // Set before the transfer is handed to the worker.
    bool IsReportProgress() const { return m_reportProgress.load(std::memory_order_acquire); }
    void SetReportProgress(bool on) { m_reportProgress.store(on, std::memory_order_release); }

    // Worker side: cleans the easy handle up (the worker does after removing it).
    void CleanEasyHandle();
    // Hands the easy handle over (the worker keeps it for a later transfer); null without one.
    CURL* ReleaseEasyHandle() { return m_easy.exchange(nullptr, std::memory_order_acq_rel); }
    // Progress bookkeeping of the callbacks and the finish flush.
    uint64_t TakePendingReceived() { return m_pendingReceived.exchange(0); }
    void AddPendingReceived(uint64_t bytes) { m_pendingReceived.fetch_add(bytes); }
    // True (and the tick restarted) when more than intervalMs passed since the last progress
    // event. Worker thread.
    bool ProgressDue(uint32_t now, uint32_t intervalMs);

    // How many tasks hold this transfer as their attempt's (kept by CHttpBase); lets the
    // scheduler drop events of abandoned transfers without searching its list.
    void AddTaskHolder() { m_taskHolders.fetch_add(1, std::memory_order_acq_rel); }
    void DropTaskHolder() { m_taskHolders.fetch_sub(1, std::memory_order_acq_rel); }
    int TaskHolderCount() const { return m_taskHolders.load(std::memory_order_acquire); }

    // Held by the callbacks around the stream work and by CloseIOStream, so closing the
    // streams never overlaps a callback that is using them.
    Mutex& GetStreamLock() { return m_ioLock; }

    // Why a callback aborted the transfer, as a libcurl code (0: it did not); the first reason
    // counts and the finish event reports it in place of libcurl's result for the abort.
    void FailTransfer(int curlCode);
    int GetFailure() const { return m_failure.load(std::memory_order_acquire); }

protected:
    void SetEasyHandle(CURL* easy) { m_easy.store(easy, std::memory_order_release); }
    void ClearFailure() { m_failure.store(0, std::memory_order_release); }
    Mutex m_ioLock;

private:
    std::atomic<CURL*> m_easy{nullptr};
    CRefPtr<CurlListener::Link> m_listener;
    std::atomic<bool> m_enabled{true};
    CCurlWorkshop* m_workshop;
    std::atomic<bool> m_reportProgress{false};
    std::atomic<uint64_t> m_pendingReceived{0};
    std::atomic<int> m_taskHolders{0};
    std::atomic<int> m_failure{0};
    uint32_t m_lastProgressTick = 0;
};

// The HTTP transfer: parses header lines into a value, writes the body into its sink, reads
// the upload from its source. Options are set by the task's Build (CHttpBase).
class QXVANNIC_API CCurlHttp : public CCurlBase {
public:
    static constexpr int kStatusNotRead = 700;

    CCurlHttp(CurlListener* listener, CCurlWorkshop* workshop);
    ~CCurlHttp() override;

    // Fresh easy handle state (created on first use), status 700, no headers, no upload
    // counters, no form post, no body limit or requested range. Main thread, before the
    // transfer is handed to the worker.
    bool Reset();
    // Reads the response code (700 when the query fails) and the primary address; 93 without
    // an easy handle. Worker thread.
    int UpdateHttpCode();
    bool IsHttpCodeOk() const;
    void CloseIOStream() override;

    unsigned int OnRecieveHeader(void* data, unsigned int length) override;
    unsigned int OnRecieveBody(void* data, unsigned int length) override;
    unsigned int OnSendBody(void* buffer, unsigned int length) override;
    int FinishResult(int curlResult) override;

    // Results; read them after didFinish (the worker writes them while the transfer runs).
    int GetHttpCode() const { return m_status.load(std::memory_order_acquire); }
    const ProtoValue& GetHeaders() const;
    const std::string& GetPrimaryIp() const { return m_primaryIp; }

    // Owned streams; setting one deletes the former one.
    void SetBodySink(OBaseStream* sink);
    OBaseStream* GetBodySink() const { return m_bodySink; }
    void SetBodySource(IBaseStream* source);
    IBaseStream* GetBodySource() const { return m_bodySource; }
    // While on, a 200 answer empties the sink (the server ignored a range request).
    void SetResumeRequested(bool on) { m_resumeRequested = on; }
    // Caps the body a memory sink (OBufferStream) takes: a larger announced body is refused
    // before it comes, one that outgrows the cap stops there; both fail the transfer with
    // CURLE_FILESIZE_EXCEEDED and leave the sink empty. Other sinks take any size.
    void SetMemoryBodyLimit(uint64_t bytes);
    // The byte range the request asks for (end 0: to the end of the resource). A 206 answer
    // whose Content-Range does not start there, or disagrees with itself, its Content-Length or
    // the end asked for, is refused before its body reaches the sink, and one whose body runs
    // past its range when it does: the transfer fails with CURLE_RANGE_ERROR. A body that ends
    // short of its range fails it with CURLE_PARTIAL_FILE. Without a range asked for, a 206 must
    // carry the whole resource ("bytes 0-LAST/TOTAL", LAST one below TOTAL).
    void SetRequestedRange(uint64_t start, uint64_t end);
    // True after a 416 answer whose "Content-Range: bytes */N" puts the resource's end at the
    // requested start (N == start > 0): what is held already is the whole resource.
    bool IsRangeComplete() const { return m_rangeComplete; }

    // Request pieces, filled by the task's Build.
    void SetUploadTotal(uint64_t bytes) { m_uploadTotal = bytes; }
    curl_slist* AppendRequestHeader(const std::string& line);
    curl_slist* AppendConnectTo(const std::string& entry);
    curl_httppost* AddFormField(const std::string& name, const std::string& contents);

private:
    // A Content-Range value: "bytes FIRST-LAST/TOTAL" (TOTAL may be "*") or "bytes */TOTAL".
    struct ContentRange {
        bool seen = false;
        bool unsatisfied = false;  // the "*/TOTAL" form
        bool totalKnown = false;
        uint64_t first = 0;
        uint64_t last = 0;
        uint64_t total = 0;
    };
    static bool ParseContentRange(const std::string& value, ContentRange& range);

    void FreeFormPost();
    struct HeaderMark;
    void PostHeaderEvent(size_t textEnd);
    static void RunHeaderEvent(void* context, uint64_t value);
    void ReadContentRange(const std::string& value);
    // At the end of a 2xx header block: false (the transfer failed) when a 206 does not carry
    // the range asked for.
    bool AcceptPartialContent();
    // At the end of a 2xx header block: room for the announced length in a memory sink.
    void ReserveMemoryBody();
    OBufferStream* MemorySink() const;

    std::string m_headerText;  // the received "Name: value" lines, written by the worker
    uint16_t m_attempt = 0;    // counts Reset calls
    mutable ProtoValue m_headers;  // built from m_headerText when read
    mutable size_t m_headersParsed = 0;
    std::atomic<int> m_status{kStatusNotRead};
    uint64_t m_uploadTotal = 0;
    uint64_t m_uploaded = 0;
    bool m_resumeRequested = false;
    uint64_t m_memoryBodyLimit = UINT64_MAX;
    uint64_t m_bodyWritten = 0;  // bytes the sink took since it was last emptied
    bool m_rangeRequested = false;
    uint64_t m_rangeStart = 0;
    uint64_t m_rangeEnd = 0;
    ContentRange m_contentRange;  // of the current header block
    bool m_partialAccepted = false;  // the body is that of an accepted 206 ...
    uint64_t m_partialBytes = 0;     // ... which carries this many bytes
    bool m_rangeComplete = false;
    std::string m_primaryIp;
    OBaseStream* m_bodySink = nullptr;
    IBaseStream* m_bodySource = nullptr;
    curl_slist* m_requestHeaders = nullptr;
    curl_slist* m_connectTo = nullptr;
    curl_httppost* m_formPost = nullptr;
    curl_httppost* m_formLast = nullptr;
};

// A received header line ("Name: value" and its line end) as its name and value, both
// trimmed; false for a line without a name (the status line, the blank line ending the block).
QXVANNIC_API bool SplitHeaderLine(const std::string& line, std::wstring& name, std::wstring& value);
// Sets the headers of the "Name: value" lines of text from offset on, later lines winning.
QXVANNIC_API void ParseHeaderLines(const std::string& text, size_t offset, ProtoValue& headers);

// libcurl callbacks; the user data is the transfer as CCurlBase*. Worker thread.
QXVANNIC_API size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* user);
QXVANNIC_API size_t CurlWriteCallback(char* data, size_t size, size_t count, void* user);
QXVANNIC_API size_t CurlReadCallback(char* buffer, size_t size, size_t count, void* user);

// Main-thread trampolines bound into the posted event tasks.
QXVANNIC_API void CurlNotifyFinish(const CRefPtr<CCurlBase>& curl, int result);
QXVANNIC_API void CurlNotifyRecvData(const CRefPtr<CCurlBase>& curl, unsigned int count);
QXVANNIC_API void CurlNotifySentData(const CRefPtr<CCurlBase>& curl, unsigned int count);
QXVANNIC_API void CurlNotifyHeader(const CRefPtr<CCurlBase>& curl, int status, const ProtoValue& headers);
QXVANNIC_API void CurlNotifyRemoved(const CRefPtr<CCurlBase>& curl, int value);
QXVANNIC_API void CurlNotifyAdded(const CRefPtr<CCurlBase>& curl, int result);

// Posting helpers used by the worker and the callbacks.
namespace CurlEvents {
QXVANNIC_API void PostFinish(const CRefPtr<CCurlBase>& curl, int result);
QXVANNIC_API void PostRemoved(const CRefPtr<CCurlBase>& curl, int value);
QXVANNIC_API void PostAdded(const CRefPtr<CCurlBase>& curl, int result);

// While one exists on a thread, the events that thread posts are collected and posted together,
// in order, with one wake-up of the main thread, at Flush and at destruction.
class QXVANNIC_API Batch {
public:
    // How long FlushDue keeps events that are not urgent (admissions, removals).
    static constexpr uint32_t kHoldMs = 5;

    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void Flush();
    // Flushes when an urgent event is held or the oldest has waited kHoldMs.
    void FlushDue();
    // Takes the event when a batch exists on the calling thread.
    static bool Collect(const platform::MainLoopCall& event, bool urgent);

private:
    std::vector<platform::MainLoopCall> m_events;
    bool m_urgent = false;
    uint32_t m_heldSince = 0;  // tick of the oldest held event
    Batch* m_outer;
};
}  // namespace CurlEvents
