// Load time of the shared library beside libcurl's: one dlopen (RTLD_NOW) and dlclose per
// iteration, 200 of them. A figure counts only when the library really unloads between
// iterations (else it measures a reference count): "unloaded" reads 1 then.
#include <dlfcn.h>

#include <benchmark/benchmark.h>

namespace {

void LoadAndUnload(benchmark::State& state, const char* path) {
    for (auto _ : state) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            state.SkipWithError(dlerror());
            return;
        }
        dlclose(library);
    }
    void* stillLoaded = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    state.counters["unloaded"] = stillLoaded == nullptr;
    if (stillLoaded) dlclose(stillLoaded);
}

BENCHMARK_CAPTURE(LoadAndUnload, qxvannic, QX_LIBRARY_FILE)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadAndUnload, libcurl, "libcurl.so.4")->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
