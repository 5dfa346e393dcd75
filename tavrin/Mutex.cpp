#include "tavrin/Mutex.h"

#include "tavrin/Singleton.h"
#include "tavrin/UnloadOrder.h"

namespace {
std::recursive_mutex& GlobalLock() {
    static auto* lock = tavrin::FreedLast(new std::recursive_mutex());  // singletons are created during unload too
    return *lock;
}
}  // namespace

void GlobalMutexLock() { GlobalLock().lock(); }
void GlobalMutexUnLock() { GlobalLock().unlock(); }

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* library);
extern "C" void* __dso_handle;

namespace tavrin::detail {
// Registered by this library's handle (an intercepted atexit may register for the process
// instead), so that they run when it unloads: latest first, before the destructors of globals
// constructed earlier.
void RegisterSingletonDestroyer(void (*destroy)()) {
    __cxa_atexit([](void* function) { reinterpret_cast<void (*)()>(function)(); }, reinterpret_cast<void*>(destroy),
                 &__dso_handle);
}
}  // namespace tavrin::detail
