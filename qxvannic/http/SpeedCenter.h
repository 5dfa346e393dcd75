#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tavrin/Export.h"
#include "tavrin/Mutex.h"

// Per-second byte counts over a 10-second window, and a throttle: a thread that reports bytes
// beyond the share of the limit that the elapsed tenths of the current second allow waits (at
// most 1000 ms) until UpdateSpeed, which the host calls every 100 ms, finds budget again.
// Inactive until Init: then only the getters do anything.
class QXVANNIC_API CSpeedCenter {
public:
    CSpeedCenter();
    ~CSpeedCenter();
    CSpeedCenter(const CSpeedCenter&) = delete;
    CSpeedCenter& operator=(const CSpeedCenter&) = delete;

    void Init();
    // Deactivates and releases one waiting thread per direction.
    void Uninit();

    // Values of 1024 or less become 1024; in force from the next window step.
    void SetMaxDownload(uint64_t bytesPerSecond);
    void SetMaxUpload(uint64_t bytesPerSecond);
    void SetClearStartLimit(bool on);
    void SetLimitSpeed(bool on);
    uint64_t GetMaxDownload();
    uint64_t GetMaxUpload();
    // Average bytes per second over the last 10 whole seconds.
    uint64_t GetDownloadSpeed();
    uint64_t GetUploadSpeed();

    void AddDownloadSize(uint64_t bytes);
    void AddUploadSize(uint64_t bytes);
    // One tick of the meter's clock; every tenth call moves the window.
    void UpdateSpeed();

private:
    static constexpr int kWindowSeconds = 10;

    // Auto-reset: a signal wakes one waiter, or the next one when nobody waits.
    class AutoResetEvent {
    public:
        void Signal();
        void Wait(unsigned timeoutMs);

    private:
        std::mutex m_lock;
        std::condition_variable m_cond;
        bool m_signalled = false;
    };

    struct Direction {
        uint64_t thisSecond = 0;
        uint64_t windowTotal = 0;
        uint64_t effectiveLimit = 1048576;
        uint64_t maxLimit = 1048576;
        uint64_t history[kWindowSeconds] = {};
        AutoResetEvent event;
    };

    void Add(Direction& direction, uint64_t bytes, bool logWait);
    void MoveWindow(Direction& direction);
    void SignalIfBudget(Direction& direction);
    uint64_t EffectiveLimit(uint64_t maxLimit) const;

    Direction m_upload;
    Direction m_download;
    std::atomic<bool> m_active{false};
    int m_tickIndex = 0;
    int m_ticksPerSecond = 10;
    bool m_limitSpeed = true;
    bool m_clearStartLimit = true;
    Mutex m_lock;
};
