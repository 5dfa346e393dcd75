#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tavrin/Export.h"

// Base of every worker thread. StartThread runs ThreadCallProc on a new thread; the object may
// be started again once the previous run has ended. A derived class whose ThreadCallProc uses
// its own members must stop the thread in its own destructor; the base destructor waits for
// the thread as a last resort, so the object is never freed while its thread runs.
class QXVANNIC_API CSimpleThread {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    // Priority values as the library passes them.
    enum Priority { PriorityIdle = -15, PriorityLowest = -2, PriorityBelowNormal = -1,
                    PriorityNormal = 0, PriorityAboveNormal = 1, PriorityHighest = 2 };

    CSimpleThread();
    virtual ~CSimpleThread();
    CSimpleThread(const CSimpleThread&) = delete;
    CSimpleThread& operator=(const CSimpleThread&) = delete;

    // Sets the stop flag and waits up to ms milliseconds (kInfinite: no limit) for the thread to
    // end; true when it is not running afterwards.
    virtual bool StopThread(uint32_t ms = kInfinite);
    // False when the thread still runs or cannot be created.
    virtual bool StartThread();
    virtual std::wstring GetThreadName() const { return L"CSimpleThread"; }

    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    bool IsStopRequested() const { return m_stop.load(std::memory_order_acquire); }
    // The native handle, 0 before the first start; the kernel thread id, 0 when not running.
    uintptr_t GetThreadHandle() const { return m_handle.load(std::memory_order_acquire); }
    int GetThreadId() const { return m_tid.load(std::memory_order_acquire); }
    // The priority is recorded for readers; the scheduler is left alone, since a lowered nice
    // value cannot be raised again without privilege.
    void SetThreadPriority(int priority) { m_priority.store(priority, std::memory_order_relaxed); }
    int GetThreadPriority() const { return m_priority.load(std::memory_order_relaxed); }

protected:
    virtual void ThreadCallProc() = 0;
    // Waits for the thread to end, at most ms milliseconds; true when it has ended.
    bool WaitForEnd(uint32_t ms);
    void RequestStop() { m_stop.store(true, std::memory_order_release); }

private:
    void Run();
    void JoinFinished();

    std::thread m_thread;
    std::mutex m_stateLock;  // guards m_thread and the end notification
    std::condition_variable m_ended;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uintptr_t> m_handle{0};
    std::atomic<int> m_tid{0};
    std::atomic<int> m_priority{PriorityNormal};
};

namespace tavrin::detail {
// Stops every thread still in a run and waits for each (the library unloads: none may run its
// code once it is gone).
void StopRunningThreads();
}
