// qxhost nslookup, ping and tracert: the diagnostic tasks on the process-wide worker, their
// lines to stdout; and a demo step that pings and traces 127.0.0.1.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Commands.h"
#include "qxvannic/nettools/NetToolThread.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

struct Outcome {
    int code = 0;
    std::string result;
    std::vector<std::wstring> lines;
};

void OnResult(int code, void* user, const std::string&, const std::string& result,
              const std::vector<std::wstring>& lines) {
    auto* outcome = static_cast<Outcome*>(user);
    outcome->code = code;
    outcome->result = result;
    outcome->lines = lines;
    QuitMainLoop();
}

CNetToolThread& Worker() { return CSingleton<CNetToolThread>::Instance(); }

// Starts one task with the outcome as its user and runs the main loop until its result came;
// false when the request was refused.
bool Run(const std::function<bool(Outcome*)>& start, Outcome& outcome) {
    if (!start(&outcome)) {
        std::fprintf(stderr, "the request was refused\n");
        return false;
    }
    RunMainLoop();
    return true;
}

void PrintLines(const std::vector<std::wstring>& lines) {
    for (const std::wstring& line : lines) std::printf("%s\n", CodeConversion::w2utf8(line).c_str());
    std::fflush(stdout);
}

int RunNsLookUp(const qxhost::Args& args) {
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "usage: qxhost nslookup NAME [SERVER]\n");
        return 2;
    }
    const std::string servers = args.size() == 2 ? args[1] : std::string();
    Outcome outcome;
    if (!Run([&](Outcome* o) { return Worker().StartDNSResolve(o, args[0], servers, &OnResult); }, outcome)) return 1;
    if (outcome.code != 0) {
        std::fprintf(stderr, "no DNS server answered\n");
        return 1;
    }
    std::vector<std::string> addresses;
    CodeConversion::SplitA(outcome.result, ";", addresses, true);
    for (const std::string& address : addresses) std::printf("%s\n", address.c_str());
    return 0;
}

int RunPing(const qxhost::Args& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: qxhost ping HOST\n");
        return 2;
    }
    Outcome outcome;
    if (!Run([&](Outcome* o) { return Worker().StartPingResolve(o, args[0], &OnResult); }, outcome)) return 1;
    PrintLines(outcome.lines);
    return 0;
}

int RunTraceRoute(const qxhost::Args& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: qxhost tracert HOST\n");
        return 2;
    }
    Outcome outcome;
    if (!Run([&](Outcome* o) { return Worker().StartTraceRouteResolve(o, args[0], &OnResult); }, outcome)) return 1;
    std::printf("\n");  // after the hop numbers the trace wrote while it ran
    PrintLines(outcome.lines);
    return 0;
}

QXHOST_COMMAND("nslookup", "nslookup NAME [SERVER]    the IPv4 addresses of NAME over UDP, one a line", RunNsLookUp);
QXHOST_COMMAND("ping", "ping HOST                 four ICMP echoes to HOST; the output lines", RunPing);
QXHOST_COMMAND("tracert", "tracert HOST              the route to HOST, at most 30 hops; the output lines", RunTraceRoute);

// Without the right to ICMP sockets the lines say so by their time-outs; the step shows them
// all the same.
bool PingAndTraceLoopback() {
    Outcome ping;
    if (!Run([](Outcome* o) { return Worker().StartPingResolve(o, "127.0.0.1", &OnResult); }, ping)) return false;
    PrintLines(ping.lines);
    Outcome trace;
    if (!Run([](Outcome* o) { return Worker().StartTraceRouteResolve(o, "127.0.0.1", &OnResult); }, trace)) return false;
    std::printf("\n");
    PrintLines(trace.lines);
    return ping.code == 0 && ping.lines.size() == 5 && trace.code == 0 && !trace.lines.empty();
}

QXHOST_DEMO_STEP(50, "network tools: ping and trace route to 127.0.0.1 on the diagnostic worker", PingAndTraceLoopback);

}  // namespace
