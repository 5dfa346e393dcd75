// The set-up scripts as a user other than root would meet them: stand-ins for id, dpkg-query,
// sudo and apt-get on PATH record what the scripts call.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDrive.h"

namespace {

const std::string kRepo = std::string(QX_TEST_SOURCE_DIR) + "/..";

class SetupScripts : public ::testing::Test {
protected:
    void SetUp() override {
        // A user with uid 1000 on whose machine nothing is installed and sudo wants a password.
        Stub("id", "echo 1000");
        Stub("dpkg-query", "exit 1");
        Stub("sudo", "exit 1");
        Stub("apt-get", "exit 0");
    }
    void Stub(const std::string& name, const std::string& body) {
        const std::string path = drive.PosixPath(name);
        WriteFileBytes(path, "#!/bin/sh\necho \"$0 $*\" >> " + drive.PosixPath("calls") + "\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }
    // Runs a command line of the repository's with the stand-ins first on PATH; the exit status.
    int Run(const std::string& command, const std::string& env = "") {
        const std::string line = "cd " + kRepo + " && env PATH=" + drive.folder() + ":/usr/bin:/bin " + env + " " +
                                 command + " >" + drive.PosixPath("out") + " 2>" + drive.PosixPath("err") + " </dev/null";
        const int status = std::system(line.c_str());
        out = ReadFileBytes(drive.PosixPath("out"));
        err = ReadFileBytes(drive.PosixPath("err"));
        calls = ReadFileBytes(drive.PosixPath("calls"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDrive drive;
    std::string out, err, calls;
};

}  // namespace

TEST_F(SetupScripts, MissingPackagesWithoutRootNameTheCommandAndFail) {
    EXPECT_EQ(Run("bash scripts/install-deps.sh"), 1) << err;
    EXPECT_NE(err.find("missing packages: cmake ninja-build"), std::string::npos) << err;
    EXPECT_NE(err.find("apt-get update && apt-get install -y --no-install-recommends cmake ninja-build"),
              std::string::npos) << err;
    EXPECT_EQ(calls.find("apt-get "), std::string::npos) << calls;
    // A sudo that needs no password installs them.
    Stub("sudo", "[ \"$1\" = -n ] && shift; [ \"$1\" = true ] && exit 0; exec \"$@\"");
    EXPECT_EQ(Run("bash scripts/install-deps.sh"), 0) << err;
    EXPECT_NE(calls.find("apt-get install -y -qq --no-install-recommends cmake"), std::string::npos) << calls;
}

TEST_F(SetupScripts, BadSecondsOrJobsAreRefusedBeforeAnything) {
    for (const char* seconds : {"abc", "0", "-5", "1.5"}) {
        EXPECT_EQ(Run(std::string("./run.sh fuzz ") + seconds), 2) << seconds;
        EXPECT_NE(err.find("positive whole number"), std::string::npos) << seconds << err;
    }
    for (const char* jobs : {"abc", "0", "-1"}) {
        EXPECT_EQ(Run("./run.sh test", std::string("QXVANNIC_JOBS=") + jobs), 2) << jobs;
        EXPECT_NE(err.find("QXVANNIC_JOBS must be a positive whole number"), std::string::npos) << jobs << err;
    }
    EXPECT_EQ(calls, "") << "the set-up ran before the refusal";
}

// The fuzz runner on stand-in targets: at most QXVANNIC_JOBS run at once, every one is
// reported, and a finding fails the run.
TEST_F(SetupScripts, FuzzRunnerKeepsToTheJobLimitAndReportsEveryTarget) {
    const std::string tree = drive.PosixPath("tree");
    const std::string targets = tree + "/build/fuzz/tests/fuzz";
    ASSERT_EQ(std::system(("mkdir -p " + tree + "/scripts " + targets + " " + tree + "/running && cp " + kRepo +
                           "/scripts/run-fuzz.sh " + kRepo + "/scripts/jobs.sh " + tree + "/scripts/")
                              .c_str()),
              0);
    for (const std::string name : {"a", "b", "c", "d", "e"}) {
        const std::string path = targets + "/" + name + "_fuzz";
        WriteFileBytes(path, "#!/bin/sh\nmkdir " + tree + "/running/" + name + "\nls " + tree + "/running | wc -l >> " +
                                 tree + "/counts\nsleep 0.3\nrmdir " + tree + "/running/" + name +
                                 "\necho 'stat::number_of_executed_units: 7'\n[ " + name + " != c ]\n");
        chmod(path.c_str(), 0755);
    }
    EXPECT_EQ(Run("bash " + tree + "/scripts/run-fuzz.sh 1", "QXVANNIC_JOBS=2"), 1) << err;
    for (const char* name : {"a", "b", "d", "e"})
        EXPECT_NE(out.find(std::string("fuzz ") + name + ": clean (7 runs)"), std::string::npos) << out;
    EXPECT_NE(err.find("fuzz c: FINDING"), std::string::npos) << err;
    const std::string counts = ReadFileBytes(tree + "/counts");
    EXPECT_EQ(counts.find_first_not_of("12\n"), std::string::npos) << "more than 2 at once: " << counts;
}
