// qxhost: a small host program that loads the library and drives it as the game client does.
#include <stdio_ext.h>

#include <cerrno>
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
    std::vector<CommandOption> options;
    CommandFn fn;
    bool stopAtArgument;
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

int RunDemo(const CommandLine& line) {
    if (!line.arguments().empty()) return line.UsageError();
    int failed = 0;
    for (const auto& [order, step] : DemoSteps()) {
        std::printf("== %s\n", step.title.c_str());
        std::fflush(stdout);
        if (!step.fn()) {
            std::printf("   FAILED\n");
            ++failed;
        }
    }
    std::printf(failed ? "demo: %d step(s) failed\n" : "demo: all steps passed\n", failed);
    return failed ? 1 : 0;
}

const Registrar demoCommand("demo", "demo                      a tour on loopback and temporary files", {}, RunDemo);

void PrintUsage(std::FILE* to) {
    std::fprintf(to, "usage: qxhost COMMAND [ARGS]\n       qxhost --help | --version\n");
    for (const auto& [name, command] : CommandTable()) std::fprintf(to, "  qxhost %s\n", command.usage.c_str());
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

int g_stdoutError = 0;  // errno of the first failed WriteStdout

// Flushes and closes standard output; false, after a message on stderr, when a write failed.
// A standard output that was closed at the start and never written to is no failure.
bool CloseStdout() {
    const bool pending = __fpending(stdout) != 0;
    const bool failed = std::ferror(stdout) != 0;
    const bool closeFailed = std::fclose(stdout) != 0;
    const int error = g_stdoutError ? g_stdoutError : closeFailed ? errno : EIO;
    if (!failed && (!closeFailed || (!pending && error == EBADF))) return true;
    std::fprintf(stderr, "qxhost: cannot write standard output: %s\n", std::strerror(error));
    return false;
}

int Dispatch(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "help" || IsHelp(name)) {
        PrintUsage(stdout);
        return 0;
    }
    if (name == "--version") {
        std::printf("qxhost %s\n", QXVANNIC_VERSION);
        return 0;
    }
    const auto it = CommandTable().find(name);
    if (it == CommandTable().end()) {
        std::fprintf(stderr, "qxhost: unknown command: %s\n", name.c_str());
        PrintUsage(stderr);
        return 2;
    }
    const Command& command = it->second;
    CommandLine line(it->first.c_str(), command.usage.c_str());
    const int status = line.Read(Args(argv + 2, argv + argc), command.options, command.stopAtArgument);
    // Other users can read a process's arguments: a secret stays there only until it is read.
    for (const size_t position : line.secretPositions()) {
        char* value = argv[2 + position];
        std::memset(value, 'x', std::strlen(value));
    }
    return status == CommandLine::kRun ? command.fn(line) : status;
}

}  // namespace

Registrar::Registrar(const char* name, const char* usage, std::vector<CommandOption> options, CommandFn fn,
                     bool stopAtArgument) {
    CommandTable()[name] = Command{usage, std::move(options), fn, stopAtArgument};
}
Registrar::Registrar(int order, const char* title, DemoStepFn fn) { DemoSteps().emplace(order, DemoStep{title, fn}); }

int CommandLine::Read(const Args& args, const std::vector<CommandOption>& options, bool stopAtArgument) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            m_arguments.insert(m_arguments.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            if (stopAtArgument) {
                m_arguments.insert(m_arguments.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
                break;
            }
            m_arguments.push_back(arg);
            continue;
        }
        if (IsHelp(arg)) {
            std::printf("usage: qxhost %s\n", m_usage);
            return 0;
        }
        const CommandOption* known = nullptr;
        for (const CommandOption& option : options)
            if (arg == std::string("--") + option.name) known = &option;
        if (!known) {
            std::fprintf(stderr, "qxhost %s: unknown option: %s\n", m_command, arg.c_str());
            return 2;
        }
        std::vector<std::string>& values = m_values[known->name];
        if (!known->takesValue) continue;
        if (i + 1 == args.size()) {
            std::fprintf(stderr, "qxhost %s: option %s needs a value\n", m_command, arg.c_str());
            return 2;
        }
        if (known->secret) m_secretPositions.push_back(i + 1);
        values.push_back(args[++i]);
    }
    return kRun;
}

std::string CommandLine::Value(const std::string& name, const std::string& fallback) const {
    const auto it = m_values.find(name);
    return it == m_values.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> CommandLine::Values(const std::string& name) const {
    const auto it = m_values.find(name);
    return it == m_values.end() ? std::vector<std::string>() : it->second;
}

bool CommandLine::Number(const std::string& name, uint64_t fallback, uint64_t& number) const {
    number = fallback;
    if (!Has(name)) return true;
    const std::string text = Value(name);
    if (ParseNumber(text, number)) return true;
    std::fprintf(stderr, "qxhost %s: bad value for --%s: %s\n", m_command, name.c_str(), text.c_str());
    return false;
}

int CommandLine::UsageError(const std::string& why) const {
    if (!why.empty()) std::fprintf(stderr, "qxhost %s: %s\n", m_command, why.c_str());
    std::fprintf(stderr, "usage: qxhost %s\n", m_usage);
    return 2;
}

bool WriteStdout(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) return true;
    if (g_stdoutError == 0) g_stdoutError = errno ? errno : EIO;
    return false;
}

bool ParseNumber(const std::string& text, uint64_t& number) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    number = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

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
std::wstring PathArgument(const std::string& text) {
    return !text.empty() && text[0] == '/' ? platform::FromPosixPath(text) : CodeConversion::fs2w(text);
}
const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace qxhost

int main(int argc, char** argv) {
    // The host decides where the library logs; qxhost takes it from QXHOST_LOG.
    if (const char* log = std::getenv("QXHOST_LOG")) Logger::SetLogFile(CodeConversion::fs2w(log));
    const int status = qxhost::Dispatch(argc, argv);
    return qxhost::CloseStdout() ? status : (status == 0 ? 1 : status);
}
