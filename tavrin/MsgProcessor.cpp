#include "tavrin/MsgProcessor.h"

#include <cstdlib>
#include <memory>

CMsgProcessor::~CMsgProcessor() {
    CMsgProcessor::StopThread(kInfinite);
    CMsgProcessor::ClearMsg();
}

bool CMsgProcessor::StopThread(uint32_t ms) {
    RequestStop();
    {
        // The waiter tests the stop flag under the lock: once past it, it hears the notify.
        MutexLock guard(m_msgLock);
    }
    m_msgPosted.notify_all();
    return CSimpleThread::StopThread(ms);
}

bool CMsgProcessor::StopThread(uint32_t ms, bool clear) {
    const bool ended = CMsgProcessor::StopThread(ms);
    if (clear) ClearMsg();
    return ended;
}

void CMsgProcessor::PostMsg(int msg, unsigned wParam, long lParam, const CRefPtr<ProtoValueCount>& request) {
    auto* m = new MMSG{msg, wParam, lParam, request};
    bool wake = false;
    {
        MutexLock guard(m_msgLock);
        m_msgs.push_back(m);
        wake = m_waiting;
    }
    if (wake) m_msgPosted.notify_one();
}

size_t CMsgProcessor::MsgCount() const {
    MutexLock guard(m_msgLock);
    return m_msgs.size();
}

void CMsgProcessor::ClearMsg() {
    // Swapped out under the lock but freed after it, so posters don't wait for the freeing.
    std::deque<MMSG*> dropped;
    {
        MutexLock guard(m_msgLock);
        dropped.swap(m_msgs);
    }
    for (MMSG* m : dropped) {
        if (m->lParam) std::free(reinterpret_cast<void*>(m->lParam));
        delete m;
    }
}

int CMsgProcessor::ReadMsg() {
    const std::unique_ptr<MMSG> m(GetMsg());  // freed also when Process throws
    if (!m) return 0;
    Process(m->msg, m->wParam, m->lParam, m->request);
    return 1;
}

MMSG* CMsgProcessor::GetMsg() {
    MutexLock guard(m_msgLock);
    if (m_msgs.empty()) return nullptr;
    MMSG* m = m_msgs.front();
    m_msgs.pop_front();
    return m;
}

void CMsgProcessor::WaitForMsg(uint32_t ms) {
    std::unique_lock<Mutex> guard(m_msgLock);
    const auto ready = [this] { return !m_msgs.empty() || IsStopRequested(); };
    m_waiting = true;
    if (ms == kInfinite) m_msgPosted.wait(guard, ready);
    else m_msgPosted.wait_for(guard, std::chrono::milliseconds(ms), ready);
    m_waiting = false;
}
