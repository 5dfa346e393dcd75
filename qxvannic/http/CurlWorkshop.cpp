#include "qxvannic/http/CurlWorkshop.h"

#include <algorithm>

#include "platform/MessageLoop.h"
#include "tavrin/FileLogger.h"

namespace {
const wchar_t kSource[] = L"http\\CurlWorkshop";
constexpr int kWaitMs = 5;       // on the sockets of running transfers
constexpr int kRestMs = 1000;    // with nothing to do
constexpr size_t kMinSpareHandles = 64;  // kept at least; as many as the peak of running ones
}  // namespace

CCurlWorkshop::CCurlWorkshop() : m_waker(new Waker()) {}

CCurlWorkshop::~CCurlWorkshop() {
    // The loop uses the members; it must have ended before they go.
    StopThread();
    SetWakerMulti(nullptr);
    if (m_multi) curl_multi_cleanup(m_multi);
    FreeSpareHandles();
}

void CCurlWorkshop::SetWakerMulti(CURLM* multi) {
    MutexLock hold(m_waker->lock);
    m_waker->multi = multi;
}

void CCurlWorkshop::Waker::Wake() {
    MutexLock hold(lock);
    if (multi) curl_multi_wakeup(multi);
}

void CCurlWorkshop::Init() {
    MutexLock hold(m_lock);
    if (m_multi) return;
    m_multi = curl_multi_init();
    SetWakerMulti(m_multi);
    m_wakeSent = false;
    m_peakRunning = 0;
    QXLOG(0, kSource, L"CCurlWorkshop::Init() %x", static_cast<const void*>(m_multi));
}

void CCurlWorkshop::UnInit() {
    MutexLock hold(m_lock);
    QXLOG(0, kSource, L"CCurlWorkshop::UnInit() %x", static_cast<const void*>(m_multi));
    if (m_multi) {
        for (const auto& [easy, curl] : m_running) {
            curl_multi_remove_handle(m_multi, easy);
            curl->CleanEasyHandle();
        }
        SetWakerMulti(nullptr);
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
    // The next round of transfers needs as many as this one ran; more would hold memory for none.
    MutexLock hold(m_spareLock);
    if (m_spareEasy.size() < std::max(kMinSpareHandles, m_peakRunning)) {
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
    // The resting loop lowers its own priority to idle, so new work raises it again here.
    if (GetThreadHandle() != 0 && m_priority != PriorityNormal) {
        m_priority = PriorityNormal;
        SetThreadPriority(PriorityNormal);
    }
    m_waitAdd.push_back(curl);
    // A removal queued earlier would otherwise be applied in the same pass, ahead of the
    // additions, and take this entry out of m_waitAdd again.
    for (auto it = m_waitRemove.begin(); it != m_waitRemove.end(); ++it) {
        if (*it == curl) {
            m_waitRemove.erase(it);
            break;
        }
    }
    // Waking under the lock keeps UnInit from freeing the multi handle in the middle of the call.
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
    // One wake-up per pass: the worker clears the flag when it takes the queues. On the main
    // thread it waits for the end of the loop's turn, so that the transfers a turn's events start
    // and stop reach the worker together, with one wake-up.
    if (m_wakeSent) return;
    m_wakeSent = true;
    if (!platform::IsMainThread()) {
        curl_multi_wakeup(m_multi);
        return;
    }
    platform::CallAtTurnEnd([waker = m_waker] { waker->Wake(); });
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
    // The queues are taken whole: AddCurl and RemoveCurl never wait for the pass's work.
    CurlList adds;
    CurlList removals;
    {
        MutexLock hold(m_lock);
        m_wakeSent = false;
        adds.swap(m_waitAdd);
        removals.swap(m_waitRemove);
    }
    for (auto it = adds.begin(); it != adds.end();) {
        if (!*it) {
            it = adds.erase(it);
            continue;
        }
        if (!(*it)->IsEnabled()) removals.push_back(*it);
        ++it;
    }
    for (const auto& running : m_running) {
        if (!running.second->IsEnabled()) removals.push_back(running.second);
    }
    for (const CRefPtr<CCurlBase>& curl : removals) {
        m_clean.push_back(curl);
        RemoveFromCurl(curl, adds);
        CurlEvents::PostRemoved(curl, 0);
    }
    for (const CRefPtr<CCurlBase>& curl : adds) AddToCurl(curl);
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
        m_running.emplace(curl->GetEasyHandle(), curl);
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

bool CCurlWorkshop::RemoveFromCurl(const CRefPtr<CCurlBase>& curl, CurlList& adds) {
    if (!curl || !curl->GetEasyHandle()) return false;
    CURL* easy = curl->GetEasyHandle();
    if (m_running.erase(easy) != 0) return true;
    for (auto it = adds.begin(); it != adds.end(); ++it) {
        if (*it && (*it)->GetEasyHandle() == easy) {
            adds.erase(it);
            return true;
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
        const auto running = m_running.find(msg->easy_handle);
        if (running == m_running.end()) continue;
        const CRefPtr<CCurlBase> done = running->second;  // held until it is off the lists and cleaned
        const CURLcode result = msg->data.result;
        CurlEvents::PostFinish(done, result);
        CurlList none;
        RemoveFromCurl(done, none);
        CleanCurl(done);
    }
    return finished;
}
