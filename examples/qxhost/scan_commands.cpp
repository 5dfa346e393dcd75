// Folder scans and disk checks: "qxhost fileinfo" identifies and hashes files, "qxhost disk"
// checks drive paths, and the demo ages, measures and cleans a folder on a temporary drive.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "Commands.h"
#include "FileUtils.h"
#include "tavrin/CodeConversion.h"

namespace {

using qxhost::DemoFolder;
using qxhost::Narrow;
using qxhost::YesNo;

int FileInfoCommand(const qxhost::CommandLine& line) {
    const std::vector<std::string>& args = line.arguments();
    if (args.empty()) return line.UsageError();
    int status = 0;
    for (const std::string& arg : args) {
        const std::wstring path = qxhost::PathArgument(arg);
        int64_t written = 0;
        if (!FileUtils::GetFileLastWriteTime(path, written)) {
            std::fprintf(stderr, "%s: not found\n", arg.c_str());
            status = 1;
            continue;
        }
        const std::string type = FileUtils::GetFileTypeExt(path);
        std::printf("%s\n  image type  %s\n  md5 base64  %s\n  written     %lld\n", arg.c_str(),
                    type.empty() ? "(none)" : type.c_str(), Narrow(FileUtils::GetFileMD5(path)).c_str(),
                    static_cast<long long>(written));
    }
    return status;
}

int DiskCommand(const qxhost::CommandLine& line) {
    const std::vector<std::string>& args = line.arguments();
    if (args.empty()) return line.UsageError();
    for (const std::string& arg : args) {
        const std::wstring path = qxhost::PathArgument(arg);
        const std::wstring fileSystem = FileUtils::GetDiskFileSystemName(path);
        std::printf("%s\n  valid       %s\n  drive       %s\n  file system %s\n  empty       %s\n  writable    %s\n",
                    arg.c_str(), YesNo(FileUtils::IsValidDirectory(path)), YesNo(FileUtils::IsDiskExist(path)),
                    fileSystem.empty() ? "(unknown)" : Narrow(fileSystem).c_str(),
                    YesNo(FileUtils::IsDirEmpty(path.c_str())), YesNo(FileUtils::CanAccessPath(path)));
    }
    return 0;
}

// Writes a file and then sets its age. The time has to be set after fclose, because flushing the
// buffered bytes would stamp the file with the present time again. Both access and modification
// time get the same whole second. False means the open, the write or the time change failed.
bool WriteAged(const std::string& path, const std::string& bytes, time_t written) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    const struct timespec times[2] = {{written, 0}, {written, 0}};
    return ok && utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool AgedFolder() {
    const DemoFolder folder("scan", L'S');
    if (!folder.ok()) return false;
    const std::string& base = folder.path();
    const time_t now = std::time(nullptr), weekAgo = now - 7 * 24 * 3600;
    // CreateDir comes first because fopen does not create folders. The two old files hold 1000 and
    // 500 bytes, one of them in the subfolder to show that the scan goes deeper. The PNG signature
    // is given with its length of 8.
    const bool written = FileUtils::CreateDir(L"S:\\logs\\old") &&
                         WriteAged(base + "/logs/old/a.log", std::string(1000, 'a'), weekAgo) &&
                         WriteAged(base + "/logs/b.log", std::string(500, 'b'), weekAgo) &&
                         WriteAged(base + "/logs/today.log", std::string(200, 'c'), now) &&
                         WriteAged(base + "/logs/shot.png", std::string("\x89PNG\r\n\x1a\n", 8), now);
    // The cutoff is one day ago: files stamped a week back fall before it, those stamped now fall
    // after it.
    const uint64_t limit = static_cast<uint64_t>(now - 24 * 3600);
    // Expected to be 1000 + 500 = 1500, the two week-old logs.
    const uint64_t old = FileUtils::GetDirFilesSizeByTime(L"S:\\logs", limit);
    // With limit 0 every file is expected to count: 1000 + 500 + 200 + 8 = 1708.
    const uint64_t all = FileUtils::GetDirFilesSizeByTime(L"S:\\logs", 0);
    std::printf("   S:\\logs holds %llu bytes, %llu of them older than a day\n", static_cast<unsigned long long>(all),
                static_cast<unsigned long long>(old));
    // These three answers are for the reader; they do not affect the result of the step.
    std::printf("   newest %s, written just now: %s, shot.png sniffed as %s\n",
                Narrow(FileUtils::GetLastWriteFileInDir(L"S:\\logs")).c_str(),
                YesNo(FileUtils::HasFileCreateJustNow(L"S:\\logs", L".log")),
                FileUtils::GetFileTypeExt(L"S:\\logs\\shot.png").c_str());
    // Deletes, so it has to come after all the measurements above. It should free the same 1500
    // bytes that were counted as old.
    const uint64_t freed = FileUtils::DelDirFilesByTime(L"S:\\logs", limit);
    // Asks about a folder that this step has not created, as well as about the existing one.
    const bool writable = FileUtils::CanAccessPath(L"S:\\logs\\new\\folder") && FileUtils::CanWriteDirFiles(L"S:\\logs");
    const std::wstring fileSystem = FileUtils::GetDiskFileSystemName(L"S:\\logs");
    std::printf("   freed %llu bytes, S:\\logs\\old now empty: %s, writable: %s, file system %s\n",
                static_cast<unsigned long long>(freed), YesNo(FileUtils::IsDirEmpty(L"S:\\logs\\old")),
                YesNo(writable), Narrow(fileSystem).c_str());
    // The exact sums make the step fail if a file is missed, counted twice or put on the wrong
    // side of the cutoff.
    return written && old == 1500 && all == 1708 && freed == 1500 && writable && !fileSystem.empty();
}

}  // namespace

QXHOST_COMMAND("fileinfo", "fileinfo FILE...          image type, MD5 (Base64) and last-write time of files", {}, FileInfoCommand);
QXHOST_COMMAND("disk", "disk PATH...              drive path checks, file system, and a write test (creates and deletes a test file)",
               {}, DiskCommand);
QXHOST_DEMO_STEP(31, "folder scans: a log folder measured and cleaned by age on a temporary drive", AgedFolder);
