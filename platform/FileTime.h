#pragma once

#include <cstdint>

// A file time: 100-nanosecond units since 1601-01-01 UTC, in two 32-bit halves.
struct FILETIME {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
};
