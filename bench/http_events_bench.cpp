// The main thread's share of one small request, on one thread:
//  - RequestEvents: a worker-side batch of admission, finish and removal, posted and run through
//    the main loop to a listener that ignores them.
//  - HeaderBlock: the names and values of a web server's header block of nine lines.
//  - HeaderValue: the value the header event carries, built from the same block's text.
#include <string>

#include <benchmark/benchmark.h>

#include "qxvannic/http/CurlHttp.h"
#include "tavrin/MainThreadTask.h"

namespace {

class IgnoringListener : public CurlListener {
public:
    void didFinish(CCurlBase*, int) override {}
    void didReceiveDataOfLength(CCurlBase*, int) override {}
    void didSentDataOfLength(CCurlBase*, int) override {}
    void didRecvHeader(CCurlBase*, int, const ProtoValue&) override {}
    void didRemovedCurl(CCurlBase*, int) override {}
    void didAddCurl(CCurlBase*, int) override {}
    void OnPreAddToCurl(CCurlBase*) override {}
};

const char* const kHeaderLines[] = {
    "HTTP/1.1 200 OK\r\n",
    "Server: web\r\n",
    "Date: Sun, 03 Jan 2027 18:00:00 GMT\r\n",
    "Content-Type: application/octet-stream\r\n",
    "Content-Length: 1024\r\n",
    "Last-Modified: Sun, 03 Jan 2027 17:00:00 GMT\r\n",
    "Connection: keep-alive\r\n",
    "ETag: \"6778a1c0-400\"\r\n",
    "Accept-Ranges: bytes\r\n",
    "\r\n",
};

void RequestEvents(benchmark::State& state) {
    IgnoringListener listener;
    for (auto _ : state) {
        const CRefPtr<CCurlBase> curl(new CCurlHttp(&listener, nullptr));
        {
            CurlEvents::Batch batch;
            CurlEvents::PostAdded(curl, 0);
            CurlEvents::PostFinish(curl, 0);
            CurlEvents::PostRemoved(curl, 0);
        }
        while (PumpMainLoop(0) > 0) {
        }
    }
}

void HeaderBlock(benchmark::State& state) {
    std::wstring name, value;
    for (auto _ : state) {
        for (const char* line : kHeaderLines) benchmark::DoNotOptimize(SplitHeaderLine(line, name, value));
    }
}

void HeaderValue(benchmark::State& state) {
    std::string text;
    for (const char* line : kHeaderLines) text += line;
    for (auto _ : state) {
        ProtoValue headers;
        ParseHeaderLines(text, 0, headers);
        benchmark::DoNotOptimize(headers);
    }
}

}  // namespace

BENCHMARK(RequestEvents)->Unit(benchmark::kNanosecond);
BENCHMARK(HeaderBlock)->Unit(benchmark::kNanosecond);
BENCHMARK(HeaderValue)->Unit(benchmark::kNanosecond);
BENCHMARK_MAIN();
