#include "qxvannic/nettools/NetToolThread.h"

#include "qxvannic/nettools/DNSThread.h"
#include "qxvannic/nettools/DNSUdpQuery.h"
#include "qxvannic/nettools/NSLookUpTask.h"
#include "qxvannic/nettools/PingTask.h"
#include "qxvannic/nettools/TraceRouteTask.h"

CNetToolThread::CNetToolThread() {
    // The process-wide state the tasks read is created before this singleton, so that it is
    // destroyed after it at unload, while the worker may still run.
    CDNSThread::GetDnsServerTable();
    CalibratedTickMs();
}

CNetToolThread::~CNetToolThread() {
    // At unload nobody waits for results any more: every queued task is skipped and the
    // running one cut short, so the wait below is brief.
    CancelQueued();
    StopThread(kInfinite);
    for (CNetToolTask* task : m_lstTask) delete task;  // left only when the worker could not start
    m_lstTask.clear();
}

bool CNetToolThread::StartDNSResolve(void* user, const std::string& domain, NetToolCallback callback) {
    return StartDNSResolve(user, domain, std::string(), callback);
}

bool CNetToolThread::StartDNSResolve(void* user, const std::string& domain, const std::string& servers,
                                     NetToolCallback callback) {
    if (!user || !callback || domain.size() < 3) return false;
    std::unique_ptr<CNetToolTask> task(new CNSLookUpTask(servers));
    task->SetRequest(domain, callback, user);
    return QueueAndStart(std::move(task));
}

bool CNetToolThread::StartPingResolve(void* user, const std::string& target, NetToolCallback callback) {
    if (!callback || target.size() < 3) return false;
    std::unique_ptr<CNetToolTask> task(new CPingTask());
    task->SetRequest(target, callback, user);
    return QueueAndStart(std::move(task));
}

bool CNetToolThread::StartTraceRouteResolve(void* user, const std::string& target, NetToolCallback callback) {
    if (!callback || target.size() < 3) return false;
    std::unique_ptr<CNetToolTask> task(new CTraceRouteTask());
    task->SetRequest(target, callback, user);
    return QueueAndStart(std::move(task));
}

bool CNetToolThread::AddTask(CNetToolTask* task) {
    MutexLock guard(m_mutex);
    m_lstTask.push_back(task);
    const bool startWorker = !m_bWorkerActive;
    m_bWorkerActive = true;
    return startWorker;
}

bool CNetToolThread::QueueAndStart(std::unique_ptr<CNetToolTask> task) {
    CNetToolTask* const queued = task.release();
    if (!AddTask(queued)) return true;  // the running worker takes it
    // A previous worker found the queue empty and is on its way out.
    WaitForEnd(kInfinite);
    if (StartThread()) return true;
    {
        // Refused: no worker runs the task, so it must not wait for a later one.
        MutexLock guard(m_mutex);
        m_lstTask.remove(queued);
        task.reset(queued);
        m_bWorkerActive = false;  // requests queued meanwhile wait for the next start
    }
    return false;
}

bool CNetToolThread::CancelQueued() {
    MutexLock guard(m_mutex);
    for (CNetToolTask* task : m_lstTask) task->CancelTask();
    return !m_lstTask.empty();
}

void CNetToolThread::CancelAllTask() {
    if (CancelQueued()) StopThread(kInfinite);
}

void CNetToolThread::ThreadCallProc() {
    for (;;) {
        CNetToolTask* task = nullptr;
        {
            MutexLock guard(m_mutex);
            if (m_lstTask.empty()) {
                m_bWorkerActive = false;
                return;
            }
            task = m_lstTask.front();
        }
        if (!task->IsCancelled()) task->RunTask();
        {
            MutexLock guard(m_mutex);
            m_lstTask.pop_front();
        }
        delete task;
    }
}
