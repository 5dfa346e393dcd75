#include "tavrin/MainThreadTask.h"

#include "platform/MessageLoop.h"

void RunMainThreadTask(const CRefPtr<MainThreadTaskBase>& task) { task->Run(); }

namespace {
// The queued function owns one reference to the task and hands it on when it runs, so the
// reference goes once the task has run, even when it throws. Two plain pointers fit in
// std::function's own storage: a post allocates nothing more, on the posting thread, for the
// main thread to free. The main loop runs every function it queues and is never destroyed, so
// no reference is left behind.
std::function<void()> Bind(MainThreadFunc func, const CRefPtr<MainThreadTaskBase>& task) {
    MainThreadTaskBase* held = task.get();
    if (held) held->AddRef();
    return [func, held]() {
        const CRefPtr<MainThreadTaskBase> running(held);
        if (held) held->Release();  // the queued reference, now carried by running
        func(running);
    };
}
}  // namespace

void callOnMainThreadImpl(MainThreadFunc func, const CRefPtr<MainThreadTaskBase>& task) {
    platform::PostToMainLoop(Bind(func, task));
}

void callOnMainThreadAll(MainThreadFunc func, const std::vector<CRefPtr<MainThreadTaskBase>>& tasks) {
    std::vector<std::function<void()>> fns;
    fns.reserve(tasks.size());
    for (const auto& task : tasks) fns.push_back(Bind(func, task));
    platform::PostAllToMainLoop(std::move(fns));
}

void RunMainLoop() { platform::RunLoop(); }
void QuitMainLoop() { platform::QuitLoop(); }
int PumpMainLoop(unsigned timeoutMs) { return platform::PumpLoop(timeoutMs); }
bool IsMainThread() { return platform::IsMainThread(); }
