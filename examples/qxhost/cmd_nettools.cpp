// qxhost nslookup, ping and tracert: the diagnostic tasks on the process-wide worker, their
// lines to stdout; and a demo step that pings and traces 127.0.0.1.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Commands.h"
#include "platform/SystemInfo.h"
#include "platform/UdpSocket.h"
#include "qxvannic/CommonUtilsUrl.h"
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

int RunNsLookUp(const qxhost::CommandLine& line) {
    const std::vector<std::string>& args = line.arguments();
    if (args.empty() || args.size() > 2) return line.UsageError();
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

// Lines that show an answer: ping's reply lines, trace route's answered hops.
constexpr wchar_t kPingReply[] = L"TTL=";
constexpr wchar_t kHopAnswered[] = L"TripTime=";

bool Answered(const Outcome& outcome, const wchar_t* mark) {
    for (const std::wstring& line : outcome.lines)
        if (line.find(mark) != std::wstring::npos) return true;
    return false;
}

// Why the target cannot be pinged or traced ("" when it can): dotted digits that are no IPv4
// address, or a name without an address.
std::string TargetProblem(const std::string& target) {
    uint32_t address = 0;
    std::string resolved;
    if (CommonUtils::IsIpAddress(CodeConversion::utf82w(target)))
        return platform::ParseIpv4(target, address) ? "" : "not an IPv4 address: " + target;
    return platform::ResolveFirstIpv4(target, resolved) ? "" : "unknown host: " + target;
}

// newLineFirst: after the hop numbers the trace wrote while it ran.
int RunDiagnostic(const qxhost::CommandLine& line, const std::function<bool(const std::string&, Outcome*)>& start,
                  const wchar_t* mark, bool newLineFirst) {
    const std::vector<std::string>& args = line.arguments();
    if (args.size() != 1) return line.UsageError();
    const std::string problem = TargetProblem(args[0]);
    if (!problem.empty()) return line.UsageError(problem);
    Outcome outcome;
    if (!Run([&](Outcome* o) { return start(args[0], o); }, outcome)) return 1;
    if (newLineFirst) std::printf("\n");
    PrintLines(outcome.lines);
    return Answered(outcome, mark) ? 0 : 1;  // as ping does
}

int RunPing(const qxhost::CommandLine& line) {
    return RunDiagnostic(
        line, [](const std::string& target, Outcome* o) { return Worker().StartPingResolve(o, target, &OnResult); },
        kPingReply, false);
}

int RunTraceRoute(const qxhost::CommandLine& line) {
    return RunDiagnostic(
        line, [](const std::string& target, Outcome* o) { return Worker().StartTraceRouteResolve(o, target, &OnResult); },
        kHopAnswered, true);
}

QXHOST_COMMAND("nslookup", "nslookup NAME [SERVER]    the IPv4 addresses of NAME over UDP, one a line", {}, RunNsLookUp);
QXHOST_COMMAND("ping", "ping HOST                 four ICMP echoes to HOST; the output lines; exit 1 without a reply",
               {}, RunPing);
QXHOST_COMMAND("tracert", "tracert HOST              the route to HOST, at most 30 hops; exit 1 when no hop answers",
               {}, RunTraceRoute);

// Without the right to ICMP sockets every echo times out: the step says so and fails.
bool PingAndTraceLoopback() {
    Outcome ping;
    if (!Run([](Outcome* o) { return Worker().StartPingResolve(o, "127.0.0.1", &OnResult); }, ping)) return false;
    PrintLines(ping.lines);
    Outcome trace;
    if (!Run([](Outcome* o) { return Worker().StartTraceRouteResolve(o, "127.0.0.1", &OnResult); }, trace)) return false;
    std::printf("\n");
    PrintLines(trace.lines);
    const bool answered = Answered(ping, kPingReply) && Answered(trace, kHopAnswered);
    if (!answered)
        std::printf("   no reply from 127.0.0.1 (ICMP needs CAP_NET_RAW or a group in net.ipv4.ping_group_range)\n");
    return answered && ping.code == 0 && ping.lines.size() == 5 && trace.code == 0;
}

QXHOST_DEMO_STEP(50, "network tools: ping and trace route to 127.0.0.1 on the diagnostic worker", PingAndTraceLoopback);

}  // namespace
