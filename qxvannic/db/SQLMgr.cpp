#include "qxvannic/db/SQLMgr.h"

#include <vector>

#include "platform/Clock.h"
#include "qxvannic/db/SQLDataCenter.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/MainThreadTask.h"

namespace {

const wchar_t kSource[] = L"db\\SQLMgr";
constexpr int kCodeClosed = 1001;     // the wrapper's code for work without a connection
constexpr int kCodeBatchLost = 1002;  // the open batch's changes were lost
constexpr int kCodeHookThrew = 1003;  // a hook of the host's threw while the request ran

// The request's keys, made once: a lookup with a literal would build a string every time.
namespace key {
const std::wstring bCommit = L"bCommit";
const std::wstring code = L"code";
const std::wstring judgeMsgRepeat = L"judgeMsgRepeat";
const std::wstring needModify = L"needModify";
const std::wstring noEncrypt = L"noEncrypt";
const std::wstring noInsert = L"noInsert";
const std::wstring noquery = L"noquery";
const std::wstring pNotify = L"pNotify";
const std::wstring params = L"params";
const std::wstring parseTypes = L"parseTypes";
const std::wstring sqlLite3Result = L"sqlLite3Result";
const std::wstring sqlResultDataId = L"sqlResultDataId";
const std::wstring sqlResultMapDataId = L"sqlResultMapDataId";
const std::wstring strDBLocalPath = L"strDBLocalPath";
const std::wstring strSql = L"strSql";
const std::wstring strSqlList = L"strSqlList";
const std::wstring strSqlListMd = L"strSqlListMd";
const std::wstring tableName = L"tableName";
const std::wstring target_single_table_query = L"target_single_table_query";
}  // namespace key

using ResultTask = MainThreadTask2<CRefPtr<ProtoValueCount>, const CRefPtr<ProtoValueCount>&, int, int>;

// "params" beside a statement counts when present and not an empty array.
bool HasParams(const ProtoValue& holder) {
    const ProtoValue& params = holder[key::params];
    return !params.isNull() && !(params.isArray() && params.size() == 0);
}

bool IsNonEmptyArray(const ProtoValue& value) { return value.isArray() && value.size() > 0; }

bool IsBlank(const std::wstring& text) {
    std::wstring trimmed = text;
    CodeConversion::trim(trimmed);
    return trimmed.empty();
}

// Entry i of parseTypes, -1 when the key is not an array or the entry is missing.
int ParseTypeOf(const ProtoValue& request, size_t i) {
    const ProtoValue& types = request[key::parseTypes];
    return types.isArray() && i < types.size() ? static_cast<int>(types[i].integer()) : -1;
}

unsigned long long AddressOf(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

// Runs a hook of the host's: an exception ends the hook alone and is logged. False when it threw.
template <typename Call>
bool HookRan(const wchar_t* name, Call&& call) {
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        QXLOG(2, kSource, L"%s threw: %s", name, CodeConversion::utf82w(e.what()));
    } catch (...) {
        QXLOG(2, kSource, L"%s threw", name);
    }
    return false;
}

}  // namespace

// These hooks are optional: with the empty bodies no noInsert or noquery gets set, so the
// statements run as the request gives them.
void ISQLNotify::ParseQueryAndModify(const CRefPtr<ProtoValueCount>&, CSQLOper&) {}
void ISQLNotify::ParseModify(const CRefPtr<ProtoValueCount>&, CSQLOper&) {}
void ISQLNotify::OnQueryTargetSingleTable(const CRefPtr<ProtoValueCount>&, CSQLOper&, ProtoValue&, int) {}

CSQLMgr::CSQLMgr() = default;

CSQLMgr::~CSQLMgr() {
    // The worker uses the members below; it ends before they do.
    CMsgProcessor::StopThread(kInfinite, false);
    if (const size_t dropped = MsgCount())
        QXLOG(2, kSource, L"%u queued requests dropped unanswered", static_cast<unsigned>(dropped));
    ClearMsg();
    m_sqlOper.Close();
}

unsigned CSQLMgr::Process(int msg, unsigned wParam, long, const CRefPtr<ProtoValueCount>& request) {
    if (!request) return 1;
    ProtoValue& value = request->value();
    value[key::code] = m_bClosing ? kCodeClosed : 0;
    m_bHookThrew = false;
    value[key::pNotify] = AddressOf(m_pNotify.load(std::memory_order_acquire));
    switch (msg) {
    case SQL_MSG_OPEN: Open(request); break;
    case SQL_MSG_CLOSE: Close(request); break;
    case SQL_MSG_COMMIT: m_bDirty = true; break;
    case SQL_MSG_QUERY: Query(request); break;
    case SQL_MSG_MODIFY: Modify(request); break;
    default: break;
    }
    if (TimedCommit() && wParam == SQL_MSG_COMMIT) PostResult(request, SQL_MSG_COMMIT);
    return 0;
}

void CSQLMgr::Open(const CRefPtr<ProtoValueCount>& request) {
    const ProtoValue& in = request->value();
    const std::wstring path = in[key::strDBLocalPath].string();
    if (path.empty()) return;
    if (!m_bClosing && !m_sqlOper.Load(path, in[key::noEncrypt].integer() == 0, 1))
        request->value()[key::code] = m_sqlOper.LoadError() ? m_sqlOper.LoadError() : kCodeClosed;
    // A failing statement skips the rest of its script and leaves other changes alone.
    m_sqlOper.BeginRequestScope();
    const std::wstring sql = in[key::strSql].string();
    if (!sql.empty()) m_sqlOper.ExcuteModify(sql);
    const ProtoValue& scripts = in[key::strSqlList];
    if (scripts.isArray()) {
        for (const ProtoValue& script : scripts.elements()) {
            std::vector<std::wstring> pieces;
            CodeConversion::Split(script.string(), L";", pieces, false);
            for (const std::wstring& piece : pieces) {
                if (!IsBlank(piece) && !m_sqlOper.ExcuteModify(piece)) break;
            }
        }
    }
    EndRequestScope(request->value(), false);
    PostResult(request, SQL_MSG_OPEN);
}

void CSQLMgr::Close(const CRefPtr<ProtoValueCount>& request) {
    // A batch that cannot be committed is lost with the connection: the request says so.
    if (!m_sqlOper.CommitTransaction() && m_sqlOper.IsOpen()) request->value()[key::code] = kCodeBatchLost;
    m_sqlOper.Close();
    m_lastCommitTick = platform::GetTickCount();
    if (ISQLNotify* notify = m_pNotify.load(std::memory_order_acquire))
        HookRan(L"OnDBClosed", [&] { notify->OnDBClosed(request); });
    m_bDirty = false;
}

void CSQLMgr::Query(const CRefPtr<ProtoValueCount>& request) {
    ProtoValue& value = request->value();
    const ProtoValue& in = value;
    const std::wstring sql = in[key::strSql].string();
    if (sql.empty()) {
        if (IsNonEmptyArray(in[key::strSqlList])) QueryList(request);
        return;
    }
    m_sqlOper.BeginRequestScope();
    CSQLite3Result* result = HasParams(in) ? m_sqlOper.ExcuteQuery(sql, in[key::params])
                                           : m_sqlOper.ExcuteQuery(sql, std::wstring());
    value[key::sqlLite3Result] = AddressOf(result);
    if (ISQLNotify* notify = m_pNotify.load(std::memory_order_acquire)) {
        if (in.has_member(key::needModify)) Hook(L"ParseQueryAndModify", [&] { notify->ParseQueryAndModify(request, m_sqlOper); });
        else Hook(L"ParseQuery", [&] { notify->ParseQuery(request, -1); });
    }
    delete result;
    value[key::sqlLite3Result] = 0ull;
    EndRequestScope(value, false);
    PostResult(request, SQL_MSG_QUERY);
}

void CSQLMgr::QueryList(const CRefPtr<ProtoValueCount>& request) {
    ProtoValue& value = request->value();
    const ProtoValue& in = value;
    m_sqlOper.BeginRequestScope();
    for (size_t i = 0; i < in[key::strSqlList].size(); ++i) {
        ProtoValue& item = value[key::strSqlList][i];
        const int parseType = ParseTypeOf(in, i);
        CSQLite3Result* result = nullptr;
        if (item.isObject() && item.has_member(key::strSql)) {
            ISQLNotify* notify = m_pNotify.load(std::memory_order_acquire);
            if (notify && item.has_member(key::target_single_table_query)) {
                Hook(L"OnQueryTargetSingleTable",
                     [&] { notify->OnQueryTargetSingleTable(request, m_sqlOper, item, parseType); });
                if (item.has_member(key::noquery)) continue;
            }
            const std::wstring sql = item[key::strSql].string();
            result = HasParams(item) ? m_sqlOper.ExcuteQuery(sql, item[key::params])
                                     : m_sqlOper.ExcuteQuery(sql, std::wstring());
        } else if (item.isString() || item.isBytes()) {
            const ProtoValue& tables = in[key::tableName];
            const std::wstring table = tables.isArray() ? tables[i].string() : std::wstring();
            result = m_sqlOper.ExcuteQuery(item.string(), table);
        }
        value[key::sqlLite3Result] = AddressOf(result);
        if (ISQLNotify* notify = m_pNotify.load(std::memory_order_acquire))
            Hook(L"ParseQuery", [&] { notify->ParseQuery(request, parseType); });
        // The hook is done with the rows: finish the statement before the writes below.
        delete result;
        value[key::sqlLite3Result] = 0ull;
        if (IsNonEmptyArray(in[key::strSqlListMd])) {
            RunModifyList(in[key::strSqlListMd]);
            m_bDirty = true;
        }
    }
    EndRequestScope(value, false);
    PostResult(request, SQL_MSG_QUERY);
}

void CSQLMgr::Modify(const CRefPtr<ProtoValueCount>& request) {
    ProtoValue& value = request->value();
    const ProtoValue& in = value;
    const bool single = !in[key::strSql].string().empty();
    const bool list = IsNonEmptyArray(in[key::strSqlList]);
    ISQLNotify* notify = m_pNotify.load(std::memory_order_acquire);
    const bool judge = single && notify && in.has_member(key::judgeMsgRepeat);
    m_sqlOper.BeginRequestScope();
    if (single) {
        bool skip = false;
        if (judge) {
            Hook(L"ParseModify", [&] { notify->ParseModify(request, m_sqlOper); });
            skip = in.has_member(key::noInsert);
        }
        if (!skip) {
            const std::wstring sql = in[key::strSql].string();
            if (HasParams(in)) m_sqlOper.ExcuteModifyNoCommit(sql, in[key::params]);
            else m_sqlOper.ExcuteModifyNoCommit(sql);
        }
        m_bDirty = true;
    }
    if (list) {
        RunModifyList(in[key::strSqlList]);
        m_bDirty = true;
    }
    // The commit belongs to the request: its failure is the request's code. A refused commit
    // keeps the batch for the timed commit.
    if (in[key::bCommit].integer() != 0) m_bDirty = !m_sqlOper.CommitTransaction() && m_sqlOper.IsOpen();
    // All has run before either answer goes out, so both carry the request's outcome; from then
    // on the main thread may be writing the request.
    EndRequestScope(value, true);
    if (single) PostResult(request, SQL_MSG_MODIFY);
    if (list) PostResult(request, SQL_MSG_MODIFY);
}

void CSQLMgr::RunModifyList(const ProtoValue& list) {
    // A failing statement does not stop the list; its code comes out of EndRequestScope once the
    // whole request has run.
    for (const ProtoValue& item : list.elements()) {
        if (item.isObject() && item.has_member(key::strSql)) {
            const std::wstring sql = item[key::strSql].string();
            if (HasParams(item)) m_sqlOper.ExcuteModifyNoCommit(sql, item[key::params]);
            else m_sqlOper.ExcuteModifyNoCommit(sql);
        } else if (item.isString() || item.isBytes()) {
            m_sqlOper.ExcuteModifyNoCommit(item.string());
        }
    }
}

template <typename Call>
void CSQLMgr::Hook(const wchar_t* name, Call&& call) {
    if (!HookRan(name, call)) m_bHookThrew = true;
}

void CSQLMgr::EndRequestScope(ProtoValue& request, bool reportCode) {
    const int code = m_sqlOper.EndRequestScope();
    if (m_bHookThrew) request[key::code] = kCodeHookThrew;
    if (code == 0) return;
    // Every request tells of a lost batch; modifications tell their other failures too.
    if ((reportCode || code == kCodeBatchLost) && !m_bHookThrew) request[key::code] = code;
    // A failed statement may leave the transaction (and its lock) open: let the timed commit end it.
    m_bDirty = true;
}

bool CSQLMgr::TimedCommit() {
    if (!m_bDirty || platform::GetTickCount() - m_lastCommitTick <= kCommitIntervalMs) return false;
    const bool committed = m_sqlOper.CommitTransaction();
    m_lastCommitTick = platform::GetTickCount();
    if (committed || !m_sqlOper.IsOpen()) {
        m_bDirty = false;
        return committed;
    }
    QXLOG(2, kSource, L"timed commit failed, tried again in the next window");
    return false;
}

void CSQLMgr::ThreadCallProc() {
    while (!IsStopRequested()) {
        TimedCommit();
        if (!ReadMsg()) WaitForMsg(IdleWaitMs());
    }
}

uint32_t CSQLMgr::IdleWaitMs() const {
    if (!m_bDirty) return kInfinite;
    // At most a second at a time, so that a test's manual clock is read again soon.
    constexpr uint32_t kLongestWaitMs = 1000;
    const uint32_t elapsed = platform::GetTickCount() - m_lastCommitTick;
    const uint32_t due = elapsed > kCommitIntervalMs ? 0 : kCommitIntervalMs + 1 - elapsed;
    return due < kLongestWaitMs ? due : kLongestWaitMs;
}

void CSQLMgr::CloseImmediately() {
    std::lock_guard<std::recursive_mutex> guard(m_closeLock);
    CMsgProcessor::StopThread(kInfinite, true);
    m_sqlOper.CommitTransaction();
    m_sqlOper.Close();
    m_bDirty = false;
}

void CSQLMgr::CommitAndClose() {
    std::lock_guard<std::recursive_mutex> guard(m_closeLock);
    if (IsRunning()) CMsgProcessor::StopThread(kInfinite, false);
    // What is queued now runs; a host thread that keeps posting cannot keep the call going.
    RunQueued(MsgCount());
    m_sqlOper.CommitTransaction();
    m_sqlOper.Close();
    m_bDirty = false;
    // Requests posted meanwhile are answered as on a closed database.
    m_bClosing = true;
    RunQueued(MsgCount());
    m_bClosing = false;
}

void CSQLMgr::RunQueued(size_t count) {
    for (; count > 0; --count) {
        MMSG* message = GetMsg();
        // The queue can run dry before the count is reached. A message taken from it belongs to
        // this loop, which deletes it.
        if (!message) return;
        Process(message->msg, message->wParam, message->lParam, message->request);
        delete message;
    }
}

void CSQLMgr::PostResult(const CRefPtr<ProtoValueCount>& request, int type) {
    PostMainThreadTask<ResultTask>(&CSQLMgr::SQLCallback, request, type);
}

void CSQLMgr::SQLCallback(const CRefPtr<ProtoValueCount>& request, int type) {
    if (!request) return;
    const ProtoValue& in = request->value();
    if (!in.has_member(key::pNotify)) {
        QXLOG(2, kSource, L"数据库pNotify获取失败！");
        return;
    }
    auto* notify = reinterpret_cast<ISQLNotify*>(static_cast<uintptr_t>(in[key::pNotify].integer()));
    if (!notify) return;
    switch (type) {
    case SQL_MSG_OPEN: HookRan(L"OnDBLoaded", [&] { notify->OnDBLoaded(request); }); break;
    case SQL_MSG_CLOSE: HookRan(L"OnDBClosed", [&] { notify->OnDBClosed(request); }); break;
    case SQL_MSG_COMMIT: HookRan(L"OnDBCommitted", [&] { notify->OnDBCommitted(request); }); break;
    case SQL_MSG_MODIFY: HookRan(L"OnModifyResult", [&] { notify->OnModifyResult(request); }); break;
    case SQL_MSG_QUERY: {
        HookRan(L"OnQueryResult", [&] { notify->OnQueryResult(request); });
        CSQLDataCenter& store = CSingleton<CSQLDataCenter>::Instance();
        if (const auto id = static_cast<unsigned>(in[key::sqlResultDataId].integer())) store.PopVecSqlData(id);
        const ProtoValue& ids = in[key::sqlResultMapDataId];
        if (ids.isObject()) {
            for (const auto& member : ids.members())
                if (const auto id = static_cast<unsigned>(member.second.integer())) store.PopVecSqlData(id);
        }
        break;
    }
    default: break;
    }
}
