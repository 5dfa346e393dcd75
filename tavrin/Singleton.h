#pragma once

#include <atomic>
#include <cstdlib>

#include "tavrin/Mutex.h"

namespace tavrin::detail {
// Runs the destroyers in reverse order of registration when the library unloads.
QXVANNIC_API void RegisterSingletonDestroyer(void (*destroy)());
}

// One process-wide instance per class, created on first use under the process-wide lock and
// destroyed at unload (latest created first).
template <class T>
class QXVANNIC_API CSingleton {
public:
    static T& Instance() { return *InstancePtr(); }
    static T* InstancePtr() {
        T* p = s_instance.load(std::memory_order_acquire);
        if (p) return p;
        GlobalMutexLock();
        p = s_instance.load(std::memory_order_relaxed);
        if (!p) {
            p = new T();
            s_instance.store(p, std::memory_order_release);
            tavrin::detail::RegisterSingletonDestroyer(&CSingleton::Destroy);
        }
        GlobalMutexUnLock();
        return p;
    }
    // The instance if it exists, without creating it.
    static T* ExistingInstance() { return s_instance.load(std::memory_order_acquire); }

protected:
    CSingleton() = default;

private:
    static void Destroy() { delete s_instance.exchange(nullptr); }
    static inline std::atomic<T*> s_instance{nullptr};
};
