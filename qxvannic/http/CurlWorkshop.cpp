#include "qxvannic/http/CurlWorkshop.h"

#include "tavrin/FileLogger.h"

namespace {
const wchar_t kSource[] = L"http\\CurlWorkshop";
constexpr int kWaitMs = 5;       // on the sockets of running transfers
constexpr int kRestMs = 1000;    // with nothing to do
constexpr size_t kMaxSpareHandles = 64;
}  // namespace

CCurlWorkshop::CCurlWorkshop() = default;

CCurlWorkshop::~CCurlWorkshop() {
    // The loop uses the members; it must have ended before they go.
    StopThread();
    if (m_multi) curl_multi_cleanup(m_multi);
    FreeSpareHandles();
}

void CCurlWorkshop::Init() {
    MutexLock hold(m_lock);
    if (m_multi) return;
    m_multi = curl_multi_init();
    m_wakeSent = false;
    m_peakRunning = 0;
    QXLOG(0, kSource, L"CCurlWorkshop::Init() %x", static_cast<const void*>(m_multi));
}

void CCurlWorkshop::UnInit() {
    MutexLock hold(m_lock);
    QXLOG(0, kSource, L"CCurlWorkshop::UnInit() %x", static_cast<const void*>(m_multi));
    if (m_multi) {
        for (const auto& curl : m_running) {
            if (CURL* easy = curl->GetEasyHandle()) curl_multi_remove_handle(m_multi, easy);
            curl->CleanEasyHandle();
        }
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }
    m_waitRemove.clear();
    m_waitAdd.clear();
    m_running.clear();
    FreeSpareHandles();
}

CURL* CCurlWorkshop::TakeEasyHandle() {
    MutexLock hold(m_spareLock);
    if (m_spareEasy.empty()) return nullptr;
    CURL* easy = m_spareEasy.back();
    m_spareEasy.pop_back();
    return easy;
}

void CCurlWorkshop::KeepEasyHandle(CURL* easy) {
    curl_easy_reset(easy);
    MutexLock hold(m_spareLock);
    if (m_spareEasy.size() < kMaxSpareHandles) {
        m_spareEasy.push_back(easy);
    } else {
        curl_easy_cleanup(easy);
    }
}

void CCurlWorkshop::FreeSpareHandles() {
    MutexLock hold(m_spareLock);
    for (CURL* easy : m_spareEasy) curl_easy_cleanup(easy);
    m_spareEasy.clear();
}

bool CCurlWorkshop::AddCurl(const CRefPtr<CCurlBase>& curl) {
    MutexLock hold(m_lock);
    if (!m_multi) return false;
    if (GetThreadHandle() != 0 && m_priority != PriorityNormal) {
        m_priority = PriorityNormal;
        SetThreadPriority(PriorityNormal);
    }
    m_waitAdd.push_back(curl);
    for (auto it = m_waitRemove.begin(); it != m_waitRemove.end(); ++it) {
        if (*it == curl) {
            m_waitRemove.erase(it);
            break;
        }
    }
    WakeUp();
    return true;
}

bool CCurlWorkshop::RemoveCurl(const CRefPtr<CCurlBase>& curl) {
    MutexLock hold(m_lock);
    if (!m_multi) return false;
    m_waitRemove.push_back(curl);
    WakeUp();
    return true;
}

bool CCurlWorkshop::StopThread(uint32_t ms) {
    RequestStop();
    {
        MutexLock hold(m_lock);
        if (m_multi) curl_multi_wakeup(m_multi);
    }
    return WaitForEnd(ms);
}

void CCurlWorkshop::WakeUp() {
    // One wake-up per pass: the worker clears the flag when it takes the queues.
    if (m_wakeSent) return;
    m_wakeSent = true;
    curl_multi_wakeup(m_multi);
}

void CCurlWorkshop::SetPriority(int priority) {
    if (GetThreadHandle() == 0 || priority == m_priority) return;
    m_priority = priority;
    SetThreadPriority(priority);
}

void CCurlWorkshop::ThreadCallProc() {
    // A pass's events are posted together before every wait; admissions and removals alone
    // wait a little for the next urgent event, so the main thread wakes once for both, but
    // never into a rest.
    CurlEvents::Batch events;
    while (!IsStopRequested()) {
        const int running = Perform(events);
        const int finished = ReadCurlMsg();
        if (running != 0 || finished != 0) {
            events.FlushDue();
        } else if (!IsStopRequested()) {
            events.Flush();
            if (m_priority != PriorityIdle) {
                m_priority = PriorityIdle;
                SetThreadPriority(PriorityIdle);
            }
            // Rests until AddCurl, RemoveCurl or a stop wakes it, or until libcurl's own next
            // time-out, which curl_multi_poll keeps to.
            curl_multi_poll(m_multi, nullptr, 0, kRestMs, nullptr);
        }
    }
}

int CCurlWorkshop::Perform(CurlEvents::Batch& events) {
    if (IsStopRequested()) return 0;
    UpdateHandleQueue();
    events.FlushDue();
    // Waits on the transfers' sockets, or the full time when none has one yet; AddCurl,
    // RemoveCurl and a stop cut the wait short. Only this thread changes the running list.
    if (!m_running.empty()) curl_multi_poll(m_multi, nullptr, 0, kWaitMs, nullptr);
    int runningHandles = 0;
    bool anyRunning = false;
    CURLMcode rc;
    do {
        rc = curl_multi_perform(m_multi, &runningHandles);
        if (runningHandles > 0) anyRunning = true;
    } while (rc == CURLM_CALL_MULTI_PERFORM);
    return anyRunning ? 1 : 0;
}

void CCurlWorkshop::UpdateHandleQueue() {
    {
        MutexLock hold(m_lock);
        m_wakeSent = false;
        for (CurlList* list : {&m_waitAdd, &m_running}) {
            for (auto it = list->begin(); it != list->end();) {
                if (!*it) {
                    it = list->erase(it);
                    continue;
                }
                if (!(*it)->IsEnabled()) m_waitRemove.push_back(*it);
                ++it;
            }
        }
        for (size_t n = m_waitRemove.size(); n > 0; --n) {
            const CRefPtr<CCurlBase> curl = m_waitRemove.front();
            m_clean.push_back(curl);
            RemoveFromCurl(curl);
            CurlEvents::PostRemoved(curl, 0);
            m_waitRemove.pop_front();
        }
        for (size_t n = m_waitAdd.size(); n > 0; --n) {
            AddToCurl(m_waitAdd.front());
            m_waitAdd.pop_front();
        }
    }
    while (!m_clean.empty()) {
        CleanCurl(m_clean.front());
        m_clean.pop_front();
    }
}

bool CCurlWorkshop::AddToCurl(const CRefPtr<CCurlBase>& curl) {
    if (!curl || !curl->GetEasyHandle()) return false;
    if (CurlListener* listener = curl->GetListener()) listener->OnPreAddToCurl(curl.get());
    const CURLMcode rc = curl_multi_add_handle(m_multi, curl->GetEasyHandle());
    if (rc != CURLM_OK) {
        QXLOG(2, kSource, L"CCurlWorkshop::AddToCurl curlcode:%d", static_cast<int>(rc));
    } else {
        m_running.push_back(curl);
        KeepConnectionsForPeak();
    }
    CurlEvents::PostAdded(curl, rc);
    return rc == CURLM_OK;
}

void CCurlWorkshop::KeepConnectionsForPeak() {
    // libcurl's own bound is four idle connections per transfer in the multi handle at the
    // moment one is returned: between a finish and the next admission it would close the
    // connections the next transfers are about to reuse. The bound follows the peak instead.
    if (m_running.size() <= m_peakRunning) return;
    m_peakRunning = m_running.size();
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, static_cast<long>(4 * m_peakRunning));
}

bool CCurlWorkshop::RemoveFromCurl(const CRefPtr<CCurlBase>& curl) {
    if (!curl || !curl->GetEasyHandle()) return false;
    CURL* easy = curl->GetEasyHandle();
    for (CurlList* list : {&m_running, &m_waitAdd}) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (*it && (*it)->GetEasyHandle() == easy) {
                list->erase(it);
                return true;
            }
        }
    }
    return true;
}

void CCurlWorkshop::CleanCurl(const CRefPtr<CCurlBase>& curl) {
    if (CURL* easy = curl->GetEasyHandle()) {
        curl_multi_remove_handle(m_multi, easy);
        if (CURL* released = curl->ReleaseEasyHandle()) KeepEasyHandle(released);
    }
}

int CCurlWorkshop::ReadCurlMsg() {
    if (IsStopRequested()) return 0;
    int finished = 0;
    int left = 0;
    while (!IsStopRequested()) {
        CURLMsg* msg = curl_multi_info_read(m_multi, &left);
        if (!msg) break;
        if (msg->msg != CURLMSG_DONE) continue;
        ++finished;
        CRefPtr<CCurlBase> done;  // held until the transfer is off the lists and cleaned
        for (const auto& curl : m_running) {
            if (curl && curl->GetEasyHandle() == msg->easy_handle) {
                done = curl;
                break;
            }
        }
        if (!done) continue;
        const CURLcode result = msg->data.result;
        CurlEvents::PostFinish(done, result);
        {
            MutexLock hold(m_lock);
            RemoveFromCurl(done);
        }
        CleanCurl(done);
    }
    return finished;
}
