#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The sample host's commands and the steps of its demo tour. Each source file registers its
// own with the macros below.
namespace qxhost {

using Args = std::vector<std::string>;  // the command's arguments, without the command name

// An option a command takes: "--name", followed by a value when takesValue.
struct CommandOption {
    const char* name;
    bool takesValue;
    bool secret = false;  // its value is blanked in the process's argument memory once read
};

// A command's arguments read against its options: "--" ends the options, "-" is an argument.
class CommandLine {
public:
    static constexpr int kRun = -1;

    CommandLine(const char* command, const char* usage) : m_command(command), m_usage(usage) {}
    // kRun when the command should run, else its exit code: 0 after --help or -h (the usage on
    // stdout), 2 after an unknown option or one missing its value (a message on stderr). With
    // stopAtArgument, everything from the first argument on is an argument (a program's own).
    int Read(const Args& args, const std::vector<CommandOption>& options, bool stopAtArgument = false);

    const std::vector<std::string>& arguments() const { return m_arguments; }
    // Where in the arguments read stand the values of secret options.
    const std::vector<size_t>& secretPositions() const { return m_secretPositions; }
    bool Has(const std::string& name) const { return m_values.count(name) != 0; }
    // The value of --name (the last one wins), or fallback.
    std::string Value(const std::string& name, const std::string& fallback = "") const;
    // Every value of --name, in order.
    std::vector<std::string> Values(const std::string& name) const;
    // The value of --name as a decimal number (fallback when absent); false, after a message on
    // stderr, when it is not one.
    bool Number(const std::string& name, uint64_t fallback, uint64_t& number) const;
    // Says why (when given) and the usage on stderr; returns 2.
    int UsageError(const std::string& why = "") const;

private:
    const char* m_command;
    const char* m_usage;
    std::vector<std::string> m_arguments;
    std::map<std::string, std::vector<std::string>> m_values;
    std::vector<size_t> m_secretPositions;
};

using CommandFn = int (*)(const CommandLine& line);
using DemoStepFn = bool (*)();  // prints what it shows; false when the step failed

struct Registrar {
    // options: what the command accepts; stopAtArgument as in CommandLine::Read.
    Registrar(const char* name, const char* usage, std::vector<CommandOption> options, CommandFn fn,
              bool stopAtArgument = false);
    Registrar(int order, const char* title, DemoStepFn fn);
};

// A fresh folder under /tmp for one demo step, mapped as drive `letter` when one is given;
// unmapped and removed with everything in it when the step ends.
class DemoFolder {
public:
    explicit DemoFolder(const char* tag, wchar_t letter = 0);
    ~DemoFolder();
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;
    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }  // POSIX path, "" when it could not be made

private:
    std::string m_path;
    wchar_t m_letter;
};

// Writes to standard output; false when that failed (the process then ends with exit 1 and the
// reason on stderr).
bool WriteStdout(const std::string& bytes);
// A decimal number without sign; false when text is not one or does not fit.
bool ParseNumber(const std::string& text, uint64_t& number);
// Wide text for printing (UTF-8).
std::string Narrow(const std::wstring& text);
// A path on the command line: a POSIX path ("/a/b") as the drive path that names it, any other as
// a drive path.
std::wstring PathArgument(const std::string& text);
const char* YesNo(bool value);

}  // namespace qxhost

#define QXHOST_CONCAT2(a, b) a##b
#define QXHOST_CONCAT(a, b) QXHOST_CONCAT2(a, b)
#define QXHOST_COMMAND(name, usage, ...) \
    static const qxhost::Registrar QXHOST_CONCAT(qxhost_command_, __LINE__)(name, usage, __VA_ARGS__)
#define QXHOST_DEMO_STEP(order, title, fn) \
    static const qxhost::Registrar QXHOST_CONCAT(qxhost_demo_, __LINE__)(order, title, fn)
