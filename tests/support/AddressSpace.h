#pragma once

#include <cstddef>

// Limits this process's address space to what it maps now plus headroom bytes, so that the next
// large allocation fails; false when the limit cannot be set.
bool LimitAddressSpaceToHeadroom(size_t headroom);
