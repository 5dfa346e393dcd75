/*
 * Starts the transfer worker and the server for each test, and on teardown stops the worker before
 * the scheduler and the server go.
 */
#include "support/HttpEngineFixture.h"

#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

void HttpEngineFixture::SetUp() {
    workshop.Init();
    ASSERT_TRUE(workshop.StartThread());
    server = std::make_unique<HttpTestServer>();
}

void HttpEngineFixture::TearDown() {
    PumpMainLoop(20);
    workshop.StopThread();
    workshop.UnInit();
    // Repeats until a round returns 0, so that what the worker posted is delivered while the
    // scheduler is still in use.
    while (PumpMainLoop(20) > 0) {
    }
    mgr.Exit();
    server.reset();
}

std::unique_ptr<RecordingTask> HttpEngineFixture::NewTask(const std::string& url) {
    auto task = std::make_unique<RecordingTask>(&workshop, &mgr);
    task->SetUrl(CodeConversion::s2t(url));
    return task;
}

bool HttpEngineFixture::RunToDone(RecordingTask& task, unsigned timeoutMs) {
    task.AddToMgr(&mgr);
    return PumpUntil([&] { return task.done; }, timeoutMs);
}
