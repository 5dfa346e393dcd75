#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "qxvannic/http/CurlWorkshop.h"
#include "qxvannic/http/HttpMgr.h"
#include "support/HttpTestServer.h"
#include "support/HttpTestTask.h"

// A started transfer worker, a scheduler and a plain loopback server. TearDown stops the worker
// and delivers what it posted before the scheduler goes.
class HttpEngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A GET task for the server's path, added to the scheduler; pumps until it is done.
    std::unique_ptr<RecordingTask> NewTask(const std::string& url);
    bool RunToDone(RecordingTask& task, unsigned timeoutMs = 10000);

    CCurlWorkshop workshop;
    CHttpMgr mgr;
    std::unique_ptr<HttpTestServer> server;
};
