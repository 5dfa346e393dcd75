// Loads libqxvannic.so (argv[1]) twice with dlopen and dlclose, as a host that unloads it would.
// Each load must start from fresh state (the first client id is 1), each unload must take the
// library out of memory and leave no thread or descriptor behind (the log file included), even
// with a child still running. A destructor of the library's that logs and posts while it unloads
// (one the probe registers as a singleton's) must find the log still working, and the task it
// posted must be dropped: freed, never run. Calls that make process-wide state of their own
// run too: the leak check of a sanitizer's build sees what an unload did not free.
// Prints one line per finding and exits 0 when all hold.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/SettingsFolder.h"
#include "platform/ShellDialogs.h"
#include "qxvannic/CommonUtilsIdentity.h"
#include "qxvannic/CommonUtilsIds.h"
#include "qxvannic/CommonUtilsProcess.h"

namespace {

// Entries of a /proc/self folder: threads or descriptors.
int EntryCount(const char* folder) {
    int count = 0;
    if (DIR* entries = opendir(folder)) {
        while (const dirent* entry = readdir(entries))
            if (entry->d_name[0] != '.') ++count;
        closedir(entries);
    }
    return count;
}

bool Mapped(const char* library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(library) != std::string::npos) return true;
    return false;
}

template <class Function>
Function* Find(void* library, const char* name) {
    return reinterpret_cast<Function*>(dlsym(library, name));
}

bool g_ok = true;

// The library's functions the unload-time destructor calls, and what became of its task.
decltype(CommonUtils::RunProcess)* g_runProcess = nullptr;
void (*g_postToMainLoop)(std::function<void()>) = nullptr;
bool g_loggedDuringUnload = false;
bool g_postedTaskRan = false;
bool g_postedTaskFreed = false;

void LogAndPostDuringUnload() {
    g_loggedDuringUnload = g_runProcess(L"C:\\bin\\true", L"true", nullptr, nullptr, false, 10000, true) == 0;
    struct Freed {
        ~Freed() { g_postedTaskFreed = true; }
    };
    g_postToMainLoop([freed = std::make_shared<Freed>()] { g_postedTaskRan = true; });
}

long FileSize(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

void Check(bool holds, const char* what, int round) {
    std::printf("%s %s (load %d)\n", holds ? "ok" : "FAILED", what, round);
    g_ok = g_ok && holds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char* path = argv[1];
    // Helper threads of the run time (a sanitizer's) start with the first thread.
    std::thread([] {}).join();
    const int threadsBefore = EntryCount("/proc/self/task");
    const int descriptorsBefore = EntryCount("/proc/self/fd");
    for (int round = 1; round <= 2; ++round) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::printf("FAILED dlopen: %s\n", dlerror());
            return 1;
        }
        auto* genClientId = Find<decltype(CommonUtils::GenClientId)>(library, "_ZN11CommonUtils11GenClientIdEv");
        auto* runProcess = Find<decltype(CommonUtils::RunProcess)>(
            library, "_ZN11CommonUtils10RunProcessEPKwS1_PN8platform18ProcessInformationES1_bjb");
        auto* initCommands = Find<bool()>(library, "_ZN12CHttpCommand17InitGlobalCommandEv");
        auto* unInitCommands = Find<bool()>(library, "_ZN12CHttpCommand19UnInitGlobalCommandEv");
        auto* registerDestroyer =
            Find<void(void (*)())>(library, "_ZN6tavrin6detail26RegisterSingletonDestroyerEPFvvE");
        g_postToMainLoop = Find<void(std::function<void()>)>(library, "_ZN8platform14PostToMainLoopESt8functionIFvvEE");
        auto* logFile = Find<std::wstring()>(library, "_ZN6Logger10GetLogFileB5cxx11Ev");
        g_runProcess = runProcess;
        if (!genClientId || !runProcess || !initCommands || !unInitCommands || !registerDestroyer ||
            !g_postToMainLoop || !logFile) {
            std::printf("FAILED dlsym: %s\n", dlerror());
            return 1;
        }
        Check(genClientId() == 1, "load steps ran: the first client id is 1", round);
        // One child that has ended and one that outlives the library.
        platform::ProcessInformation ended, running;
        Check(runProcess(L"C:\\bin\\true", L"true", &ended, nullptr, false, 10000, true) == 0, "child ran", round);
        Check(runProcess(L"C:\\bin\\sleep", L"sleep 30", &running, nullptr, false, 0, true) == 0, "child started", round);

        // Process-wide state that only some calls make.
        auto* uniqueId = Find<decltype(CommonUtils::GetUniqueId)>(library, "_ZN11CommonUtils11GetUniqueIdB5cxx11Ev");
        auto* settingsFolder =
            Find<decltype(platform::SettingsFolder)>(library, "_ZN8platform14SettingsFolderB5cxx11Ev");
        auto* setFileDialogResponder = Find<decltype(platform::SetFileDialogResponder)>(
            library,
            "_ZN8platform22SetFileDialogResponderESt8functionIFSt8optionalINS_16FileDialogChoiceEERKNS_17FileDialogRequestEEE");
        Check(uniqueId && settingsFolder && setFileDialogResponder && !uniqueId().empty() && !settingsFolder().empty(),
              "unique id and settings folder", round);
        if (setFileDialogResponder) setFileDialogResponder({});

        // The transfer worker, stopped as a host stops it before unloading.
        Check(initCommands() && unInitCommands(), "global command worker started and stopped", round);

        const std::string log = Narrow(logFile());
        registerDestroyer(&LogAndPostDuringUnload);
        g_loggedDuringUnload = g_postedTaskRan = g_postedTaskFreed = false;
        const long logSize = FileSize(log);

        Check(dlclose(library) == 0, "dlclose", round);
        Check(g_loggedDuringUnload && FileSize(log) > logSize, "a line logged while unloading was written", round);
        Check(g_postedTaskFreed && !g_postedTaskRan, "a task posted while unloading was dropped", round);
        Check(dlopen(path, RTLD_NOW | RTLD_NOLOAD) == nullptr && !Mapped(path), "unloaded: no longer mapped", round);
        Check(EntryCount("/proc/self/task") == threadsBefore, "no thread of the library left", round);
        Check(EntryCount("/proc/self/fd") == descriptorsBefore, "no descriptor of the library left", round);
        // The child that outlived the library is the host's to collect.
        kill(static_cast<pid_t>(running.processId), SIGKILL);
        int status = 0;
        Check(waitpid(static_cast<pid_t>(running.processId), &status, 0) > 0, "running child left to the host", round);
    }
    return g_ok ? 0 : 1;
}
