#pragma once

#include <cstdint>

#include "tavrin/Export.h"
#include "tavrin/ProtoValue.h"

// Process-wide client ids, a store of parked values and a clock kept in server seconds.
namespace CommonUtils {

// Returns the counter's current value, then adds 1 (the first id is 1; after 4294967295 comes 0).
QXVANNIC_API unsigned GenClientId();

// Parks a copy of the value under id (0 draws one) and returns the id used. An entry already
// under that id is overwritten.
QXVANNIC_API unsigned PushProtoValue(const ProtoValue& value, unsigned id = 0);
// A copy of the value parked under id, or null.
QXVANNIC_API ProtoValue GetProtoValue(unsigned id);
// As GetProtoValue; an entry whose value is not null is removed.
QXVANNIC_API ProtoValue PopProtoValue(unsigned id);

// Sets the server time in seconds (0: unset) and takes the tick count as its base.
QXVANNIC_API void SetServerTime(unsigned seconds);
// Adds the whole seconds passed since the base tick; the base moves to now only when at least
// one second was added.
QXVANNIC_API void UpdateServerTime();
// The server seconds, or the calendar time (low 32 bits) while unset.
QXVANNIC_API unsigned GetServerTime();
// Milliseconds since 1970-01-01 UTC.
QXVANNIC_API uint64_t GetCurrentTimeMS();

namespace detail {
// Test seam: the value the next draw returns.
void SetNextClientId(unsigned id);
}

}  // namespace CommonUtils
