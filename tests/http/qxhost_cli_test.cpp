// The sample host's command-line conventions: refused options, help, version, exit codes and
// standard output, run as a user would against the scripted server.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/HttpTestServer.h"
#include "support/QxhostRun.h"
#include "support/TempDrive.h"

namespace {

class QxhostCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(QxhostPath().c_str(), X_OK) != 0) GTEST_SKIP() << "qxhost is not built";
        server.Route("/small", TestHttpReply::Text(200, "sixteen bytes ok"));
        server.Route("/odd", TestHttpReply::Text(700, "odd status"));
    }
    // "URL" in an argument stands for the server's address.
    QxhostRun Run(std::vector<std::string> args, const std::string& stdoutPath = "") {
        for (std::string& arg : args)
            if (arg.rfind("URL", 0) == 0) arg = server.Url(arg.substr(3));
        return RunQxhost(args, drive.PosixPath(), stdoutPath);
    }

    TempDrive drive;
    HttpTestServer server;
};

}  // namespace

TEST_F(QxhostCli, ExitCodesAndStreams) {
    const std::string file = drive.PosixPath("f.bin");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // expected in stdout
        std::string err;  // expected in stderr
    } cases[] = {
        {{"get", "--bogus", "URL/small"}, 2, "", "unknown option: --bogus"},
        {{"get", "URL/small", "-x"}, 2, "", "unknown option: -x"},
        {{"download", "URL/small", file, "--limit", "abc"}, 2, "", "bad value for --limit: abc"},
        {{"download", "URL/small", file, "--limit", "-1"}, 2, "", "bad value for --limit: -1"},
        {{"download", "URL/small", file, "--range"}, 2, "", "option --range needs a value"},
        {{"download", "URL/small", file, "--range", "10-5"}, 2, "", "bad value for --range: 10-5"},
        {{"download", "URL/small", file, "--range", "-5"}, 2, "", "bad value for --range: -5"},
        {{"download", "URL/small"}, 2, "", "usage: qxhost download"},
        {{"run", "--wait", "soon", "true"}, 2, "", "bad value for --wait: soon"},
        {{"run", "true"}, 0, "", ""},
        {{"run", "no-such-program-anywhere"}, 1, "", "could not start no-such-program-anywhere: error 2"},
        {{"nosuchcommand"}, 2, "", "unknown command: nosuchcommand"},
        {{}, 2, "", "usage: qxhost"},
        {{"demo", "extra"}, 2, "", "usage: qxhost demo"},
        {{"--help"}, 0, "usage: qxhost COMMAND", ""},
        {{"-h"}, 0, "qxhost download URL FILE", ""},
        {{"help"}, 0, "qxhost get URL", ""},
        {{"get", "--help"}, 0, "usage: qxhost get URL", ""},
        {{"--version"}, 0, std::string("qxhost ") + QX_PROJECT_VERSION + "\n", ""},
        {{"ping", "999.1.1.1"}, 2, "", "not an IPv4 address: 999.1.1.1"},
        {{"tracert", "1.2.3.256"}, 2, "", "not an IPv4 address: 1.2.3.256"},
        {{"ping"}, 2, "", "usage: qxhost ping"},
        {{"get", "URL/small"}, 0, "sixteen bytes ok", ""},
        {{"get", "--", "URL/small"}, 0, "sixteen bytes ok", ""},
        {{"get", "URL/missing"}, 1, "", "http 404"},
        {{"get", "URL/odd"}, 1, "", "http 700"},
        {{"download", "URL/odd", file}, 1, "", "kind http (4) code 700"},
        {{"download", "URL/small", "-"}, 0, "sixteen bytes ok", "16 bytes"},
        {{"path", "--", "-x"}, 0, "canonical -x", ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        const QxhostRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << shown << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << shown << "stdout: " << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << shown << "stderr: " << run.err;
        if (c.status == 2) {
            EXPECT_EQ(server.RequestCount(), 0u) << shown << "a refused command sent a request";
            EXPECT_EQ(access(file.c_str(), F_OK), -1) << shown << "a refused command made the file";
        }
    }
}

// A name on the command line names that file (as cp, rm and sqlite3 see it): not one whose name
// is U+FFFD for bytes that are not UTF-8, nor one where a backslash of a POSIX path splits it.
TEST_F(QxhostCli, NamesOnTheCommandLineNameTheirOwnFiles) {
    const std::string odd = drive.PosixPath("a\xFF"), other = drive.PosixPath("a\xEF\xBF\xBD");
    WriteFileBytes(odd, "odd");
    WriteFileBytes(other, "other");
    EXPECT_EQ(Run({"copy", "C:" + odd, "C:" + drive.PosixPath("copied")}).status, 0);
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("copied")), "odd");
    EXPECT_EQ(Run({"run", "--wait", "10000", "rm", odd}).status, 0);
    EXPECT_EQ(access(odd.c_str(), F_OK), -1);
    EXPECT_EQ(ReadFileBytes(other), "other");
    // A POSIX database path: a backslash in it is part of the name, as sqlite3 takes it.
    ASSERT_EQ(mkdir(drive.PosixPath("a").c_str(), 0755), 0);
    EXPECT_EQ(Run({"sql", drive.PosixPath("a\\b\xFF.db"), "create table t(x)", "--plain"}).status, 0);
    EXPECT_EQ(access(drive.PosixPath("a\\b\xFF.db").c_str(), F_OK), 0);
    EXPECT_EQ(access(drive.PosixPath("a/b\xFF.db").c_str(), F_OK), -1);
    EXPECT_EQ(Run({"fileinfo", drive.PosixPath("a\\b\xFF.db")}).status, 0);
    EXPECT_EQ(Run({"copy", drive.PosixPath("a\\b\xFF.db"), drive.PosixPath("c\\d")}).status, 0);
    EXPECT_EQ(access(drive.PosixPath("c\\d").c_str(), F_OK), 0);
}

// Output that cannot be written fails the command, small (at the closing flush) or large.
TEST_F(QxhostCli, UnwritableStandardOutputFails) {
    server.Route("/large", TestHttpReply::Text(200, std::string(3 << 20, 'L')));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"get", "URL/small"}, {"get", "URL/large"}, {"download", "URL/small", "-"}, {"--help"}}) {
        const QxhostRun run = Run(args, "/dev/full");
        EXPECT_EQ(run.status, 1) << args[0] << " " << args.back() << run.err;
        EXPECT_NE(run.err.find("cannot write standard output: No space left on device"), std::string::npos) << run.err;
    }
}

// Other users can read a process's arguments: the pass phrase is blanked there once read.
TEST_F(QxhostCli, PassPhraseLeavesTheArgumentsOnceRead) {
    const std::string qxhost = QxhostPath();
    const std::string db = drive.PosixPath("secret.db");
    const std::string slowQuery =
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000000) select count(*) from n";
    const std::string phrase = "SECRET-PHRASE";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(qxhost.c_str(), "qxhost", "sql", db.c_str(), slowQuery.c_str(), "--pass", phrase.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    bool blanked = false;
    for (int tries = 0; tries < 5000 && !blanked; ++tries) {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
        const std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        blanked = arguments.find(slowQuery) != std::string::npos && arguments.find(phrase) == std::string::npos &&
                  arguments.find(std::string(phrase.size(), 'x')) != std::string::npos;
        if (!blanked) usleep(1000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(blanked);
}
