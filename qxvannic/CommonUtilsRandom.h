#pragma once

#include <cstdint>

// The run-time library's small pseudo-random generator: srand/rand with values 0..0x7FFF.
// Its state is per thread, as in that run-time library.
namespace CommonUtils::detail {

constexpr int kRandMax = 0x7FFF;

void SeedRandom(uint32_t seed);
int NextRandom();

}  // namespace CommonUtils::detail
