// The sample host where it needs root: `qxhost ping` and `tracert` in a network namespace of
// their own whose loopback is down, `qxhost download` onto a full disk.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/HttpTestServer.h"
#include "support/MountNamespace.h"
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

// A resumed download onto a disk that fills up: the download fails, and the file still holds
// what it had before START and then only bytes of the resource, so a later resume can go on.
class QxhostFullDisk : public MountNamespaceTest {
protected:
    TempDrive drive;  // outlives the mount, which TearDown undoes
};

TEST_F(QxhostFullDisk, ResumeOntoAFullDiskFailsAndKeepsAResumableFile) {
    if (access(QxhostPath().c_str(), X_OK) != 0) GTEST_SKIP() << "qxhost is not built";
    const std::string disk = drive.PosixPath("disk");
    Mount("tmpfs", disk, "tmpfs", 0, "size=256k");
    std::string content;
    for (int i = 0; i < 600000; ++i) content += static_cast<char>('a' + i % 23);
    HttpTestServer server;
    TestHttpReply file = TestHttpReply::Text(200, content);
    file.ranges = true;
    server.Route("/file", file);
    const std::string out = disk + "/part.bin";
    WriteFileBytes(out, content.substr(0, 100000));
    const QxhostRun run = RunQxhost({"download", server.Url("/file"), out, "--range", "100000-"}, drive.PosixPath());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write " + out + ": No space left on device"), std::string::npos) << run.err;
    const std::string kept = ReadFileBytes(out);
    EXPECT_GT(kept.size(), 100000u);
    EXPECT_LT(kept.size(), content.size());
    EXPECT_TRUE(content.compare(0, kept.size(), kept) == 0);
}
