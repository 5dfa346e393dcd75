#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qxvannic/db/SQLOper.h"
#include "tavrin/MsgProcessor.h"

// Message codes of the request protocol; the same numbers are the result types of SQLCallback.
enum SQLMsgCode {
    SQL_MSG_OPEN = 1,
    SQL_MSG_CLOSE = 2,
    SQL_MSG_COMMIT = 3,
    SQL_MSG_QUERY = 4,
    SQL_MSG_MODIFY = 5,
};

// The host's notification interface. OnDBClosed and the four parsing hooks run on the database
// worker; the other notifications run on the main thread. The manager does not own it. An
// exception out of any of them is caught and logged; one out of a worker hook ends that hook
// alone, as if it had returned, and the request is answered with code 1003.
class QXVANNIC_API ISQLNotify {
public:
    ISQLNotify() {}
    ISQLNotify(const ISQLNotify&) {}
    ISQLNotify& operator=(const ISQLNotify&) { return *this; }

    virtual void OnDBLoaded(const CRefPtr<ProtoValueCount>& request) = 0;
    virtual void OnDBClosed(const CRefPtr<ProtoValueCount>& request) = 0;
    virtual void OnDBCommitted(const CRefPtr<ProtoValueCount>& request) = 0;
    virtual void OnQueryResult(const CRefPtr<ProtoValueCount>& request) = 0;
    // Reads the rows of the open result named by "sqlLite3Result".
    virtual void ParseQuery(const CRefPtr<ProtoValueCount>& request, int parseType) = 0;
    virtual void OnModifyResult(const CRefPtr<ProtoValueCount>& request) = 0;
    virtual void ParseQueryAndModify(const CRefPtr<ProtoValueCount>& request, CSQLOper& oper);
    virtual void ParseModify(const CRefPtr<ProtoValueCount>& request, CSQLOper& oper);
    virtual void OnQueryTargetSingleTable(const CRefPtr<ProtoValueCount>& request, CSQLOper& oper, ProtoValue& item,
                                          int parseType);

protected:
    ~ISQLNotify() = default;
};

// Serves one database file on a worker thread of its own. The host posts requests (PostMsg with
// a message code and a variant request); writes stay in one open transaction that is committed
// once more than 2000 ms have passed since the last commit; results reach the ISQLNotify on the
// main thread through SQLCallback.
class QXVANNIC_API CSQLMgr : public CMsgProcessor {
public:
    static constexpr uint32_t kCommitIntervalMs = 2000;

    CSQLMgr();
    // Stops the thread and closes without committing: the open batch is lost.
    ~CSQLMgr() override;

    void SetNotify(ISQLNotify* notify) { m_pNotify.store(notify, std::memory_order_release); }
    bool IsOpen() const { return m_sqlOper.IsOpen(); }
    // Used on the worker, or while the thread is stopped.
    CSQLOper* GetSQLOper() { return &m_sqlOper; }
    void LogTest(int on) { m_sqlOper.LogTest(on); }

    unsigned Process(int msg, unsigned wParam, long lParam, const CRefPtr<ProtoValueCount>& request) override;
    using CMsgProcessor::ClearMsg;

    // Stops the thread, drops the queued requests, commits and closes. Either closing call may be
    // made from several host threads at once: they run one after the other.
    void CloseImmediately();
    // Stops the thread, runs the requests queued by then on the calling thread, commits and
    // closes; requests posted meanwhile are answered as on a closed database (code 1001).
    void CommitAndClose();

    // Main thread: hands a posted result to the request's ISQLNotify.
    static void SQLCallback(const CRefPtr<ProtoValueCount>& request, int type);

protected:
    void ThreadCallProc() override;

private:
    void Open(const CRefPtr<ProtoValueCount>& request);
    void Close(const CRefPtr<ProtoValueCount>& request);
    void Query(const CRefPtr<ProtoValueCount>& request);
    void QueryList(const CRefPtr<ProtoValueCount>& request);
    void Modify(const CRefPtr<ProtoValueCount>& request);
    // Runs each string or {strSql, params} item without commit; other items are skipped.
    void RunModifyList(const ProtoValue& list);
    // Runs a worker hook of the host's; one that throws is logged and fails the request.
    template <typename Call>
    void Hook(const wchar_t* name, Call&& call);
    // Ends the request's scope; a failure marks the batch dirty and, with reportCode or when
    // the batch was lost (1002), is recorded in the request's "code"; a hook that threw makes
    // it 1003.
    void EndRequestScope(ProtoValue& request, bool reportCode);
    // Runs up to count queued messages, oldest first, on the calling thread.
    void RunQueued(size_t count);
    // Commits when dirty and more than the interval has passed; true when it committed.
    bool TimedCommit();
    // How long the idle worker waits for a request: until the batch's commit is due.
    uint32_t IdleWaitMs() const;
    static void PostResult(const CRefPtr<ProtoValueCount>& request, int type);

    CSQLOper m_sqlOper;
    std::atomic<ISQLNotify*> m_pNotify{nullptr};
    uint32_t m_lastCommitTick = 0;
    bool m_bDirty = false;
    bool m_bHookThrew = false;  // a hook threw during the current request
    bool m_bClosing = false;  // CommitAndClose answers late requests: nothing opens, code 1001
    // One closing call at a time: they run requests and close on the calling thread. Recursive,
    // so that a hook run by one may call another.
    std::recursive_mutex m_closeLock;
};
