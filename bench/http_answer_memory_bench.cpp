// Peak memory of one large API answer: the process's peak resident size (VmHWM, reset before
// the request) while a 256 MiB answer reaches its callback, over the body's size. Announced
// (Content-Length) and chunked bodies. The server streams from a file in 1 MiB pieces, so its
// own memory stays small.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "qxvannic/http/HttpCommand.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/MainThreadTask.h"
#include "tests/support/HttpTestServer.cpp"

namespace {

constexpr uint64_t kBody = 256ull << 20;

// A field of /proc/self/status in KiB.
uint64_t StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return std::stoull(line.substr(prefix.size()));
    }
    return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Outcome {
    bool done = false;
    size_t size = 0;
    int code = -1;
};

void OnAnswer(void* user, const std::string& body, int, int code) {
    auto* outcome = static_cast<Outcome*>(user);
    outcome->size = body.size();
    outcome->code = code;
    outcome->done = true;
}

void AnswerPeak(benchmark::State& state) {
    const bool chunked = state.range(0) != 0;
    Logger::SetLogFile(L"");
    const std::string file = "/tmp/qxbench-answer-" + std::to_string(getpid());
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, 'm');
        for (uint64_t n = 0; n < kBody; n += block.size()) out << block;
    }
    HttpTestServer server;
    TestHttpReply reply;
    reply.bodyFile = file;
    reply.chunked = chunked;
    reply.trickleBytes = 1 << 20;
    server.Route("/big", reply);
    CHttpBase::SetMaxMemoryBody(1ull << 30);
    CHttpCommand::InitGlobalCommand();
    double peakMiB = 0;
    for (auto _ : state) {
        Outcome outcome;
        const uint64_t before = StatusKiB("VmRSS");
        ResetPeak();
        {
            CHttpCommand command;
            command.HttpGet(CodeConversion::s2t(server.Url("/big")), &OnAnswer, &outcome, false);
            while (!outcome.done) PumpMainLoop(50);
        }
        peakMiB = (StatusKiB("VmHWM") - before) / 1024.0;
        if (outcome.code != 0 || outcome.size != kBody) state.SkipWithError("the answer did not arrive whole");
    }
    CHttpCommand::UnInitGlobalCommand();
    std::remove(file.c_str());
    state.counters["peak_MiB"] = peakMiB;
    state.counters["peak_per_body"] = peakMiB / (kBody >> 20);
}

}  // namespace

BENCHMARK(AnswerPeak)->Arg(0)->Arg(1)->ArgName("chunked")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
