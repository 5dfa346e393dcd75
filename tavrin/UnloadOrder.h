#pragma once

// The order of the library's last steps, the same whether it unloads (dlclose) or the process
// ends: first the destructors of its globals and singletons (latest first), then its unload
// steps, then the objects handed to FreedLast. Priorities of destructor functions: a lower
// one runs later, and every one runs after the destructors of globals.
namespace tavrin {

constexpr int kUnloadStepsPriority = 102;
constexpr int kFreeLastPriority = 101;

namespace detail {
void FreeLast(void (*free)(void*), void* object);
// True once the destructors of the library's globals have run: at process exit before any
// destructor function, at dlclose after the unnumbered ones.
bool GlobalsDestroyed();
}

// A process-wide object that the library's code may use until its last step: globals'
// destructors and unload steps may still log, lock or post with it. Nothing of the library runs
// after it is freed, and the library's own threads are stopped by then. Freed latest first.
// Takes the object made with new and returns it.
template <class T>
T* FreedLast(T* object) {
    detail::FreeLast([](void* made) { delete static_cast<T*>(made); }, object);
    return object;
}

}  // namespace tavrin
