// Finding, counting, stopping and starting processes (copies of /bin/sleep and stub scripts the
// tests write), window activation, tokens and the crash module, over /proc and the platform's
// emulations.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Security.h"
#include "platform/Shell.h"
#include "platform/SystemInfo.h"
#include "platform/Windows.h"
#include "qxvannic/CommonUtilsProcess.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace fs = std::filesystem;
using namespace CommonUtils;

namespace {

// Fixture that gives a test a temporary folder mapped as drive R:, a captured log and a list of
// started processes. Whatever a test starts and keeps a handle to goes into children, because
// TearDown ends and closes only what it finds there.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct statvfs info{};
        // On a noexec mount neither the copies of sleep nor the stub scripts could be started, so
        // the tests are skipped instead of failing for a reason outside the code under test.
        if (statvfs(drive.folder().c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC))
            GTEST_SKIP() << "the temporary folder does not allow programs to run";
    }
    void TearDown() override {
        // Terminating comes before waiting: the wait has no limit, and a sleeper left alone would
        // hold it for up to 30 seconds. A child that a test has already stopped passes through the
        // same steps, and the results are ignored.
        for (platform::ProcessInformation& child : children) {
            platform::TerminateProcess(child.process, 0);
            platform::WaitForProcess(child.process, platform::kInfiniteWait);
            platform::CloseHandle(child.process);
            platform::CloseHandle(child.thread);
        }
        // The emulated security, desktop and executable path are set through free functions and
        // outlive the fixture object, so they are put back here for whichever test runs next in
        // this process.
        platform::SetEmulatedSecurity({});
        platform::SetEmulatedDesktop({});
        platform::detail::OverrideExecutablePath("");
    }

    // A name no other test process uses.
    static std::wstring Unique(const std::wstring& stem) {
        // The process id keeps counts by name alone from picking up sleepers of another test run
        // at the same time. The same stem gives the same name throughout one run: with id 4321,
        // App becomes App4321.exe.
        return stem + std::to_wstring(getpid()) + L".exe";
    }
    // A copy of /bin/sleep at relative (under the drive), started to sleep 30 seconds.
    uint32_t StartSleeper(const std::string& relative) {
        const std::string path = drive.PosixPath(relative);
        fs::create_directories(fs::path(path).parent_path());
        if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
        platform::ProcessInformation child;
        const std::wstring drivePath = platform::FromPosixPath(path);
        // ASSERT_EQ can only be used in a function returning void, so a failed start is recorded
        // as a test failure here and the helper still returns an id.
        EXPECT_EQ(0u, platform::CreateProcess(drivePath.c_str(), L"sleeper 30", nullptr, false, child));
        children.push_back(child);
        return child.processId;
    }
    // A shell script that writes its arguments, one a line, and its folder to out.txt beside it.
    std::wstring WriteStub(const std::string& relative) {
        const std::string path = drive.PosixPath(relative);
        fs::create_directories(fs::path(path).parent_path());
        // The script's first redirection truncates out.txt and the loop appends, so each run
        // leaves the working folder on line one and then its arguments. The quoted "$@" keeps an
        // argument with blanks on a single line.
        WriteFileBytes(path,
                       "#!/bin/sh\n"
                       "out=\"$(dirname \"$0\")/out.txt\"\n"
                       "pwd > \"$out\"\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n");
        // The script needs its execute bits to be started directly.
        // RunProcessFailuresReturnTheCreationError shows a file written without them being refused
        // with 5.
        chmod(path.c_str(), 0755);
        return platform::FromPosixPath(path);
    }
    static std::wstring Utf8(const std::string& text) { return CodeConversion::utf82w(text); }

    TempDrive drive{L'R'};
    LogCapture log;
    // Kept in starting order, so children[0] is the first sleeper a test started. TearDown closes
    // the handles in it, so a test must not close them as well.
    std::vector<platform::ProcessInformation> children;
};

TEST_F(ProcessTest, CountsByNameAndFolder) {
    const std::wstring name = Unique(L"App");
    const std::string file = "Games/App/" + CodeConversion::w2utf8(name);
    StartSleeper(file);
    StartSleeper(file);
    StartSleeper("Other/" + CodeConversion::w2utf8(name));

    EXPECT_EQ(3u, GetProcessNumberFromName(name, L""));
    EXPECT_EQ(3, GameRunningCount(name, L""));
    EXPECT_TRUE(IsProcessRunning(name));
    EXPECT_TRUE(IsGameRuning(name));
    // The name is compared with its case here, unlike in GetProcessId, which finds a lowercased
    // name.
    EXPECT_EQ(0u, GetProcessNumberFromName(CodeConversion::_ttolower(name), L""));
    // The folder is compared loosely: slash direction, doubled or trailing slashes and letter case
    // make no difference. Both spellings find the two sleepers in Games/App and leave out the one
    // in Other.
    EXPECT_EQ(2u, GetProcessNumberFromName(name, L"R:/Games//App/"));
    EXPECT_EQ(2u, GetProcessNumberFromName(name, L"r:\\GAMES\\app"));
    EXPECT_EQ(1u, GetProcessNumberFromName(name, L"R:\\Other"));
    // The folder must be the one that directly holds the program. R:\Games is only its grandparent
    // folder, so nothing is counted.
    EXPECT_EQ(0u, GetProcessNumberFromName(name, L"R:\\Games"));
    // An empty name matches no process, while an empty folder matches every folder, as the count
    // of 3 above shows.
    EXPECT_EQ(0u, GetProcessNumberFromName(L"", L""));
    EXPECT_FALSE(IsProcessRunning(L""));
    EXPECT_FALSE(IsProcessRunning(Unique(L"Absent")));
}

TEST_F(ProcessTest, GetProcessIdIgnoresCaseAndTakesTheFirst) {
    const std::wstring name = Unique(L"App");
    const uint32_t first = StartSleeper("a/" + CodeConversion::w2utf8(name));
    const uint32_t second = StartSleeper("b/" + CodeConversion::w2utf8(name));
    const std::wstring lower = CodeConversion::_ttolower(name);
    // With false, the folder in the path is ignored, so X:\anywhere still finds a sleeper. The
    // lowest id is expected, and std::min is used because ids can wrap around and the second
    // sleeper may get the smaller one.
    EXPECT_EQ(std::min(first, second), GetProcessId(L"X:\\anywhere\\" + lower, false));
    // With true, the folder has to match too, again without regard to case or slash style, which
    // selects the sleeper in b even though the other one may have the lower id.
    EXPECT_EQ(second, GetProcessId(L"r:/B//" + lower, true));
    EXPECT_EQ(0u, GetProcessId(L"R:\\c\\" + name, true));
    EXPECT_EQ(0u, GetProcessId(L"R:\\a\\" + Unique(L"Absent"), false));
}

// A program whose name holds what drive paths read as syntax is listed by the name its path gives.
TEST_F(ProcessTest, ProgramNamesAreTheNamesTheirPathsGive) {
    const uint32_t id = StartSleeper("odd/x\\y*\xFF" + CodeConversion::w2utf8(Unique(L"App")));
    const std::wstring path = platform::FromPosixPath(drive.PosixPath("odd/x\\y*\xFF") +
                                                      CodeConversion::w2utf8(Unique(L"App")));
    const std::wstring name = path.substr(path.rfind(L'\\') + 1);
    EXPECT_EQ(id, GetProcessId(path, true));
    EXPECT_EQ(1u, GetProcessNumberFromName(name, L"R:\\odd"));
}

TEST_F(ProcessTest, StopProcessTerminatesMatchesWithExitCodeZero) {
    const std::wstring name = Unique(L"Stop");
    StartSleeper("keep/" + CodeConversion::w2utf8(name));
    StartSleeper("stop/" + CodeConversion::w2utf8(name));
    // StopProcess returns how many processes it stopped. Its name check respects case, so the
    // lowercased name stops none, while the folder R:\STOP on the next line does match stop.
    EXPECT_EQ(0, StopProcess(CodeConversion::_ttolower(name), L""));
    EXPECT_EQ(1, StopProcess(name, L"R:\\STOP"));
    ASSERT_EQ(platform::WaitResult::kSignaled, platform::WaitForProcess(children[1].process, platform::kInfiniteWait));
    // Starting from kStillActive means the 0 checked below must have been written by
    // GetExitCodeProcess and cannot be a leftover initial value.
    uint32_t code = platform::kStillActive;
    EXPECT_TRUE(platform::GetExitCodeProcess(children[1].process, code));
    EXPECT_EQ(0u, code);
    // A wait of 0 only polls. The timeout shows that the sleeper in keep survived the call limited
    // to the other folder, and the call without a folder then ends it.
    EXPECT_EQ(platform::WaitResult::kTimeout, platform::WaitForProcess(children[0].process, 0));
    EXPECT_EQ(1, StopProcess(name, L""));
    EXPECT_EQ(platform::WaitResult::kSignaled, platform::WaitForProcess(children[0].process, platform::kInfiniteWait));
}

TEST_F(ProcessTest, CheckRuningProcessListsRunningWantedNamesOnce) {
    const std::wstring a = Unique(L"qa"), b = Unique(L"qb");
    // The list holds a twice, and two processes of a are started below. The result must still name
    // it once, as a;b; with a semicolon after each name.
    std::vector<std::wstring> wanted = {b, a, a};
    EXPECT_EQ(L"", CheckRuningProcess(wanted));
    StartSleeper(CodeConversion::w2utf8(a));
    StartSleeper(CodeConversion::w2utf8(a));
    StartSleeper(CodeConversion::w2utf8(b));
    EXPECT_EQ(a + L";" + b + L";", CheckRuningProcess(wanted));
    // The list is passed as a changeable vector, so this checks that its duplicate and its order
    // were not tidied up in the caller's copy.
    EXPECT_EQ(3u, wanted.size());
    // The text form is split at semicolons, and the empty item between the two in the middle adds
    // nothing to the result.
    std::wstring text = b + L";;" + a;
    EXPECT_EQ(a + L";" + b + L";", CheckRuningProcess(text));
    // Three calls had names to look for, including the first, which found nothing running, and
    // each logged once. The calls with empty input further down leave the count at 3.
    EXPECT_EQ(3u, log.Count(L"CheckRuningProcess"));
    for (const LogRecord& record : log.Records())
        if (record.message == L"CheckRuningProcess") {
            EXPECT_EQ(2, record.level);
        }
    std::wstring empty;
    std::vector<std::wstring> none;
    EXPECT_EQ(L"", CheckRuningProcess(empty));
    EXPECT_EQ(L"", CheckRuningProcess(none));
    EXPECT_EQ(3u, log.Count(L"CheckRuningProcess"));
}

TEST_F(ProcessTest, RunningNamesAppendAndLogProcessesWritesThem) {
    const std::wstring name = Unique(L"Listed");
    StartSleeper(CodeConversion::w2utf8(name));
    std::vector<std::wstring> names = {L"kept"};
    // The result is 1 although many processes are listed, so it is not a count. Names are added
    // behind what the vector already holds.
    EXPECT_EQ(1, GetRunningProcessNames(names));
    EXPECT_EQ(L"kept", names.front());
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name));
    LogProcesses();
    EXPECT_TRUE(log.Contains(L"logprocess:" + name, L"CommonUtils"));
}

TEST_F(ProcessTest, ProcessIdTests) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    char exe[4096] = {};
    // readlink writes no terminating zero, so one byte is held back and the zeroed buffer supplies
    // it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_TRUE(IsProcessId(self));
    EXPECT_EQ(1, IsProcessIdexists(self));
    EXPECT_EQ(Utf8(fs::path(exe).filename().string()), GetProcessNameByID(self));
    const uint32_t child = StartSleeper(CodeConversion::w2utf8(Unique(L"Named")));
    EXPECT_EQ(Unique(L"Named"), GetProcessNameByID(child));

    const unsigned absent = 0x3FFFFFF0;  // above any process id limit
    EXPECT_FALSE(IsProcessId(absent));
    EXPECT_EQ(0, IsProcessIdexists(absent));
    EXPECT_EQ(L"", GetProcessNameByID(absent));
    EXPECT_EQ(L"", GetProcessNameByID(0));
    EXPECT_FALSE(IsProcessId(0));
}

TEST_F(ProcessTest, ProcessOfAnotherUserCannotBeOpened) {
    // Process 1 belongs to root; a caller without privileges may list it but not open it.
    struct stat init{};
    if (geteuid() != 0 && (stat("/proc/1", &init) != 0 || init.st_uid == geteuid()))
        GTEST_SKIP() << "process 1 is not another user's here";
    // EXPECT_EXIT runs this in a child process, so giving up root does not affect the later tests.
    // Each step has its own exit code: 3 for setuid, 4 for the listing, 5 for the opening and 6
    // for the name.
    auto check = [] {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        if (IsProcessIdexists(1) != 1) _exit(4);
        if (IsProcessId(1)) _exit(5);
        if (!GetProcessNameByID(1).empty()) _exit(6);
        _exit(0);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// Names that are not UTF-8 or that hold what drive paths read as syntax, in the program's path
// and in arguments, reach the system as they were.
TEST_F(ProcessTest, RunProcessPassesArgumentsWithoutAShell) {
    const std::wstring stub = WriteStub("tool\xFE/stub");
    fs::create_directories(drive.PosixPath("work"));
    platform::ProcessInformation info;
    const std::wstring commandLine =
        L"\"stub\" \"a b\" \"$(touch pwned)\" ;rm \"q\\\"uote\" `id` " + CodeConversion::fs2w("n\xFF") + L" " +
        platform::NameFromPosix("w*\\?");
    const std::wstring copy = commandLine;
    ASSERT_EQ(0, RunProcess(stub.c_str(), commandLine.c_str(), &info, L"R:\\work", false, 10000, true));
    EXPECT_EQ(copy, commandLine);
    EXPECT_EQ(nullptr, info.process);
    EXPECT_EQ(nullptr, info.thread);
    EXPECT_NE(0u, info.processId);
    EXPECT_EQ(drive.PosixPath("work") + "\na b\n$(touch pwned)\n;rm\nq\"uote\n`id`\nn\xFF\nw*\\?\n",
              ReadFileBytes(drive.PosixPath("tool\xFE/out.txt")));
    EXPECT_FALSE(fs::exists(drive.PosixPath("work/pwned")));
    EXPECT_TRUE(log.Contains(L"RunProcess App:" + stub + L", spend_time:", L"CommonUtils"));
}

TEST_F(ProcessTest, RunProcessFailuresReturnTheCreationError) {
    platform::ProcessInformation info;
    // The three failures differ in cause and code: 2 for a program that does not exist, 267 for a
    // missing working folder and 5 for a file without execute permission. None of them writes the
    // line that a completed run logs.
    EXPECT_EQ(2, RunProcess(L"R:\\missing.exe", L"missing", &info, nullptr, false, 0, true));
    EXPECT_EQ(nullptr, info.process);
    EXPECT_EQ(0u, info.processId);
    const std::wstring stub = WriteStub("tool/stub");
    EXPECT_EQ(267, RunProcess(stub.c_str(), L"stub", &info, L"R:\\no-folder", false, 0, true));
    WriteFileBytes(drive.PosixPath("plain.txt"), "text");
    EXPECT_EQ(5, RunProcess(L"R:\\plain.txt", L"plain", &info, nullptr, false, 0, true));
    EXPECT_FALSE(log.Contains(L"RunProcess App:"));
}

// Each creation failure carries the code of its cause, not a blanket "access denied".
TEST_F(ProcessTest, CreateProcessFailuresNameTheirCause) {
    fs::copy_file("/bin/true", drive.PosixPath("busy"));
    chmod(drive.PosixPath("busy").c_str(), 0755);
    const int writer = open(drive.PosixPath("busy").c_str(), O_WRONLY | O_CLOEXEC);  // a program being written
    ASSERT_GE(writer, 0);
    const struct {
        std::wstring application;
        std::wstring commandLine;
        uint32_t error;
    } cases[] = {
        {L"/bin/true", L"true " + std::wstring(200000, L'x'), platform::kErrorFilenameExcedRange},
        {L"R:\\" + std::wstring(300, L'n'), L"long", platform::kErrorFilenameExcedRange},
        {L"R:\\busy", L"busy", platform::kErrorSharingViolation},
    };
    for (const auto& c : cases) {
        platform::ProcessInformation child;
        EXPECT_EQ(c.error, platform::CreateProcess(c.application.c_str(), c.commandLine, nullptr, false, child))
            << CodeConversion::w2utf8(c.application.substr(0, 40));
    }
    close(writer);
}

// A relative program path is the caller's, whatever folder the program is to start in.
TEST_F(ProcessTest, RelativeProgramPathIsTheCallersInAnyWorkingFolder) {
    WriteStub("tool/stub");
    fs::create_directories(drive.PosixPath("work"));
    const fs::path caller = fs::current_path();
    fs::current_path(drive.PosixPath(""));
    const struct {
        const wchar_t* application;
        const wchar_t* commandLine;
        const char* pathHead;  // a folder put before the caller's PATH
    } cases[] = {{L"tool\\stub", L"stub one", nullptr},
                 {nullptr, L"tool/stub one", nullptr},
                 {nullptr, L"stub one", "tool"}};
    const std::string callersPath = std::getenv("PATH");
    for (const auto& c : cases) {
        fs::remove(drive.PosixPath("tool/out.txt"));
        if (c.pathHead) setenv("PATH", (c.pathHead + (":" + callersPath)).c_str(), 1);
        platform::ProcessInformation info;
        EXPECT_EQ(0, RunProcess(c.application, c.commandLine, &info, L"R:\\work", false, 10000, true));
        setenv("PATH", callersPath.c_str(), 1);
        EXPECT_EQ(drive.PosixPath("work") + "\none\n", ReadFileBytes(drive.PosixPath("tool/out.txt")));
    }
    fs::current_path(caller);
}

// From a working folder whose path is longer than PATH_MAX, the program's path is too long (206);
// the same relative path in the program's working folder (a decoy) never runs in its place.
TEST_F(ProcessTest, RelativeProgramPathFromAWorkingFolderPastPathMax) {
    WriteStub("work/tool/stub");
    const DeepWorkingFolder deep(drive.folder());
    fs::create_directories("tool");
    fs::copy_file(drive.PosixPath("work/tool/stub"), "tool/stub");
    platform::ProcessInformation info;
    EXPECT_EQ(206, RunProcess(L"tool\\stub", L"stub one", &info, L"R:\\work", false, 10000, true));
    EXPECT_FALSE(fs::exists(drive.PosixPath("work/tool/out.txt")));
}

TEST_F(ProcessTest, RunProcessWithoutWaitReturnsAtOnceAndWaitTimeOutTerminates) {
    fs::copy_file("/bin/sleep", drive.PosixPath("sleeper"));
    platform::ProcessInformation info;
    ASSERT_EQ(0, RunProcess(L"R:\\sleeper", L"sleeper 30", &info, nullptr, true, 0, false));
    children.push_back(info);
    // With the last argument false, the process handle stays open and belongs to the caller, hence
    // the entry in children. The thread handle is cleared even so.
    EXPECT_EQ(platform::WaitResult::kTimeout, platform::WaitForProcess(info.process, 0));
    EXPECT_EQ(nullptr, info.thread);

    platform::ProcessInformation timed;
    // The sleeper would run 30 seconds but gets 50 milliseconds. RunProcess still returns 0 and
    // the process ends with exit code 0, so the log line is what tells a timeout from a normal
    // end.
    ASSERT_EQ(0, RunProcess(L"R:\\sleeper", L"sleeper 30", &timed, nullptr, false, 50, false));
    children.push_back(timed);
    EXPECT_EQ(platform::WaitResult::kSignaled, platform::WaitForProcess(timed.process, platform::kInfiniteWait));
    uint32_t code = platform::kStillActive;
    EXPECT_TRUE(platform::GetExitCodeProcess(timed.process, code));
    EXPECT_EQ(0u, code);
    EXPECT_TRUE(log.Contains(L"run process wait time out,pApp=R:\\sleeper,terminateIfTimeout=50"));

    // This one ends well within its 10000 milliseconds, so the count of timeout messages stays at
    // 1. It also shows that the process information may be null.
    ASSERT_EQ(0, RunProcess(L"R:\\sleeper", L"sleeper 0", nullptr, nullptr, false, 10000, true));
    EXPECT_EQ(1u, log.Count(L"run process wait time out"));
}

TEST_F(ProcessTest, IsAdministratorCachesTheOwnProcessOnly) {
    platform::EmulatedSecurity security;
    security.elevated = true;
    platform::SetEmulatedSecurity(security);
    EXPECT_TRUE(IsAdministrator(nullptr));
    // The null handle stands for the own process, and its first answer is kept. The changed
    // setting is not seen, and the query count stays at 1.
    security.elevated = false;
    platform::SetEmulatedSecurity(security);
    EXPECT_TRUE(IsAdministrator(nullptr));
    EXPECT_EQ(1u, platform::ElevationQueryCount());

    platform::ProcessHandle own = platform::OpenProcess(static_cast<uint32_t>(getpid()), platform::kProcessQueryInformation);
    ASSERT_NE(nullptr, own);
    // A handle passed explicitly is queried each time, even one for the own process, so this call
    // sees the current setting and not the kept answer.
    EXPECT_FALSE(IsAdministrator(own));
    // An answer of 8 bytes is not the expected size and counts as not elevated, although elevated
    // is set. With 4 bytes the same setting gives true.
    security.elevationLength = 8;
    security.elevated = true;
    platform::SetEmulatedSecurity(security);
    EXPECT_FALSE(IsAdministrator(own));
    security.elevationLength = 4;
    platform::SetEmulatedSecurity(security);
    EXPECT_TRUE(IsAdministrator(own));
    // One query came from the null handle and three from the explicit one.
    EXPECT_EQ(4u, platform::ElevationQueryCount());
    platform::CloseHandle(own);
}

TEST_F(ProcessTest, IsAdministratorCachesAFailedQuery) {
    platform::EmulatedSecurity security;
    security.elevated = true;
    security.elevationQueryError = 87;
    platform::SetEmulatedSecurity(security);
    EXPECT_FALSE(IsAdministrator(nullptr));
    EXPECT_TRUE(log.Contains(L"GetTokenInformation error ProcessHandle:", L"CommonUtils"));
    // The failure was kept as false, so clearing the error changes nothing for the null handle and
    // no second query is made.
    security.elevationQueryError = 0;
    platform::SetEmulatedSecurity(security);
    EXPECT_FALSE(IsAdministrator(nullptr));
    EXPECT_EQ(1u, platform::ElevationQueryCount());

    // Elevation is set and the query error is cleared, so the only thing that can make this result
    // false is the failed opening of the token.
    security.openTokenError = 5;
    platform::SetEmulatedSecurity(security);
    platform::ProcessHandle own = platform::OpenProcess(static_cast<uint32_t>(getpid()), platform::kProcessQueryInformation);
    EXPECT_FALSE(IsAdministrator(own));
    EXPECT_TRUE(log.Contains(L"OpenProcessToken error ProcessHandle:", L"CommonUtils"));
    EXPECT_TRUE(log.Contains(L", LastError:5"));
    platform::CloseHandle(own);
}

TEST_F(ProcessTest, IsAdministratorBeforeVistaIsFalseWithoutAsking) {
    platform::EmulatedOs os;
    platform::OsVersionRecord record;
    // Version 5.1 comes before Vista, which is 6.0, so the answer is false without a token query.
    record.major = 5;
    record.minor = 1;
    record.platformId = platform::kPlatformNt;
    os.reported = record;
    platform::SetEmulatedOs(os);
    platform::EmulatedSecurity security;
    security.elevated = true;
    platform::SetEmulatedSecurity(security);
    EXPECT_FALSE(IsAdministrator(nullptr));
    EXPECT_EQ(0u, platform::ElevationQueryCount());
    platform::SetEmulatedOs({});
    // The false given for the old version was not kept: once the default system is back, the same
    // call makes a real query.
    EXPECT_TRUE(IsAdministrator(nullptr));
}

TEST_F(ProcessTest, AdjustProcessTokenPrivilege) {
    struct Case {
        std::optional<bool> elevated;
        uint32_t openError;
        uint32_t adjustError;
        bool expected;
        bool enabled;
    };
    // The result tells whether the calls went through, not whether the privilege is held. A token
    // without it and an unimplemented token call both give true with nothing enabled; other errors
    // in opening or adjusting give false.
    const Case cases[] = {
        {false, 0, 0, true, false},  // the token lacks it: still true
        {true, platform::kErrorCallNotImplemented, 0, true, false},
        {true, platform::kErrorAccessDenied, 0, false, false},
        {true, 0, platform::kErrorAccessDenied, false, false},
        {true, 0, 0, true, true},
    };
    for (const Case& c : cases) {
        platform::EmulatedSecurity security;
        security.elevated = c.elevated;
        security.openTokenError = c.openError;
        security.adjustError = c.adjustError;
        platform::SetEmulatedSecurity(security);
        EXPECT_EQ(c.expected, AdjustProcessTokenPrivilege());
        const std::vector<std::wstring> expected =
            c.enabled ? std::vector<std::wstring>{L"SeDebugPrivilege"} : std::vector<std::wstring>{};
        EXPECT_EQ(expected, platform::EnabledPrivileges());
    }
}

TEST_F(ProcessTest, ActivateProcessRaisesEveryWindowOfTheProcess) {
    platform::EmulatedDesktop desktop;
    // Each entry is a window handle, its process id and whether it is minimized, topmost first.
    // Windows 1 and 3 of process 100 are raised in turn, so 3 ends on top with 1 below it,
    // restored, and 2 last.
    desktop.windows = {{1, 100, true}, {2, 200, false}, {3, 100, false}};
    platform::SetEmulatedDesktop(desktop);
    EXPECT_TRUE(ActivateProcess(100));
    platform::EmulatedDesktop after = platform::GetEmulatedDesktop();
    EXPECT_EQ(3u, after.foreground);
    ASSERT_EQ(3u, after.windows.size());
    EXPECT_EQ(3u, after.windows[0].handle);
    EXPECT_EQ(1u, after.windows[1].handle);
    EXPECT_FALSE(after.windows[1].minimized);
    EXPECT_TRUE(ActivateProcess(999));  // no window of its own: still true
    EXPECT_EQ(3u, platform::GetEmulatedDesktop().foreground);

    // A refused foreground change is not reported: the result is still true although no window
    // came to the front. Only a failed enumeration, set next, gives false.
    desktop.foregroundRefused = true;
    platform::SetEmulatedDesktop(desktop);
    EXPECT_TRUE(ActivateProcess(100));
    EXPECT_EQ(0u, platform::GetEmulatedDesktop().foreground);
    desktop.enumerationFails = true;
    platform::SetEmulatedDesktop(desktop);
    EXPECT_FALSE(ActivateProcess(100));
}

// The exit code of sh -c "exit 7"; -1 when it cannot run, -2 when its code is unknown (the last
// error then set).
int ExitCodeOfExitSeven() {
    platform::ProcessInformation child;
    if (platform::CreateProcess(L"C:\\bin\\sh", L"sh -c \"exit 7\"", nullptr, false, child) != 0) return -1;
    uint32_t code = platform::kStillActive;
    const bool ended = platform::WaitForProcess(child.process, platform::kInfiniteWait) == platform::WaitResult::kSignaled;
    // When the status is lost, the wait still succeeds and only this call fails, which is how -2
    // is told apart from -1.
    const bool known = platform::GetExitCodeProcess(child.process, code);
    platform::CloseHandle(child.process);
    platform::CloseHandle(child.thread);
    return !ended ? -1 : known ? static_cast<int>(code) : -2;
}

// A host that ignores SIGCHLD has its children reaped by the system, status and all: the exit
// code then reads as unknown, never as 0.
TEST(ChildExitCode, UnknownWhenTheSystemDiscardedTheStatus) {
    auto check = [] {
        if (ExitCodeOfExitSeven() != 7) _exit(5);
        signal(SIGCHLD, SIG_IGN);
        if (ExitCodeOfExitSeven() != -2 || platform::GetLastError() != platform::kErrorNotFound) _exit(6);
        exit(0);  // the library's destructors join the threads that collected the children
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// The thread that collects children runs only while one is left to collect: once each child
// has been collected, the process has the threads it had before; the next child starts it again.
TEST(ChildExitCode, NoThreadWaitsOnceEveryChildIsCollected) {
    const auto threads = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    };
    std::thread([] {}).join();  // a sanitizer's helper threads start with the first thread
    const auto before = threads();
    for (int child = 1; child <= 2; ++child) {
        SCOPED_TRACE(child);
        ASSERT_EQ(7, ExitCodeOfExitSeven());
        // The thread ends on its own once its last child is collected: wait for that.
        for (int i = 0; i < 500 && threads() != before; ++i) usleep(10 * 1000);
        EXPECT_EQ(threads(), before);
    }
}

// A host that forks once the library's reaper runs: the forked child gets a reaper of its own.
TEST(ChildExitCode, ForkedHostCollectsItsOwnChildren) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer starts no thread after a multi-threaded fork";
#endif
    // This call in the parent makes sure the reaper is running before the fork. A fork copies only
    // the calling thread, so the child could not collect its own process with the parent's reaper.
    ASSERT_EQ(7, ExitCodeOfExitSeven());
    EXPECT_EXIT(_exit(ExitCodeOfExitSeven() == 7 ? 0 : 5), ::testing::ExitedWithCode(0), "");
}

// A process without an executable to read (a zombie here) is listed by the name the system keeps,
// all of it: blanks, ")" and a newline included.
TEST(ProcessSnapshot, NameWithoutAnExecutableIsKeptWhole) {
    const char name[] = "zz\nname) x";
    const pid_t zombie = fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) {
        prctl(PR_SET_NAME, name);
        _exit(0);
    }
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT));  // ended, not collected
    std::vector<platform::ProcessEntry> entries;
    ASSERT_TRUE(platform::TakeProcessSnapshot(entries));
    waitpid(zombie, nullptr, 0);
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const platform::ProcessEntry& e) { return e.processId == uint32_t(zombie); });
    ASSERT_NE(entries.end(), entry);
    EXPECT_EQ(CodeConversion::utf82w(name), entry->exeFile);
}

// The own process's handle names the process it is used in, a forked one too.
TEST(CurrentProcessHandle, NamesTheForkedProcess) {
    ASSERT_EQ(static_cast<uint32_t>(getpid()), platform::ProcessIdOf(platform::CurrentProcess()));
    EXPECT_EXIT(_exit(platform::ProcessIdOf(platform::CurrentProcess()) == static_cast<uint32_t>(getpid()) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST(CommandLineQuoting, ArgumentsComeBackUnchanged) {
    const std::wstring arguments[] = {L"plain", L"", L"a b", L"tab\there", L"q\"uote", L"C:\\dir\\",
                                      L"C:\\dir\\\\", L"\\\"", L"\"\"", L"end\\ \"x\\\" \\"};
    std::wstring commandLine = L"program";
    for (const std::wstring& argument : arguments)
        commandLine += L" " + platform::QuoteCommandLineArgument(argument, true);
    const std::vector<std::wstring> split = platform::SplitCommandLine(commandLine);
    // The program name takes the first place, so argument i is found at i + 1. The empty argument
    // is counted too, because its pair of quotes keeps it from vanishing.
    ASSERT_EQ(std::size(arguments) + 1, split.size());
    for (size_t i = 0; i < std::size(arguments); ++i) EXPECT_EQ(arguments[i], split[i + 1]);
    EXPECT_EQ(L"plain", platform::QuoteCommandLineArgument(L"plain", false));
    EXPECT_EQ(L"C:\\dir\\", platform::QuoteCommandLineArgument(L"C:\\dir\\", false));
    EXPECT_EQ(L"\"a b\"", platform::QuoteCommandLineArgument(L"a b", false));
    EXPECT_EQ(L"\"C:\\a b\\\\\"", platform::QuoteCommandLineArgument(L"C:\\a b\\", true));
}

void FunctionInTheExecutable() {}

TEST_F(ProcessTest, GetCrashModuleNameNamesTheModuleOfTheAddress) {
    EXPECT_EQ(L"", GetCrashModuleName(nullptr));
    // Missing pointers and a missing exception record are both accepted and give an empty name.
    platform::ExceptionPointers pointers;
    EXPECT_EQ(L"", GetCrashModuleName(&pointers));
    platform::ExceptionRecord record;
    pointers.exceptionRecord = &record;
    record.address = reinterpret_cast<const void*>(&FunctionInTheExecutable);
    // An address in the program itself gives this fixed text and not the file name, while an
    // address in a shared library gives the library's file name.
    EXPECT_EQ(L"ThisExe", GetCrashModuleName(&pointers));
    record.address = reinterpret_cast<const void*>(&::getpid);
    EXPECT_EQ(L"libc.so.6", GetCrashModuleName(&pointers));
    // The stack belongs to no loaded module, so the result is empty.
    int onTheStack = 0;
    record.address = &onTheStack;
    EXPECT_EQ(L"", GetCrashModuleName(&pointers));
}

TEST_F(ProcessTest, LogRunPathFilesListsTheProgramFolder) {
    fs::create_directories(drive.PosixPath("app/.cache"));
    fs::create_directories(drive.PosixPath("app/data"));
    WriteFileBytes(drive.PosixPath("app/.config"), "c");
    WriteFileBytes(drive.PosixPath("app/game.exe"), "g");
    WriteFileBytes(drive.PosixPath("app/data/inner.txt"), "i");
    // The folder that gets listed is the one holding the executable, so the path is pointed at the
    // prepared app folder.
    platform::detail::OverrideExecutablePath(drive.PosixPath("app/game.exe"));
    LogRunPathFiles();
    std::vector<std::wstring> lines;
    for (const LogRecord& r : log.Records())
        if (r.source == L"CommonUtils") lines.push_back(r.message);
    // Only the top level is listed, so inner.txt is absent. The hidden folder .cache is left out
    // while the hidden file .config is kept, and files and folders share one order by name.
    EXPECT_EQ((std::vector<std::wstring>{L"file:./.config", L"directory:./data", L"file:./game.exe"}), lines);
}

}  // namespace

TEST(CreateProcessByName, BareProgramNameIsLookedUpOnPath) {
    platform::ProcessInformation child;
    // Without an application path, the program is the first word of the command line. This test
    // has no fixture to clean up after it, so it closes both handles itself.
    ASSERT_EQ(0u, platform::CreateProcess(nullptr, L"true --ignored", nullptr, false, child));
    EXPECT_EQ(platform::WaitForProcess(child.process, platform::kInfiniteWait), platform::WaitResult::kSignaled);
    uint32_t code = platform::kStillActive;
    EXPECT_TRUE(platform::GetExitCodeProcess(child.process, code));
    EXPECT_EQ(code, 0u);
    platform::CloseHandle(child.thread);
    platform::CloseHandle(child.process);
    EXPECT_EQ(2u, platform::CreateProcess(nullptr, L"no-such-program-anywhere", nullptr, false, child));
}

// PATH is searched as the shell searches it: a folder the caller cannot search and a file it
// cannot run are passed over; 5 only when a file was found but none could be run, else 2.
TEST(CreateProcessByName, PathIsSearchedAsTheShellSearchesIt) {
    char rootTemplate[] = "/tmp/qx-path-XXXXXX";
    ASSERT_NE(mkdtemp(rootTemplate), nullptr);
    const std::string root = rootTemplate;
    chmod(root.c_str(), 0755);  // reachable by the unprivileged user the search runs as
    for (const char* folder : {"locked", "plain", "bin", "empty"}) fs::create_directory(root + "/" + folder);
    WriteFileBytes(root + "/plain/probe", "#!/bin/sh\nexit 3\n");
    chmod((root + "/plain/probe").c_str(), 0644);
    WriteFileBytes(root + "/bin/probe", "#!/bin/sh\nexit 7\n");
    chmod((root + "/bin/probe").c_str(), 0755);
    chmod((root + "/locked").c_str(), 0);
    const struct {
        std::vector<std::string> folders;  // of PATH, in order
        uint32_t error;                    // of CreateProcess; 0: probe ran and exited with 7
    } cases[] = {{{"locked", "empty"}, 2}, {{"locked", "bin"}, 0}, {{"plain", "bin"}, 0}, {{"plain", "empty"}, 5},
                 {{"empty"}, 2}};
    // Root searches every folder: the search runs as nobody, in a child of its own.
    auto search = [&] {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(1);
        int failed = 0;
        for (const auto& c : cases) {
            ++failed;
            std::string path;
            for (const std::string& folder : c.folders) path += (path.empty() ? "" : ":") + root + "/" + folder;
            setenv("PATH", path.c_str(), 1);
            platform::ProcessInformation child;
            const uint32_t error = platform::CreateProcess(nullptr, L"probe", nullptr, false, child);
            if (error != c.error) _exit(10 + failed);
            if (error != 0) continue;
            uint32_t code = platform::kStillActive;
            platform::WaitForProcess(child.process, platform::kInfiniteWait);
            if (!platform::GetExitCodeProcess(child.process, code) || code != 7) _exit(20 + failed);
            platform::CloseHandle(child.thread);
            platform::CloseHandle(child.process);
        }
        exit(0);  // the library's destructors join the threads that collected the children
    };
    EXPECT_EXIT(search(), ::testing::ExitedWithCode(0), "") << "11.. wrong error, 21.. wrong program, for case 1..";
    chmod((root + "/locked").c_str(), 0755);
    fs::remove_all(root);
}
