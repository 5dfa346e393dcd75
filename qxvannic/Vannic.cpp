#include "qxvannic/Vannic.h"

#include <curl/curl.h>

#include "platform/LastError.h"
#include "platform/MessageLoop.h"
#include "qxvannic/http/HostTable.h"
#include "qxvannic/http/HttpCommand.h"
#include "qxvannic/http/HttpMgr.h"
#include "qxvannic/nettools/NetToolThread.h"
#include "tavrin/FileLogger.h"
#include "tavrin/SimpleThread.h"
#include "tavrin/UnloadOrder.h"

namespace {

const wchar_t kSource[] = L"Vannic";
constexpr uint32_t kTimerPeriodMs = 500;

// Process-wide, touched only on the loading thread.
bool g_initialised = false;
uint32_t g_timerId = 0;
int32_t g_timerTicks = 0;

// The load and unload notifications of the library. Unloading comes after the destructors of
// globals and singletons, which stop the library's threads, and before the objects it still
// uses are freed; main-loop work that can never run now is dropped.
__attribute__((constructor)) void VannicProcessAttach() { InitVannic(); }
// At dlclose this runs first, before any global or singleton goes. A host may unload with work
// still under way: the global command machinery is taken down, the diagnostic tasks cancelled,
// and every worker thread still in a run is stopped, so that no thread runs the library's code
// once it is unmapped. At process exit it runs after the globals' destructors and leaves the
// threads to end with the process.
__attribute__((destructor)) void VannicUnloadBegins() {
    if (tavrin::detail::GlobalsDestroyed()) return;
    CHttpCommand::UnInitGlobalCommand();
    if (CNetToolThread* tools = CSingleton<CNetToolThread>::ExistingInstance()) tools->CancelAllTask();
    tavrin::detail::StopRunningThreads();
}
__attribute__((destructor(tavrin::kUnloadStepsPriority))) void VannicProcessDetach() {
    UnInitVannic();
    platform::detail::DropMainLoopWork();
}

}  // namespace

bool InitVannic() {
    if (g_initialised) return true;
    g_initialised = true;
    curl_global_init(CURL_GLOBAL_ALL);
    if (g_timerId == 0) {
        // On failure the id stays 0 and loading still succeeds; ReInitVannic then tries again,
        // while a running timer is kept.
        g_timerId = platform::SetTimer(kTimerPeriodMs, &VannicTimerProc);
        if (g_timerId == 0) QXLOG(0, kSource, L"Init Vannic SetTimer1 Failed %d", platform::GetLastError());
    }
    RegisterBuiltinImageHosts();
    return true;
}

bool UnInitVannic() {
    if (!g_initialised) return true;
    if (g_timerId != 0) {
        platform::KillTimer(g_timerId);
        g_timerId = 0;
    }
    curl_global_cleanup();
    g_initialised = false;
    return true;
}

void ReInitVannic() {
    g_initialised = false;
    InitVannic();
}

void VannicTimerProc(uint32_t timerId) {
    (void)timerId;
    // Counting starts at 0, so ticks 0, 2, 4 check time-outs: once in 1000 ms.
    if (g_timerTicks % 2 == 0 && CHttpCommand::_theCommandQueuePtr) CHttpCommand::_theCommandQueuePtr->CheckTimeout();
    if (CHttpCommand::_theCommandQueuePtr) CHttpCommand::_theCommandQueuePtr->CheckRetryPending();
    ++g_timerTicks;
}

uint32_t VannicTimerId() { return g_timerId; }

int32_t VannicTimerTickCount() { return g_timerTicks; }
