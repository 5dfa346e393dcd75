// Processes listed in a PID namespace of the test's own, where the next id can be chosen.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/Process.h"
#include "qxvannic/CommonUtilsProcess.h"

namespace {

// Waits until the process runs the program named name.
bool AwaitProgram(pid_t pid, const std::string& name) {
    for (int i = 0; i < 2000; ++i) {
        char target[4096] = {};
        const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
        const std::string path(target, length > 0 ? static_cast<size_t>(length) : 0);
        if (path.substr(path.rfind('/') + 1) == name) return true;
        usleep(1000);
    }
    return false;
}

// Waits for the child; its exit code.
int ExitCodeOf(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 93;
}

// Runs check as the first process of a new PID namespace with a /proc of its own; its exit code.
// The namespace is made in a child, as the process that makes it can start no process once the
// namespace's first one has ended.
int InNewPidNamespace(int (*check)()) {
    const pid_t maker = fork();
    if (maker < 0) return 91;
    if (maker > 0) return ExitCodeOf(maker);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(90);
    const pid_t first = fork();
    if (first < 0) _exit(91);
    if (first == 0) {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", 0, nullptr) != 0)
            _exit(92);
        _exit(check());
    }
    _exit(ExitCodeOf(first));
}

pid_t g_listed = 0;
pid_t g_successor = 0;

// The listed process ends and its id goes to a new process of another name (a fork of this one).
void ReplaceListedProcess() {
    kill(g_listed, SIGKILL);
    waitpid(g_listed, nullptr, 0);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << g_listed - 1;
    g_successor = fork();
    if (g_successor == 0) {
        for (;;) pause();
    }
}

// Starts sleep, lists the processes, and replaces sleep before the listed ones are opened.
// 0 when the successor took the listed id; it is left running.
int ListSleepThenReplaceIt() {
    g_listed = fork();
    if (g_listed == 0) {
        execl("/bin/sleep", "sleep", "100", nullptr);
        _exit(127);
    }
    if (!AwaitProgram(g_listed, "sleep")) return 80;
    platform::detail::SetSnapshotTakenHook([] {
        platform::detail::SetSnapshotTakenHook(nullptr);
        ReplaceListedProcess();
    });
    return 0;
}

bool SuccessorAlive() { return waitpid(g_successor, nullptr, WNOHANG) == 0; }

// A listed process whose id is taken by another process before it is stopped: the other
// process is left running.
TEST(ReusedProcessId, IsNotTakenForTheListedProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
    EXPECT_EQ(0, InNewPidNamespace([] {
        if (const int failed = ListSleepThenReplaceIt()) return failed;
        const int stopped = CommonUtils::StopProcess(L"sleep", L"");
        if (g_successor != g_listed) return 81;
        return stopped == 0 && SuccessorAlive() ? 0 : 1;
    }));
}

}  // namespace
