#include "tavrin/Mutex.h"

#include <cstdlib>

#include "tavrin/Singleton.h"

namespace {
std::recursive_mutex& GlobalLock() {
    static auto* lock = new std::recursive_mutex();  // never destroyed: used during unload
    return *lock;
}
}  // namespace

void GlobalMutexLock() { GlobalLock().lock(); }
void GlobalMutexUnLock() { GlobalLock().unlock(); }

namespace tavrin::detail {
// atexit handlers run latest first, before the destructors of globals constructed earlier.
void RegisterSingletonDestroyer(void (*destroy)()) { std::atexit(destroy); }
}  // namespace tavrin::detail
