// `qxhost ping` and `tracert` in a network namespace of their own whose loopback is down:
// no answer comes, and the exit code says so.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/QxhostRun.h"
#include "support/TempDrive.h"

TEST(QxhostNoReply, PingAndTraceExitOneWithoutAnAnswer) {
    if (access(QxhostPath().c_str(), X_OK) != 0) GTEST_SKIP() << "qxhost is not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    TempDrive drive;
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    for (const char* command : {"ping", "tracert"}) {
        const QxhostRun run = RunQxhost({command, "127.0.0.1"}, drive.PosixPath());
        EXPECT_EQ(run.status, 1) << command << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("127.0.0.1"), std::string::npos) << command << run.out;
    }
}
