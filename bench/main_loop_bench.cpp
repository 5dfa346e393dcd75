// One turn of the main loop that runs one posted task, beside TIMERS idle timers (due in a day):
// the cost of a turn must not grow with the timers that are not due.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/MessageLoop.h"

namespace {

void TurnBesideIdleTimers(benchmark::State& state) {
    std::vector<uint32_t> timers;
    for (int64_t i = 0; i < state.range(0); ++i) timers.push_back(platform::SetTimer(86400000, [](uint32_t) {}));
    int ran = 0;
    for (auto _ : state) {
        platform::PostToMainLoop([&ran] { ++ran; });
        platform::PumpLoop(0);
    }
    benchmark::DoNotOptimize(ran);
    for (const uint32_t id : timers) platform::KillTimer(id);
}
BENCHMARK(TurnBesideIdleTimers)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
