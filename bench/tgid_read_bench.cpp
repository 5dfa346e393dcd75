// ReadTgid over a file of one long line (read in pieces of 1023 characters) at 1, 4 and 16 MiB:
// the time per read should grow with the size, not with its square.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/DriveMap.h"
#include "qxvannic/CommonUtilsIdentity.h"

namespace {

void ReadOneLongLine(benchmark::State& state) {
    char folder[] = "/tmp/qxbench-XXXXXX";
    const std::string root = mkdtemp(folder);
    platform::MapDrive(L'B', root);
    std::ofstream(root + "/tgid.txt", std::ios::binary) << std::string(static_cast<size_t>(state.range(0)) << 20, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(CommonUtils::ReadTgid(L"B:\\tgid.txt"));
    unlink((root + "/tgid.txt").c_str());
    rmdir(root.c_str());
    platform::MapDrive(L'B', "");
}

}  // namespace

BENCHMARK(ReadOneLongLine)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
