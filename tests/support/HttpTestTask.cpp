#include "support/HttpTestTask.h"

#include <chrono>

#include "qxvannic/http/HttpMgr.h"
#include "tavrin/BufferStream.h"
#include "tavrin/MainThreadTask.h"

bool PumpUntil(const std::function<bool()>& done, unsigned timeoutMs) {
    // Real time, so that a test on the manual clock still gives up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // The last pump may have fulfilled the condition just as time ran out, so it is checked
        // once more.
        if (std::chrono::steady_clock::now() >= end) return done();
        PumpMainLoop(5);
    }
    return true;
}

uint64_t RecordingTask::Start() {
    if (IsNetStarted()) return CHttpBase::Start();
    ClearNetIO();
    CRefPtr<CCurlHttp> curl(new CCurlHttp(GetMgr(), GetWorkshop()));
    curl->SetBodySink(makeSink ? makeSink() : new OBufferStream(0xffff));
    curl->SetReportProgress(reportProgress);
    if (GetHttpMethod() == kMethodPost && !m_postBody.empty()) {
        curl->SetBodySource(new IBufferStream(m_postBody.data(), m_postBody.size(), true));
        SetTotalSend(m_postBody.size());
    }
    SetCurlHttp(CRefPtr<CCurlBase>(curl));
    return CHttpBase::Start();
}

void RecordingTask::Done(int kind, int code) {
    events.push_back("done:" + std::to_string(kind) + ":" + std::to_string(code));
    doneKind = kind;
    doneCode = code;
    if (auto* http = dynamic_cast<CCurlHttp*>(GetCurlHttp().get())) {
        status = http->GetHttpCode();
        primaryIp = http->GetPrimaryIp();
        headers = http->GetHeaders();
        rangeComplete = http->IsRangeComplete();
        if (auto* sink = dynamic_cast<OBufferStream*>(http->GetBodySink())) body = sink->buffer();
    }
    Stop();
    done = true;
    if (onDone) onDone(*this);
}

void RecordingTask::RecvHeader(int statusCode, const ProtoValue& block) {
    events.push_back("header:" + std::to_string(statusCode));
    headerBlocks.push_back(block);
    CHttpBase::RecvHeader(statusCode, block);
}

void RecordingTask::OnAddCurl(int result) {
    events.push_back("add:" + std::to_string(result));
    CHttpBase::OnAddCurl(result);
}

// Unlike OnAddCurl, this records the event without calling the base class.
void RecordingTask::OnRemoveCurl() { events.push_back("remove"); }
