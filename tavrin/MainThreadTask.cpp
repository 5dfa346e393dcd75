#include "tavrin/MainThreadTask.h"

#include "platform/MessageLoop.h"

void RunMainThreadTask(const CRefPtr<MainThreadTaskBase>& task) { task->Run(); }

namespace {
// The queued function holds the library's reference until it is destroyed: after it has run, or
// unrun when the loop's work is dropped at unload.
std::function<void()> Bind(MainThreadFunc func, const CRefPtr<MainThreadTaskBase>& task) {
    return [func, held = task]() { func(held); };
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
