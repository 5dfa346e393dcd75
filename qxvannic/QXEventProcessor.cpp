#include "qxvannic/QXEventProcessor.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/Clock.h"
#include "tavrin/FileLogger.h"
#include "tavrin/MainThreadTask.h"
#include "tavrin/Mutex.h"
#include "tavrin/Singleton.h"

namespace {

const wchar_t* const kLogSource = L"QXEventProcessor";
const uint32_t kSlowDeliveryMs = 1000;

// The buses that currently exist. Created once under the process-wide lock. Adding, removing
// and walking take the list's own lock: a direct delivery on another thread walks it while the
// main thread makes and destroys other buses.
// Each bus has a serial of its own, so that work posted to a destroyed bus does not reach a bus
// made later at the same address.
struct LiveList {
    std::mutex lock;
    std::unordered_map<const void*, uint64_t> serials;
    uint64_t lastSerial = 0;
};
// Constant-initialized, so it is null and usable before a bus with static storage is constructed,
// whatever the order of source files.
std::atomic<LiveList*> g_liveEventProcessors{nullptr};

void DestroyLiveEventProcessors() { delete g_liveEventProcessors.exchange(nullptr); }

// The acquire load pairs with the release store below: a thread that sees the pointer also sees
// the finished list. The second load, under the lock, catches a list made by another thread in
// between.
LiveList& GetLiveEventProcessors() {
    LiveList* live = g_liveEventProcessors.load(std::memory_order_acquire);
    if (live) return *live;
    GlobalMutexLock();
    live = g_liveEventProcessors.load(std::memory_order_relaxed);
    if (!live) {
        live = new LiveList();
        tavrin::detail::RegisterSingletonDestroyer(&DestroyLiveEventProcessors);
        g_liveEventProcessors.store(live, std::memory_order_release);
    }
    GlobalMutexUnLock();
    return *live;
}

uint64_t AddLiveEventProcessor(const QXEventProcessorImpl* bus) {
    LiveList& live = GetLiveEventProcessors();
    std::lock_guard<std::mutex> guard(live.lock);
    const uint64_t serial = ++live.lastSerial;
    live.serials[bus] = serial;
    return serial;
}

void RemoveLiveEventProcessor(const QXEventProcessorImpl* bus) {
    LiveList* live = g_liveEventProcessors.load(std::memory_order_acquire);
    if (!live) return;
    std::lock_guard<std::mutex> guard(live->lock);
    live->serials.erase(bus);
}

// The serial of the bus living at that address; 0 when none does.
uint64_t LiveSerialOf(const void* bus) {
    LiveList& live = GetLiveEventProcessors();
    std::lock_guard<std::mutex> guard(live.lock);
    const auto found = live.serials.find(bus);
    return found == live.serials.end() ? 0 : found->second;
}

void Deliver(QXEventProcessorImpl* bus, int id, unsigned wParam, long lParam, const ProtoValue& value) {
    const uint32_t start = platform::GetTickCount();
    bus->FireQXEventImpl(id, wParam, lParam, value);
    const uint32_t elapsed = platform::GetTickCount() - start;
    if (elapsed > kSlowDeliveryMs) {
        QXLOG(0, kLogSource, L"QXEventCallback 处理函数太慢 Msg:%u, WPARAM:0x%x, LPARAM:0x%x, time:%u",
              static_cast<unsigned>(id), wParam, lParam, elapsed);
    }
}

struct PostedBus {
    QXEventProcessorImpl* bus;
    uint64_t serial;
};

void DeliverPosted(PostedBus target, int id, unsigned wParam, long lParam, const ProtoValue& value) {
    if (LiveSerialOf(target.bus) == target.serial) Deliver(target.bus, id, wParam, lParam, value);
}

using PostedEventTask = MainThreadTask5<PostedBus, PostedBus, int, int, unsigned, unsigned, long, long, ProtoValue, const ProtoValue&>;

}  // namespace

QXEventProcessor qx_event_process_;
QXEventProcessor wnd_event_process_;

QXEventProcessorImpl::Entry::~Entry() {
    for (IQXSlotFunctor* functor : functors) delete functor;
}

QXEventProcessorImpl::QXEventProcessorImpl() : m_serial(AddLiveEventProcessor(this)) {}

QXEventProcessorImpl::~QXEventProcessorImpl() {
    while (!m_handlers.empty()) m_handlers.erase(m_handlers.begin());  // ascending ids
    RemoveLiveEventProcessor(this);
}

bool QXEventProcessorImpl::FireQXEvent(int id, unsigned wParam, long lParam, const ProtoValue& value, bool post) {
    if (post) {
        PostMainThreadTask<PostedEventTask>(&DeliverPosted, PostedBus{this, m_serial}, id, wParam, lParam, value);
    } else {
        QXEventCallback(this, id, wParam, lParam, value);
    }
    return true;
}

void QXEventProcessorImpl::Register(int id, const IQXSlotFunctor& functor) {
    const auto found = m_handlers.find(id);
    if (found != m_handlers.end()) {
        for (const IQXSlotFunctor* stored : found->second->functors) {
            if (stored->Equals(functor)) return;
        }
    }
    std::unique_ptr<IQXSlotFunctor> clone(functor.Clone());
    if (found != m_handlers.end()) {
        // Released only after the list has taken the pointer, so a throwing push_back does not
        // leak the clone. A delivery of this id already under way reaches the new functor too, as
        // it joins the list being walked.
        found->second->functors.push_back(clone.get());
        clone.release();
        return;
    }
    auto entry = std::make_shared<Entry>();
    entry->functors.push_back(clone.release());
    m_handlers.emplace(id, std::move(entry));
}

void QXEventProcessorImpl::UnRegister(int id) {
    const auto found = m_handlers.find(id);
    if (found == m_handlers.end()) return;
    // Keeps the entry alive past the erase; with no delivery running, its functors are deleted
    // when this function returns.
    const std::shared_ptr<Entry> entry = std::move(found->second);
    m_handlers.erase(found);
    // A delivery still walking the entry stops at its next step and frees it when it ends.
    entry->unregistered = true;
}

void QXEventProcessorImpl::QXEventCallback(void* processor, int id, unsigned wParam, long lParam, const ProtoValue& value) {
    if (LiveSerialOf(processor) != 0) Deliver(static_cast<QXEventProcessorImpl*>(processor), id, wParam, lParam, value);
}

bool QXEventProcessorImpl::FireQXEventImpl(int id, unsigned wParam, long lParam, const ProtoValue& value) {
    const auto found = m_handlers.find(id);
    if (found == m_handlers.end()) return false;
    const std::shared_ptr<Entry> entry = found->second;
    std::list<IQXSlotFunctor*>& functors = entry->functors;
    // The current functor stays linked while it runs (its firing flag protects it from nested
    // walks), so the next one is looked up only after it has been handled.
    for (auto it = functors.begin(); it != functors.end() && !entry->unregistered;) {
        IQXSlotFunctor* functor = *it;
        const bool nested = functor->IsFiring();
        functor->SetFiring(true);
        if (!functor->IsInvalid()) {
            try {
                functor->Invoke(wParam, lParam, value);
            } catch (...) {
                functor->SetFiring(nested);  // a later delivery may remove it
                throw;
            }
        }
        if (!nested && !entry->unregistered && functor->IsInvalid()) {
            functor->SetAttached(false);
            functor->SetFiring(false);
            it = functors.erase(it);
            delete functor;
        } else {
            functor->SetFiring(nested);
            ++it;
        }
    }
    return true;
}
