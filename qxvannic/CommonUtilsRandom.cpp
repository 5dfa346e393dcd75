/*
 * Steps a 32-bit linear congruential state, wrapping modulo 2^32, and returns its bits 16 to 30.
 */
#include "qxvannic/CommonUtilsRandom.h"

namespace CommonUtils::detail {
namespace {
// A thread that never seeds gets the sequence of SeedRandom(1), which begins with 41.
thread_local uint32_t t_state = 1;
}

void SeedRandom(uint32_t seed) {
    t_state = seed;
}

int NextRandom() {
    t_state = t_state * 214013u + 2531011u;
    return static_cast<int>((t_state >> 16) & kRandMax);
}

}  // namespace CommonUtils::detail
