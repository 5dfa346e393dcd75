#pragma once

#include <string>
#include <vector>

// The sample host's commands and the steps of its demo tour. Each source file registers its
// own with the macros below.
namespace qxhost {

using Args = std::vector<std::string>;  // the command's arguments, without the command name
using CommandFn = int (*)(const Args& args);
using DemoStepFn = bool (*)();  // prints what it shows; false when the step failed

struct Registrar {
    Registrar(const char* name, const char* usage, CommandFn fn);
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

// Wide text for printing (UTF-8).
std::string Narrow(const std::wstring& text);
const char* YesNo(bool value);

// The value after "--name" (the last one wins), or fallback.
std::string Option(const Args& args, const std::string& name, const std::string& fallback = "");
// Every value after "--name", in order.
std::vector<std::string> Options(const Args& args, const std::string& name);
bool Flag(const Args& args, const std::string& name);
// The arguments that are neither options nor their values. valued lists the options that take
// a value.
std::vector<std::string> Positional(const Args& args, const std::vector<std::string>& valued);

}  // namespace qxhost

#define QXHOST_CONCAT2(a, b) a##b
#define QXHOST_CONCAT(a, b) QXHOST_CONCAT2(a, b)
#define QXHOST_COMMAND(name, usage, fn) \
    static const qxhost::Registrar QXHOST_CONCAT(qxhost_command_, __LINE__)(name, usage, fn)
#define QXHOST_DEMO_STEP(order, title, fn) \
    static const qxhost::Registrar QXHOST_CONCAT(qxhost_demo_, __LINE__)(order, title, fn)
