// A host in C that loads and unloads the library through a module of its own
// (tests/helpers/CFeatureHost.c and FeatureModule.cpp), against loopback peers in a private
// network namespace: an HTTP server and DNS servers on 127.0.0.x:53.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "support/DnsFakeServer.h"
#include "support/HttpTestServer.h"
#include "support/NetnsScope.h"
#include "support/ProgramRun.h"
#include "support/TempDrive.h"

namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// What the host leaves under way it never frees: no leak check of a sanitizer's build for that.
ProgramRun RunFeatureHost(const std::string& mode, const std::string& arguments) {
    const std::string environment = mode == "leave" ? "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" " : "";
    return RunProgram(environment + Quoted(QX_C_FEATURE_HOST) + " " + mode + " " + Quoted(QX_FEATURE_MODULE) + " " +
                      arguments);
}

void ExpectAllHeld(const ProgramRun& run, const std::string& lastLine) {
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(lastLine), std::string::npos) << run.output;
}

}  // namespace

// Each round: an API request, a database opened, written and closed, a look-up, a timer and the
// event bus; then dlclose. A hundred rounds keep no descriptor, thread, mapping or heap.
TEST(VannicHostProcess, EveryFeatureLoadedAndUnloadedAHundredTimesKeepsNothing) {
    QX_ENTER_PRIVATE_NETNS();
    HttpTestServer http;
    http.Route("/hello", TestHttpReply::Text(200, "hello"));
    DnsFakeServer dns("127.0.0.2", DnsFakeServer::Answering({"10.0.0.1"}));
    ASSERT_TRUE(dns.ok());
    TempDrive drive;
    const ProgramRun run =
        RunFeatureHost("cycle", "100 " + Quoted(http.Url("/hello")) + " " + Quoted(drive.PosixPath("cycle.db")) + " 127.0.0.2");
    ExpectAllHeld(run, "ok unloads free what their loads allocated");
}

// The host unloads while work is still under way: the unload comes back, the library's code
// leaves memory and no thread is left to run it.
TEST(VannicHostProcess, UnloadingWithWorkUnderWayLeavesNoThreadBehind) {
    QX_ENTER_PRIVATE_NETNS();
    HttpTestServer http;
    TestHttpReply held = TestHttpReply::Text(200, "late");
    held.stallMs = 60000;
    http.Route("/held", held);
    DnsFakeServer silent("127.0.0.3", DnsFakeServer::Silent());
    ASSERT_TRUE(silent.ok());
    TempDrive drive;
    const struct {
        const char* what;
        std::string argument;
    } cases[] = {
        {"transfer", http.Url("/held")},             // a request running on the global worker
        {"writes", drive.PosixPath("queued.db")},    // a database manager with queued writes
        {"look_up", "127.0.0.3"},                    // a look-up waiting for its answer
    };
    for (const auto& work : cases) {
        SCOPED_TRACE(work.what);
        ExpectAllHeld(RunFeatureHost("leave", std::string(work.what) + " " + Quoted(work.argument)),
                      "ok the host lives on");
    }
}
