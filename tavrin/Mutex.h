#pragma once

#include <mutex>

#include "tavrin/Export.h"

// Non-recursive lock.
class Mutex {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

// Scoped holder of a Mutex.
class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// The process-wide lock (singleton creation and similar one-time work). Re-entrant, so a
// singleton's constructor may create another singleton.
QXVANNIC_API void GlobalMutexLock();
QXVANNIC_API void GlobalMutexUnLock();
