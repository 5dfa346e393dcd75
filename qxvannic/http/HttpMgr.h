#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "qxvannic/http/CurlHttp.h"
#include "tavrin/Export.h"
#include "tavrin/Mutex.h"

class CHttpBase;

// Scheduler of HTTP tasks: ids, a running-count limit (highest priority first, then order of
// addition), delayed retries, idle time-outs, and the listener that routes each transfer's
// events to the task holding it. The list does not own its tasks. Main thread only, except
// OnPreAddToCurl (transfer worker, which holds none of its own locks there).
class QXVANNIC_API CHttpMgr : public CurlListener {
public:
    CHttpMgr();
    virtual ~CHttpMgr();
    CHttpMgr(const CHttpMgr&) = delete;
    CHttpMgr& operator=(const CHttpMgr&) = delete;

    void didFinish(CCurlBase* curl, int result) override;
    void didReceiveDataOfLength(CCurlBase* curl, int length) override;
    void didSentDataOfLength(CCurlBase* curl, int length) override;
    void didRecvHeader(CCurlBase* curl, int status, const ProtoValue& headers) override;
    void didRemovedCurl(CCurlBase* curl, int result) override;
    void didAddCurl(CCurlBase* curl, int result) override;
    // Runs the task's hook with this scheduler's lock held, so the task cannot leave meanwhile.
    void OnPreAddToCurl(CCurlBase* curl) override;

    // Gives the task a new id (tick << 32 | process-wide counter), appends it and, unless it
    // waits for a retry, schedules. A task already listed keeps its id.
    virtual uint64_t AddHttp(CHttpBase* task);
    virtual bool RemoveHttp(CHttpBase* task);

    void SetMaxRunningCount(uint32_t count) { m_maxRunning = count; }
    uint32_t GetRunningCount();
    size_t GetTaskCount();
    // Starts at most one waiting task. A call from within a running one (a failed start's Done)
    // is carried out by the running call once that Done has returned.
    void Schedule();
    CHttpBase* GetHttpBaseById(uint64_t id);
    bool IsHttpBaseExisted(CHttpBase* task);
    CHttpBase* FindHttp(const CCurlBase* curl);
    void UpdateProgress();
    void CheckRetryPending();
    void CheckTimeout();
    // Forgets every task (their manager and workshop pointers are cleared); stops none.
    void RemoveAll();
    bool Exit();

private:
    friend class CHttpBase;
    friend class CTaskPriority;

    // Waiting order: higher priority first, then order of addition.
    struct OrderKey {
        int priority;
        uint64_t sequence;
        bool operator<(const OrderKey& other) const {
            return priority != other.priority ? priority > other.priority : sequence < other.sequence;
        }
    };
    using Order = std::map<OrderKey, CHttpBase*>;
    struct Entry {
        std::list<CHttpBase*>::iterator position;
        OrderKey key;
        const CCurlBase* curl;  // the task's transfer as m_byCurl files it
        Order* order;  // m_order, or m_retrying for a task added while it waited for a retry
    };

    static bool IsCandidate(const CHttpBase* task);
    // One scheduling step: counts and returns the task to start, or null.
    CHttpBase* ChooseLocked();  // under m_lock
    // Starts the chosen task; a failed start ends in its Done.
    static void StartChosen(CHttpBase* task);
    void Forget(CHttpBase* task);  // under m_lock
    CHttpBase* FindHttpLocked(const CCurlBase* curl);
    // The listed task now holds curl (null: none); under m_lock.
    void RebindLocked(CHttpBase* task, const CCurlBase* curl);
    // A listed task's priority changed (main thread, lock not needed: the step that applies it
    // runs on the main thread too).
    void PriorityChanged(CHttpBase* task);
    void ApplyPriorityChanges();  // under m_lock
    void LeavePriorityList(CHttpBase* task);  // under m_lock
    // Moves the tasks of m_retrying that wait no more into m_order; under m_lock. True when any
    // moved.
    bool ReleaseRetrying();
    // Calls call(task) for each listed task, in order of addition, without the lock held;
    // false when host code deleted the scheduler meanwhile (the pass ended there).
    template <class Call>
    bool ForEachListed(Call call);

    // Expires with the scheduler: a pass that runs host code (which may delete it) holds a
    // weak reference and touches nothing more once it has expired.
    std::shared_ptr<const bool> m_life = std::make_shared<const bool>(true);
    Mutex m_lock;
    std::list<CHttpBase*> m_tasks;  // order of addition
    std::unordered_map<CHttpBase*, Entry> m_entries;
    Order m_order;     // the listed tasks a scheduling step looks at
    Order m_retrying;  // the listed tasks added while waiting for a retry, until released
    std::unordered_map<uint64_t, CHttpBase*> m_byId;
    std::unordered_multimap<const CCurlBase*, CHttpBase*> m_byCurl;  // listed tasks by transfer
    std::unordered_set<CHttpBase*> m_priorityChanged;  // listed tasks to move in m_order
    uint64_t m_sequence = 0;
    uint32_t m_maxRunning = 10;
    uint32_t m_running = 0;
    bool m_scheduling = false;  // a Schedule pass is running
    uint32_t m_passesDue = 0;  // Schedule calls not yet carried out
};
