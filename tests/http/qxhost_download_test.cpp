// `qxhost download` end to end against the scripted server.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/HttpTestCerts.h"
#include "support/HttpTestServer.h"
#include "support/QxhostRun.h"
#include "support/TempDrive.h"

namespace {

class QxhostDownload : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(QxhostPath().c_str(), X_OK) != 0) GTEST_SKIP() << "qxhost is not built";
        for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
        TestHttpReply file = TestHttpReply::Text(200, content);
        file.ranges = true;
        server.Route("/file", file);
        server.Route("/norange", TestHttpReply::Text(200, content));
    }
    // Runs qxhost download with the arguments; stderr lands in errors.
    int Download(std::vector<std::string> args) {
        args.insert(args.begin(), "download");
        const QxhostRun run = RunQxhost(args, drive.PosixPath());
        errors = run.err;
        return run.status;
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
    options.tls = &pki.Good();
    HttpTestServer secure(options);
    secure.Route("/s", TestHttpReply::Text(200, "tls body"));
    EXPECT_EQ(Download({secure.Url("/s"), out, "--cafile", pki.CaFile()}), 0) << errors;
    EXPECT_EQ(ReadFileBytes(out), "tls body");
    EXPECT_EQ(Download({secure.Url("/s"), out}), 1);
    EXPECT_NE(errors.find("kind curl (5) code 60"), std::string::npos) << errors;
    EXPECT_EQ(Download({server.Url("/file")}), 2);
    const std::string nowhere = drive.PosixPath("no-folder/f.bin");
    EXPECT_EQ(Download({server.Url("/file"), nowhere}), 1);
    EXPECT_NE(errors.find("cannot write " + nowhere + ": No such file or directory"), std::string::npos) << errors;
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

// A closed range fetches exactly its bytes, written at their offset in the file.
TEST_F(QxhostDownload, ClosedRangesFetchTheirBytes) {
    const struct {
        const char* range;
        size_t before;  // bytes of the file already there
        const char* header;
    } cases[] = {{"0-0", 0, "bytes=0-0"}, {"5-5", 5, "bytes=5-5"}, {"5-9", 5, "bytes=5-9"}, {"0-9", 0, "bytes=0-9"}};
    for (const auto& c : cases) {
        const std::string out = drive.PosixPath("closed.bin");
        WriteFileBytes(out, content.substr(0, c.before));
        EXPECT_EQ(Download({server.Url("/file"), out, "--range", c.range}), 0) << c.range << errors;
        const uint64_t last = std::stoull(std::string(c.range).substr(std::string(c.range).find('-') + 1));
        EXPECT_EQ(ReadFileBytes(out), content.substr(0, last + 1)) << c.range;
        EXPECT_EQ(server.Requests().back().Header("Range"), c.header);
    }
}

// Resuming a file that already holds the whole resource: the server's 416 with its total.
TEST_F(QxhostDownload, ResumeOfACompleteFileSucceeds) {
    const std::string out = drive.PosixPath("complete.bin");
    WriteFileBytes(out, content);
    EXPECT_EQ(Download({server.Url("/file"), out, "--range", std::to_string(content.size()) + "-"}), 0) << errors;
    EXPECT_EQ(ReadFileBytes(out), content);
    // A file longer than the resource is no complete file, whether the range starts at its end
    // or at the resource's.
    for (const size_t start : {content.size() + 5, content.size()}) {
        WriteFileBytes(out, content + "extra");
        EXPECT_EQ(Download({server.Url("/file"), out, "--range", std::to_string(start) + "-"}), 1) << start;
        EXPECT_NE(errors.find("code 416"), std::string::npos) << errors;
        EXPECT_EQ(ReadFileBytes(out), content + "extra");
    }
}

// A resume keeps the file's first START bytes and replaces what follows with the answer's body;
// an answer that brings no byte leaves the file as it was, and a file shorter than START is
// refused before anything is asked.
TEST_F(QxhostDownload, ResumeReplacesOnlyWhatFollowsTheStart) {
    TestHttpReply headOnly = TestHttpReply::Text(200, "");
    headOnly.headers.push_back("Content-Length: " + std::to_string(content.size()));
    headOnly.close = true;
    server.Route("/head-only", headOnly);
    server.Route("/empty", TestHttpReply::Text(200, ""));
    const std::string part = content.substr(0, 100000);
    const struct {
        const char* path;
        std::string before;
        int status;
        std::string after;
    } cases[] = {
        {"/file", part + std::string(400000, 'X'), 0, content},  // what followed START goes
        {"/norange", part + "X", 0, content},                    // the range ignored: started over
        {"/empty", part, 0, ""},                                 // ... and the resource is empty now
        {"/head-only", part, 1, part},                           // the answer ends before its body
        {"/file", part.substr(1), 1, part.substr(1)},            // shorter than START
    };
    const std::string out = drive.PosixPath("resume.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(c.before.size()) + " bytes");
        WriteFileBytes(out, c.before);
        const size_t requests = server.RequestCount();
        EXPECT_EQ(Download({server.Url(c.path), out, "--range", "100000-"}), c.status) << errors;
        EXPECT_TRUE(ReadFileBytes(out) == c.after) << ReadFileBytes(out).size() << " bytes";
        if (c.before.size() < 100000) {
            EXPECT_NE(errors.find("cannot resume " + out + " at byte 100000: it holds 99999 bytes"), std::string::npos)
                << errors;
            EXPECT_EQ(server.RequestCount(), requests);
        }
    }
    const std::string missing = drive.PosixPath("missing.bin");
    EXPECT_EQ(Download({server.Url("/file"), missing, "--range", "100000-"}), 1);
    EXPECT_NE(errors.find("cannot resume " + missing + ": No such file or directory"), std::string::npos) << errors;
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

// Every range the host asks for is checked against the answer, a range from 0 and a single byte
// included.
TEST_F(QxhostDownload, AnswerOfAnotherRangeFailsTheDownload) {
    const struct {
        const char* range;
        const char* contentRange;
        const char* body;
        const char* after;  // a range from 0 writes the file anew
    } cases[] = {{"0-", "bytes 7-9/10", "789", ""},
                 {"0-4", "bytes 0-9/10", "0123456789", ""},
                 {"5-5", "bytes 5-9/10", "56789", "01234"}};
    const std::string out = drive.PosixPath("other.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        TestHttpReply reply = TestHttpReply::Text(206, c.body);
        reply.headers.push_back(std::string("Content-Range: ") + c.contentRange);
        server.Route("/other", reply);
        WriteFileBytes(out, "01234");
        EXPECT_EQ(Download({server.Url("/other"), out, "--range", c.range}), 1);
        EXPECT_NE(errors.find("kind curl (5) code 33"), std::string::npos) << errors;
        EXPECT_EQ(ReadFileBytes(out), c.after);
    }
}

// The file, or the folder it is in, removed while the body comes: the download did not land.
TEST_F(QxhostDownload, FileRemovedMidwayFailsTheDownload) {
    const std::string folder = drive.PosixPath("gone");
    const std::string out = folder + "/f.bin";
    server.SetHandler([out, folder, body = content](const TestHttpRequest&) {
        unlink(out.c_str());  // it was opened before the request went out
        rmdir(folder.c_str());
        return TestHttpReply::Text(200, body);
    });
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(Download({server.Url("/any"), out}), 1);
    EXPECT_NE(errors.find("cannot write " + out + ": No such file or directory"), std::string::npos) << errors;
}

TEST_F(QxhostDownload, DashWritesToStandardOutput) {
    const QxhostRun run = RunQxhost({"download", server.Url("/file"), "-"}, drive.PosixPath());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, content);
    EXPECT_EQ(access(drive.PosixPath("-").c_str(), F_OK), -1);
}
