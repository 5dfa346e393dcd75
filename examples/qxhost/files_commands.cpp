// File helpers: "qxhost path" takes paths apart, "qxhost copy" copies a file or folder tree,
// and the demo builds, copies and deletes a folder tree on a temporary drive.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "FileUtils.h"
#include "tavrin/CodeConversion.h"

namespace {

using qxhost::DemoFolder;
using qxhost::Narrow;

int PathCommand(const qxhost::CommandLine& line) {
    const std::vector<std::string>& args = line.arguments();
    if (args.empty()) return line.UsageError();
    for (const std::string& arg : args) {
        const std::wstring path = CodeConversion::fs2w(arg);
        std::printf("%s\n  canonical %s\n  folder    %s\n  name      %s\n  full      %s\n", arg.c_str(),
                    Narrow(FileUtils::FormatDirPath(path)).c_str(), Narrow(FileUtils::GetDirPath(path)).c_str(),
                    Narrow(FileUtils::GetFileName(path)).c_str(), FileUtils::IsFullPath(path) ? "yes" : "no");
    }
    return 0;
}

int CopyCommand(const qxhost::CommandLine& line) {
    const std::vector<std::string>& args = line.arguments();
    if (args.size() != 2) return line.UsageError();
    const bool copied = FileUtils::CopyDirFile(qxhost::PathArgument(args[0]), qxhost::PathArgument(args[1]));
    if (!copied) std::fprintf(stderr, "copy failed (see the log)\n");
    return copied ? 0 : 1;
}

bool FolderTree() {
    // Maps Q: to the temporary folder; the destructor removes the mapping and the files on every
    // return path.
    const DemoFolder folder("files", L'Q');
    if (!folder.ok()) return false;
    // Each step runs only if the one before it worked: the save file needs the slot1 folder, so a
    // failed CreateDir skips both files.
    const bool created = FileUtils::CreateDir(L"Q:\\game\\saves\\slot1") &&
                         FileUtils::CreateEmptyFile(L"Q:\\game\\saves\\slot1\\save.dat", false) &&
                         FileUtils::CreateUnicodeFile(L"Q:\\game\\settings.ini");
    std::printf("   created Q:\\game with a save and a UTF-16 settings file: %s\n", created ? "yes" : "no");
    const bool copied = FileUtils::CopyDirFile(L"Q:\\game", L"Q:\\backup");
    // The size is read from the copy, which shows that the file itself arrived and not just the
    // folder. It is printed but does not decide the result.
    std::printf("   copied to Q:\\backup: %s (settings %lld bytes)\n", copied ? "yes" : "no",
                static_cast<long long>(FileUtils::GetFileSize(L"Q:\\backup\\settings.ini")));
    // The target lies inside the source, so such a copy would keep meeting its own output. Here a
    // false return is the success.
    const bool refused = !FileUtils::CopyDirFile(L"Q:\\game", L"Q:\\game\\inside");
    std::printf("   copy into itself refused: %s\n", refused ? "yes" : "no");
    // Works on the backup only, so the deletion of Q:\game that follows does not depend on it.
    const bool renamed = FileUtils::ShellRename(L"Q:\\backup\\settings.ini", L"Q:\\backup\\settings.old", true);
    // Success needs both a true return and the folder being gone afterwards.
    const bool deleted = FileUtils::DeleteDirRecursive(L"Q:\\game", true) && !FileUtils::IsPathFileExists(L"Q:\\game");
    std::printf("   renamed through the shell: %s, Q:\\game deleted: %s\n", renamed ? "yes" : "no",
                deleted ? "yes" : "no");
    return created && copied && refused && renamed && deleted;
}

}  // namespace

QXHOST_COMMAND("path", "path PATH...              canonical form, folder and name of Windows paths", {}, PathCommand);
QXHOST_COMMAND("copy", "copy SOURCE TARGET        copy a file or folder tree (drive or POSIX paths)", {}, CopyCommand);
QXHOST_DEMO_STEP(30, "files: a folder tree created, copied, renamed and deleted on a temporary drive", FolderTree);
