// Process helpers: "qxhost ps" finds running programs by name, "qxhost run" starts one (never
// through a shell), and the demo starts, finds and stops a program and writes a shortcut and a
// start-up value into a temporary settings folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Commands.h"
#include "FileUtils.h"
#include "platform/Process.h"
#include "platform/SettingsFolder.h"
#include "platform/ShellLink.h"
#include "qxvannic/CommonUtils.h"
#include "tavrin/CodeConversion.h"

namespace {

using qxhost::DemoFolder;
using qxhost::Narrow;

std::wstring Wide(const std::string& text) { return CodeConversion::fs2w(text); }

int PsCommand(const qxhost::CommandLine& line) {
    const std::vector<std::string>& names = line.arguments();
    if (names.empty()) return line.UsageError();
    const std::wstring folder = Wide(line.Value("folder"));
    std::wstring wanted;
    for (const std::string& name : names) {
        std::printf("%s: %u running, first id %u\n", name.c_str(),
                    CommonUtils::GetProcessNumberFromName(Wide(name), folder),
                    CommonUtils::GetProcessId(Wide(name), false));
        wanted += Wide(name) + L";";
    }
    std::printf("running: %s\n", Narrow(CommonUtils::CheckRuningProcess(wanted)).c_str());
    return 0;
}

int RunCommand(const qxhost::CommandLine& line) {
    const std::vector<std::string>& words = line.arguments();
    if (words.empty()) return line.UsageError();
    uint64_t wait = 0;
    if (!line.Number("wait", 0, wait) || wait > UINT32_MAX) return line.UsageError("--wait takes milliseconds");
    std::wstring commandLine;
    for (const std::string& word : words)
        commandLine += (commandLine.empty() ? L"" : L" ") + platform::QuoteCommandLineArgument(Wide(word), true);
    // A bare name is looked up on PATH, as the shell looks it up; a path is taken as it is.
    const std::wstring program = qxhost::PathArgument(words.front());
    const bool bareName = program.find_first_of(L"/\\") == std::wstring::npos;
    const int result = CommonUtils::RunProcess(bareName ? nullptr : program.c_str(), commandLine.c_str(), nullptr,
                                               nullptr, false, static_cast<unsigned>(wait), true);
    if (result != 0) std::fprintf(stderr, "could not start %s: error %d\n", words.front().c_str(), result);
    return result == 0 ? 0 : 1;
}

bool ProcessesAndShortcuts() {
    const DemoFolder folder("system", L'Y');
    if (!folder.ok()) return false;
    // Must come before the shortcut and start-up calls below, so that they write into the
    // temporary folder and leave the user's own settings alone.
    platform::SetSettingsFolder(folder.path() + "/settings");
    // The process id makes the name unique to this run, for example qxdemo4321.exe, so the count
    // of 1 and the stop by name cannot hit an unrelated program.
    const std::wstring name = L"qxdemo" + std::to_wstring(getpid()) + L".exe";
    const bool copied = FileUtils::CopyLocalFile(L"C:\\bin\\sleep", L"Y:\\bin\\" + name, 0);

    platform::ProcessInformation child;
    // The copied sleep program gets 30 seconds, long enough to be found and stopped, and it ends
    // by itself if the stop fails.
    const int started = CommonUtils::RunProcess((L"Y:\\bin\\" + name).c_str(), (name + L" 30").c_str(), &child,
                                                nullptr, false, 0, false);
    const unsigned count = CommonUtils::GetProcessNumberFromName(name, L"Y:\\bin");
    std::printf("   started %s (error %d), %u running in Y:\\bin\n", Narrow(name).c_str(), started, count);
    const int stopped = CommonUtils::StopProcess(name, L"Y:\\bin");
    // Waits only if the program started, as child is not filled in otherwise. The limit of 10000
    // ms is well below the 30 seconds of sleep, so a program that was not stopped shows up as a
    // failure.
    const bool ended = started == 0 &&
                       platform::WaitForProcess(child.process, 10000) == platform::WaitResult::kSignaled;
    platform::CloseHandle(child.process);
    std::printf("   stopped %d, ended: %s\n", stopped, ended ? "yes" : "no");

    // Shortcuts go through COM, so it is set up before the first shell call and released after the
    // last one, on the same thread.
    platform::InitializeCom(platform::Apartment::kSingleThreaded);
    const std::wstring programs = CommonUtils::GetSpecialFolder(platform::kFolderPrograms);
    const std::wstring shortcut = CommonUtils::CreateShortCut(programs + L"\\QX Demo", L"Game", L"Y:\\bin\\" + name);
    // Looks up the shortcut just written by folder and name. The answer is the folder of its
    // target, Y:\bin, not the program's path.
    const std::wstring gameFolder = CommonUtils::GetGamePath(L"QX Demo", L"Game");
    platform::UninitializeCom();
    std::printf("   shortcut %s leads to %s\n", Narrow(shortcut).c_str(), Narrow(gameFolder).c_str());

    const std::wstring command = L"\"Y:\\bin\\" + name + L"\" -silent";
    CommonUtils::SetStartWithOS(L"QXDemo", command, true);
    // Asks with a lower-case drive letter and without the quotes and -silent, so the check passes
    // only if the comparison allows for these differences.
    const bool registered = CommonUtils::IsStartWithOS(L"QXDemo", L"y:\\bin\\" + name, L"");
    CommonUtils::SetStartWithOS(L"QXDemo", L"", false);
    std::printf("   start-up value %s: %s\n", Narrow(command).c_str(), registered ? "found" : "MISSING");

    // Ends the redirection before the DemoFolder destructor deletes the folder it points to.
    platform::SetSettingsFolder("");
    return copied && count == 1 && stopped == 1 && ended && gameFolder == L"Y:\\bin" && registered;
}

}  // namespace

QXHOST_COMMAND("ps", "ps NAME... [--folder F]    count and find running programs by executable name",
               {{"folder", true}}, PsCommand);
QXHOST_COMMAND("run", "run [--wait MS] PROGRAM [ARG]...  start a program (no shell) and optionally wait",
               {{"wait", true}}, RunCommand, true);
QXHOST_DEMO_STEP(32, "processes and shortcuts: a program started, found and stopped; a shortcut and a start-up value",
                 ProcessesAndShortcuts);
