#pragma once

// Helpers shared by the worker tests: a notification interface that notes every call, and a
// pump of the main loop.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qxvannic/db/SQLMgr.h"
#include "tavrin/MainThreadTask.h"

namespace sqltest {

struct Call {
    std::string what;
    bool onMain;
    CRefPtr<ProtoValueCount> request;
    int parseType = 0;
    long long code = 0;
};

using Hook = std::function<void(const CRefPtr<ProtoValueCount>&, CSQLOper*, ProtoValue*, int)>;

// Notes every call with the thread it ran on; hooks may be given a body.
class RecordingNotify : public ISQLNotify {
public:
    void OnDBLoaded(const CRefPtr<ProtoValueCount>& r) override { Note("loaded", r); }
    void OnDBClosed(const CRefPtr<ProtoValueCount>& r) override { Note("closed", r); }
    void OnDBCommitted(const CRefPtr<ProtoValueCount>& r) override { Note("committed", r); }
    void OnQueryResult(const CRefPtr<ProtoValueCount>& r) override {
        Note("query", r);
        if (onQueryResult) onQueryResult(r, nullptr, nullptr, 0);
    }
    void OnModifyResult(const CRefPtr<ProtoValueCount>& r) override {
        Note("modify", r);
        if (onModifyResult) onModifyResult(r, nullptr, nullptr, 0);
    }
    void ParseQuery(const CRefPtr<ProtoValueCount>& r, int type) override {
        Note("parse", r, type);
        if (parse) parse(r, nullptr, nullptr, type);
    }
    void ParseQueryAndModify(const CRefPtr<ProtoValueCount>& r, CSQLOper& oper) override {
        Note("parseAndModify", r);
        if (parseAndModify) parseAndModify(r, &oper, nullptr, 0);
    }
    void ParseModify(const CRefPtr<ProtoValueCount>& r, CSQLOper& oper) override {
        Note("judge", r);
        if (judge) judge(r, &oper, nullptr, 0);
    }
    void OnQueryTargetSingleTable(const CRefPtr<ProtoValueCount>& r, CSQLOper& oper, ProtoValue& item,
                                  int type) override {
        Note("target", r, type);
        if (target) target(r, &oper, &item, type);
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const Call& call : Calls()) names.push_back(call.what);
        return names;
    }
    size_t Count(const std::string& what) const {
        size_t n = 0;
        for (const Call& call : Calls()) n += call.what == what;
        return n;
    }

    Hook parse, parseAndModify, judge, target, onQueryResult, onModifyResult;

private:
    void Note(const char* what, const CRefPtr<ProtoValueCount>& r, int type = 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({what, IsMainThread(), r, type, r->value()[L"code"].integer()});
    }

    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
};

// Pumps the main loop until the condition holds (real time limit).
inline bool PumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        PumpMainLoop(5);
    }
    return true;
}

}  // namespace sqltest
