#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>

#include "tavrin/Mutex.h"
#include "tavrin/ProtoValue.h"
#include "tavrin/SimpleThread.h"

// One queued message; it holds one reference to its request.
struct MMSG {
    int msg = 0;
    unsigned wParam = 0;
    long lParam = 0;
    CRefPtr<ProtoValueCount> request;
};

// A thread with a message queue. Any thread posts; the derived class's thread reads.
class QXVANNIC_API CMsgProcessor : public CSimpleThread {
public:
    ~CMsgProcessor() override;

    // Stops the thread, waking it from WaitForMsg.
    bool StopThread(uint32_t ms = kInfinite) override;
    // Stops the thread; with clear true the messages still queued are dropped (ClearMsg).
    virtual bool StopThread(uint32_t ms, bool clear);
    // Queues a message at the end.
    void PostMsg(int msg, unsigned wParam, long lParam, const CRefPtr<ProtoValueCount>& request);
    size_t MsgCount() const;

protected:
    // Runs one message; the result is the derived class's status.
    virtual unsigned Process(int msg, unsigned wParam, long lParam, const CRefPtr<ProtoValueCount>& request) = 0;
    // Frees every queued message, each non-zero lParam as a heap block (free).
    virtual void ClearMsg();
    // Runs the oldest message through Process and frees it: non-zero; 0 when the queue is empty.
    int ReadMsg();
    // Removes the oldest message for the caller to delete; null when the queue is empty.
    MMSG* GetMsg();
    // The thread's wait: until a message is queued or a stop requested, at most ms
    // milliseconds (kInfinite: no limit).
    void WaitForMsg(uint32_t ms);

    mutable Mutex m_msgLock;  // guards m_msgs and m_waiting
    std::deque<MMSG*> m_msgs;

private:
    std::condition_variable_any m_msgPosted;
    bool m_waiting = false;  // the thread is in WaitForMsg: a post wakes it
};
