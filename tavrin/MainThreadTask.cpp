#include "tavrin/MainThreadTask.h"

#include "platform/MessageLoop.h"

void RunMainThreadTask(const CRefPtr<MainThreadTaskBase>& task) { task->Run(); }

namespace {
// The queued call holds the library's reference to the task (no block of its own): released
// after the task has run, or unrun when the loop's work is dropped at unload.
void RunHeldTask(void* context, uint64_t func) {
    const auto task = CRefPtr<MainThreadTaskBase>::Adopt(static_cast<MainThreadTaskBase*>(context));
    reinterpret_cast<MainThreadFunc>(static_cast<uintptr_t>(func))(task);
}

void DropHeldTask(void* context) { static_cast<MainThreadTaskBase*>(context)->Release(); }

platform::MainLoopCall Held(MainThreadFunc func, const CRefPtr<MainThreadTaskBase>& task) {
    task->AddRef();
    return platform::MainLoopCall{&RunHeldTask, &DropHeldTask, task.get(), reinterpret_cast<uintptr_t>(func)};
}
}  // namespace

void callOnMainThreadImpl(MainThreadFunc func, const CRefPtr<MainThreadTaskBase>& task) {
    const platform::MainLoopCall call = Held(func, task);
    platform::PostCallsToMainLoop(&call, 1);
}

void callOnMainThreadAll(MainThreadFunc func, const std::vector<CRefPtr<MainThreadTaskBase>>& tasks) {
    std::vector<platform::MainLoopCall> calls;
    calls.reserve(tasks.size());
    for (const auto& task : tasks) calls.push_back(Held(func, task));
    platform::PostCallsToMainLoop(calls.data(), calls.size());
}

void RunMainLoop() { platform::RunLoop(); }
void QuitMainLoop() { platform::QuitLoop(); }
int PumpMainLoop(unsigned timeoutMs) { return platform::PumpLoop(timeoutMs); }
bool IsMainThread() { return platform::IsMainThread(); }
