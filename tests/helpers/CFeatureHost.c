/* A host written in C that loads its own module (tests/helpers/FeatureModule.cpp, linked against
 * libqxvannic.so) with dlopen, uses the library through it and unloads both with dlclose.
 *
 *   cycle MODULE ROUNDS URL DBFILE DNSSERVER: each round loads, makes an API request to URL, opens,
 *     writes and closes DBFILE, looks a name up at DNSSERVER, runs a timer and the event bus, and
 *     unloads. Each unload takes the library out of memory; after the first rounds (which leave
 *     the other libraries' process-wide state), descriptors, threads, mappings and the heap stay
 *     as they were.
 *   leave MODULE WHAT ARGUMENT: loads, leaves work under way (qxm_leave_WHAT: transfer, writes,
 *     look_up) and unloads at once. The unload must come back, take the library out of memory
 *     and leave no thread of it: a thread left would run code that is gone.
 *
 * Prints one line per finding and exits 0 when all hold. */
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

#include "CHostChecks.h"

enum { kWarmUpRounds = 5 };
/* Over all rounds measured; a load that keeps 200 bytes of its own goes past it in 40. */
static const long kHeapGrowthAllowed = 8192;
/* Anonymous mappings come and go with the C library's arenas; one kept per load adds up. */
static const int kMappingGrowthAllowed = 8;

static void* Load(const char* module) {
    void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (!handle) printf("FAILED dlopen: %s\n", dlerror());
    return handle;
}

static void* Entry(void* module, const char* name) {
    void* entry = dlsym(module, name);
    if (!entry) printf("FAILED dlsym: %s\n", dlerror());
    return entry;
}

typedef int (*TextEntry)(const char*);
typedef int (*PlainEntry)(void);

static int RunText(void* module, const char* name, const char* argument) {
    TextEntry entry = (TextEntry)Entry(module, name);
    return entry ? entry(argument) : -1;
}

static int RunPlain(void* module, const char* name) {
    PlainEntry entry = (PlainEntry)Entry(module, name);
    return entry ? entry() : -1;
}

static void* Nothing(void* argument) { return argument; }

/* Sanitizers start helper threads with the first thread: let them come before counting. */
static int ThreadCount(void) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, Nothing, NULL) == 0) pthread_join(thread, NULL);
    return EntryCount("/proc/self/task");
}

static int Cycle(const char* module, int rounds, const char* url, const char* dbFile, const char* dnsServer) {
    const char* library = "libqxvannic.so";
    long heapBase = 0;
    int descriptorBase = 0, threadBase = 0, mappingBase = 0;
    for (int round = 1; round <= rounds; ++round) {
        void* handle = Load(module);
        if (!handle) return 1;
        const bool used = RunText(handle, "qxm_http_get", url) == 0 && RunText(handle, "qxm_database", dbFile) == 0 &&
                          RunText(handle, "qxm_look_up", dnsServer) == 0 && RunPlain(handle, "qxm_timer") == 0 &&
                          RunPlain(handle, "qxm_event_bus") == 0;
        if (!used) Check(false, "every feature used", round);
        if (dlclose(handle) != 0) Check(false, "dlclose", round);
        bool mapped = true;
        const int mappings = Mappings(library, &mapped);
        if (mapped) Check(false, "unloaded: the library is no longer mapped", round);
        if (round == kWarmUpRounds) {
            heapBase = (long)mallinfo2().uordblks;
            descriptorBase = EntryCount("/proc/self/fd");
            threadBase = ThreadCount();
            mappingBase = mappings;
        } else if (round > kWarmUpRounds) {
            if (EntryCount("/proc/self/fd") != descriptorBase) Check(false, "no descriptor left", round);
            if (ThreadCount() != threadBase) Check(false, "no thread left", round);
        }
    }
    if (__sanitizer_get_current_allocated_bytes) {
        /* Its allocator maps and keeps memory of its own as threads come and go. */
        Check(true, "unloads free what their loads allocated: left to the sanitizer's leak check", rounds);
    } else {
        bool mapped = true;
        const int mappingGrowth = Mappings(library, &mapped) - mappingBase;
        printf("mappings added over %d rounds: %d\n", rounds - kWarmUpRounds, mappingGrowth);
        Check(mappingGrowth <= kMappingGrowthAllowed, "no mapping left", rounds);
        const long growth = (long)mallinfo2().uordblks - heapBase;
        printf("heap growth over %d rounds: %ld bytes\n", rounds - kWarmUpRounds, growth);
        Check(growth <= kHeapGrowthAllowed, "unloads free what their loads allocated", rounds);
    }
    return g_ok ? 0 : 1;
}

static int Leave(const char* module, const char* what, const char* argument) {
    const int threadsBefore = ThreadCount();
    void* handle = Load(module);
    if (!handle) return 1;
    char name[64];
    snprintf(name, sizeof name, "qxm_leave_%s", what);
    Check(RunText(handle, name, argument) == 0, "work left under way", 1);
    Check(dlclose(handle) == 0, "dlclose came back", 1);
    Check(!Mapped("libqxvannic.so"), "unloaded: the library is no longer mapped", 1);
    Check(ThreadCount() == threadsBefore, "no thread of the library left", 1);
    /* A thread left in the library's code would have met the unmapped pages by now. */
    usleep(300 * 1000);
    Check(true, "the host lives on", 1);
    return g_ok ? 0 : 1;
}

int main(int argc, char** argv) {
    RunWithoutMallocCache(argv);
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 7 && strcmp(argv[1], "cycle") == 0) return Cycle(argv[2], atoi(argv[3]), argv[4], argv[5], argv[6]);
    if (argc == 5 && strcmp(argv[1], "leave") == 0) return Leave(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: %s cycle MODULE ROUNDS URL DBFILE DNSSERVER | leave MODULE WHAT ARGUMENT\n", argv[0]);
    return 2;
}
