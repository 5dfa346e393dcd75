#pragma once

#include <cstdint>
#include <functional>

#include "tavrin/Export.h"

namespace platform {

// 32-bit millisecond count of a monotonic clock (wraps after 49.7 days).
QXVANNIC_API uint32_t GetTickCount();
QXVANNIC_API uint64_t GetTickCount64();
QXVANNIC_API void Sleep(uint32_t ms);

// Test seams. A manual clock stands still until advanced; an offset shifts the real clock
// (to reach the wrap-around). Changing the clock wakes the main loop so due timers fire.
namespace clock {
QXVANNIC_API void UseManual(uint32_t startTick);
QXVANNIC_API void Advance(uint32_t ms);
QXVANNIC_API void SetOffset(uint32_t offset);
QXVANNIC_API void UseReal();
QXVANNIC_API bool IsManual();
// Sleep calls go to the hook instead of sleeping while one is installed.
QXVANNIC_API void SetSleepHook(std::function<void(uint32_t)> hook);
}  // namespace clock

}  // namespace platform
