// qxhost: a small host program that loads the library and drives it as the game client does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "Commands.h"
#include "platform/DriveMap.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace qxhost {
namespace {

struct Command {
    std::string usage;
    CommandFn fn;
};
struct DemoStep {
    std::string title;
    DemoStepFn fn;
};

// A static inside a function is built on first use. Registrar objects in other source files run
// before main in no fixed order, and a plain global table might not exist yet when they add to it.
std::map<std::string, Command>& CommandTable() {
    static std::map<std::string, Command> table;
    return table;
}
// A multimap, because two steps may share an order number: both steps registered with 40 are kept
// and run. The same first-use rule as in CommandTable applies.
std::multimap<int, DemoStep>& DemoSteps() {
    static std::multimap<int, DemoStep> steps;
    return steps;
}

// Runs the steps by rising order number and carries on after a failure, so one run reports every
// failing step. Returns 1 if any failed.
int RunDemo(const Args&) {
    int failed = 0;
    for (const auto& [order, step] : DemoSteps()) {
        std::printf("== %s\n", step.title.c_str());
        // Flushed so that the title is out before the step writes elsewhere or ends the program.
        std::fflush(stdout);
        if (!step.fn()) {
            std::printf("   FAILED\n");
            ++failed;
        }
    }
    // The passing message has no placeholder; printf ignores the extra argument.
    std::printf(failed ? "demo: %d step(s) failed\n" : "demo: all steps passed\n", failed);
    return failed ? 1 : 0;
}

const Registrar demoCommand("demo", "demo                      a tour on loopback and temporary files", RunDemo);

int Usage() {
    std::fprintf(stderr, "usage: qxhost COMMAND [ARGS]\n");
    for (const auto& [name, command] : CommandTable()) std::fprintf(stderr, "  qxhost %s\n", command.usage.c_str());
    return 2;
}

}  // namespace

// Assigns by name, so a second command with the same name replaces the first, unlike demo steps,
// which add up.
Registrar::Registrar(const char* name, const char* usage, CommandFn fn) { CommandTable()[name] = Command{usage, fn}; }
Registrar::Registrar(int order, const char* title, DemoStepFn fn) { DemoSteps().emplace(order, DemoStep{title, fn}); }

// mkdtemp replaces the six X characters in place, so it needs a writable buffer. If it fails,
// m_path stays empty and no drive is mapped, and the destructor then has nothing to undo. Callers
// check ok() first.
DemoFolder::DemoFolder(const char* tag, wchar_t letter) : m_letter(letter) {
    std::string pattern = std::string("/tmp/qxhost-") + tag + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    m_path = pattern;
    if (m_letter) platform::MapDrive(m_letter, m_path);
}

// Takes the drive away before its folder is deleted. The error_code form of remove_all reports
// failures without an exception, which must not leave a destructor.
DemoFolder::~DemoFolder() {
    if (m_path.empty()) return;
    if (m_letter) platform::MapDrive(m_letter, "");
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string Narrow(const std::wstring& text) { return CodeConversion::w2utf8(text); }
const char* YesNo(bool value) { return value ? "yes" : "no"; }

// The last use wins: "--wait 5 --wait 9" gives 9. The bound i + 1 means a name with no value after
// it is ignored, and ++i skips the value so that it is never taken for an option name.
std::string Option(const Args& args, const std::string& name, const std::string& fallback) {
    std::string value = fallback;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--" + name) value = args[++i];
    return value;
}

// Collects every value in the order given, where Option keeps only the last.
std::vector<std::string> Options(const Args& args, const std::string& name) {
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--" + name) values.push_back(args[++i]);
    return values;
}

bool Flag(const Args& args, const std::string& name) {
    for (const std::string& a : args)
        if (a == "--" + name) return true;
    return false;
}

// Returns the words that are neither options nor option values. The caller must name the options
// that take a value: with "folder" listed, "a --folder F b" gives a and b; without it, F would
// count as a word too.
std::vector<std::string> Positional(const Args& args, const std::vector<std::string>& valued) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            for (const std::string& v : valued)
                if (args[i] == "--" + v) {
                    ++i;
                    break;
                }
            continue;
        }
        out.push_back(args[i]);
    }
    return out;
}

}  // namespace qxhost

int main(int argc, char** argv) {
    // The host decides where the library logs; qxhost takes it from QXHOST_LOG.
    if (const char* log = std::getenv("QXHOST_LOG")) Logger::SetLogFile(CodeConversion::utf82w(log));
    if (argc < 2) return qxhost::Usage();
    const auto it = qxhost::CommandTable().find(argv[1]);
    if (it == qxhost::CommandTable().end()) return qxhost::Usage();
    // argc is at least 2 here, so argv + 2 is at most the end of the array and a command without
    // arguments gets an empty list.
    return it->second.fn(qxhost::Args(argv + 2, argv + argc));
}
