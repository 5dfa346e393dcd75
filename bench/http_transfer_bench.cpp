// Transfers over loopback against the curl tool, in the same run:
//  - Download1GiB: `qxhost download` and `curl -o` fetch one 1 GiB file into /dev/null (so the
//    disk's write-back does not decide); times and their ratio.
//  - ManySmall: 5000 GETs with 10 running through CCurlWorkshop + CHttpMgr, and
//    `curl --parallel --parallel-max 10` over the same URLs; requests per second of each.
// The server is the scripted test server (sendfile for file bodies, one thread per connection).
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "SmallGetTask.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpBase.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/BufferStream.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/MainThreadTask.h"
#include "tests/support/HttpTestServer.cpp"

// Both benchmarks start curl as a child process through Run, then the library's side, against the
// one HttpTestServer that Bench owns, and sum the wall seconds of each side separately. The large
// download starts the sample host as a second child, while the small requests run in this process:
// tasks queue in a CHttpMgr and the main loop is pumped until each has counted itself off.
// Failures are counted inside the loops and reported as one error after them. The children inherit
// this process's environment through environ.
extern char** environ;

namespace {

// 2^30 bytes are 1024 MiB, which is where the 1024.0 in the MiBps counters comes from.
constexpr uint64_t kGiB = 1ull << 30;
constexpr int kSmallRequests = 5000;
constexpr int kParallel = 10;

std::string TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxbench-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : "/tmp";
}

// Found relative to this executable, not the working directory: /b/bench/x gives
// /b/bench/../examples/qxhost/qxhost.
std::string QxhostPath() {
    char self[PATH_MAX] = {};
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../examples/qxhost/qxhost";
}

// Runs the program quietly; returns its exit status and adds its wall time to seconds.
int Run(const std::vector<std::string>& args, double& seconds) {
    // The pointers borrow the strings in args, which stay alive until the child has been waited
    // for.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // Kept at -1 when the spawn fails. Its low seven bits are then not zero, so WIFEXITED is false
    // and Run returns -1, which callers count as a failure.
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HttpTestServer::Options Unrecorded() {
    HttpTestServer::Options options;
    options.record = false;
    return options;
}

struct Bench {
    Bench() : folder(TempDir()), server(Unrecorded()) {
        Logger::SetLogFile(L"");
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        unsetenv("all_proxy");
        server.Route("/small", TestHttpReply::Text(200, std::string(256, 's')));
    }
    ~Bench() {
        std::remove((folder + "/big.bin").c_str());
        rmdir(folder.c_str());
    }
    std::string folder;
    HttpTestServer server;
};

void Download1GiB(benchmark::State& state) {
    Bench bench;
    const std::string source = bench.folder + "/big.bin", out = "/dev/null";
    {
        const int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kGiB)) != 0) state.SkipWithError("cannot make the file");
        close(fd);
    }
    TestHttpReply reply;
    reply.bodyFile = source;
    bench.server.Route("/big.bin", reply);
    const std::string url = bench.server.Url("/big.bin");
    double qx = 0, curl = 0;
    int failures = 0;
    for (auto _ : state) {
        double both = 0;
        failures += Run({"curl", "-s", "-o", out, url}, both) != 0;
        curl += both;
        double mine = 0;
        failures += Run({QxhostPath(), "download", url, out}, mine) != 0;
        qx += mine;
        state.SetIterationTime(both + mine);
    }
    if (failures) state.SkipWithError("a download failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["qxhost_s"] = qx / n;
    state.counters["curl_s"] = curl / n;
    state.counters["qxhost_over_curl"] = qx / curl;
    state.counters["qxhost_MiBps"] = 1024.0 * n / qx;
    state.counters["curl_MiBps"] = 1024.0 * n / curl;
}

void ManySmall(benchmark::State& state) {
    Bench bench;
    std::vector<std::string> urls;
    for (int i = 0; i < kSmallRequests; ++i) urls.push_back(bench.server.Url("/small?n=" + std::to_string(i)));
    const std::string config = bench.folder + "/urls.txt";
    {
        std::ofstream out(config);
        // curl pairs each url with an output, so every URL needs its own output line or its body
        // would go to standard output.
        for (const auto& url : urls) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    double qx = 0, curl = 0;
    int failures = 0;
    for (auto _ : state) {
        failures += Run({"curl", "-s", "--parallel", "--parallel-max", std::to_string(kParallel), "-K", config}, curl) != 0;

        CCurlWorkshop workshop;
        workshop.Init();
        workshop.StartThread();
        CHttpMgr mgr;
        mgr.SetMaxRunningCount(kParallel);
        int left = kSmallRequests;
        std::vector<std::unique_ptr<SmallGet>> tasks;
        // The workshop thread is already running here, so its start is not timed, while curl's
        // time includes launching its process.
        const auto start = std::chrono::steady_clock::now();
        for (const auto& url : urls) {
            tasks.push_back(std::make_unique<SmallGet>(&workshop, &mgr, &left));
            tasks.back()->SetUrl(CodeConversion::s2t(url));
            tasks.back()->AddToMgr(&mgr);
        }
        while (left > 0) PumpMainLoop(10);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        qx += seconds;
        for (const auto& t : tasks) failures += t->ok ? 0 : 1;
        // The tasks hold pointers to the workshop, the manager and left, so they are destroyed
        // before the shutdown below.
        tasks.clear();
        workshop.StopThread();
        workshop.UnInit();
        // With the worker stopped, this runs what it had already posted to the main loop, until
        // nothing is left, before the manager exits.
        while (PumpMainLoop(10) > 0) {
        }
        mgr.Exit();
        state.SetIterationTime(seconds);
    }
    std::remove(config.c_str());
    if (failures) state.SkipWithError("a request failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["qx_req_per_s"] = kSmallRequests * n / qx;
    state.counters["curl_req_per_s"] = kSmallRequests * n / curl;
    // The request counts cancel out, leaving the inverse time ratio: curl at 2 s and the library
    // at 1 s gives 2, so here above 1 means the library is faster.
    state.counters["qx_over_curl_rate"] = curl / qx;
}

}  // namespace

BENCHMARK(Download1GiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ManySmall)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
