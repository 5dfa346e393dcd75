/*
 * Counts reported bytes per direction and holds back a reporting thread once the current second's
 * share is used up. Add charges the bytes under m_lock, then sleeps on the direction's event
 * outside it; UpdateSpeed advances the tick, closes a second when the ticks wrap and signals
 * whichever direction has budget again. Both directions share the tick index, the two switches and
 * m_lock, while each event has its own mutex.
 */
#include "qxvannic/http/SpeedCenter.h"

#include <algorithm>
#include <chrono>

#include "tavrin/FileLogger.h"

namespace {
const wchar_t kSource[] = L"http\\SpeedCenter";
constexpr uint64_t kMinLimit = 1024;
constexpr uint64_t kStartLimit = 500000;
constexpr uint64_t kCeiling = 10000000;
constexpr unsigned kMaxWaitMs = 1000;
}  // namespace

void CSpeedCenter::AutoResetEvent::Signal() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The flag outlives the call, so a signal that falls between Add's unlock and its Wait is
        // not lost. It is no counter: two signals before a wait release one waiter.
        m_signalled = true;
    }
    m_cond.notify_one();
}

void CSpeedCenter::AutoResetEvent::Wait(unsigned timeoutMs) {
    std::unique_lock<std::mutex> hold(m_lock);
    // The predicate absorbs spurious wake-ups and returns at once when the flag is already set.
    m_cond.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; });
    m_signalled = false;
}

CSpeedCenter::CSpeedCenter() = default;
CSpeedCenter::~CSpeedCenter() = default;

void CSpeedCenter::Init() {
    if (m_active.load()) return;
    MutexLock hold(m_lock);
    m_active.store(true);
}

void CSpeedCenter::Uninit() {
    if (!m_active.load()) return;
    {
        MutexLock hold(m_lock);
        m_active.store(false);
    }
    m_upload.event.Signal();
    m_download.event.Signal();
}

void CSpeedCenter::SetMaxDownload(uint64_t bytesPerSecond) {
    if (!m_active.load()) return;
    MutexLock hold(m_lock);
    // The floor keeps the budget above zero; with a limit of 0 even an empty report would count as
    // over and wait.
    m_download.maxLimit = std::max(bytesPerSecond, kMinLimit);
}

void CSpeedCenter::SetMaxUpload(uint64_t bytesPerSecond) {
    if (!m_active.load()) return;
    MutexLock hold(m_lock);
    m_upload.maxLimit = std::max(bytesPerSecond, kMinLimit);
}

void CSpeedCenter::SetClearStartLimit(bool on) {
    if (!m_active.load()) return;
    MutexLock hold(m_lock);
    m_clearStartLimit = on;
}

void CSpeedCenter::SetLimitSpeed(bool on) {
    if (!m_active.load()) return;
    MutexLock hold(m_lock);
    m_limitSpeed = on;
}

uint64_t CSpeedCenter::GetMaxDownload() {
    MutexLock hold(m_lock);
    return m_download.maxLimit;
}

uint64_t CSpeedCenter::GetMaxUpload() {
    MutexLock hold(m_lock);
    return m_upload.maxLimit;
}

uint64_t CSpeedCenter::GetDownloadSpeed() {
    MutexLock hold(m_lock);
    // The running second is left out, and the divisor is fixed: 1000000 bytes in the first second
    // after a start read as 100000.
    return m_download.windowTotal / kWindowSeconds;
}

uint64_t CSpeedCenter::GetUploadSpeed() {
    MutexLock hold(m_lock);
    return m_upload.windowTotal / kWindowSeconds;
}

void CSpeedCenter::AddDownloadSize(uint64_t bytes) { Add(m_download, bytes, true); }

void CSpeedCenter::AddUploadSize(uint64_t bytes) { Add(m_upload, bytes, false); }

void CSpeedCenter::Add(Direction& direction, uint64_t bytes, bool logWait) {
    if (!m_active.load()) return;
    bool over = false;
    uint64_t limit = 0, counted = 0;
    {
        MutexLock hold(m_lock);
        direction.thisSecond += bytes;
        // At tick index 2 and a limit of 500000 the budget is 3 * 500000 / 10 = 150000. The bytes
        // are already charged, so a report is delayed, never refused.
        const uint64_t budget = static_cast<uint64_t>(m_tickIndex + 1) * direction.effectiveLimit /
                                static_cast<uint64_t>(m_ticksPerSecond);
        over = direction.thisSecond >= budget;
        limit = direction.effectiveLimit;
        counted = direction.thisSecond;
    }
    if (!over) return;
    if (logWait) {
        QXTRACE(0, kSource, L"CSpeedCenter::AddDownloadSize %lld %lld", limit, counted);
    }
    // Waits without m_lock, which UpdateSpeed needs before it can signal. The budget is not
    // checked again afterwards.
    direction.event.Wait(kMaxWaitMs);
}

void CSpeedCenter::UpdateSpeed() {
    if (!m_active.load()) return;
    MutexLock hold(m_lock);
    if (++m_tickIndex >= m_ticksPerSecond) {
        m_tickIndex = 0;
        // The windows move before the signal checks, so a new second starts from zero bytes and
        // can release a waiter on this same tick.
        MoveWindow(m_download);
        MoveWindow(m_upload);
    }
    SignalIfBudget(m_upload);
    SignalIfBudget(m_download);
    if (m_tickIndex == 0) {
        m_download.effectiveLimit = EffectiveLimit(m_download.maxLimit);
        m_upload.effectiveLimit = EffectiveLimit(m_upload.maxLimit);
    }
}

void CSpeedCenter::MoveWindow(Direction& direction) {
    // The unsigned difference may wrap, but the sum comes out right: 900 + (200 - 500) gives 600.
    direction.windowTotal += direction.thisSecond - direction.history[0];
    std::copy(direction.history + 1, direction.history + kWindowSeconds, direction.history);
    direction.history[kWindowSeconds - 1] = direction.thisSecond;
    direction.thisSecond = 0;
}

void CSpeedCenter::SignalIfBudget(Direction& direction) {
    // Add's test multiplied out, without its rounding: at tick index 0 and a limit of 1024, Add
    // waits from 102 bytes, and 102 bytes still pass here because 1024 > 1020.
    if (static_cast<uint64_t>(m_tickIndex + 1) * direction.effectiveLimit >
        static_cast<uint64_t>(m_ticksPerSecond) * direction.thisSecond) {
        direction.event.Signal();
    }
}

// While the start limit is in force it caps the configured maximum. After that the maximum counts
// only with m_limitSpeed on; otherwise the ceiling applies alone.
uint64_t CSpeedCenter::EffectiveLimit(uint64_t maxLimit) const {
    if (!m_clearStartLimit) return std::min(maxLimit, kStartLimit);
    if (m_limitSpeed) return std::min(maxLimit, kCeiling);
    return kCeiling;
}
