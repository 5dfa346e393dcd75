// File and folder operations over hostile trees: names that read as paths, links, a FIFO and a
// sub-folder swapped for a link while the walk runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CommonUtilsPaths.h"
#include "FileUtils.h"
#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Shell.h"
#include "support/FileHolder.h"
#include "support/HostileTree.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// The tests build a HostileTree in the drive, run one operation on it and then ask
// tree.OutsideChanges whether anything beyond the tree was altered; an empty text means no change.
// The log, the sub-folder hook and the alarm are set or cleared around each test.
class FileUtilsWalk : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(drive.PosixPath("xdg"));
        // Whatever is stored in the user's data folder, where the desktop trash has its place,
        // lands inside the drive and not in the real home.
        setenv("XDG_DATA_HOME", drive.PosixPath("xdg").c_str(), 1);
        // A hang on a FIFO or an endless device ends the test instead of the suite.
        alarm(60);
    }
    void TearDown() override {
        alarm(0);
        // The hook is also cleared here because a test that stops early would leave one that
        // refers to its dead local variables.
        platform::detail::SetSubFolderHook(nullptr);
    }
    // The status of the link itself is read, so a dangling link counts as existing. An error gives
    // an unknown status, which counts as absent.
    bool Exists(const std::string& relative) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(drive.PosixPath(relative), ec));
    }

    TempDrive drive{L'T'};
    LogCapture log;
};

const std::string kClimbingFile(HostileTree::kClimbingFile);
const std::string kClimbingFolder(HostileTree::kClimbingFolder);
const std::string kNotUtf8(HostileTree::kNotUtf8);

// One operation with its expected outcome. Calls that return a size or nothing are wrapped so that
// run still gives a bool. Not each test reads left: the swap test leaves it empty and does not
// compare it.
struct TreeCase {
    const char* name;
    std::function<bool(const std::wstring& root)> run;
    bool result;
    Names left;  // the tree's top level afterwards; empty: the tree is gone or empty
};

TEST_F(FileUtilsWalk, WalksStayInsideTheTree) {
    // Vectors compare element by element, so these lists have to stay in sorted order.
    const Names all = {kClimbingFolder, kClimbingFile, kNotUtf8,    "dangling", "inner-link",
                       "out-dir",       "out-file",    "plain.log", "sub",      "zz-special"};
    // Compared with all, this lacks kClimbingFile, kNotUtf8 and plain.log. The links stay,
    // including the dangling one, and so do the folders.
    const Names withoutLogs = {kClimbingFolder, "dangling", "inner-link", "out-dir", "out-file", "sub", "zz-special"};
    // DelDirFilesByTime removes dangling, inner-link and out-file as entries but leaves out-dir,
    // the link to a folder. Its byte sum must equal the one GetDirFilesSizeByTime gives for an
    // untouched tree. One DeleteDirRecursive case passes a trailing backslash to cover that
    // spelling of the root.
    const TreeCase cases[] = {
        {"CleanDirFiles",
         [](const std::wstring& root) {
             // The result is fixed at true, so only the names left and the outside check judge
             // this call.
             FileUtils::CleanDirFiles(root, L".log", 0);
             return true;
         },
         true, withoutLogs},
        {"DeleteFileType",
         [](const std::wstring& root) {
             CommonUtils::DeleteFileType(root, L".log");
             return true;
         },
         true, withoutLogs},
        {"DelDirFilesByTime",
         [](const std::wstring& root) { return FileUtils::DelDirFilesByTime(root, 0) == HostileTree::kFileBytes; },
         true,
         {kClimbingFolder, "out-dir", "sub", "zz-special"}},
        {"GetDirFilesSizeByTime",
         [](const std::wstring& root) { return FileUtils::GetDirFilesSizeByTime(root, 0) == HostileTree::kFileBytes; },
         true, all},
        {"CanWriteDirFiles", [](const std::wstring& root) { return FileUtils::CanWriteDirFiles(root); }, true, all},
        {"CanWriteDirFiles at most", [](const std::wstring& root) { return FileUtils::CanWriteDirFiles(root, 100); },
         true, all},
        {"DeleteDirRecursive",
         [](const std::wstring& root) { return FileUtils::DeleteDirRecursive(root, true); },
         true,
         {}},
        {"DeleteDirRecursive content",
         [](const std::wstring& root) { return FileUtils::DeleteDirRecursive(root + L"\\", false); },
         true,
         {}},
        {"ShellDelete",
         [](const std::wstring& root) { return FileUtils::ShellDelete(root.c_str(), false, true); },
         true,
         {}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree is built for each case because the deleting ones use it up.
        HostileTree tree(drive);
        EXPECT_EQ(c.run(tree.Root()), c.result);
        EXPECT_EQ(tree.OutsideChanges(), "");
        EXPECT_EQ(tree.TopNames(), c.left);
        // remove_all deletes links without following them, so the files they point to outside the
        // tree stay.
        fs::remove_all(tree.Posix());
    }
}

TEST_F(FileUtilsWalk, ASubFolderSwappedForALinkIsNotEntered) {
    // With sub swapped, deleting the content still reports true, while ShellDelete and
    // CopyDirRecursive report false. The size has to fall below kFileBytes because the files of
    // sub, such as the 9 bytes of deep.log, are no longer reached.
    const TreeCase cases[] = {
        {"DelDirFilesByTime",
         [](const std::wstring& root) {
             FileUtils::DelDirFilesByTime(root, 0);
             return true;
         },
         true,
         {}},
        {"GetDirFilesSizeByTime",
         [](const std::wstring& root) { return FileUtils::GetDirFilesSizeByTime(root, 0) < HostileTree::kFileBytes; },
         true,
         {}},
        {"DeleteDirRecursive",
         [](const std::wstring& root) { return FileUtils::DeleteDirRecursive(root, false); },
         true,
         {}},
        {"ShellDelete",
         [](const std::wstring& root) { return FileUtils::ShellDelete(root.c_str(), false, true); },
         false,
         {}},
        {"CopyDirRecursive",
         [this](const std::wstring& root) { return FileUtils::CopyDirRecursive(root, drive.Path(L"copy")); },
         false,
         {}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostileTree tree(drive, false);
        int swaps = 0;
        // The hook receives the name of a sub-folder during the walk. Other folders, such as
        // kClimbingFolder, pass through unchanged, and sub is replaced by a link to victim.
        platform::detail::SetSubFolderHook([&](const std::string& name) {
            if (name != "sub") return;
            SwapFolderForLink(tree.Posix("sub"), drive.PosixPath("victim"));
            ++swaps;
        });
        EXPECT_EQ(c.run(tree.Root()), c.result);
        // Without this count the case could pass although the walk had not reached the swap at
        // all.
        EXPECT_EQ(swaps, 1);
        EXPECT_EQ(tree.OutsideChanges(), "");
        // The hook holds references to tree and swaps, so it is removed before both go out of
        // scope.
        platform::detail::SetSubFolderHook(nullptr);
        fs::remove_all(tree.Posix());
        fs::remove_all(drive.PosixPath("copy"));
    }
}

TEST_F(FileUtilsWalk, CopiesKeepRawNamesAndNeverWriteThroughTargetLinks) {
    // The links out of the tree (dangling, out-file, out-dir) are left out.
    const Names copied = {kClimbingFolder, kClimbingFile, kNotUtf8, "inner-link", "plain.log", "sub"};
    // The first two calls name the target folder itself, dest\tree, while ShellCopy is given dest
    // and puts tree inside it. All three therefore end in dest/tree and share the checks below.
    const TreeCase cases[] = {
        {"CopyDirRecursive",
         [this](const std::wstring& root) { return FileUtils::CopyDirRecursive(root, drive.Path(L"dest\\tree")); },
         true, copied},
        {"CopyDirFile",
         [this](const std::wstring& root) { return FileUtils::CopyDirFile(root, drive.Path(L"dest\\tree")); }, true,
         copied},
        {"ShellCopy",
         [this](const std::wstring& root) {
             return FileUtils::ShellCopy(root.c_str(), drive.Path(L"dest").c_str(), true);
         },
         true, copied},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostileTree tree(drive, false);
        fs::create_directories(drive.PosixPath("dest"));
        const std::string copy = drive.PosixPath("dest/tree");
        EXPECT_EQ(c.run(tree.Root()), c.result);
        EXPECT_EQ(tree.OutsideChanges(), "");
        Names names;
        for (const auto& item : fs::directory_iterator(copy)) names.push_back(item.path().filename().string());
        // A directory iterator has no fixed order, and the expected list is sorted.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.left);
        EXPECT_EQ(ReadFileBytes(copy + "/" + kClimbingFile), "climbs");
        // The file is found under the same raw bytes, so a name that is not valid UTF-8 has
        // survived the way through wide strings and back.
        EXPECT_EQ(ReadFileBytes(copy + "/" + kNotUtf8), "not utf8");
        EXPECT_EQ(ReadFileBytes(copy + "/" + kClimbingFolder + "/inner.log"), "inner..");
        // The relative text is kept, so the copied link leads to the copy's own sub/deep.log.
        EXPECT_EQ(fs::read_symlink(copy + "/inner-link"), "sub/deep.log");

        // Links planted in the copy are replaced by the second copy, never written through.
        fs::remove(copy + "/plain.log");
        // A write through this link would alter victim/keep.log and show up in OutsideChanges
        // after the second run.
        fs::create_symlink(drive.PosixPath("victim/keep.log"), copy + "/plain.log");
        fs::remove_all(copy + "/sub");
        // This covers the same for a folder: entering the link would put deep.log into victim.
        fs::create_symlink(drive.PosixPath("victim"), copy + "/sub");
        EXPECT_EQ(c.run(tree.Root()), c.result);
        EXPECT_EQ(tree.OutsideChanges(), "");
        EXPECT_FALSE(fs::is_symlink(copy + "/plain.log"));
        EXPECT_EQ(ReadFileBytes(copy + "/plain.log"), "plain");
        EXPECT_FALSE(fs::is_symlink(copy + "/sub"));
        EXPECT_EQ(ReadFileBytes(copy + "/sub/deep.log"), "deep file");
        fs::remove_all(tree.Posix());
        fs::remove_all(drive.PosixPath("dest"));
    }
}

// Each file copy function must put a new regular file in place of the link. Opening the target for
// writing would follow the link and overwrite victim/keep.log.
TEST_F(FileUtilsWalk, FileCopiesReplaceALinkAtTheTarget) {
    for (const FileCopyCall& copy : FileCopyCalls()) {
        HostileTree tree(drive, false);
        fs::create_symlink(drive.PosixPath("victim/keep.log"), drive.PosixPath("target"));
        EXPECT_TRUE(copy(tree.Root() + L"\\plain.log", drive.Path(L"target")));
        EXPECT_EQ(tree.OutsideChanges(), "");
        EXPECT_FALSE(fs::is_symlink(drive.PosixPath("target")));
        EXPECT_EQ(ReadFileBytes(drive.PosixPath("target")), "plain");
        // The target has to go before the next round, since create_symlink fails on an existing
        // name.
        fs::remove(drive.PosixPath("target"));
        fs::remove_all(tree.Posix());
    }
}

mode_t ModeOf(const std::string& posix) {
    struct stat st{};
    return lstat(posix.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(FileUtilsWalk, CopiesKeepSetIdBitsOnlyWithTheOwner) {
    // Run as root: a copy of another user's set-id program belongs to root and must not keep
    // the bits; a copy of root's own keeps them.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    WriteFileBytes(drive.PosixPath("theirs"), "program");
    ASSERT_EQ(0, chown(drive.PosixPath("theirs").c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(drive.PosixPath("theirs").c_str(), 06755));
    WriteFileBytes(drive.PosixPath("ours"), "program");
    ASSERT_EQ(0, chmod(drive.PosixPath("ours").c_str(), 06755));
    for (const FileCopyCall& copy : FileCopyCalls()) {
        EXPECT_TRUE(copy(drive.Path(L"theirs"), drive.Path(L"copy-theirs")));
        EXPECT_EQ(ModeOf(drive.PosixPath("copy-theirs")), 0755u);
        EXPECT_TRUE(copy(drive.Path(L"ours"), drive.Path(L"copy-ours")));
        EXPECT_EQ(ModeOf(drive.PosixPath("copy-ours")), 06755u);
        fs::remove(drive.PosixPath("copy-theirs"));
        fs::remove(drive.PosixPath("copy-ours"));
    }
}

TEST_F(FileUtilsWalk, CopiedFoldersKeepTheirSourcesPermissions) {
    const mode_t mask = umask(022);
    fs::create_directories(drive.PosixPath("src/open/locked"));
    WriteFileBytes(drive.PosixPath("src/open/locked/f"), "f");
    chmod(drive.PosixPath("src/open/locked").c_str(), 0555);
    chmod(drive.PosixPath("src/open").c_str(), 0707);
    chmod(drive.PosixPath("src").c_str(), 0750);
    const struct {
        const char* name;
        std::function<bool()> copy;
    } cases[] = {
        {"CopyDirRecursive", [] { return FileUtils::CopyDirRecursive(L"T:\\src", L"T:\\copy"); }},
        {"ShellCopy", [] { return FileUtils::ShellCopy(L"T:\\src", L"T:\\copy", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.copy());
        EXPECT_EQ(ModeOf(drive.PosixPath("copy")), 0750u);
        EXPECT_EQ(ModeOf(drive.PosixPath("copy/open")), 0707u);
        EXPECT_EQ(ModeOf(drive.PosixPath("copy/open/locked")), 0555u);
        EXPECT_EQ(ReadFileBytes(drive.PosixPath("copy/open/locked/f")), "f");
        EXPECT_TRUE(FileUtils::DeleteDirRecursive(L"T:\\copy", true));
    }
    umask(mask);
}

TEST_F(FileUtilsWalk, FolderCopiesNeverOpenFifosOrDevices) {
    fs::create_directories(drive.PosixPath("src"));
    ASSERT_EQ(0, mkfifo(drive.PosixPath("src/fifo").c_str(), 0644));
    const bool device = mknod(drive.PosixPath("src/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    inotify_add_watch(watch, drive.PosixPath("src/fifo").c_str(), IN_OPEN);
    if (device) inotify_add_watch(watch, drive.PosixPath("src/null").c_str(), IN_OPEN);

    FileUtils::CopyDirRecursive(L"T:\\src", L"T:\\copy");
    FileUtils::ShellCopy(L"T:\\src", L"T:\\shell", true);
    for (const FileCopyCall& copy : FileCopyCalls()) EXPECT_FALSE(copy(L"T:\\src\\fifo", L"T:\\one"));
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "a special file was opened";
    close(watch);
}

TEST_F(FileUtilsWalk, CopiesRemoveTheStaleTemporariesOfKilledCopies) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const struct {
        const char* folder;  // where the killed copies left their files
        std::function<bool()> copy;
    } cases[] = {
        {"dest/", [] { return FileUtils::CopyLocalFile(L"T:\\src\\f", L"T:\\dest\\f", 0); }},
        {"dest/", [] { return FileUtils::CopyDirRecursive(L"T:\\src", L"T:\\dest"); }},
        {"dest/sub/", [] { return FileUtils::CopyDirRecursive(L"T:\\src", L"T:\\dest"); }},
    };
    fs::create_directories(drive.PosixPath("src/sub"));
    WriteFileBytes(drive.PosixPath("src/f"), "f");
    WriteFileBytes(drive.PosixPath("src/sub/g"), "g");
    // An old one of ours goes; one of another user, a link and a fresh one stay.
    const struct {
        const char* name;
        bool stays;
    } files[] = {{".qx-1.tmp", false}, {".qx-2.tmp", true}, {".qx-3.tmp", true}, {".qx-4.tmp", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = c.folder;
        fs::create_directories(drive.PosixPath(folder));
        WriteFileBytes(drive.PosixPath(folder + ".qx-1.tmp"), "left");
        WriteFileBytes(drive.PosixPath(folder + ".qx-2.tmp"), "left");
        ASSERT_EQ(0, chown(drive.PosixPath(folder + ".qx-2.tmp").c_str(), 65534, 65534));
        fs::create_symlink(drive.PosixPath("src/f"), drive.PosixPath(folder + ".qx-3.tmp"));
        WriteFileBytes(drive.PosixPath(folder + ".qx-4.tmp"), "left");
        const time_t hoursAgo = time(nullptr) - 7200;
        const struct timespec old[2] = {{hoursAgo, 0}, {hoursAgo, 0}};
        for (const char* name : {".qx-1.tmp", ".qx-2.tmp", ".qx-3.tmp"})
            utimensat(AT_FDCWD, drive.PosixPath(folder + name).c_str(), old, AT_SYMLINK_NOFOLLOW);
        EXPECT_TRUE(c.copy());
        for (const auto& f : files) EXPECT_EQ(Exists(folder + f.name), f.stays) << f.name;
        fs::remove_all(drive.PosixPath("dest"));
    }
}

TEST_F(FileUtilsWalk, CopiesOfSparseFilesStaySparse) {
    constexpr off_t kSize = 16 << 20;
    {
        const int fd = open(drive.PosixPath("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(4, pwrite(fd, "head", 4, 0));
        ASSERT_EQ(4, pwrite(fd, "tail", 4, kSize - 4));
        close(fd);
    }
    struct stat st{};
    ASSERT_EQ(0, stat(drive.PosixPath("sparse").c_str(), &st));
    if (st.st_blocks * 512 > kSize / 2) GTEST_SKIP() << "the file system keeps no holes";
    for (const FileCopyCall& copy : FileCopyCalls()) {
        ASSERT_TRUE(copy(L"T:\\sparse", L"T:\\copy"));
        ASSERT_EQ(0, stat(drive.PosixPath("copy").c_str(), &st));
        EXPECT_EQ(st.st_size, kSize);
        EXPECT_LT(st.st_blocks * 512, 1 << 20);
        const std::string bytes = ReadFileBytes(drive.PosixPath("copy"));
        EXPECT_EQ(bytes.substr(0, 4), "head");
        EXPECT_EQ(bytes.substr(kSize - 4), "tail");
        EXPECT_EQ(bytes.find_first_not_of('\0', 4), static_cast<size_t>(kSize - 4));
        fs::remove(drive.PosixPath("copy"));
    }
}

TEST_F(FileUtilsWalk, ACopyIntoItsSourceThroughAnotherDriveCreatesNothing) {
    HostileTree tree(drive, false);
    // E: now names the tree's own folder, so E:\inner and T:\tree\inner are one place although the
    // two paths share no text. Comparing path strings would not notice the overlap.
    platform::MapDrive(L'E', tree.Posix());
    EXPECT_FALSE(FileUtils::CopyDirRecursive(tree.Root(), L"E:\\inner"));
    EXPECT_FALSE(FileUtils::CopyDirFile(tree.Root(), L"E:\\inner\\deeper"));
    EXPECT_FALSE(FileUtils::ShellCopy(tree.Root().c_str(), L"E:\\inner", true));
    // Here the roles are turned round: the source is the root of E: and the target lies below the
    // same folder through T:.
    EXPECT_FALSE(FileUtils::CopyDirRecursive(L"E:\\", tree.Root() + L"\\sub\\x"));
    platform::MapDrive(L'E', "");
    // The copy has to be refused before the first target folder is made, not just fail later.
    EXPECT_FALSE(Exists("tree/inner"));
    EXPECT_FALSE(Exists("tree/sub/x"));
}

TEST_F(FileUtilsWalk, AFolderArgumentThatIsALinkIsOnlyTheLink) {
    HostileTree tree(drive, false);
    const Names before = tree.TopNames();
    fs::create_symlink(tree.Posix(), drive.PosixPath("tree-link"));
    // Deleting only the content of a link succeeds with nothing to do: neither the link nor the
    // folder behind it changes. With true, the next delete removes the link alone.
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(drive.Path(L"tree-link"), false));
    EXPECT_TRUE(Exists("tree-link"));
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(drive.Path(L"tree-link"), true));
    EXPECT_FALSE(Exists("tree-link"));
    EXPECT_EQ(tree.TopNames(), before);
}

// A check that follows the link would call this path missing, so each delete has to look at the
// entry itself. ShellDelete is run with its second argument both false and true.
TEST_F(FileUtilsWalk, DanglingLinksAreDeletedAsEntries) {
    const std::function<bool(const std::wstring&)> deletes[] = {
        [](const std::wstring& path) { return FileUtils::DeleteLocalFile(path, 0); },
        [](const std::wstring& path) { return FileUtils::ShellDelete(path.c_str(), false, true); },
        [](const std::wstring& path) { return FileUtils::ShellDelete(path.c_str(), true, true); },
    };
    for (const auto& remove : deletes) {
        HostileTree tree(drive, false);
        EXPECT_TRUE(remove(tree.Root() + L"\\dangling"));
        EXPECT_FALSE(Exists("tree/dangling"));
        EXPECT_EQ(tree.OutsideChanges(), "");
        fs::remove_all(tree.Posix());
    }
}

TEST_F(FileUtilsWalk, ReadOnlyOfALinkIsTheLinksOwn) {
    WriteFileBytes(drive.PosixPath("ro.txt"), "r");
    fs::permissions(drive.PosixPath("ro.txt"), fs::perms::owner_read);
    fs::create_symlink(drive.PosixPath("ro.txt"), drive.PosixPath("ro-link"));
    // The file behind the link is read-only, yet the link is reported as writable, so the
    // attribute is not taken from the target.
    EXPECT_FALSE(FileUtils::IsFileReadOnly(drive.Path(L"ro-link")));
    EXPECT_TRUE(FileUtils::RemoveFileReadOnlyAttribute(drive.Path(L"ro-link")));
    EXPECT_FALSE(FileUtils::IsFileReadOnly(drive.Path(L"ro-link")));
    // The target is still read-only, which shows that the successful removal above did not reach
    // through the link.
    EXPECT_TRUE(FileUtils::IsFileReadOnly(drive.Path(L"ro.txt")));
    // A symbolic link on Linux has no permission bits that can be changed, so the request fails
    // and is not passed on to the target.
    EXPECT_FALSE(platform::SetAttributes(drive.Path(L"ro-link"), platform::kAttrReadOnly));
}

TEST_F(FileUtilsWalk, Md5FailsAtOnceOnWhatIsNotARegularFile) {
    HostileTree tree(drive);
    platform::MapDrive(L'Z', "/dev");
    // Opening a FIFO for reading can block until a writer comes, and reading /dev/zero has no end.
    // Both have to be turned down by their type before any data is read; a folder is turned down
    // as well.
    for (const std::wstring& path :
         {tree.Root() + L"\\zz-special\\fifo", std::wstring(L"Z:\\zero"), tree.Root() + L"\\sub"}) {
        SCOPED_TRACE(platform::ToPosixPath(path));
        EXPECT_EQ(FileUtils::GetFileMD5(path), L"");
    }
    platform::MapDrive(L'Z', "");
    // A regular file still gets a digest, so the empty results above are not a general failure.
    // The 16 bytes of an MD5 take 24 characters in Base64, where hex would take 32.
    EXPECT_EQ(FileUtils::GetFileMD5(tree.Root() + L"\\plain.log").size(), 24u);
}

TEST_F(FileUtilsWalk, HeldFilesAreNotHashedOrTrashed) {
    HostileTree tree(drive, false);
    const std::wstring file = tree.Root() + L"\\plain.log";
    FileHolder holder(file, platform::kAccessRead, platform::kShareNone);
    // The test stops here if the file is not held, since the refusals below would then prove
    // nothing.
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(FileUtils::GetFileMD5(file), L"");
    EXPECT_FALSE(FileUtils::ShellDelete(file.c_str(), true, true));
    // The shell call takes a list of names that ends with an additional null. The one appended
    // here and the terminator of c_str() make the two.
    const std::wstring list = file + L'\0';
    // The platform call is made directly to see the error code, which ShellDelete reduces to
    // false.
    EXPECT_EQ(platform::ShellFileOperation(platform::ShellOperation::kDelete, list.c_str(), nullptr,
                                           platform::kShellAllowUndo | platform::kShellSilent),
              static_cast<int>(platform::kErrorSharingViolation));
    EXPECT_TRUE(Exists("tree/plain.log"));
}

TEST_F(FileUtilsWalk, ShellCallsAreRecordedOnlyWithARecorder) {
    FileUtils::ShellExcuteOpen(L"", L"", 1);
    EXPECT_TRUE(platform::shellspy::Calls().empty());
    {
        // The recorder needs a name: an unnamed temporary would end with its own statement, before
        // the call it should record. Leaving the block ends it, and the list of calls is empty
        // again.
        const platform::shellspy::Recorder recorder;
        FileUtils::ShellExcuteOpen(L"", L"", 1);
        EXPECT_EQ(platform::shellspy::Calls().size(), 1u);
    }
    EXPECT_TRUE(platform::shellspy::Calls().empty());
}

// Runs work on a thread of a 1 MB stack.
void OnSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1 << 20);
    pthread_t thread;
    auto call = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attributes, call, const_cast<std::function<void()>*>(&work)));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Runs check in a child process after setup; true when both held.
bool InChild(const std::function<bool()>& setup, const std::function<bool()>& check) {
    const pid_t child = fork();
    if (child == 0) _exit(setup() && check() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a process allowed 64 descriptors.
bool WithFewDescriptors(const std::function<bool()>& check) {
    return InChild(
        [] {
            const rlimit limit{64, 64};
            return setrlimit(RLIMIT_NOFILE, &limit) == 0;
        },
        check);
}

// In a process whose permission checks bind even root (as for any other user).
bool WithPermissionChecks(const std::function<bool()>& check) {
    return InChild(
        [] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            if (syscall(SYS_capget, &header, data) != 0) return false;
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            return syscall(SYS_capset, &header, data) == 0;
        },
        check);
}

TEST_F(FileUtilsWalk, AFolderWhoseEntriesCannotBeExaminedFailsTheWalk) {
    // "names" can be listed but not searched: its entries cannot be examined.
    fs::create_directories(drive.PosixPath("src/names"));
    WriteFileBytes(drive.PosixPath("src/top"), "top");
    WriteFileBytes(drive.PosixPath("src/names/f"), "hidden");
    chmod(drive.PosixPath("src/names").c_str(), 0400);
    EXPECT_TRUE(WithPermissionChecks([] {
        std::vector<platform::FindData> found;
        return !FileUtils::CopyDirRecursive(L"T:\\src", L"T:\\copy") &&
               FileUtils::GetDirFilesSizeByTime(L"T:\\src", 0) == 0 &&
               !platform::FindFiles(L"T:\\src\\names\\*", found) && platform::GetLastError() == 5;
    }));
    chmod(drive.PosixPath("src/names").c_str(), 0700);
}

TEST_F(FileUtilsWalk, ReadOnlyFoldersOfTheCallerAreDeletedWithTheirContent) {
    // Folders without their owner's write bit (as copies of read-only sources are) hold back
    // nothing from their owner, at the top or below it.
    const struct {
        const char* name;
        std::function<bool()> remove;
        bool topStays;
    } cases[] = {
        {"DeleteDirRecursive", [] { return FileUtils::DeleteDirRecursive(L"T:\\tree", true); }, false},
        {"DeleteDirRecursive content", [] { return FileUtils::DeleteDirRecursive(L"T:\\tree\\", false); }, true},
        {"ShellDelete", [] { return FileUtils::ShellDelete(L"T:\\tree", false, true); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(drive.PosixPath("tree/sub"));
        WriteFileBytes(drive.PosixPath("tree/sub/f"), "f");
        WriteFileBytes(drive.PosixPath("tree/g"), "g");
        chmod(drive.PosixPath("tree/sub/f").c_str(), 0444);
        chmod(drive.PosixPath("tree/sub").c_str(), 0555);
        chmod(drive.PosixPath("tree").c_str(), 0555);
        EXPECT_TRUE(WithPermissionChecks(c.remove));
        EXPECT_EQ(Exists("tree"), c.topStays);
        EXPECT_FALSE(Exists("tree/g"));
        EXPECT_FALSE(Exists("tree/sub"));
        if (Exists("tree")) chmod(drive.PosixPath("tree").c_str(), 0755);
        fs::remove_all(drive.PosixPath("tree"));
    }
}

TEST_F(FileUtilsWalk, DeepTreesAreWalkedOnASmallStack) {
    constexpr int kLevels = 15000;
    fs::create_directories(drive.PosixPath("deep"));
    MakeDeepTree(drive.PosixPath("deep"), kLevels, "bottom");
    OnSmallStack([&] {
        EXPECT_EQ(FileUtils::GetDirFilesSizeByTime(L"T:\\deep", 0), 6u);
        EXPECT_TRUE(FileUtils::CopyDirRecursive(L"T:\\deep", L"T:\\copy"));
        EXPECT_EQ(DeepTreeShape(drive.PosixPath("copy")), std::make_pair(kLevels, 6LL));
        EXPECT_TRUE(FileUtils::DeleteDirRecursive(L"T:\\deep", true));
        EXPECT_TRUE(FileUtils::ShellDelete(L"T:\\copy", false, true));
    });
    EXPECT_EQ(std::distance(fs::directory_iterator(drive.PosixPath("")), fs::directory_iterator()), 1);  // xdg
}

TEST_F(FileUtilsWalk, WalksCompleteOrFailWithFewDescriptors) {
    constexpr int kLevels = 300;
    fs::create_directories(drive.PosixPath("deep"));
    WriteFileBytes(drive.PosixPath("deep/top"), "top");
    MakeDeepTree(drive.PosixPath("deep"), kLevels, "bottom");
    EXPECT_TRUE(WithFewDescriptors([&] {
        return FileUtils::GetDirFilesSizeByTime(L"T:\\deep", 0) == 9u &&
               FileUtils::CopyDirRecursive(L"T:\\deep", L"T:\\copy") &&
               DeepTreeShape(drive.PosixPath("copy")) == std::make_pair(kLevels, 6LL) &&
               FileUtils::DeleteDirRecursive(L"T:\\copy", true) && !Exists("copy");
    }));

    // Every descriptor is taken half-way down: each walk must fail, not report the half.
    const struct {
        const char* name;
        std::function<bool()> failed;
    } cases[] = {
        {"GetDirFilesSizeByTime", [] { return FileUtils::GetDirFilesSizeByTime(L"T:\\deep", 0) == 0; }},
        {"CopyDirRecursive", [] { return !FileUtils::CopyDirRecursive(L"T:\\deep", L"T:\\copy"); }},
        {"DeleteDirRecursive", [] { return !FileUtils::DeleteDirRecursive(L"T:\\deep", true); }},
        {"ShellDelete", [] { return !FileUtils::ShellDelete(L"T:\\deep", false, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(WithFewDescriptors([&] {
            int opened = 0;
            platform::detail::SetSubFolderHook([&](const std::string&) {
                if (++opened == kLevels / 2)
                    while (dup(0) >= 0) {
                    }
            });
            return c.failed();
        }));
        EXPECT_EQ(DeepTreeShape(drive.PosixPath("deep")), std::make_pair(kLevels, 6LL));
    }
}

}  // namespace
