#include "platform/MessageLoop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

// The thread that loaded the library: static initialisation runs on it. Taken on first use, so
// that a load hook running before this file's initialisers already sees it.
const std::thread::id& MainThreadId() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
}
[[maybe_unused]] const std::thread::id g_mainThreadAtLoad = MainThreadId();

class Loop {
public:
    void Post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_tasks.emplace_back(std::move(fn));
        }
        m_wake.notify_all();
    }

    void PostCalls(const MainLoopCall* calls, size_t count) {
        if (count == 0) return;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            try {
                m_tasks.reserve(m_tasks.size() + count);  // then queuing cannot fail half-way
            } catch (...) {
                for (size_t i = 0; i < count; ++i) calls[i].drop(calls[i].context);
                throw;
            }
            for (size_t i = 0; i < count; ++i) m_tasks.emplace_back(calls[i]);
        }
        m_wake.notify_all();
    }

    uint32_t AddTimer(uint32_t elapseMs, std::function<void(uint32_t)> fn) {
        const uint32_t elapse = std::clamp(elapseMs, kMinTimerPeriodMs, kMaxTimerPeriodMs);
        auto shared = std::make_shared<std::function<void(uint32_t)>>(std::move(fn));
        std::lock_guard<std::mutex> guard(m_lock);
        while (m_nextTimerId == 0 || m_timers.count(m_nextTimerId) != 0) ++m_nextTimerId;  // ids wrap
        const uint32_t id = m_nextTimerId++;
        const uint64_t due = GetTickCount64() + elapse;
        const auto byDue = m_timersByDue.emplace(due, id).first;
        try {
            m_timers.emplace(id, Timer{elapse, due, std::move(shared)});
        } catch (...) {
            m_timersByDue.erase(byDue);
            throw;
        }
        return id;
    }

    bool RemoveTimer(uint32_t id) {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto timer = m_timers.find(id);
        if (timer == m_timers.end()) return false;
        m_timersByDue.erase({timer->second.due, id});
        m_timers.erase(timer);
        return true;
    }

    void Quit() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_quit = true;
        }
        m_wake.notify_all();
    }

    void Run() {
        Running running(*this);
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_quit) {
                    m_quit = false;
                    return;
                }
            }
            Pump(1000);
        }
    }

    // One turn: the timers due now, then the tasks queued before the turn began. Waits up to
    // timeoutMs for the first piece of work.
    int Pump(uint32_t timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int ran = RunTurn();
            if (ran > 0) return ran;

            std::unique_lock<std::mutex> guard(m_lock);
            if (QuitPendingForRunLocked()) return 0;  // Run sees the request
            if (!m_tasks.empty()) continue;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return 0;
            auto until = deadline;
            if (!m_timers.empty() && !clock::IsManual()) {
                const uint64_t tick = GetTickCount64();
                const uint64_t soonest = m_timersByDue.begin()->first;
                if (soonest <= tick) continue;
                until = std::min(until, now + std::chrono::milliseconds(soonest - tick));
            } else if (!m_timers.empty() && AnyTimerDueLocked()) {
                continue;
            }
            const uint64_t generation = m_wakeGeneration;
            m_wake.wait_until(guard, until, [&] {
                return !m_tasks.empty() || QuitPendingForRunLocked() || m_wakeGeneration != generation;
            });
        }
    }

    // Takes every queued task and timer off the loop and destroys them (and what they hold), until
    // their destruction queues no more.
    void DropWork() {
        for (;;) {
            std::vector<Task> tasks;
            std::map<uint32_t, Timer> timers;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_tasks.empty() && m_timers.empty() && m_turnNext == m_turn.size()) return;
                tasks.swap(m_tasks);
                timers.swap(m_timers);
                m_timersByDue.clear();
                for (; m_turnNext < m_turn.size(); ++m_turnNext) tasks.push_back(std::move(m_turn[m_turnNext]));
            }
        }
    }

    // On this loop's thread: fn runs once the turn under way has run its timers and tasks, or at
    // once outside a turn.
    void CallAtTurnEnd(std::function<void()> fn) {
        if (m_turnDepth == 0) {
            fn();
            return;
        }
        m_atTurnEnd.push_back(std::move(fn));
    }

    void BumpGeneration() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_wakeGeneration;
        }
        m_wake.notify_all();
    }

private:
    // The range of periods a timer keeps: shorter ones would keep the loop busy, and no due
    // time is ever further away than half the 32-bit tick range.
    static constexpr uint32_t kMinTimerPeriodMs = 10;
    static constexpr uint32_t kMaxTimerPeriodMs = 0x7FFFFFFF;
    static constexpr size_t kKeptTaskRoom = 1024;

    struct Timer {
        uint32_t elapse;
        uint64_t due;  // by GetTickCount64, which never wraps
        std::shared_ptr<std::function<void(uint32_t)>> fn;
    };

    // Counts the Run calls under way, also when one ends by an exception.
    struct Running {
        explicit Running(Loop& loop) : m_loop(loop) {
            std::lock_guard<std::mutex> guard(m_loop.m_lock);
            ++m_loop.m_running;
        }
        ~Running() {
            std::lock_guard<std::mutex> guard(m_loop.m_lock);
            --m_loop.m_running;
        }
        Loop& m_loop;
    };

    // A quit ends the pump only for a Run around it; else it waits for the next Run.
    bool QuitPendingForRunLocked() const { return m_quit && m_running > 0; }

    // The timers due now, then the tasks queued before the turn began; then what was queued for
    // the turn's end, also when a timer or task throws (that exception goes on to the caller).
    int RunTurn() {
        ++m_turnDepth;
        int ran = 0;
        try {
            ran = RunDueTimers();
            ran += RunQueuedTasks();
        } catch (...) {
            --m_turnDepth;
            try {
                RunTurnEnd();
            } catch (...) {  // the task's exception is the one the caller gets
            }
            throw;
        }
        --m_turnDepth;
        RunTurnEnd();
        return ran;
    }

    // A function that throws passes its exception on; those after it wait for the next turn's end.
    void RunTurnEnd() {
        while (!m_atTurnEnd.empty()) {
            std::vector<std::function<void()>> due;
            due.swap(m_atTurnEnd);
            for (auto it = due.begin(); it != due.end(); ++it) {
                try {
                    (*it)();
                } catch (...) {
                    m_atTurnEnd.insert(m_atTurnEnd.begin(), std::make_move_iterator(it + 1),
                                       std::make_move_iterator(due.end()));
                    throw;
                }
            }
        }
    }

    // A posted function or call; what it holds is released once it has run, or unrun when it is
    // destroyed.
    class Task {
    public:
        explicit Task(std::function<void()> fn) : m_fn(std::move(fn)) {}
        explicit Task(const MainLoopCall& call) : m_call(call) {}
        Task(Task&& other) noexcept : m_fn(std::move(other.m_fn)), m_call(std::exchange(other.m_call, MainLoopCall{})) {}
        Task& operator=(Task&& other) noexcept {
            if (this != &other) {
                Drop();
                m_fn = std::move(other.m_fn);
                m_call = std::exchange(other.m_call, MainLoopCall{});
            }
            return *this;
        }
        ~Task() { Drop(); }

        void Run() {
            if (m_call.run) {
                const MainLoopCall call = std::exchange(m_call, MainLoopCall{});
                call.run(call.context, call.value);
            } else {
                const std::function<void()> fn = std::move(m_fn);
                fn();  // its captures are released right after it ran, with fn
            }
        }

    private:
        void Drop() {
            if (!m_call.drop) return;
            const MainLoopCall call = std::exchange(m_call, MainLoopCall{});
            call.drop(call.context);
        }

        std::function<void()> m_fn;
        MainLoopCall m_call{};
    };

    // Runs the tasks posted before the call. They move to the turn under one lock, and each
    // leaves the turn just before it runs: when a callback throws, the rest wait for the next
    // turn, and a nested turn (a callback pumping the loop) runs the rest of this turn first.
    int RunQueuedTasks() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_turnNext == m_turn.size()) {
                // Both queues keep their room from turn to turn, short of what a burst left.
                if (m_turn.capacity() > kKeptTaskRoom) {
                    std::vector<Task>().swap(m_turn);
                } else {
                    m_turn.clear();
                }
                m_turnNext = 0;
                m_turn.swap(m_tasks);
            } else {
                for (auto& fn : m_tasks) m_turn.push_back(std::move(fn));
                m_tasks.clear();
            }
        }
        int ran = 0;
        while (m_turnNext < m_turn.size()) {
            Task task = std::move(m_turn[m_turnNext++]);
            task.Run();
            ++ran;
        }
        return ran;
    }

    bool AnyTimerDueLocked() const {
        return !m_timersByDue.empty() && m_timersByDue.begin()->first <= GetTickCount64();
    }

    // Runs the timers due when the turn began, in id order. Each gets its next due time just
    // before it runs, so when one throws, those after it are still due in the next turn.
    int RunDueTimers() {
        std::vector<uint32_t> due;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const uint64_t tick = GetTickCount64();
            for (auto it = m_timersByDue.begin(); it != m_timersByDue.end() && it->first <= tick; ++it) {
                due.push_back(it->second);
            }
        }
        std::sort(due.begin(), due.end());
        int ran = 0;
        for (const uint32_t id : due) {
            std::shared_ptr<std::function<void(uint32_t)>> fn;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                const auto timer = m_timers.find(id);
                const uint64_t tick = GetTickCount64();
                // Killed by an earlier callback, or run by a turn nested in one.
                if (timer == m_timers.end() || timer->second.due > tick) continue;
                // The index entry moves by its own node: rescheduling allocates nothing.
                auto entry = m_timersByDue.extract({timer->second.due, id});
                timer->second.due = entry.value().first = tick + timer->second.elapse;
                m_timersByDue.insert(std::move(entry));
                fn = timer->second.fn;
            }
            (*fn)(id);
            ++ran;
        }
        return ran;
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<Task> m_tasks;  // posted, not yet in a turn
    // The current turn's tasks, from m_turnNext on not yet run; the loop's own thread only (and
    // DropWork at unload, when no turn is under way).
    std::vector<Task> m_turn;
    size_t m_turnNext = 0;
    int m_turnDepth = 0;  // turns under way (a callback may pump); the loop's own thread only
    std::vector<std::function<void()>> m_atTurnEnd;  // the loop's own thread only
    std::map<uint32_t, Timer> m_timers;
    std::set<std::pair<uint64_t, uint32_t>> m_timersByDue;  // (due, id) of each of m_timers
    uint32_t m_nextTimerId = 1;
    uint64_t m_wakeGeneration = 0;
    bool m_quit = false;
    int m_running = 0;  // Run calls under way
};

struct LoopRegistry {
    std::mutex lock;
    std::set<Loop*> loops;
};

LoopRegistry& Registry() {
    static auto* registry = tavrin::FreedLast(new LoopRegistry());
    return *registry;
}

Loop* Registered(Loop* loop) {
    std::lock_guard<std::mutex> guard(Registry().lock);
    Registry().loops.insert(loop);
    return loop;
}

Loop& MainLoop() {
    // Freed last: tasks may still be posted while the library unloads.
    static Loop* loop = Registered(tavrin::FreedLast(new Loop()));
    return *loop;
}

// The loop of a thread other than the main one, destroyed with its thread.
struct ThreadLoop {
    Loop* loop = Registered(new Loop());
    ~ThreadLoop() {
        {
            std::lock_guard<std::mutex> guard(Registry().lock);
            Registry().loops.erase(loop);
        }
        delete loop;
    }
};

Loop& CurrentLoop() {
    if (IsMainThread()) return MainLoop();
    thread_local ThreadLoop own;
    return *own.loop;
}

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == MainThreadId(); }

void PostToMainLoop(std::function<void()> fn) { MainLoop().Post(std::move(fn)); }
void PostCallsToMainLoop(const MainLoopCall* calls, size_t count) { MainLoop().PostCalls(calls, count); }

uint32_t SetTimer(uint32_t elapseMs, std::function<void(uint32_t)> fn) {
    return CurrentLoop().AddTimer(elapseMs, std::move(fn));
}

bool KillTimer(uint32_t id) { return CurrentLoop().RemoveTimer(id); }

void CallAtTurnEnd(std::function<void()> fn) { CurrentLoop().CallAtTurnEnd(std::move(fn)); }

void RunLoop() { CurrentLoop().Run(); }
void QuitLoop() { MainLoop().Quit(); }
int PumpLoop(uint32_t timeoutMs) { return CurrentLoop().Pump(timeoutMs); }

namespace detail {
void WakeAllLoops() {
    std::lock_guard<std::mutex> guard(Registry().lock);
    for (Loop* loop : Registry().loops) loop->BumpGeneration();
}

void DropMainLoopWork() { MainLoop().DropWork(); }
}  // namespace detail

}  // namespace platform
