#include "tavrin/MainThreadTask.h"

#include "platform/MessageLoop.h"

void RunMainThreadTask(const CRefPtr<MainThreadTaskBase>& task) { task->Run(); }

void callOnMainThreadImpl(MainThreadFunc func, const CRefPtr<MainThreadTaskBase>& task) {
    // The queued function holds the library's reference until it has run and is destroyed.
    platform::PostToMainLoop([func, held = task]() { func(held); });
}

void RunMainLoop() { platform::RunLoop(); }
void QuitMainLoop() { platform::QuitLoop(); }
int PumpMainLoop(unsigned timeoutMs) { return platform::PumpLoop(timeoutMs); }
bool IsMainThread() { return platform::IsMainThread(); }
