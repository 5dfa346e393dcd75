#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qxvannic/http/CurlHttp.h"
#include "qxvannic/http/HttpBase.h"
#include "tavrin/ProtoValue.h"

// Pumps the main loop until the predicate holds or timeoutMs pass; returns the predicate.
bool PumpUntil(const std::function<bool()>& done, unsigned timeoutMs = 10000);

// A task as a host would write one: each attempt gets a new transfer object with a memory
// sink (and a memory source for a POST body); every event is recorded; Done stops the task.
class RecordingTask : public CHttpBase {
public:
    RecordingTask(CCurlWorkshop* workshop, CHttpMgr* mgr) : CHttpBase(workshop, mgr) {}
    ~RecordingTask() override { Stop(); }

    uint64_t Start() override;
    void Done(int kind, int code) override;
    void RecvHeader(int status, const ProtoValue& headers) override;
    void OnAddCurl(int result) override;
    void OnRemoveCurl() override;

    void SetPostBody(const std::string& body) { m_postBody = body; }
    // Report progress (and feed the worker's speed meter) on each attempt's transfer.
    bool reportProgress = false;
    uint64_t completed = 0;  // bytes reported through AddCompleteSize
    void AddCompleteSize(uint64_t bytes) override { completed += bytes; }
    // Called at the end of Done (after the result is recorded and the task stopped).
    std::function<void(RecordingTask&)> onDone;
    // Makes each attempt's body sink (default: a memory sink).
    std::function<OBaseStream*()> makeSink;
    // Lets the test set the protected scheduling fields.
    void SetPriority(int priority) { m_priority = priority; }
    void SetRetryPending(bool pending, uint32_t tick) { m_retryPending = pending; m_retryTick = tick; }
    void SetIdleTimeout(uint32_t ms) { m_idleTimeout = ms; }
    void SetLastActivity(uint32_t tick) { m_lastActivityTick = tick; }
    void SetConnectTimeout(uint32_t seconds) { m_connectTimeout = seconds; }
    ProtoValue& ErrorInfo() { return m_errorInfo; }

    bool done = false;
    int doneKind = -1;
    int doneCode = -1;
    int status = 0;           // status of the finished transfer
    std::string body;         // what the sink held at Done
    std::string primaryIp;
    ProtoValue headers;       // the transfer's headers at Done
    bool rangeComplete = false;  // the transfer's IsRangeComplete at Done
    std::vector<std::string> events;  // "add:N", "header:S", "done:K:C", "remove"
    std::vector<ProtoValue> headerBlocks;

private:
    std::string m_postBody;
    CRefPtr<CCurlBase> m_lastCurl;
};
