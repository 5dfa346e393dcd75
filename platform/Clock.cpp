#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/MessageLoop.h"
#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manualTick{0};
std::atomic<uint64_t> g_offset{0};

struct SleepHook {
    std::mutex lock;
    std::function<void(uint32_t)> hook;
};
SleepHook& Hook() {
    static auto* hook = tavrin::FreedLast(new SleepHook());
    return *hook;
}

uint64_t RealMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// In manual mode the offset plays no part; the counter alone is returned.
uint64_t GetTickCount64() {
    if (g_manual.load(std::memory_order_acquire)) return g_manualTick.load(std::memory_order_acquire);
    return RealMs() + g_offset.load(std::memory_order_relaxed);
}

// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t ms) {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> guard(Hook().lock);
        hook = Hook().hook;
    }
    if (hook) {
        hook(ms);
        return;
    }
    if (ms == 0) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace clock {

void UseManual(uint32_t startTick) {
    // The start value is stored before the flag, so a thread that sees manual mode on also sees
    // this tick.
    g_manualTick.store(startTick, std::memory_order_release);
    g_manual.store(true, std::memory_order_release);
    detail::WakeAllLoops();
}

void Advance(uint32_t ms) {
    // Only the low 32 bits are ever read, so the 64-bit sum wraps the tick count correctly.
    g_manualTick.fetch_add(ms, std::memory_order_acq_rel);
    detail::WakeAllLoops();
}

void SetOffset(uint32_t offset) {
    g_offset.store(offset, std::memory_order_relaxed);
    detail::WakeAllLoops();
}

// Clears the offset too, but leaves the sleep hook in place.
void UseReal() {
    g_manual.store(false, std::memory_order_release);
    g_offset.store(0, std::memory_order_relaxed);
    detail::WakeAllLoops();
}

bool IsManual() { return g_manual.load(std::memory_order_acquire); }

void SetSleepHook(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> guard(Hook().lock);
    Hook().hook = std::move(hook);
}

}  // namespace clock
}  // namespace platform
