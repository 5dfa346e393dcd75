#pragma once

#include <atomic>
#include <list>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "qxvannic/http/CurlHttp.h"
#include "qxvannic/http/SpeedCenter.h"
#include "tavrin/Export.h"
#include "tavrin/Mutex.h"
#include "tavrin/RefPtr.h"
#include "tavrin/SimpleThread.h"

// The transfer worker: one thread over one libcurl multi handle. Any thread queues transfers
// with AddCurl and RemoveCurl; the worker applies the queues once per pass, drives libcurl and
// posts admission, removal and completion to the transfers' listeners on the main thread.
// With nothing to do it rests until AddCurl, RemoveCurl, a stop or libcurl's own next time-out
// wakes it, at most a second; AddCurl and RemoveCurl called on the main thread within a turn of
// its loop wake it when the turn ends.
// Life: construct, Init, StartThread, ..., StopThread, UnInit, destroy.
class QXVANNIC_API CCurlWorkshop : public CSimpleThread {
public:
    CCurlWorkshop();
    ~CCurlWorkshop() override;

    // Creates the multi handle once.
    void Init();
    // After the thread has stopped: cleans up running transfers without events, drops the
    // queues and the multi handle.
    void UnInit();
    // False before Init or after UnInit. AddCurl cancels a removal still queued for the same
    // transfer.
    bool AddCurl(const CRefPtr<CCurlBase>& curl);
    bool RemoveCurl(const CRefPtr<CCurlBase>& curl);
    void SetPriority(int priority);
    // An easy handle of a finished transfer, reset, for a new transfer; null when none is spare.
    // Any thread.
    CURL* TakeEasyHandle();

    // Also wakes the loop from its rest.
    bool StopThread(uint32_t ms = kInfinite) override;

    CSpeedCenter& GetSpeedCenter() { return m_speedCenter; }
    std::wstring GetThreadName() const override { return L"CCurlWorkshop"; }

protected:
    void ThreadCallProc() override;

private:
    using CurlList = std::list<CRefPtr<CCurlBase>>;

    int Perform(CurlEvents::Batch& events);
    int ReadCurlMsg();
    void UpdateHandleQueue();
    bool AddToCurl(const CRefPtr<CCurlBase>& curl);
    // Takes the transfer off the running ones or off adds, the admissions of this pass.
    bool RemoveFromCurl(const CRefPtr<CCurlBase>& curl, CurlList& adds);
    void KeepConnectionsForPeak();
    void CleanCurl(const CRefPtr<CCurlBase>& curl);
    void KeepEasyHandle(CURL* easy);
    void FreeSpareHandles();
    void WakeUp();
    void SetWakerMulti(CURLM* multi);

    // Interrupts the worker's libcurl wait; shared with the wake-ups that wait for the end of a
    // main-loop turn, which may come after the workshop has gone.
    struct Waker : CRefThreadSafeBase<Waker> {
        void Wake();
        Mutex lock;
        CURLM* multi = nullptr;  // under lock
    };

    CURLM* m_multi = nullptr;  // presence guarded by m_lock; used unlocked by the worker only
    CurlList m_waitAdd;     // under m_lock
    std::unordered_map<CURL*, CRefPtr<CCurlBase>> m_running;  // by easy handle; worker only while the thread runs
    CurlList m_waitRemove;  // under m_lock
    CurlList m_clean;  // worker only
    size_t m_peakRunning = 0;  // the most transfers m_running held; worker only after Init
    Mutex m_lock;
    bool m_wakeSent = false;  // under m_lock: a wake-up is on its way for the queued changes
    const CRefPtr<Waker> m_waker;
    std::atomic<int> m_priority{PriorityNormal};  // written by the worker and by AddCurl, SetPriority
    CSpeedCenter m_speedCenter;
    Mutex m_spareLock;
    std::vector<CURL*> m_spareEasy;  // under m_spareLock
};
