#pragma once

#include <list>
#include <memory>
#include <string>

#include "qxvannic/nettools/NetToolTask.h"
#include "tavrin/Export.h"
#include "tavrin/Mutex.h"
#include "tavrin/SimpleThread.h"
#include "tavrin/Singleton.h"

// The process-wide diagnostic worker: look-up, ping and trace-route requests queue here and run
// one at a time in order of arrival; each result reaches its callback on the main thread. The
// worker runs while the queue holds tasks. Destroyed at unload: queued tasks are cancelled and
// the worker is waited for.
class QXVANNIC_API CNetToolThread : public CSimpleThread, public CSingleton<CNetToolThread> {
public:
    // False when user or callback is null or the domain is shorter than 3 bytes.
    bool StartDNSResolve(void* user, const std::string& domain, NetToolCallback callback);
    // servers: dotted IPv4 texts separated by ";", empty for the built-in resolver table.
    bool StartDNSResolve(void* user, const std::string& domain, const std::string& servers, NetToolCallback callback);
    // False when the target is shorter than 3 bytes or the callback is null; user may be null.
    bool StartPingResolve(void* user, const std::string& target, NetToolCallback callback);
    bool StartTraceRouteResolve(void* user, const std::string& target, NetToolCallback callback);
    // Cancels every queued task (the running one included) and waits until the worker has ended.
    void CancelAllTask();

protected:
    void ThreadCallProc() override;

private:
    friend class CSingleton<CNetToolThread>;
    CNetToolThread();
    ~CNetToolThread() override;

    // Appends under the lock; true when no worker is active, so the caller must start one.
    bool AddTask(CNetToolTask* task);
    // Queues the task and makes sure a worker will run it.
    bool QueueAndStart(std::unique_ptr<CNetToolTask> task);
    // Under the lock; true when the queue was not empty.
    bool CancelQueued();

    std::list<CNetToolTask*> m_lstTask;
    Mutex m_mutex;
    bool m_bWorkerActive = false;  // a worker has been started and has not yet found the queue empty
};
