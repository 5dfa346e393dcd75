#include "qxvannic/http/HttpMgr.h"

#include <algorithm>
#include <vector>

#include "platform/Clock.h"
#include "qxvannic/CommonUtilsUrl.h"
#include "qxvannic/http/HttpBase.h"
#include "qxvannic/http/HttpError.h"
#include "tavrin/FileLogger.h"

namespace {
const wchar_t kSource[] = L"http\\HttpMgr";
// Shared by every scheduler; guarded by the lock of the scheduler that adds.
uint32_t g_taskIdCounter = 0;
}  // namespace

CHttpMgr::CHttpMgr() = default;
// Tasks still listed forget this scheduler, so their Stop or destructor never reaches it.
CHttpMgr::~CHttpMgr() { RemoveAll(); }

// A task waiting for its retry stays listed but is passed over until CheckRetryPending clears its
// flag.
bool CHttpMgr::IsCandidate(const CHttpBase* task) {
    return !task->m_countedRunning && !task->m_netStarted && !task->m_retryPending;
}

uint64_t CHttpMgr::AddHttp(CHttpBase* task) {
    uint64_t id = 0;
    {
        MutexLock hold(m_lock);
        if (m_entries.count(task) != 0) {
            QXLOG(0, kSource, L"http请求重复添加 url:%s", CommonUtils::UrlWithoutPassword(task->GetUrl()));
            return task->m_httpId;
        }
        ++g_taskIdCounter;
        id = (static_cast<uint64_t>(platform::GetTickCount()) << 32) | g_taskIdCounter;
        task->m_httpId = id;
        const CCurlBase* curl = task->m_curlHttp.ref().get();
        Order* order = task->m_retryPending ? &m_retrying : &m_order;
        Entry entry{m_tasks.insert(m_tasks.end(), task), OrderKey{task->m_priority, ++m_sequence}, curl, order};
        order->emplace(entry.key, task);
        m_entries.emplace(task, entry);
        m_byId[id] = task;
        if (curl) m_byCurl.emplace(curl, task);
        task->m_priority.m_task = task;
        task->m_priority.m_lists.push_back(this);
    }
    if (!task->m_retryPending) Schedule();
    return id;
}

void CHttpMgr::Forget(CHttpBase* task) {
    const auto it = m_entries.find(task);
    if (it == m_entries.end()) return;
    RebindLocked(task, nullptr);
    it->second.order->erase(it->second.key);
    const auto filed = m_byId.find(task->m_httpId);
    if (filed != m_byId.end() && filed->second == task) m_byId.erase(filed);
    m_tasks.erase(it->second.position);
    m_entries.erase(it);
    m_priorityChanged.erase(task);
    LeavePriorityList(task);
}

void CHttpMgr::LeavePriorityList(CHttpBase* task) {
    std::vector<CHttpMgr*>& lists = task->m_priority.m_lists;
    const auto it = std::find(lists.begin(), lists.end(), this);
    if (it != lists.end()) lists.erase(it);
}

void CHttpMgr::RebindLocked(CHttpBase* task, const CCurlBase* curl) {
    const auto it = m_entries.find(task);
    if (it == m_entries.end() || it->second.curl == curl) return;
    if (it->second.curl) {
        const auto range = m_byCurl.equal_range(it->second.curl);
        for (auto filed = range.first; filed != range.second; ++filed) {
            if (filed->second == task) {
                m_byCurl.erase(filed);
                break;
            }
        }
    }
    it->second.curl = curl;
    if (curl) m_byCurl.emplace(curl, task);
}

bool CHttpMgr::ReleaseRetrying() {
    bool moved = false;
    for (auto it = m_retrying.begin(); it != m_retrying.end();) {
        CHttpBase* task = it->second;
        if (task->m_retryPending) {
            ++it;
            continue;
        }
        Entry& entry = m_entries.at(task);
        entry.order = &m_order;
        m_order.emplace(entry.key, task);
        it = m_retrying.erase(it);
        moved = true;
    }
    return moved;
}

void CHttpMgr::PriorityChanged(CHttpBase* task) { m_priorityChanged.insert(task); }

void CHttpMgr::ApplyPriorityChanges() {
    for (CHttpBase* task : m_priorityChanged) {
        const auto it = m_entries.find(task);
        if (it == m_entries.end() || it->second.key.priority == task->m_priority) continue;
        it->second.order->erase(it->second.key);
        it->second.key.priority = task->m_priority;
        it->second.order->emplace(it->second.key, task);
    }
    m_priorityChanged.clear();
}

bool CHttpMgr::RemoveHttp(CHttpBase* task) {
    const bool counted = task->m_countedRunning;
    m_lock.lock();
    Forget(task);
    task->m_countedRunning = false;
    // Only a counted task frees a slot, so only then is there reason to look for a successor.
    if (counted) {
        --m_running;
        m_lock.unlock();
        Schedule();
    } else {
        m_lock.unlock();
    }
    return true;
}

void CHttpMgr::Schedule() {
    m_lock.lock();
    ++m_passesDue;
    // A call from inside a pass (a failed Start's Done stopping its task) leaves its pass to
    // the running call, so a chain of failing tasks never deepens the stack.
    if (m_scheduling) {
        m_lock.unlock();
        return;
    }
    m_scheduling = true;
    const std::weak_ptr<const bool> life = m_life;
    while (m_passesDue > 0) {
        --m_passesDue;
        CHttpBase* chosen = ChooseLocked();
        m_lock.unlock();
        try {
            if (chosen) StartChosen(chosen);
        } catch (...) {  // host code threw: it reaches the caller, and later calls schedule again
            if (!life.expired()) {
                MutexLock hold(m_lock);
                m_scheduling = false;
            }
            throw;
        }
        if (life.expired()) return;  // host code deleted this scheduler
        m_lock.lock();
    }
    m_scheduling = false;
    m_lock.unlock();
}

CHttpBase* CHttpMgr::ChooseLocked() {
    const uint32_t total = static_cast<uint32_t>(m_tasks.size());
    if (m_running > m_maxRunning || m_running > total) {
        QXLOG(0, kSource, L"CHttpMgr::Schedule() 0x%x 正在运行的任务数计算出错，重新计算中 running:%d max:%d total:%d",
              static_cast<const void*>(this), m_running, m_maxRunning, total);
        uint32_t counted = 0;
        for (const CHttpBase* task : m_tasks) counted += task->m_countedRunning ? 1 : 0;
        m_running = counted;
    }
    const uint32_t lastRunning = m_running;
    CHttpBase* chosen = nullptr;
    if (m_running < m_maxRunning) {
        ApplyPriorityChanges();
        for (const auto& item : m_order) {
            if (IsCandidate(item.second)) {
                chosen = item.second;
                break;
            }
        }
        if (chosen) {
            chosen->m_countedRunning = true;
            ++m_running;
        }
    } else {
        QXLOG(0, kSource, L"CHttpMgr::Schedule() 0x%x 任务数超标 running:%d max:%d total:%d",
              static_cast<const void*>(this), m_running, m_maxRunning, total);
    }
    QXLOG(0, kSource, L"CHttpMgr::Schedule() 0x%x 调度任务 last_running:%d running:%d max:%d total:%d",
          static_cast<const void*>(this), lastRunning, m_running, m_maxRunning, total);
    return chosen;
}

void CHttpMgr::StartChosen(CHttpBase* task) {
    const uint64_t result = task->Start();
    const int code = HttpErrorCodeOf(result);
    // Only the low half decides: a zero code counts as started whatever the kind.
    if (code == 0) return;
    if (static_cast<uint32_t>(code) == kHttpStartDone) {
        task->Done(kHttpErrorOk, 0);
    } else {
        task->Done(HttpErrorKindOf(result), code);
    }
}

uint32_t CHttpMgr::GetRunningCount() {
    MutexLock hold(m_lock);
    return m_running;
}

size_t CHttpMgr::GetTaskCount() {
    MutexLock hold(m_lock);
    return m_tasks.size();
}

CHttpBase* CHttpMgr::GetHttpBaseById(uint64_t id) {
    MutexLock hold(m_lock);
    const auto it = m_byId.find(id);
    return it != m_byId.end() && it->second->m_httpId == id ? it->second : nullptr;
}

bool CHttpMgr::IsHttpBaseExisted(CHttpBase* task) {
    MutexLock hold(m_lock);
    return m_entries.count(task) != 0;
}

CHttpBase* CHttpMgr::FindHttpLocked(const CCurlBase* curl) {
    // A transfer that no task holds any more (its attempt was stopped) needs no search.
    if (!curl || curl->TaskHolderCount() == 0) return nullptr;
    // Tasks sharing one transfer (copies) answer in order of addition.
    CHttpBase* found = nullptr;
    uint64_t first = 0;
    const auto range = m_byCurl.equal_range(curl);
    for (auto it = range.first; it != range.second; ++it) {
        const uint64_t sequence = m_entries.at(it->second).key.sequence;
        if (!found || sequence < first) {
            found = it->second;
            first = sequence;
        }
    }
    return found;
}

CHttpBase* CHttpMgr::FindHttp(const CCurlBase* curl) {
    // Holders change on the main thread only, where this runs: the events of a transfer no task
    // holds (the removal after a finish above all) never wait for the worker's admissions.
    if (!curl || curl->TaskHolderCount() == 0) return nullptr;
    MutexLock hold(m_lock);
    return FindHttpLocked(curl);
}

template <class Call>
bool CHttpMgr::ForEachListed(Call call) {
    std::vector<CHttpBase*> tasks;
    {
        MutexLock hold(m_lock);
        tasks.assign(m_tasks.begin(), m_tasks.end());
    }
    // The calls run host code without the lock: it may use this scheduler, and it may stop or
    // delete other tasks, which are then no longer listed and not called, or this scheduler.
    const std::weak_ptr<const bool> life = m_life;
    for (CHttpBase* task : tasks) {
        {
            MutexLock hold(m_lock);
            if (m_entries.count(task) == 0) continue;
        }
        call(task);
        if (life.expired()) return false;
    }
    return true;
}

void CHttpMgr::UpdateProgress() {
    ForEachListed([](CHttpBase* task) { task->UpdateProgress(); });
}

void CHttpMgr::CheckRetryPending() {
    bool released = false;
    const bool alive = ForEachListed([&released](CHttpBase* task) {
        if (task->m_retryPending && task->CheckStart()) {
            task->m_retryPending = false;
            released = true;
        }
    });
    if (!alive) return;
    {
        MutexLock hold(m_lock);
        released = ReleaseRetrying() || released;
    }
    if (released) Schedule();
}

// Each task reads the clock itself: one that an earlier task's Done started during this pass is
// younger than any tick read before the pass.
void CHttpMgr::CheckTimeout() {
    ForEachListed([](CHttpBase* task) { task->CheckTimeout(); });
}

void CHttpMgr::RemoveAll() {
    MutexLock hold(m_lock);
    for (CHttpBase* task : m_tasks) {
        task->DetachFromMgrAndNet();
        LeavePriorityList(task);
    }
    m_tasks.clear();
    m_entries.clear();
    m_order.clear();
    m_retrying.clear();
    m_byId.clear();
    m_byCurl.clear();
    m_priorityChanged.clear();
}

bool CHttpMgr::Exit() {
    RemoveAll();
    MutexLock hold(m_lock);
    // RemoveAll itself leaves the running count alone.
    m_running = 0;
    return true;
}

void CHttpMgr::didFinish(CCurlBase* curl, int result) {
    // A result for a transfer that no listed task holds any more is dropped; the other events
    // follow the same rule.
    if (CHttpBase* task = FindHttp(curl)) task->Done(kHttpErrorCurl, result);
}

void CHttpMgr::didReceiveDataOfLength(CCurlBase* curl, int length) {
    if (CHttpBase* task = FindHttp(curl)) task->AddCompleteSize(static_cast<uint64_t>(static_cast<int64_t>(length)));
}

void CHttpMgr::didSentDataOfLength(CCurlBase* curl, int length) { didReceiveDataOfLength(curl, length); }

void CHttpMgr::didRecvHeader(CCurlBase* curl, int status, const ProtoValue& headers) {
    if (CHttpBase* task = FindHttp(curl)) task->RecvHeader(status, headers);
}

void CHttpMgr::didRemovedCurl(CCurlBase* curl, int result) {
    (void)result;
    if (CHttpBase* task = FindHttp(curl)) task->OnRemoveCurl();
}

void CHttpMgr::didAddCurl(CCurlBase* curl, int result) {
    if (CHttpBase* task = FindHttp(curl)) task->OnAddCurl(result);
}

void CHttpMgr::OnPreAddToCurl(CCurlBase* curl) {
    // Runs on the transfer worker, so the lock is held through the task's call: RemoveHttp on the
    // main thread waits until the call has returned.
    MutexLock hold(m_lock);
    if (CHttpBase* task = FindHttpLocked(curl)) task->OnPreAddToCurl();
}
