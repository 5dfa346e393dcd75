#pragma once

#include <cstdint>
#include <functional>

#include "tavrin/Export.h"

// The message loop of a thread: tasks posted from any thread and thread timers. The main loop
// belongs to the thread that loaded the library.
namespace platform {

// Queues fn on the main loop; it runs in a later turn, on the main thread.
QXVANNIC_API void PostToMainLoop(std::function<void()> fn);

// A timer on the calling thread's loop: fn(id) runs every elapseMs (by GetTickCount) while the
// loop runs; at most once per turn however late. Returns the id, never 0.
QXVANNIC_API uint32_t SetTimer(uint32_t elapseMs, std::function<void(uint32_t id)> fn);
QXVANNIC_API bool KillTimer(uint32_t id);

QXVANNIC_API bool IsMainThread();
// Run on the calling thread's loop.
QXVANNIC_API void RunLoop();
QXVANNIC_API void QuitLoop();  // quits the main loop, from any thread
QXVANNIC_API int PumpLoop(uint32_t timeoutMs);

namespace detail {
void WakeAllLoops();  // the clock changed
}

}  // namespace platform
