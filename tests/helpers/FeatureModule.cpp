// A host's own module, linked against the shared library, that a host written in C loads and
// unloads (tests/helpers/CFeatureHost.c). Each entry point uses one feature as a host would and
// returns 0 when it behaved; the "Leave" ones start work and return while it is still under way,
// as a host that unloads without waiting leaves it.
#include <chrono>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"
#include "qxvannic/QXEventProcessor.h"
#include "qxvannic/db/SQLMgr.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpCommand.h"
#include "qxvannic/nettools/NetToolThread.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

#define QXM_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

template <class Done>
bool PumpUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        PumpMainLoop(10);
    }
    return true;
}

struct HttpAnswer {
    bool came = false;
    std::string body;
    int type = -1;
    int code = -1;
};

void OnHttpAnswer(void* user, const std::string& body, int type, int code) {
    auto* answer = static_cast<HttpAnswer*>(user);
    answer->came = true;
    answer->body = body;
    answer->type = type;
    answer->code = code;
}

class DbNotify : public ISQLNotify {
public:
    void OnDBLoaded(const CRefPtr<ProtoValueCount>&) override { ++loaded; }
    void OnDBClosed(const CRefPtr<ProtoValueCount>&) override {}
    void OnDBCommitted(const CRefPtr<ProtoValueCount>&) override {}
    void OnQueryResult(const CRefPtr<ProtoValueCount>&) override {}
    void ParseQuery(const CRefPtr<ProtoValueCount>&, int) override {}
    void OnModifyResult(const CRefPtr<ProtoValueCount>& request) override {
        ++modified;
        failed += request->value()[L"code"].integer() != 0;
    }
    int loaded = 0, modified = 0, failed = 0;
};

// Opens path (a POSIX path) on the manager's worker and queues `writes` inserts.
void OpenAndWrite(CSQLMgr& mgr, const char* path, int writes) {
    ProtoValue open = ProtoValue::MakeObject();
    open[L"strDBLocalPath"] = L"C:" + CodeConversion::utf82w(path);
    open[L"strSql"] = L"create table if not exists t(id integer primary key, v text)";
    mgr.PostMsg(SQL_MSG_OPEN, 0, 0, CRefPtr<ProtoValueCount>(new ProtoValueCount(open)));
    for (int i = 0; i < writes; ++i) {
        CRefPtr<ProtoValueCount> insert(new ProtoValueCount(ProtoValue::MakeObject()));
        insert->value()[L"strSql"] = L"insert into t(v) values('row')";
        mgr.PostMsg(SQL_MSG_MODIFY, 0, 0, insert);
    }
}

struct LookUpResult {
    bool came = false;
    int code = -1;
};

void OnLookUp(int code, void* user, const std::string&, const std::string&, const std::vector<std::wstring>&) {
    auto* result = static_cast<LookUpResult*>(user);
    result->came = true;
    result->code = code;
}

bool StartLookUp(LookUpResult* result, const char* server) {
    return CSingleton<CNetToolThread>::Instance().StartDNSResolve(result, "game.localhost", server, &OnLookUp);
}

class CountingSlot : public IQXSlotFunctor {
public:
    explicit CountingSlot(int* count) : m_count(count) {}
    void Invoke(unsigned, long, const ProtoValue&) override { ++*m_count; }
    IQXSlotFunctor* Clone() const override { return new CountingSlot(m_count); }
    bool Equals(const IQXSlotFunctor& other) const override {
        const auto* slot = dynamic_cast<const CountingSlot*>(&other);
        return slot && slot->m_count == m_count;
    }
    bool IsInvalid() const override { return false; }
    void SetAttached(bool) override {}
    bool IsFiring() const override { return m_firing; }
    void SetFiring(bool firing) override { m_firing = firing; }

private:
    int* m_count;
    bool m_firing = false;
};

// What the Leave entry points leave behind, never freed: the host unloads first.
HttpAnswer g_leftAnswer;
LookUpResult g_leftLookUp;
DbNotify g_leftNotify;

}  // namespace

// One API request on the global command machinery, taken down again as the README asks.
QXM_ENTRY int qxm_http_get(const char* url) {
    CHttpCommand::InitGlobalCommand();
    HttpAnswer answer;
    bool answered = false;
    {
        CHttpCommand command;
        answered = command.HttpGet(CodeConversion::utf82w(url), &OnHttpAnswer, &answer, false) &&
                   PumpUntil([&] { return answer.came; });
    }
    CHttpCommand::_theCommandWorkShopPtr->StopThread(CSimpleThread::kInfinite);
    while (PumpMainLoop(0) > 0) {
    }
    CHttpCommand::UnInitGlobalCommand();
    return answered && answer.type == 0 && answer.code == 0 && !answer.body.empty() ? 0 : 1;
}

QXM_ENTRY int qxm_database(const char* path) {
    DbNotify notify;
    CSQLMgr mgr;
    mgr.SetNotify(&notify);
    mgr.StartThread();
    OpenAndWrite(mgr, path, 1);
    const bool written = PumpUntil([&] { return notify.loaded == 1 && notify.modified == 1; });
    mgr.CommitAndClose();
    while (PumpMainLoop(0) > 0) {
    }
    return written && notify.failed == 0 ? 0 : 1;
}

QXM_ENTRY int qxm_look_up(const char* server) {
    LookUpResult result;
    return StartLookUp(&result, server) && PumpUntil([&] { return result.came; }) && result.code == 0 ? 0 : 1;
}

QXM_ENTRY int qxm_timer(void) {
    int ticks = 0;
    const uint32_t id = platform::SetTimer(10, [&ticks](uint32_t) { ++ticks; });
    const bool ticked = PumpUntil([&] { return ticks >= 2; });
    platform::KillTimer(id);
    return ticked ? 0 : 1;
}

QXM_ENTRY int qxm_event_bus(void) {
    constexpr int kEvent = 4711;
    int deliveries = 0;
    qx_event_process_.Register(kEvent, CountingSlot(&deliveries));
    qx_event_process_.FireQXEvent(kEvent, 1, 2, ProtoValue(), false);
    qx_event_process_.FireQXEvent(kEvent, 1, 2, ProtoValue(), true);
    const bool delivered = PumpUntil([&] { return deliveries == 2; });
    qx_event_process_.UnRegister(kEvent);
    return delivered ? 0 : 1;
}

// A request whose answer the server holds back, on the global machinery left up.
QXM_ENTRY int qxm_leave_transfer(const char* url) {
    CHttpCommand::InitGlobalCommand();
    auto* command = new CHttpCommand();
    if (!command->HttpGet(CodeConversion::utf82w(url), &OnHttpAnswer, &g_leftAnswer, false)) return 1;
    PumpMainLoop(200);  // the transfer reaches the worker and the server
    return g_leftAnswer.came ? 1 : 0;
}

// A database manager, never deleted, with writes queued behind its open.
QXM_ENTRY int qxm_leave_writes(const char* path) {
    auto* mgr = new CSQLMgr();
    mgr->SetNotify(&g_leftNotify);
    mgr->StartThread();
    OpenAndWrite(*mgr, path, 2000);
    return 0;
}

// A look-up at a server that never answers.
QXM_ENTRY int qxm_leave_look_up(const char* server) {
    if (!StartLookUp(&g_leftLookUp, server)) return 1;
    PumpMainLoop(200);
    return g_leftLookUp.came ? 1 : 0;
}
