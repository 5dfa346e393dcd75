/* A host written in C (no C++ run time of its own) that loads and unloads libqxvannic.so
 * (argv[1]) many times. Each load must start afresh (the first client id is 1); each unload
 * must take the library out of memory and keep no descriptor, also after the log file was
 * written, and free what the load allocated: after the first loads (which leave the other
 * libraries' process-wide state), the heap stays within a small constant. The C library's count
 * is exact only without its per-thread cache of freed blocks, so the probe starts itself again
 * with the cache off. Prints one line per finding and exits 0 when all hold. */
#include <dlfcn.h>
#include <malloc.h>
#include <wchar.h>

#include "CHostChecks.h"

enum { kRounds = 20, kWarmUpRounds = 5 };
/* Over all rounds measured; a load used to keep 1.5 KB of its own each time. */
static const long kHeapGrowthAllowed = 4096;

/* Calls that reach the library's other process-wide state, which each unload must free too. */
static const char* const kStateReachers[] = {
    "_ZN11CommonUtils10GetAppPathB5cxx11Ev", /* the program's folders and executable path */
    "_ZN8platform14IsWow64ProcessEv",        /* the system's description */
    "_ZN8platform19ElevationQueryCountEv",   /* the security state */
    "_ZN8platform8shellspy5ClearEv",         /* the shell's record of calls */
};
typedef void (*StateReacher)(void);
typedef bool (*IsWindowMinimizedFunction)(unsigned long); /* the desktop */

typedef unsigned (*GenClientIdFunction)(void);
/* CommonUtils::RunProcess(app, command line, information, folder, hide, wait, close process) */
typedef int (*RunProcessFunction)(const wchar_t*, const wchar_t*, void*, const wchar_t*, bool, unsigned, bool);

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    RunWithoutMallocCache(argv);
    const char* path = argv[1];
    const int descriptorsBefore = EntryCount("/proc/self/fd");
    long heapAfterWarmUp = 0;
    for (int round = 1; round <= kRounds; ++round) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            printf("FAILED dlopen: %s\n", dlerror());
            return 1;
        }
        GenClientIdFunction genClientId = (GenClientIdFunction)dlsym(library, "_ZN11CommonUtils11GenClientIdEv");
        RunProcessFunction runProcess = (RunProcessFunction)dlsym(
            library, "_ZN11CommonUtils10RunProcessEPKwS1_PN8platform18ProcessInformationES1_bjb");
        if (!genClientId || !runProcess) {
            printf("FAILED dlsym: %s\n", dlerror());
            return 1;
        }
        Check(genClientId() == 1, "load steps ran: the first client id is 1", round);
        for (size_t i = 0; i < sizeof kStateReachers / sizeof kStateReachers[0]; ++i) {
            StateReacher reach = (StateReacher)dlsym(library, kStateReachers[i]);
            if (!reach) {
                printf("FAILED dlsym: %s\n", dlerror());
                return 1;
            }
            reach();
        }
        IsWindowMinimizedFunction isWindowMinimized =
            (IsWindowMinimizedFunction)dlsym(library, "_ZN8platform17IsWindowMinimizedEm");
        Check(isWindowMinimized && !isWindowMinimized(0), "no window 0", round);
        /* Writes a log line, which opens the log file. */
        Check(runProcess(L"C:\\bin\\true", L"true", NULL, NULL, false, 10000, true) == 0, "child ran", round);
        Check(dlclose(library) == 0, "dlclose", round);
        Check(dlopen(path, RTLD_NOW | RTLD_NOLOAD) == NULL && !Mapped(path), "unloaded: no longer mapped", round);
        Check(EntryCount("/proc/self/fd") == descriptorsBefore, "no descriptor of the library left", round);
        if (round == kWarmUpRounds) heapAfterWarmUp = (long)mallinfo2().uordblks;
    }
    if (__sanitizer_get_current_allocated_bytes) {
        Check(true, "unloads free what their loads allocated: left to the sanitizer's leak check", kRounds);
    } else {
        const long growth = (long)mallinfo2().uordblks - heapAfterWarmUp;
        printf("heap growth over %d loads: %ld bytes\n", kRounds - kWarmUpRounds, growth);
        Check(growth <= kHeapGrowthAllowed, "unloads free what their loads allocated", kRounds);
    }
    return g_ok ? 0 : 1;
}
