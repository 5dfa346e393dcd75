// `qxhost download` end to end against the scripted server.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/HttpTestCerts.h"
#include "support/HttpTestServer.h"
#include "support/TempDrive.h"

extern char** environ;

namespace {

// Finds the program relative to the test binary, so the working directory does not matter.
// readlink writes no terminator and returns -1 on failure, hence the explicit length and the
// fallback to an empty string.
std::string QxhostPath() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/')) + "/../examples/qxhost/qxhost";
}

class QxhostDownload : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(QxhostPath().c_str(), X_OK) != 0) GTEST_SKIP() << "qxhost is not built";
        // The letters repeat every 23 bytes, which does not divide the resume offset 100000, so a
        // tail taken from the start of the file would not match.
        for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
        TestHttpReply file = TestHttpReply::Text(200, content);
        file.ranges = true;
        server.Route("/file", file);
        server.Route("/norange", TestHttpReply::Text(200, content));
    }
    // Runs qxhost download with the arguments; stderr lands in errors.
    int Download(std::vector<std::string> args) {
        args.insert(args.begin(), {QxhostPath(), "download"});
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change between here and the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string errFile = drive.PosixPath("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // O_TRUNC empties the file for each run, so errors holds the messages of the latest run
        // alone.
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        int status = -1;
        // When the spawn fails there is no child to wait for and status stays -1. WIFEXITED is
        // false for that value, so the result is -1, the same as for a child killed by a signal.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        errors = ReadFileBytes(errFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDrive drive;
    HttpTestServer server;
    std::string content;
    std::string errors;
};

}  // namespace

TEST_F(QxhostDownload, WholeFileWithProgressLine) {
    const std::string out = drive.PosixPath("whole.bin");
    EXPECT_EQ(Download({server.Url("/file"), out}), 0) << errors;
    EXPECT_EQ(ReadFileBytes(out), content);
    EXPECT_NE(errors.find("300000 bytes"), std::string::npos) << errors;
    EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), "HTTP-RNQX-1.0");
}

TEST_F(QxhostDownload, ResumesWithARangeOrStartsOverWhenIgnored) {
    // The first route serves the range, so 200000 bytes are added to the 100000 present. The
    // second ignores it and sends all 300000; appending those would leave 400000 bytes, so the
    // program has to start the file over.
    for (const char* path : {"/file", "/norange"}) {
        const std::string out = drive.PosixPath("part.bin");
        // Cut back to the partial file in each round, because the round before left it complete.
        WriteFileBytes(out, content.substr(0, 100000));
        EXPECT_EQ(Download({server.Url(path), out, "--range", "100000-"}), 0) << errors;
        EXPECT_EQ(ReadFileBytes(out), content) << path;
        EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=100000-");
    }
}

TEST_F(QxhostDownload, FailuresNameKindAndCode) {
    const std::string out = drive.PosixPath("missing.bin");
    EXPECT_EQ(Download({server.Url("/missing"), out}), 1);
    EXPECT_NE(errors.find("kind http (4) code 404"), std::string::npos) << errors;
    HttpTestPki pki;
    HttpTestServer::Options options;
    // The options keep a pointer into pki, which is declared before the server and so outlives it.
    options.tls = &pki.Good();
    HttpTestServer secure(options);
    secure.Route("/s", TestHttpReply::Text(200, "tls body"));
    EXPECT_EQ(Download({secure.Url("/s"), out, "--cafile", pki.CaFile()}), 0) << errors;
    EXPECT_EQ(ReadFileBytes(out), "tls body");
    // The same server without the extra CA file: curl reports 60 when it cannot verify the peer's
    // certificate.
    EXPECT_EQ(Download({secure.Url("/s"), out}), 1);
    EXPECT_NE(errors.find("kind curl (5) code 60"), std::string::npos) << errors;
    // A missing output path is a usage error and exits with 2, apart from the 1 of a failed
    // download.
    EXPECT_EQ(Download({server.Url("/file")}), 2);
}

// A file that cannot take the body fails the download: the last buffered bytes fail at the
// closing flush (small body), or a write fails on the way (large body).
TEST_F(QxhostDownload, WriteFlushOrCloseErrorFailsTheDownload) {
    server.Route("/small", TestHttpReply::Text(200, std::string(1000, 's')));
    server.Route("/large", TestHttpReply::Text(200, std::string(3 << 20, 'L')));
    for (const char* path : {"/small", "/large"}) {
        // This device opens normally and refuses data with ENOSPC only when a write reaches the
        // kernel, so the error cannot show up at the open.
        EXPECT_EQ(Download({server.Url(path), "/dev/full"}), 1) << path << errors;
        EXPECT_NE(errors.find("cannot write /dev/full: No space left on device"), std::string::npos) << errors;
        EXPECT_NE(errors.find("download failed"), std::string::npos) << errors;
    }
}
