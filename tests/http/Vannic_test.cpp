// The library's load steps (run by its load hook before main) and the housekeeping timer's
// schedule, driven by the manual clock on the main loop.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <fnmatch.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include <string>

#include "platform/Clock.h"
#include "qxvannic/Vannic.h"
#include "qxvannic/http/HostTable.h"
#include "qxvannic/http/HttpCommand.h"
#include "qxvannic/http/HttpMgr.h"
#include "tavrin/MainThreadTask.h"
#include "support/HttpTestServer.h"
#include "support/ProgramRun.h"

namespace {

// Records what the timer's checks do with it: 'T' when the time-out check ends it, 'R' when
// the retry check asks whether it may start again.
class ProbeTask : public CHttpBase {
public:
    ProbeTask() : CHttpBase(nullptr, nullptr) {
        m_retryPending = true;
        m_idleTimeout = 1;
        Arm();
    }
    bool CheckStart() override {
        trace += 'R';
        Arm();
        return false;
    }
    void Done(int kind, int code) override {
        if (kind == 3 && code == 3002) trace += 'T';
    }
    std::string trace;

private:
    void Arm() { m_lastActivityTick = platform::GetTickCount() - 1000; }
};

// A task waiting for its retry since a given tick; Start records that it was released.
class RetryTask : public CHttpBase {
public:
    explicit RetryTask(uint32_t retryTick) : CHttpBase(nullptr, nullptr) {
        m_retryPending = true;
        m_retryTick = retryTick;
    }
    uint64_t Start() override {
        ++starts;
        return CHttpBase::Start();
    }
    void Done(int, int) override {}
    int starts = 0;
};

class VannicTimer : public testing::Test {
protected:
    void SetUp() override {
        platform::clock::UseManual(platform::GetTickCount());
        Tick(600);  // whatever was due fires now; from here every 500 ms is one tick
    }
    void TearDown() override {
        CHttpCommand::_theCommandQueuePtr = nullptr;
        platform::clock::UseReal();
    }
    static void Tick(uint32_t ms) {
        platform::clock::Advance(ms);
        PumpMainLoop(0);
    }
};

}  // namespace

TEST(VannicLoad, LoadStepsRanAndRepeatSafely) {
    const uint32_t timer = VannicTimerId();
    ASSERT_NE(timer, 0u);
    size_t count = 0;
    const HostAddressPair* pairs = BuiltinImageHostTable(&count);
    ASSERT_EQ(count, 14u);
    std::vector<std::set<std::wstring>> before;
    for (size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(CHttpBase::HasHostIpMapping(pairs[i].host));
        before.push_back(CHttpBase::GetHostMappingIpSet(pairs[i].host));
    }

    EXPECT_TRUE(InitVannic());  // already initialised: nothing happens
    EXPECT_EQ(VannicTimerId(), timer);
    ReInitVannic();             // runs again, with the one timer
    EXPECT_EQ(VannicTimerId(), timer);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(CHttpBase::GetHostMappingIpSet(pairs[i].host), before[i]);

    EXPECT_TRUE(UnInitVannic());
    EXPECT_EQ(VannicTimerId(), 0u);
    EXPECT_TRUE(UnInitVannic());  // not initialised: nothing happens
    EXPECT_TRUE(InitVannic());
    EXPECT_NE(VannicTimerId(), 0u);
}

TEST_F(VannicTimer, TimeoutCheckOnEverySecondTickBeforeTheRetryCheck) {
    CHttpMgr mgr;
    ProbeTask probe;
    mgr.AddHttp(&probe);
    CHttpCommand::_theCommandQueuePtr = &mgr;
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        const int32_t count = VannicTimerTickCount();
        expected += (count % 2 == 0) ? "TR" : "R";
        Tick(500);
        EXPECT_EQ(VannicTimerTickCount(), count + 1);
    }
    EXPECT_EQ(probe.trace, expected);
    mgr.RemoveAll();
}

TEST_F(VannicTimer, TicksWithoutSchedulerOnlyCount) {
    const int32_t count = VannicTimerTickCount();
    Tick(500);
    Tick(500);
    EXPECT_EQ(VannicTimerTickCount(), count + 2);
}

TEST_F(VannicTimer, RetryReleasedByTheNextTick) {
    CHttpMgr mgr;
    RetryTask waiting(platform::GetTickCount() - 600);
    RetryTask fresh(platform::GetTickCount());
    mgr.AddHttp(&waiting);
    mgr.AddHttp(&fresh);
    CHttpCommand::_theCommandQueuePtr = &mgr;
    Tick(100);  // not a tick yet
    EXPECT_EQ(waiting.starts, 0);
    Tick(400);
    EXPECT_EQ(waiting.starts, 1);
    EXPECT_EQ(fresh.starts, 0);  // its delay is not over
    waiting.Stop();
    mgr.RemoveAll();
}

// Hosts that load, unload and load the shared library again (tests/helpers/UnloadProbe.cpp in
// C++, CUnloadProbe.c in C, where no C++ run time was there before the library).
TEST(VannicUnload, DlcloseUnloadsAndTheNextLoadStartsAfresh) {
    const struct {
        const char* probe;
        const char* lastLine;
    } hosts[] = {{QX_UNLOAD_PROBE, "no thread of the library left (load 2)"},
                 {QX_C_UNLOAD_PROBE, "ok unloads free what their loads allocated"}};
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.probe);
        const ProgramRun run = RunProgram(std::string("'") + host.probe + "' '" + QX_LIBRARY_FILE + "'");
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
        EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(host.lastLine), std::string::npos) << run.output;
    }
}

// A host whose own global functions and class share names with the library's (tests/helpers/
// InterposingHost.cpp): the library still calls its own, and its objects keep its own vtables.
TEST(VannicUnload, AHostsSameNamedFunctionsDoNotReplaceTheLibrarys) {
    HttpTestServer server;
    server.Route("/body", TestHttpReply::Text(200, "the whole body"));
    const ProgramRun run = RunProgram(std::string("'") + QX_INTERPOSING_HOST + "' '" + server.Url("/body") + "'");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("error 0 0 body:the whole body\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;
}

// Every variable the shared library exports is in its dynamic list (cmake/qxvannic.dynamic), so
// that its own references to it stay with the one the loader picks, which the host shares: the
// list names globs of mangled names and, quoted, demangled names. Constants (in sections that are
// not writable) read the same in any copy; a sanitizer's own symbols are left out.
TEST(VannicSymbols, EveryExportedVariableIsInTheDynamicList) {
    std::ifstream listFile(QX_DYNAMIC_LIST);
    std::string list((std::istreambuf_iterator<char>(listFile)), std::istreambuf_iterator<char>());
    list = std::regex_replace(list, std::regex(R"(/\*[^]*?\*/)"), " ");
    std::vector<std::string> demangledNames, globs;
    const std::regex quoted(R"re("([^"]+)"\s*;)re");
    for (std::sregex_iterator it(list.begin(), list.end(), quoted), end; it != end; ++it)
        demangledNames.push_back((*it)[1]);
    std::istringstream plain(std::regex_replace(std::regex_replace(list, quoted, " "), std::regex(R"(extern\s+"C\+\+"|[{};])"), " "));
    for (std::string glob; plain >> glob;) globs.push_back(glob);
    ASSERT_FALSE(globs.empty());

    const ProgramRun sectionTable = RunProgram(std::string("readelf -W -S '") + QX_LIBRARY_FILE + "'");
    ASSERT_EQ(sectionTable.status, 0) << sectionTable.output;
    std::set<std::string> writable;  // section numbers
    const std::regex sectionLine(R"(\[\s*(\d+)\]\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S*W\S*)\s)");
    std::istringstream sections(sectionTable.output);
    for (std::string line; std::getline(sections, line);) {
        std::smatch match;
        if (std::regex_search(line, match, sectionLine)) writable.insert(match[1]);
    }
    ASSERT_FALSE(writable.empty()) << sectionTable.output;

    const ProgramRun symbols = RunProgram(std::string("readelf -W --dyn-syms '") + QX_LIBRARY_FILE + "'");
    ASSERT_EQ(symbols.status, 0) << symbols.output;
    std::istringstream lines(symbols.output);
    int variables = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number, value, size, type, bind, visibility, section, name;
        if (!(fields >> number >> value >> size >> type >> bind >> visibility >> section >> name)) continue;
        name = name.substr(0, name.find('@'));
        if (type != "OBJECT" || !writable.count(section) || name.compare(0, 3, "_ZT") == 0 ||  // vtables, type information
            name.compare(0, 10, "__odr_asan") == 0)
            continue;
        ++variables;
        char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, nullptr);
        const std::string readable = demangled ? demangled : name;
        std::free(demangled);
        bool listed = std::find(demangledNames.begin(), demangledNames.end(), readable) != demangledNames.end();
        for (const std::string& glob : globs) listed = listed || fnmatch(glob.c_str(), name.c_str(), 0) == 0;
        EXPECT_TRUE(listed) << readable << " (" << name << ") is exported but not in " << QX_DYNAMIC_LIST;
    }
    EXPECT_GT(variables, 0);
}
