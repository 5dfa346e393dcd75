#include "platform/Windows.h"

#include <algorithm>
#include <mutex>

#include "platform/LastError.h"
#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

constexpr uint32_t kErrorInvalidWindowHandle = 1400;

struct DesktopState {
    std::mutex lock;
    EmulatedDesktop desktop;
};

DesktopState& State() {
    static auto* state = tavrin::FreedLast(new DesktopState());
    return *state;
}

// Runs change on the window under the lock; false with 1400 when there is no such window.
template <class Change>
bool WithWindow(WindowHandle window, Change change) {
    DesktopState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto& windows = state.desktop.windows;
    const auto it = std::find_if(windows.begin(), windows.end(),
                                 [window](const EmulatedWindow& w) { return w.handle == window; });
    if (window == 0 || it == windows.end()) {
        SetLastError(kErrorInvalidWindowHandle);
        return false;
    }
    // The lock is still held here and is not recursive, so change must not call this namespace's
    // public window functions. The iterator is valid only during the call.
    return change(state.desktop, it);
}

}  // namespace

void SetEmulatedDesktop(const EmulatedDesktop& desktop) {
    DesktopState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.desktop = desktop;
}

EmulatedDesktop GetEmulatedDesktop() {
    DesktopState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.desktop;
}

bool ListTopLevelWindows(std::vector<WindowHandle>& windows) {
    DesktopState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Cleared before the failure test, so a refused enumeration leaves an empty list.
    windows.clear();
    if (state.desktop.enumerationFails) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    for (const EmulatedWindow& window : state.desktop.windows) windows.push_back(window.handle);
    return true;
}

uint32_t WindowProcessId(WindowHandle window) {
    // Stays 0 when the window is unknown, which is then the result.
    uint32_t id = 0;
    WithWindow(window, [&id](EmulatedDesktop&, auto it) {
        id = it->processId;
        return true;
    });
    return id;
}

bool IsWindowMinimized(WindowHandle window) {
    // False means either not minimized or no such window; only the second sets the last error.
    return WithWindow(window, [](EmulatedDesktop&, auto it) { return it->minimized; });
}

bool RestoreWindow(WindowHandle window) {
    return WithWindow(window, [](EmulatedDesktop&, auto it) {
        it->minimized = false;
        return true;
    });
}

bool SetForegroundWindow(WindowHandle window) {
    return WithWindow(window, [window](EmulatedDesktop& desktop, auto) {
        // A refusal leaves the foreground window as it was and does not touch the last error.
        if (desktop.foregroundRefused) return false;
        desktop.foreground = window;
        return true;
    });
}

bool BringWindowToTop(WindowHandle window) {
    return WithWindow(window, [](EmulatedDesktop& desktop, auto it) {
        // Moves one element to the front and keeps the others in order: A B C with C chosen
        // becomes C A B.
        std::rotate(desktop.windows.begin(), it, it + 1);
        return true;
    });
}

}  // namespace platform
