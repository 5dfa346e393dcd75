#include "qxvannic/CommonUtilsIds.h"

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/Clock.h"

namespace CommonUtils {
namespace {

std::atomic<unsigned> g_nextClientId{1};

// Parked values. Calls may come from any host thread, so the map is locked.
struct ParkingStore {
    std::mutex lock;
    std::map<unsigned, ProtoValue> values;
};

ParkingStore& Store() {
    static ParkingStore store;
    return store;
}

// Server seconds (0: unset) and the tick they were last set or advanced at.
struct ServerClock {
    std::mutex lock;
    uint32_t seconds = 0;
    uint32_t baseTick = platform::GetTickCount();
};

ServerClock& Clock() {
    static ServerClock clock;
    return clock;
}

// The store and the clock exist from load on, so the clock's base is the load tick.
[[maybe_unused]] const bool g_createdAtLoad = (Store(), Clock(), true);

}  // namespace

unsigned GenClientId() {
    return g_nextClientId.fetch_add(1);
}

unsigned PushProtoValue(const ProtoValue& value, unsigned id) {
    if (id == 0) id = GenClientId();
    ParkingStore& store = Store();
    std::lock_guard<std::mutex> guard(store.lock);
    store.values[id] = value;
    return id;
}

ProtoValue GetProtoValue(unsigned id) {
    ParkingStore& store = Store();
    std::lock_guard<std::mutex> guard(store.lock);
    auto it = store.values.find(id);
    return it == store.values.end() ? ProtoValue::null : it->second;
}

ProtoValue PopProtoValue(unsigned id) {
    ParkingStore& store = Store();
    std::lock_guard<std::mutex> guard(store.lock);
    auto it = store.values.find(id);
    if (it == store.values.end()) return ProtoValue::null;
    ProtoValue value = it->second;
    // A parked null stays until a push under the same id overwrites it.
    if (value != ProtoValue::null) store.values.erase(it);
    return value;
}

void SetServerTime(unsigned seconds) {
    ServerClock& clock = Clock();
    std::lock_guard<std::mutex> guard(clock.lock);
    clock.seconds = seconds;
    clock.baseTick = platform::GetTickCount();
}

void UpdateServerTime() {
    ServerClock& clock = Clock();
    std::lock_guard<std::mutex> guard(clock.lock);
    if (clock.seconds == 0) return;
    const uint32_t now = platform::GetTickCount();
    const uint32_t elapsed = (now - clock.baseTick) / 1000;
    if (elapsed == 0) return;
    clock.seconds += elapsed;
    clock.baseTick = now;
}

unsigned GetServerTime() {
    ServerClock& clock = Clock();
    {
        std::lock_guard<std::mutex> guard(clock.lock);
        if (clock.seconds != 0) return clock.seconds;
    }
    return static_cast<unsigned>(static_cast<uint64_t>(std::time(nullptr)));
}

uint64_t GetCurrentTimeMS() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec / 1000000);
}

namespace detail {
void SetNextClientId(unsigned id) {
    g_nextClientId.store(id);
}
}  // namespace detail

}  // namespace CommonUtils
