// File and folder operations on real mounts made in a private mount namespace: a full tmpfs,
// and a tmpfs and a bind mount inside the tree an operation is given.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "FileUtils.h"
#include "support/HostileTree.h"
#include "support/LogCapture.h"
#include "support/MountNamespace.h"
#include "support/TempDrive.h"

namespace fs = std::filesystem;

namespace {

// Each test mounts its own file systems inside the drive, runs a FileUtils call on the
// drive-letter path from drive.Path, then checks the result through the host path from
// drive.PosixPath. Where a test mounts in a loop, UnmountAll has to end each round so that the
// next one starts from plain folders.
class FileUtilsMounts : public MountNamespaceTest {
protected:
    // A tmpfs of 64 KiB at relative, filled up to the last byte except for the file keep.
    void MountFullTmpfs(const std::string& relative, const std::string& keep, const std::string& bytes) {
        Mount("tmpfs", drive.PosixPath(relative), "tmpfs", 0, "size=64k");
        // The kept file is written before the filler, while a page is still free for it.
        WriteFileBytes(drive.PosixPath(relative + "/" + keep), bytes);
        std::ofstream filler(drive.PosixPath(relative + "/filler"), std::ios::binary);
        const std::string block(4096, 'f');
        // The flush pushes each block out of the stream's buffer, so a full disk ends the loop
        // here. With 4 KiB pages, 64 KiB is 16 pages, which leaves at most 15 blocks beside the
        // kept file.
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }

    TempDrive drive{L'T'};
    LogCapture log;
};

TEST_F(FileUtilsMounts, AFailedCopyOnAFullDiskKeepsTheOldFile) {
    // The source lies outside the small mount and is four times its size, so reading it works and
    // only the write can fail.
    WriteFileBytes(drive.PosixPath("big.bin"), std::string(256 * 1024, 'b'));
    for (const FileCopyCall& copy : FileCopyCalls()) {
        MountFullTmpfs("full", "target.txt", "old content");
        EXPECT_FALSE(copy(drive.Path(L"big.bin"), drive.Path(L"full\\target.txt")));
        EXPECT_EQ(ReadFileBytes(drive.PosixPath("full/target.txt")), "old content");
        size_t entries = 0;
        for (const auto& item : fs::directory_iterator(drive.PosixPath("full"))) entries += item.exists() ? 1 : 0;
        EXPECT_EQ(entries, 2u);  // no temporary file is left behind
        UnmountAll();
    }
}

TEST_F(FileUtilsMounts, AFailedUnicodeFileLeavesNoFile) {
    MountFullTmpfs("full", "other.txt", "x");
    // An empty entry can still be created on a tmpfs without free pages, so the failure comes with
    // the first bytes and the entry has to be taken back.
    EXPECT_FALSE(FileUtils::CreateUnicodeFile(drive.Path(L"full\\new.txt")));
    EXPECT_FALSE(fs::exists(drive.PosixPath("full/new.txt")));
    // With the filler gone the same call succeeds, which ties the failure above to the missing
    // space.
    fs::remove(drive.PosixPath("full/filler"));
    EXPECT_TRUE(FileUtils::CreateUnicodeFile(drive.Path(L"full\\new.txt")));
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("full/new.txt")), "\xFF\xFE");
}

TEST_F(FileUtilsMounts, AMoveAcrossMountsKeepsEveryLink) {
    HostileTree tree(drive, false);
    // A rename cannot cross file systems, so this move has to copy the tree and then delete the
    // source.
    Mount("tmpfs", drive.PosixPath("other"), "tmpfs", 0, "size=1m");
    EXPECT_TRUE(FileUtils::ShellMove(tree.Root().c_str(), drive.Path(L"other").c_str(), true));
    EXPECT_FALSE(fs::exists(tree.Posix()));
    // The link text is compared, not its target: from other/tree, ../victim now leads to
    // other/victim.
    EXPECT_EQ(fs::read_symlink(drive.PosixPath("other/tree/out-dir")), "../victim");
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("other/tree/") + HostileTree::kClimbingFile), "climbs");
    EXPECT_EQ(tree.OutsideChanges(), "");
}

struct MountCase {
    const char* name;
    std::function<bool(const std::wstring& root)> run;
    bool result;
};

TEST_F(FileUtilsMounts, WalksDoNotEnterOtherMounts) {
    // Mount points cannot be removed, so the deletes that include the root report false, while
    // deleting only the content reports true.
    const MountCase cases[] = {
        {"DeleteDirRecursive", [](const std::wstring& root) { return FileUtils::DeleteDirRecursive(root, true); },
         false},
        {"DeleteDirRecursive content",
         [](const std::wstring& root) { return FileUtils::DeleteDirRecursive(root, false); }, true},
        {"DelDirFilesByTime",
         [](const std::wstring& root) { return FileUtils::DelDirFilesByTime(root, 0) == HostileTree::kFileBytes; },
         true},
        {"GetDirFilesSizeByTime",
         [](const std::wstring& root) { return FileUtils::GetDirFilesSizeByTime(root, 0) == HostileTree::kFileBytes; },
         true},
        {"ShellDelete", [](const std::wstring& root) { return FileUtils::ShellDelete(root.c_str(), false, true); },
         false},
        {"CopyDirRecursive",
         [this](const std::wstring& root) { return FileUtils::CopyDirRecursive(root, drive.Path(L"copy")); }, true},
    };
    for (const MountCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostileTree tree(drive, false);
        fs::create_directories(drive.PosixPath("elsewhere"));
        WriteFileBytes(drive.PosixPath("elsewhere/bound.log"), "bound");
        Mount("tmpfs", tree.Posix("mnt"), "tmpfs", 0, "size=64k");
        WriteFileBytes(tree.Posix("mnt/mounted.log"), "mounted");
        // The bind mount comes from the same file system as the tree, so comparing device numbers
        // would not reveal it.
        Mount(drive.PosixPath("elsewhere"), tree.Posix("bind"), nullptr, MS_BIND, nullptr);

        EXPECT_EQ(c.run(tree.Root()), c.result);
        EXPECT_EQ(tree.OutsideChanges(), "");
        EXPECT_EQ(ReadFileBytes(tree.Posix("mnt/mounted.log")), "mounted");
        EXPECT_EQ(ReadFileBytes(drive.PosixPath("elsewhere/bound.log")), "bound");
        EXPECT_FALSE(fs::exists(drive.PosixPath("copy/mnt/mounted.log")));
        EXPECT_FALSE(fs::exists(drive.PosixPath("copy/bind/bound.log")));
        // The mounts must go first, or remove_all would walk through the bind mount and delete the
        // files in elsewhere.
        UnmountAll();
        fs::remove_all(tree.Posix());
        fs::remove_all(drive.PosixPath("copy"));
    }
    EXPECT_TRUE(log.Contains(L"CopyDirRecursive skips T:\\tree\\mnt"));
}

}  // namespace
