// `qxhost download` against a server that stalls: the idle time-out of API requests ends it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/HttpTestServer.h"
#include "support/QxhostRun.h"
#include "support/TempDrive.h"

TEST(QxhostDownloadStall, IdleServerEndsTheDownloadWithAnError) {
    if (access(QxhostPath().c_str(), X_OK) != 0) GTEST_SKIP() << "qxhost is not built";
    TempDrive drive;
    HttpTestServer server;
    TestHttpReply stalled = TestHttpReply::Text(200, std::string(1000, 's'));
    stalled.stallMs = 60000;
    stalled.stallAfterHeaders = true;
    server.Route("/stalled", stalled);
    const QxhostRun run = RunQxhost({"download", server.Url("/stalled"), drive.PosixPath("out.bin")}, drive.PosixPath());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("kind user (3) code 3002"), std::string::npos) << run.err;
}
