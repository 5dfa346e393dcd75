#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tavrin/Export.h"

// The message loop of a thread: tasks posted from any thread and thread timers. The main loop
// belongs to the thread that loaded the library.
namespace platform {

// Queues fn on the main loop; it runs in a later turn, on the main thread.
QXVANNIC_API void PostToMainLoop(std::function<void()> fn);

// Work queued without a heap block of its own: run(context, value) runs it on the main thread;
// drop(context) replaces it when the loop's work is dropped unrun. Each releases what context
// holds, run also when it throws.
struct MainLoopCall {
    void (*run)(void* context, uint64_t value);
    void (*drop)(void* context);
    void* context;
    uint64_t value;
};
// Queues each call in order, as PostToMainLoop would, under one lock and one wake-up. The calls
// are the loop's from then on: when there is no memory to queue them, each is dropped and
// std::bad_alloc thrown.
QXVANNIC_API void PostCallsToMainLoop(const MainLoopCall* calls, size_t count);

// A timer on the calling thread's loop: fn(id) runs every elapseMs (by GetTickCount, the period
// kept within 10 ms to 0x7FFFFFFF ms) while the loop runs; at most once per turn however late.
// Returns the id, never 0.
QXVANNIC_API uint32_t SetTimer(uint32_t elapseMs, std::function<void(uint32_t id)> fn);
QXVANNIC_API bool KillTimer(uint32_t id);

// Runs fn on the calling thread once its loop's turn under way has run its timers and tasks
// (also when one of them throws), before the loop waits again; at once when no turn is under
// way. For work each of a turn's tasks may ask for but the turn needs only once. An exception
// from fn reaches the caller of the pump, as a task's does (unless a task's is already on its
// way), and the functions after it run at the next turn's end.
QXVANNIC_API void CallAtTurnEnd(std::function<void()> fn);

QXVANNIC_API bool IsMainThread();
// Run on the calling thread's loop.
QXVANNIC_API void RunLoop();
// Quits the main loop's RunLoop, from any thread; a quit no RunLoop has taken yet waits for the
// next one (PumpLoop goes on as before).
QXVANNIC_API void QuitLoop();
QXVANNIC_API int PumpLoop(uint32_t timeoutMs);

namespace detail {
void WakeAllLoops();  // the clock changed
// The library unloads: the main loop's tasks and timers are destroyed without running.
void DropMainLoopWork();
}

}  // namespace platform
