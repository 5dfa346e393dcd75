// Files the library reads are not inherited by a program a host thread starts meanwhile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/Process.h"
#include "platform/Security.h"
#include "platform/SpecialFolders.h"
#include "platform/SystemInfo.h"
#include "platform/Volume.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace {

// What "ls -l /proc/self/fd" prints in a child started by fork and exec, as a host starts one.
std::string DescriptorsOfAStartedProgram() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        execlp("ls", "ls", "-l", "/proc/self/fd", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string listing;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) listing.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return listing;
}

struct Reader {
    const char* file;  // a part of the path the descriptor would show
    std::function<void()> read;
};

TEST(CloseOnExec, FilesBeingReadAreNotInherited) {
    const std::string config = testing::TempDir() + "close-on-exec-config";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const Reader readers[] = {
        {"resolv.conf", [] { std::vector<std::string> servers; platform::ListDnsServers(servers); }},
        {"mountinfo", [] { std::wstring name; platform::GetVolumeFileSystemName(L"C:\\", name); }},
        {"user-dirs.dirs", [] { std::wstring path; platform::GetSpecialFolderPath(platform::kFolderPersonal, path); }},
        {"status", [] {
             platform::ProcessHandle parent = platform::OpenProcess(static_cast<uint32_t>(getppid()),
                                                                    platform::kProcessQueryInformation);
             platform::CloseToken(platform::OpenProcessToken(parent, platform::kTokenQuery));
             platform::CloseHandle(parent);
         }},
    };
    for (const Reader& reader : readers) {
        std::atomic<bool> stop{false};
        std::thread reading([&] {
            while (!stop) reader.read();
        });
        int seen = 0;
        for (int i = 0; i < 100; ++i)
            if (DescriptorsOfAStartedProgram().find(reader.file) != std::string::npos) ++seen;
        stop = true;
        reading.join();
        EXPECT_EQ(0, seen) << reader.file;
    }
}

TEST(CloseOnExec, LogFileIsNotInherited) {
    const std::string log = testing::TempDir() + "close-on-exec.log";
    Logger::SetLogFile(CodeConversion::utf82w(log));
    QXLOG(0, L"CloseOnExec", L"opens the log file");
    for (int i = 0; i < 2000 && !(std::filesystem::exists(log) && std::filesystem::file_size(log) > 0); ++i) usleep(1000);
    ASSERT_GT(std::filesystem::file_size(log), 0u);
    EXPECT_EQ(std::string::npos, DescriptorsOfAStartedProgram().find("close-on-exec.log"));
    Logger::SetLogFile(L"");
}

}  // namespace
