#include "tavrin/UnloadOrder.h"

#include <atomic>

namespace tavrin::detail {
namespace {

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

void FreeLast(void (*free)(void*), void* object) {
    auto* entry = new Entry{free, object, g_freedLast.load(std::memory_order_relaxed)};
    while (!g_freedLast.compare_exchange_weak(entry->next, entry, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
}

}  // namespace tavrin::detail
