#pragma once

#include <cstdint>

#include "tavrin/Export.h"

// The library's load and unload steps for its transfers, and the 500 ms housekeeping timer on
// the loading thread's loop that runs the global command scheduler's checks.

// Clears the initialised flag and runs the load steps again (one timer stays).
QXVANNIC_API void ReInitVannic();

// Internal: run by the library's load and unload hooks.
bool InitVannic();
bool UnInitVannic();
// One housekeeping tick: on every second tick the time-out check, then the retry check.
void VannicTimerProc(uint32_t timerId);
uint32_t VannicTimerId();        // 0 when there is no timer
int32_t VannicTimerTickCount();  // ticks so far
