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
