#include "tavrin/SimpleThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace {
// The object whose run this thread is in, cleared when the object is deleted from its own run.
thread_local CSimpleThread* t_runningObject = nullptr;

// The objects whose thread is in a run: entered before the thread starts, left when the run
// ends or the object is deleted from it. Made at the first start and freed only by an unload that
// has stopped them all: at process exit threads may still end their runs after every destructor.
std::mutex g_runningLock;
std::set<CSimpleThread*>* g_running = nullptr;

void SetRunning(CSimpleThread* object, bool running) {
    std::lock_guard<std::mutex> guard(g_runningLock);
    if (running) {
        if (!g_running) g_running = new std::set<CSimpleThread*>();
        g_running->insert(object);
    } else if (g_running) {
        g_running->erase(object);
    }
}
}  // namespace

namespace tavrin::detail {
void StopRunningThreads() {
    for (;;) {
        CSimpleThread* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_runningLock);
            if (!g_running || g_running->empty()) {
                delete g_running;
                g_running = nullptr;
                return;
            }
            object = *g_running->begin();
        }
        object->StopThread(CSimpleThread::kInfinite);
        SetRunning(object, false);  // its run has ended
    }
}
}  // namespace tavrin::detail

CSimpleThread::CSimpleThread() = default;

CSimpleThread::~CSimpleThread() {
    std::unique_lock<std::mutex> guard(m_stateLock);
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Deleted from its own thread: the run must not touch the object again.
        m_thread.detach();
        t_runningObject = nullptr;
        SetRunning(this, false);
        return;
    }
    guard.unlock();
    RequestStop();
    WaitForEnd(kInfinite);
}

bool CSimpleThread::StartThread() {
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (m_running.load(std::memory_order_acquire)) return false;
    if (m_thread.joinable()) m_thread.join();  // the previous run has ended
    m_stop.store(false, std::memory_order_release);
    m_running.store(true, std::memory_order_release);
    try {
        SetRunning(this, true);
        m_thread = std::thread(&CSimpleThread::Run, this);
    } catch (const std::exception&) {  // no thread, or no memory to note it
        SetRunning(this, false);
        m_running.store(false, std::memory_order_release);
        return false;
    }
    m_handle.store(static_cast<uintptr_t>(m_thread.native_handle()), std::memory_order_release);
    return true;
}

bool CSimpleThread::StopThread(uint32_t ms) {
    RequestStop();
    return WaitForEnd(ms);
}

bool CSimpleThread::WaitForEnd(uint32_t ms) {
    std::unique_lock<std::mutex> guard(m_stateLock);
    // A thread cannot join itself, so a call from inside the run returns false at once.
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) return false;
    const auto ended = [this] { return !m_running.load(std::memory_order_acquire); };
    if (ms == kInfinite) {
        m_ended.wait(guard, ended);
    } else if (!m_ended.wait_for(guard, std::chrono::milliseconds(ms), ended)) {
        return false;
    }
    if (m_thread.joinable()) m_thread.join();
    return true;
}

void CSimpleThread::Run() {
    m_tid.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_release);
    t_runningObject = this;
    ThreadCallProc();
    if (t_runningObject != this) return;  // deleted during the run
    t_runningObject = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        SetRunning(this, false);
        m_tid.store(0, std::memory_order_release);
        m_running.store(false, std::memory_order_release);
        m_ended.notify_all();
    }
}
