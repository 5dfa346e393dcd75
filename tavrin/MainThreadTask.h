#pragma once

#include <tuple>
#include <utility>
#include <vector>

#include "tavrin/RefPtr.h"

// Base of every main-thread task: reference-counted, Run performs it.
class QXVANNIC_API MainThreadTaskBase : public CRefThreadSafeBase<MainThreadTaskBase> {
public:
    virtual void Run() = 0;
    ~MainThreadTaskBase() override = default;
};

namespace tavrin::detail {
// The stored copies, one member per argument in order. Members are destroyed in reverse order
// of declaration, so the last copy is destroyed first.
template <class... S>
struct StoredArgs {
    template <class Callback, class... Done>
    void Call(Callback callback, Done&... done) { callback(done...); }
};
template <class S, class... Rest>
struct StoredArgs<S, Rest...> {
    template <class A, class... As>
    explicit StoredArgs(A&& a, As&&... as) : head(std::forward<A>(a)), tail(std::forward<As>(as)...) {}
    template <class Callback, class... Done>
    void Call(Callback callback, Done&... done) { tail.Call(callback, done..., head); }

    S head;
    StoredArgs<Rest...> tail;
};

template <class Stored, class Params>
struct TaskShape;
template <class... S, class... P>
struct TaskShape<std::tuple<S...>, std::tuple<P...>> {
    using Callback = void (*)(P...);
    using Stored = StoredArgs<S...>;
};

template <class... Pairs>
struct SplitPairs {
    using Stored = std::tuple<>;
    using Params = std::tuple<>;
};
template <class S, class P, class... Rest>
struct SplitPairs<S, P, Rest...> {
    using Stored = decltype(std::tuple_cat(std::declval<std::tuple<S>>(),
                                           std::declval<typename SplitPairs<Rest...>::Stored>()));
    using Params = decltype(std::tuple_cat(std::declval<std::tuple<P>>(),
                                           std::declval<typename SplitPairs<Rest...>::Params>()));
};
}  // namespace tavrin::detail

// A task binding a plain callback to copies of its arguments. Template parameters come in
// pairs: the stored type, then the type the callback receives (e.g. CRefPtr<X>, const
// CRefPtr<X>&). Run passes the stored copies; the destructor frees them in reverse order.
template <class... Pairs>
class MainThreadTask : public MainThreadTaskBase {
    using Split = tavrin::detail::SplitPairs<Pairs...>;
    using Shape = tavrin::detail::TaskShape<typename Split::Stored, typename Split::Params>;

public:
    using Callback = typename Shape::Callback;
    using Stored = typename Shape::Stored;

    template <class... Args>
    explicit MainThreadTask(Callback callback, Args&&... args)
        : m_callback(callback), m_args(std::forward<Args>(args)...) {}

    void Run() override { m_args.Call(m_callback); }

private:
    Callback m_callback;
    Stored m_args;
};

template <class S1, class P1, class S2, class P2>
using MainThreadTask2 = MainThreadTask<S1, P1, S2, P2>;
template <class S1, class P1, class S2, class P2, class S3, class P3>
using MainThreadTask3 = MainThreadTask<S1, P1, S2, P2, S3, P3>;
template <class S1, class P1, class S2, class P2, class S3, class P3, class S4, class P4>
using MainThreadTask4 = MainThreadTask<S1, P1, S2, P2, S3, P3, S4, P4>;
template <class S1, class P1, class S2, class P2, class S3, class P3, class S4, class P4, class S5, class P5>
using MainThreadTask5 = MainThreadTask<S1, P1, S2, P2, S3, P3, S4, P4, S5, P5>;

using MainThreadFunc = void (*)(const CRefPtr<MainThreadTaskBase>&);

// The one trampoline handed to callOnMainThreadImpl: runs the task.
QXVANNIC_API void RunMainThreadTask(const CRefPtr<MainThreadTaskBase>& task);

// From any thread: keeps a reference to the task and later calls func with it on the main
// thread (in a later turn when called there), then drops the reference.
QXVANNIC_API void callOnMainThreadImpl(MainThreadFunc func, const CRefPtr<MainThreadTaskBase>& task);
// The same for each task in order, waking the main thread once.
QXVANNIC_API void callOnMainThreadAll(MainThreadFunc func, const std::vector<CRefPtr<MainThreadTaskBase>>& tasks);

// Builds a task and posts it with RunMainThreadTask; the poster's reference ends on return.
template <class Task, class... Args>
void PostMainThreadTask(typename Task::Callback callback, Args&&... args) {
    CRefPtr<MainThreadTaskBase> task(new Task(callback, std::forward<Args>(args)...));
    callOnMainThreadImpl(&RunMainThreadTask, task);
}

// The host's side of the main loop (the loop of the thread that loaded the library).
// RunMainLoop returns after QuitMainLoop (callable from any thread).
QXVANNIC_API void RunMainLoop();
QXVANNIC_API void QuitMainLoop();
// Runs what is due now, waiting up to timeoutMs for the first piece of work; returns how many
// tasks and timer callbacks ran. A callback's exception passes to the caller and leaves the
// tasks not yet run queued; a callback that pumps runs the rest of the current turn first.
QXVANNIC_API int PumpMainLoop(unsigned timeoutMs);
QXVANNIC_API bool IsMainThread();
