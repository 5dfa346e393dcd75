#include "tavrin/UnloadOrder.h"

#include <atomic>

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* library);
extern "C" void* __dso_handle;

namespace tavrin::detail {
namespace {

std::atomic<bool> g_globalsDestroyed{false};

// Registered before any global is constructed, so it runs after every global's destructor.
__attribute__((constructor(kFreeLastPriority))) void NoteGlobalsEnd() {
    __cxa_atexit([](void*) { g_globalsDestroyed.store(true); }, nullptr, &__dso_handle);
}

struct Entry {
    void (*free)(void*);
    void* object;
    Entry* next;
};

// Latest first; constant-initialised, so it is there before any constructor and has no
// destructor of its own.
std::atomic<Entry*> g_freedLast{nullptr};

__attribute__((destructor(kFreeLastPriority))) void FreeLastObjects() {
    for (Entry* entry = g_freedLast.exchange(nullptr); entry;) {
        Entry* const next = entry->next;
        entry->free(entry->object);
        delete entry;
        entry = next;
    }
}

}  // namespace

bool GlobalsDestroyed() { return g_globalsDestroyed.load(); }

void FreeLast(void (*free)(void*), void* object) {
    auto* entry = new Entry{free, object, g_freedLast.load(std::memory_order_relaxed)};
    while (!g_freedLast.compare_exchange_weak(entry->next, entry, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
}

}  // namespace tavrin::detail
