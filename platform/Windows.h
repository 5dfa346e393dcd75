#pragma once

#include <cstdint>
#include <vector>

#include "tavrin/Export.h"

// Top-level windows: an in-process emulation whose state tests set, since there is no window
// system to ask. By default there are no windows and enumeration succeeds.
namespace platform {

using WindowHandle = uintptr_t;  // 0 is no window

struct EmulatedWindow {
    WindowHandle handle = 0;
    uint32_t processId = 0;
    bool minimized = false;
};
struct EmulatedDesktop {
    std::vector<EmulatedWindow> windows;  // in z-order, the top one first
    bool enumerationFails = false;
    bool foregroundRefused = false;       // the foreground rules refuse this caller
    WindowHandle foreground = 0;
};
QXVANNIC_API void SetEmulatedDesktop(const EmulatedDesktop& desktop);
QXVANNIC_API EmulatedDesktop GetEmulatedDesktop();

// The top-level windows, the top one first; false when the enumeration fails.
QXVANNIC_API bool ListTopLevelWindows(std::vector<WindowHandle>& windows);
// The process that owns the window; 0 for no such window.
QXVANNIC_API uint32_t WindowProcessId(WindowHandle window);
QXVANNIC_API bool IsWindowMinimized(WindowHandle window);
// Restores a minimised window.
QXVANNIC_API bool RestoreWindow(WindowHandle window);
// Makes the window the foreground one, unless the foreground rules refuse it.
QXVANNIC_API bool SetForegroundWindow(WindowHandle window);
// Moves the window to the top of the z-order.
QXVANNIC_API bool BringWindowToTop(WindowHandle window);

}  // namespace platform
