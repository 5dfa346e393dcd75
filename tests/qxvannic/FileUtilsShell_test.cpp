// Shell file operations, the open verb, the file manager and the pickers, through the
// platform's responders and spy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "FileUtils.h"
#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/Shell.h"
#include "platform/ShellDialogs.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace fs = std::filesystem;

namespace {

// Runs FileUtils' shell-style calls on a temporary drive S: delete, copy, move, rename, open, show
// in the file manager, and the file and folder pickers. File operations really change the disk,
// while the platform's spy lists the requests that reached the shell with their paths and flags,
// so a test can tell a refusal made before the shell was asked from one made by it. The pickers
// and the file manager have no window here; responder callbacks set by the tests answer for them.
// The spy's list and the responders are global, so SetUp empties the one and TearDown resets the
// other.
class FileUtilsShell : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(drive.PosixPath("xdg"));
        // Puts the trash on the temporary drive, so deletes with undo stay out of the user's own.
        // It has to be set before a test deletes anything.
        setenv("XDG_DATA_HOME", drive.PosixPath("xdg").c_str(), 1);
        platform::shellspy::Clear();
    }
    void TearDown() override {
        // The responders capture locals of the test body by reference. Dropping them here keeps a
        // later call from reaching variables that no longer exist.
        platform::SetFileManagerResponder(nullptr);
        platform::SetFileDialogResponder(nullptr);
        platform::SetFolderDialogResponder(nullptr);
    }

    std::string Posix(const std::string& relative) const { return drive.PosixPath(relative); }
    std::wstring Path(const std::wstring& relative) const { return drive.Path(relative); }
    void Write(const std::string& relative, const std::string& bytes) {
        fs::create_directories(fs::path(Posix(relative)).parent_path());
        WriteFileBytes(Posix(relative), bytes);
    }
    bool Exists(const std::string& relative) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(Posix(relative), ec));
    }
    // Returns a copy of the calls of one kind in the order they were made, so an index counts
    // within that kind only. Calls made afterwards do not appear in a list already taken.
    static std::vector<platform::ShellCall> Calls(const std::wstring& kind) {
        std::vector<platform::ShellCall> calls;
        for (const platform::ShellCall& c : platform::shellspy::Calls())
            if (c.kind == kind) calls.push_back(c);
        return calls;
    }

    TempDrive drive{L'S'};
    LogCapture log;
    platform::shellspy::Recorder recorder;
};

TEST_F(FileUtilsShell, DeleteWithoutUndoNeverFollowsLinks) {
    Write("dir/sub/f.txt", "f");
    Write("outside/keep.txt", "k");
    // A delete that went through this link would take keep.txt with it; only the link itself may
    // go.
    fs::create_symlink(Posix("outside"), Posix("dir/sub/link"));
    // A read-only file inside the folder must not stop the deletion.
    chmod(Posix("dir/sub/f.txt").c_str(), 0444);

    EXPECT_TRUE(FileUtils::ShellDelete(Path(L"dir\\").c_str(), false, true));
    EXPECT_FALSE(Exists("dir"));
    EXPECT_EQ(ReadFileBytes(Posix("outside/keep.txt")), "k");
    const auto calls = Calls(L"delete");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, Path(L"dir"));  // the trailing backslash is dropped
    // Compare the flags in this file: the third argument alone gives 0x614, undo alone gives 0x40,
    // and both together give 0x654.
    EXPECT_EQ(calls[0].flags, 0x614u);

    // A missing path is done already: the shell is not asked.
    EXPECT_TRUE(FileUtils::ShellDelete(Path(L"none").c_str(), true, true));
    EXPECT_TRUE(FileUtils::ShellDelete(nullptr, true, true));
    // Still one call, from the deletion of dir.
    EXPECT_EQ(Calls(L"delete").size(), 1u);
}

TEST_F(FileUtilsShell, DeleteWithUndoGoesToTheTrash) {
    Write("doc one.txt", "first");
    EXPECT_TRUE(FileUtils::ShellDelete(Path(L"doc one.txt").c_str(), true, false));
    EXPECT_FALSE(Exists("doc one.txt"));
    const std::string trash = Posix("xdg/Trash");
    EXPECT_EQ(platform::TrashFilesFolder(), trash + "/files");
    EXPECT_EQ(ReadFileBytes(trash + "/files/doc one.txt"), "first");
    const std::string info = ReadFileBytes(trash + "/info/doc one.txt.trashinfo");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u);
    // The original path is percent-encoded in the info file: the space becomes %20 and the slashes
    // stay.
    EXPECT_NE(info.find("/doc%20one.txt\n"), std::string::npos);
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);
    EXPECT_EQ(Calls(L"delete").at(0).flags, 0x40u);

    // Deletes a second file of the same name. The earlier one keeps its place in the trash; the
    // new one gets .2 after its whole name, and its info file is named to match.
    Write("doc one.txt", "second");
    EXPECT_TRUE(FileUtils::ShellDelete(Path(L"doc one.txt").c_str(), true, true));
    EXPECT_EQ(Calls(L"delete").at(1).flags, 0x654u);
    EXPECT_EQ(ReadFileBytes(trash + "/files/doc one.txt.2"), "second");
    EXPECT_TRUE(fs::exists(trash + "/info/doc one.txt.2.trashinfo"));

    // A folder goes to the trash with its contents and need not be empty.
    Write("folder/in.txt", "in");
    EXPECT_TRUE(FileUtils::ShellDelete(Path(L"folder").c_str(), true, true));
    EXPECT_EQ(ReadFileBytes(trash + "/files/folder/in.txt"), "in");
}

TEST_F(FileUtilsShell, TrashEntriesOfLongNamesFitTheFileSystem) {
    // 255 bytes, the longest name: the trash's own names are cut, the original path is kept.
    const std::string longName = std::string(249, 'n') + "\xC3\xA4.txt";
    for (const char* content : {"first", "second"}) {
        Write(longName, content);
        ASSERT_TRUE(Exists(longName));
        EXPECT_TRUE(FileUtils::ShellDelete(Path(CodeConversion::utf82w(longName)).c_str(), true, true)) << content;
        EXPECT_FALSE(Exists(longName));
    }
    std::vector<std::string> stored, infos;
    for (const auto& entry : fs::directory_iterator(Posix("xdg/Trash/files"))) stored.push_back(ReadFileBytes(entry.path()));
    for (const auto& entry : fs::directory_iterator(Posix("xdg/Trash/info"))) infos.push_back(ReadFileBytes(entry.path()));
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(infos.size(), 2u);
    for (const std::string& info : infos)
        EXPECT_NE(info.find(std::string(249, 'n') + "%C3%A4.txt\n"), std::string::npos) << info;
}

TEST_F(FileUtilsShell, CopyMoveAndRenameOfMissingSourcesAskNothing) {
    // A missing source is a failure here, while ShellDelete reports success for it, because its
    // goal is already reached.
    EXPECT_FALSE(FileUtils::ShellCopy(Path(L"none").c_str(), Path(L"x").c_str(), true));
    EXPECT_FALSE(FileUtils::ShellMove(Path(L"none").c_str(), Path(L"x").c_str(), true));
    EXPECT_FALSE(FileUtils::ShellRename(Path(L"none").c_str(), Path(L"x").c_str(), true));
    EXPECT_FALSE(FileUtils::ShellRename(nullptr, Path(L"x").c_str(), true));
    // The source is checked first, so no request gets as far as the shell.
    EXPECT_TRUE(platform::shellspy::Calls().empty());
}

TEST_F(FileUtilsShell, CopyAndMoveFilesAndFolders) {
    Write("a/f.txt", "f");
    Write("a/sub/g.txt", "g");
    fs::create_directories(Posix("box"));

    // The target does not exist, so it is taken as the new file's full name, and its missing
    // parent folders are made.
    EXPECT_TRUE(FileUtils::ShellCopy(Path(L"a\\f.txt").c_str(), Path(L"new\\dir\\copy.txt").c_str(), true));
    EXPECT_EQ(ReadFileBytes(Posix("new/dir/copy.txt")), "f");
    // An existing folder as target receives the file under its own name. The trailing backslash is
    // dropped before the request is made.
    EXPECT_TRUE(FileUtils::ShellCopy(Path(L"a\\f.txt").c_str(), Path(L"box\\").c_str(), false));
    EXPECT_EQ(ReadFileBytes(Posix("box/f.txt")), "f");
    EXPECT_EQ(Calls(L"copy").at(1).target, Path(L"box"));
    EXPECT_EQ(Calls(L"copy").at(1).flags, 0u);

    EXPECT_TRUE(FileUtils::ShellCopy(Path(L"a").c_str(), Path(L"box").c_str(), true));  // into the folder
    EXPECT_EQ(ReadFileBytes(Posix("box/a/sub/g.txt")), "g");
    // Copying a folder into its own subfolder would keep meeting its own output. It is refused
    // before anything is created there.
    EXPECT_FALSE(FileUtils::ShellCopy(Path(L"a").c_str(), Path(L"a\\sub").c_str(), true));
    EXPECT_FALSE(Exists("a/sub/a"));
    EXPECT_FALSE(FileUtils::ShellCopy(Path(L"a\\f.txt").c_str(), Path(L"a\\f.txt").c_str(), true));

    // Nothing called moved exists yet, so the folder takes that name instead of going inside it.
    EXPECT_TRUE(FileUtils::ShellMove(Path(L"a").c_str(), Path(L"moved").c_str(), true));
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(ReadFileBytes(Posix("moved/sub/g.txt")), "g");
    // box already holds an f.txt from the copy above, and the move still succeeds. ShellRename,
    // tested next, refuses a name that is taken.
    EXPECT_TRUE(FileUtils::ShellMove(Path(L"moved\\f.txt").c_str(), Path(L"box").c_str(), true));
    EXPECT_FALSE(Exists("moved/f.txt"));
    EXPECT_EQ(Calls(L"move").size(), 2u);
}

TEST_F(FileUtilsShell, RenameNeverReplaces) {
    Write("db.sqlite", "damaged");
    Write("taken.txt", "taken");
    EXPECT_FALSE(FileUtils::ShellRename(Path(L"db.sqlite").c_str(), Path(L"taken.txt").c_str(), true));
    EXPECT_EQ(ReadFileBytes(Posix("taken.txt")), "taken");
    EXPECT_EQ(ReadFileBytes(Posix("db.sqlite")), "damaged");

    EXPECT_TRUE(FileUtils::ShellRename(Path(L"db.sqlite").c_str(), Path(L"db.sqlite.malform").c_str(), true));
    EXPECT_EQ(ReadFileBytes(Posix("db.sqlite.malform")), "damaged");
    EXPECT_FALSE(Exists("db.sqlite"));
    // A target without a folder lands beside the source, not in the program's folder.
    EXPECT_TRUE(FileUtils::ShellRename(Path(L"taken.txt").c_str(), L"bare-name.txt", true));
    EXPECT_EQ(ReadFileBytes(Posix("bare-name.txt")), "taken");
    const auto calls = Calls(L"rename");
    // The refused rename is among the three, so that refusal came from the shell operation and not
    // from a check before it. Index 1 is therefore the first rename that succeeded.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].target, Path(L"db.sqlite.malform"));
    EXPECT_EQ(calls[1].flags, 0x614u);
}

TEST_F(FileUtilsShell, PathsPastTheOperationBufferAreRefused) {
    // The length has to come from nested folders, because one name may have only about 255
    // characters. Starting from a three-character root, the folder grows by 201 at a time to 807,
    // which leaves 215 characters for the longer test to fill up to 1022.
    std::wstring folder = Path(L"");
    while (folder.size() + 201 < 1000) folder += std::wstring(200, L'p') + L"\\";
    ASSERT_TRUE(FileUtils::CreateDir(folder));
    // 1022 characters is the longest path accepted, and one more is refused. Both files are really
    // created, so a refusal can only be due to the length.
    const std::wstring fits = folder + std::wstring(1022 - folder.size(), L'f');
    const std::wstring tooLong = folder + std::wstring(1023 - folder.size(), L'g');
    ASSERT_EQ(fits.size(), 1022u);
    ASSERT_TRUE(FileUtils::CreateEmptyFile(fits, false));
    ASSERT_TRUE(FileUtils::CreateEmptyFile(tooLong, false));

    EXPECT_FALSE(FileUtils::ShellDelete(tooLong.c_str(), false, true));
    // The file is still there, so the long path was neither used nor cut to a shorter one.
    EXPECT_TRUE(FileUtils::IsPathFileExists(tooLong));
    // The length rule covers the target as well as the source.
    EXPECT_FALSE(FileUtils::ShellCopy(fits.c_str(), tooLong.c_str(), true));
    EXPECT_TRUE(platform::shellspy::Calls().empty());

    EXPECT_TRUE(FileUtils::ShellDelete(fits.c_str(), false, true));
    EXPECT_FALSE(FileUtils::IsPathFileExists(fits));
    EXPECT_EQ(Calls(L"delete").at(0).path, fits);
}

// A program that writes each of its arguments on a line of args.txt beside itself.
std::string WriteArgumentRecorder(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    // The script writes args.tmp and renames it when complete, so a waiting reader never sees half
    // the arguments. mv is named by its full path because one test points PATH at a folder without
    // it.
    WriteFileBytes(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"${0%/*}/args.tmp\"\n"
                         "/bin/mv \"${0%/*}/args.tmp\" \"${0%/*}/args.txt\"\n");
    chmod(path.c_str(), 0755);
    return path;
}

std::string WaitForFile(const std::string& path) {
    // The started program runs on its own, so its output may come later. The wait ends after 500
    // tries of 10 ms, about five seconds, and the file is then read regardless, leaving the
    // caller's comparison to fail.
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ReadFileBytes(path);
}

TEST_F(FileUtilsShell, OpenStartsAProgramWithWindowsArguments) {
    fs::create_directories(Posix("bin dir"));
    WriteArgumentRecorder(Posix("bin dir"), "tool");
    // The string is split by the Windows rules: quotes group words, \" is a literal quote, "" is
    // an empty argument, and backslashes not followed by a quote stay as they are. No shell
    // expands it, so $(touch x); arrives as two plain words.
    const int result = FileUtils::ShellExcuteOpen(Path(L"bin dir\\tool").c_str(),
                                                  L"one \"two words\" a\\\"b \"\" c\\\\d $(touch x);", 1);
    // Results above 32 mean success, as with ShellExecute; the failures below return smaller
    // codes.
    EXPECT_GT(result, 32);
    EXPECT_EQ(WaitForFile(Posix("bin dir/args.txt")), "[one]\n[two words]\n[a\"b]\n[]\n[c\\\\d]\n[$(touch]\n[x);]\n");
    EXPECT_FALSE(Exists("bin dir/x"));
    const auto calls = Calls(L"open");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].showCommand, 1);

    // A missing file in an existing folder gives 2, and a missing folder gives 3. An empty path
    // counts as a missing file.
    EXPECT_EQ(FileUtils::ShellExcuteOpen(Path(L"bin dir\\missing").c_str(), L"", 1), 2);
    EXPECT_EQ(FileUtils::ShellExcuteOpen(Path(L"no dir\\missing").c_str(), L"", 1), 3);
    EXPECT_EQ(FileUtils::ShellExcuteOpen(L"", L"", 1), 2);
}

TEST_F(FileUtilsShell, OpenHandsDocumentsToTheDesktopOpener) {
    fs::create_directories(Posix("bin"));
    WriteArgumentRecorder(Posix("bin"), "xdg-open");
    Write("docs/readme.txt", "text");
    // Copied into a string, because the pointer from getenv may not survive the setenv below.
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // With bin as the whole search path, the recorder named xdg-open is the opener that gets
    // found.
    setenv("PATH", Posix("bin").c_str(), 1);
    EXPECT_GT(FileUtils::ShellExcuteOpen(Path(L"docs\\readme.txt").c_str(), L"ignored", 5), 32);
    // The opener receives the document's POSIX path as its one argument. The parameters are used
    // only when a program is started.
    EXPECT_EQ(WaitForFile(Posix("bin/args.txt")), "[" + Posix("docs/readme.txt") + "]\n");

    setenv("PATH", Posix("docs").c_str(), 1);  // no opener
    EXPECT_EQ(FileUtils::ShellExcuteOpen(Path(L"docs\\readme.txt").c_str(), L"", 5), 31);
    setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(FileUtilsShell, OpenResolvesRelativeNamesInTheFolderGivenAndHandsOverAbsolutePaths) {
    fs::create_directories(Posix("bin"));
    WriteArgumentRecorder(Posix("bin"), "xdg-open");
    Write("docs/--version", "text");
    Write("docs/sub/readme.txt", "text");
    Write("sub/readme.txt", "the working folder's");
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", Posix("bin").c_str(), 1);
    char previous[4096];
    ASSERT_TRUE(getcwd(previous, sizeof previous));
    ASSERT_EQ(chdir(Posix("").c_str()), 0);
    const struct {
        const wchar_t* file;
        const wchar_t* folder;
        std::string opened;
    } cases[] = {
        {L"--version", L"docs", Posix("docs/--version")},
        {L"--version", L"S:\\docs", Posix("docs/--version")},
        {L"sub\\readme.txt", L"S:\\docs", Posix("docs/sub/readme.txt")},
        {L"sub\\readme.txt", L"", Posix("sub/readme.txt")},
    };
    for (const auto& c : cases) {
        fs::remove(Posix("bin/args.txt"));
        EXPECT_GT(platform::ShellOpen(c.file, L"", c.folder, 5), 32) << c.opened;
        EXPECT_EQ(WaitForFile(Posix("bin/args.txt")), "[" + c.opened + "]\n");
    }
    ASSERT_EQ(chdir(previous), 0);
    setenv("PATH", oldPath.c_str(), 1);
}

// A program found through a relative PATH folder is the one the caller's folder holds, whatever
// folder it is started in (decoys wait at the same relative path there).
TEST_F(FileUtilsShell, ProgramsFoundThroughARelativePathFolderAreTheCallersOnes) {
    for (const char* folder : {"bin", "docs/bin"}) {
        fs::create_directories(Posix(folder));
        WriteArgumentRecorder(Posix(folder), "xdg-open");
        WriteArgumentRecorder(Posix(folder), "tool");
    }
    Write("docs/readme.txt", "text");
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "bin", 1);
    char previous[4096];
    ASSERT_TRUE(getcwd(previous, sizeof previous));
    ASSERT_EQ(chdir(Posix("").c_str()), 0);
    const struct {
        const wchar_t* file;
        const wchar_t* parameters;
        std::string arguments;
    } cases[] = {
        {L"readme.txt", L"", "[" + Posix("docs/readme.txt") + "]\n"},
        {L"tool", L"x", "[x]\n"},
    };
    for (const auto& c : cases) {
        fs::remove(Posix("bin/args.txt"));
        EXPECT_GT(platform::ShellOpen(c.file, c.parameters, L"S:\\docs", 5), 32) << c.arguments;
        EXPECT_EQ(WaitForFile(Posix("bin/args.txt")), c.arguments);
        EXPECT_FALSE(Exists("docs/bin/args.txt")) << c.arguments;
    }
    ASSERT_EQ(chdir(previous), 0);
    setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(FileUtilsShell, ExploreFileQuotesThePathAndRefusesQuotes) {
    std::vector<platform::FileManagerRequest> shown;
    platform::SetFileManagerResponder([&shown](const platform::FileManagerRequest& r) {
        shown.push_back(r);
        return true;
    });
    EXPECT_GT(FileUtils::ExploreFile(L"S:\\my pics\\a b.png"), 32);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].path, L"S:\\my pics\\a b.png");
    EXPECT_TRUE(shown[0].select);
    const auto opens = Calls(L"open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].path, L"Explorer.exe");
    // The path is put in quotes so that its spaces do not split it.
    EXPECT_EQ(opens[0].parameters, L"/select, \"S:\\my pics\\a b.png\"");
    EXPECT_EQ(opens[0].showCommand, 10);
    EXPECT_TRUE(log.Records().empty());

    // A quote inside the path would end the quoted argument early and let the rest name another
    // item. Such a path is refused with a log line, and the responder is not reached.
    EXPECT_LE(FileUtils::ExploreFile(L"S:\\a\" \"S:\\other"), 32);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(log.Contains(L"ExploreFile ret:2, GetLastError:123", L"FileUtils"));

    platform::SetFileManagerResponder([](const platform::FileManagerRequest&) { return false; });
    // A file manager that reports failure also gives 2, so the log now holds two such lines, one
    // from the quote above.
    EXPECT_EQ(FileUtils::ExploreFile(L"S:\\x"), 2);
    EXPECT_EQ(log.Count(L"ExploreFile ret:2"), 2u);
}

TEST_F(FileUtilsShell, ShellExploreFileSelectsExistingItems) {
    std::vector<platform::FileManagerRequest> shown;
    platform::SetFileManagerResponder([&shown](const platform::FileManagerRequest& r) {
        shown.push_back(r);
        return true;
    });
    Write("pics/a.png", "png");
    EXPECT_TRUE(FileUtils::ShellExploreFile(Path(L"pics\\a.png").c_str()));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].path, Path(L"pics\\a.png"));
    EXPECT_TRUE(shown[0].select);
    // Unlike ExploreFile, which passed on a path that was never created, this call requires the
    // item to exist.
    EXPECT_FALSE(FileUtils::ShellExploreFile(Path(L"pics\\none.png").c_str()));
    EXPECT_FALSE(FileUtils::ShellExploreFile(nullptr));

    std::wstring folder = Path(L"");
    while (folder.size() < 480) folder += std::wstring(100, L'q') + L"\\";
    ASSERT_TRUE(FileUtils::CreateDir(folder));
    // 518 characters is the longest path accepted here, and 519 is refused although that file
    // exists too.
    const std::wstring longest = folder + std::wstring(518 - folder.size(), L'z');
    const std::wstring tooLong = folder + std::wstring(519 - folder.size(), L'z');
    ASSERT_TRUE(FileUtils::CreateEmptyFile(longest, false));
    ASSERT_TRUE(FileUtils::CreateEmptyFile(tooLong, false));
    EXPECT_TRUE(FileUtils::ShellExploreFile(longest.c_str()));
    EXPECT_FALSE(FileUtils::ShellExploreFile(tooLong.c_str()));
    // Only a.png and the longest accepted path reached the file manager.
    EXPECT_EQ(shown.size(), 2u);
    platform::SetFileManagerResponder([](const platform::FileManagerRequest&) { return false; });
    EXPECT_FALSE(FileUtils::ShellExploreFile(Path(L"pics\\a.png").c_str()));
}

TEST_F(FileUtilsShell, SelectFileJoinsTheChoice) {
    EXPECT_EQ(FileUtils::SelectFile(nullptr, L"D:\\pics", nullptr, nullptr, nullptr, false), L"");  // default cancels

    platform::FileDialogRequest seen;
    platform::FileDialogChoice choice{L"D:\\pics", {L"a.png", L"b.png"}};
    // Both locals are captured by reference, so the test can change the choice between calls and
    // read the latest request afterwards.
    platform::SetFileDialogResponder([&](const platform::FileDialogRequest& r) {
        seen = r;
        return std::optional<platform::FileDialogChoice>(choice);
    });
    // The filter is a list of strings that each end in a NUL. The literal's own terminator adds
    // the second NUL in a row, which closes the list.
    const wchar_t filter[] = L"Pictures\0*.png;*.jpg\0All\0*.*\0";
    // Several names come back as the folder followed by each name, joined with bars. A single
    // name, below, comes back as an ordinary full path.
    EXPECT_EQ(FileUtils::SelectFile(nullptr, L"D:\\pics", filter, L"png", L"Pick", true), L"D:\\pics|a.png|b.png");
    EXPECT_EQ(seen.flags, 0x180206u);
    EXPECT_EQ(seen.filter, (std::vector<std::wstring>{L"Pictures", L"*.png;*.jpg", L"All", L"*.*"}));
    EXPECT_EQ(seen.initialFolder, L"D:\\pics");
    EXPECT_EQ(seen.defaultExt, L"png");
    EXPECT_EQ(seen.title, L"Pick");

    choice.names = {L"a.png"};
    EXPECT_EQ(FileUtils::SelectFile(nullptr, L"D:\\pics", filter, L"png", L"Pick", true), L"D:\\pics\\a.png");
    EXPECT_EQ(FileUtils::SelectFile(nullptr, nullptr, nullptr, nullptr, nullptr, false), L"D:\\pics\\a.png");
    // Without multiple selection the flags lack 0x200 and are otherwise the same as before.
    EXPECT_EQ(seen.flags, 0x180006u);
    const auto dialogs = Calls(L"file dialog");
    // The cancelled first dialog counts too, which puts the one titled Pick at index 1.
    ASSERT_EQ(dialogs.size(), 4u);
    EXPECT_EQ(dialogs[1].title, L"Pick");

    // A choice that does not fit the 13000-character buffer is a failed dialog.
    choice.names.assign(200, std::wstring(80, L'n'));
    // 200 names of 80 characters are 16000 characters before any separators. The caller sees the
    // same empty string as for a cancel; only the dialog error tells them apart.
    EXPECT_EQ(FileUtils::SelectFile(nullptr, L"D:\\pics", filter, L"png", L"Pick", true), L"");
    EXPECT_EQ(platform::FileDialogError(), platform::kFileDialogBufferTooSmall);
}

TEST_F(FileUtilsShell, SelectFolderThroughItsCallback) {
    EXPECT_EQ(FileUtils::SelectFolder(nullptr, L"D:\\start", L"Where?"), L"");  // default cancels

    std::wstring initialSelection, statusAfterClick;
    uint32_t flags = 0;
    platform::ItemIdList answer{L"D:\\"};
    platform::SetFolderDialogResponder([&](platform::FolderDialog& window) {
        // The start folder is already selected when the responder runs.
        initialSelection = window.selection();
        flags = window.info().flags;
        window.Select(platform::ItemIdList{L"D:\\pics\\clicked"});
        window.Select(platform::ItemIdList{L""});  // outside the file system: the status stays
        // The three characters of the root and 257 more make 260, one past the limit, so the
        // status keeps the earlier folder.
        window.Select(platform::ItemIdList{L"D:\\" + std::wstring(257, L'l')});  // past 259 characters: too
        statusAfterClick = window.statusText();
        return std::optional<platform::ItemIdList>(answer);
    });
    // A drive root keeps its backslash, since D: alone would not name the root; a deeper folder,
    // below, loses it.
    EXPECT_EQ(FileUtils::SelectFolder(nullptr, L"D:\\start", L"Where?"), L"D:\\");
    EXPECT_EQ(initialSelection, L"D:\\start");
    EXPECT_EQ(statusAfterClick, L"D:\\pics\\clicked");
    EXPECT_EQ(flags, 0x51u);
    EXPECT_EQ(Calls(L"folder dialog").at(1).title, L"Where?");

    answer.path = L"D:\\pics\\";
    EXPECT_EQ(FileUtils::SelectFolder(nullptr, nullptr, nullptr), L"D:\\pics");
    // With no start folder given, the dialog begins at the current folder.
    EXPECT_EQ(initialSelection, platform::GetCurrentFolder());
    // An item without a path in the file system gives the same empty answer as a cancel.
    answer.path = L"";
    EXPECT_EQ(FileUtils::SelectFolder(nullptr, L"D:\\start", nullptr), L"");
}

TEST_F(FileUtilsShell, OperationsFromSeveralThreads) {
    constexpr int kThreads = 4;
    // Each thread has its own source and targets, so a failure points to state shared inside the
    // calls, not to threads competing for one file.
    for (int t = 0; t < kThreads; ++t) Write("src" + std::to_string(t) + "/f.txt", std::to_string(t));
    std::vector<std::thread> threads;
    // int and not bool, because vector<bool> packs its elements together and threads may not write
    // neighbouring ones at once. The size is fixed before the threads start, so no element moves.
    std::vector<int> results(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([this, t, &results] {
            const std::wstring n = std::to_wstring(t);
            // The steps depend on each other and && stops at the first failure, so the source is
            // deleted only after both copies succeeded.
            results[t] = FileUtils::ShellCopy(Path(L"src" + n).c_str(), Path(L"dst" + n).c_str(), true) &&
                         FileUtils::CopyDirFile(Path(L"dst" + n), Path(L"again" + n)) &&
                         FileUtils::ShellDelete(Path(L"src" + n).c_str(), false, true);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(results[t]) << t;
        EXPECT_EQ(ReadFileBytes(Posix("again" + std::to_string(t) + "/f.txt")), std::to_string(t));
    }
    // Two calls for each thread, the copy and the delete, 8 in all. CopyDirFile does its work
    // without the shell.
    EXPECT_EQ(platform::shellspy::Calls().size(), 2u * kThreads);
}

}  // namespace
