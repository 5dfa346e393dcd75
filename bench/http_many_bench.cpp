// Many small GETs through CHttpMgr and CCurlWorkshop, as http_compare.sh runs it beside
// `curl --parallel`: http_many_bench URL COUNT PARALLEL [CAFILE]. Fetches URL?n=0 .. COUNT-1
// with PARALLEL running at once, keeps each body in memory, and exits 0 when every GET
// answered 2xx. The script measures wall and CPU time of the whole process.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SmallGetTask.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpBase.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/BufferStream.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/MainThreadTask.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s URL COUNT PARALLEL [CAFILE]\n", argv[0]);
        return 2;
    }
    const std::string base = argv[1];
    const int count = std::atoi(argv[2]);
    const int parallel = std::atoi(argv[3]);
    if (argc > 4) CHttpBase::SetCaFile(CodeConversion::utf82w(argv[4]));
    Logger::SetLogFile(L"");

    CCurlWorkshop workshop;
    workshop.Init();
    workshop.StartThread();
    CHttpMgr mgr;
    mgr.SetMaxRunningCount(static_cast<uint32_t>(parallel));
    int left = count;
    std::vector<std::unique_ptr<SmallGet>> tasks;
    for (int i = 0; i < count; ++i) {
        tasks.push_back(std::make_unique<SmallGet>(&workshop, &mgr, &left));
        tasks.back()->SetUrl(CodeConversion::utf82w(base + "?n=" + std::to_string(i)));
        tasks.back()->AddToMgr(&mgr);
    }
    while (left > 0) PumpMainLoop(100);
    int failures = 0;
    for (const auto& task : tasks) failures += task->ok ? 0 : 1;
    tasks.clear();
    workshop.StopThread();
    workshop.UnInit();
    while (PumpMainLoop(0) > 0) {
    }
    mgr.Exit();
    if (failures) std::fprintf(stderr, "%d of %d GETs failed\n", failures, count);
    return failures ? 1 : 0;
}
