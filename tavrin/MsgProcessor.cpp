#include "tavrin/MsgProcessor.h"

#include <cstdlib>
#include <memory>

CMsgProcessor::~CMsgProcessor() {
    CSimpleThread::StopThread(kInfinite);
    CMsgProcessor::ClearMsg();
}

bool CMsgProcessor::StopThread(uint32_t ms, bool clear) {
    const bool ended = CSimpleThread::StopThread(ms);
    if (clear) ClearMsg();
    return ended;
}

void CMsgProcessor::PostMsg(int msg, unsigned wParam, long lParam, const CRefPtr<ProtoValueCount>& request) {
    auto* m = new MMSG{msg, wParam, lParam, request};
    MutexLock guard(m_msgLock);
    m_msgs.push_back(m);
}

size_t CMsgProcessor::MsgCount() const {
    MutexLock guard(m_msgLock);
    return m_msgs.size();
}

void CMsgProcessor::ClearMsg() {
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
