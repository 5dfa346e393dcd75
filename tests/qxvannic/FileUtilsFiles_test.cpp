// Creating, deleting, copying and moving files and folders on a temporary drive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "support/FileHolder.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"

namespace fs = std::filesystem;

namespace {

// Runs FileUtils with drive paths on a temporary drive T and checks the outcome through the host
// file system, so a mistake in FileUtils can't hide itself. Log lines and sleeps are collected for
// comparison.
class FileUtilsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook holds a pointer to the fixture, so TearDown has to take it out before the
        // fixture is destroyed.
        platform::clock::SetSleepHook([this](uint32_t ms) { sleeps.push_back(ms); });
    }
    void TearDown() override { platform::clock::SetSleepHook(nullptr); }

    std::string Posix(const std::string& relative) const { return drive.PosixPath(relative); }
    std::wstring Path(const std::wstring& relative) const { return drive.Path(relative); }
    // Creates the parent folders as well, so a test can name a deep file straight away.
    void Write(const std::string& relative, const std::string& bytes) {
        fs::create_directories(fs::path(Posix(relative)).parent_path());
        WriteFileBytes(Posix(relative), bytes);
    }
    // Takes the write permission from owner, group and others; FileUtils then reports the file as
    // read-only.
    void MakeReadOnly(const std::string& relative) {
        fs::permissions(Posix(relative), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    // Looks at the link itself and does not follow it, so a link with a missing target still
    // counts as existing. The error code keeps a missing path from throwing.
    bool Exists(const std::string& relative) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(Posix(relative), ec));
    }

    TempDrive drive{L'T'};
    LogCapture log;
    std::vector<uint32_t> sleeps;
};

TEST_F(FileUtilsFiles, CreateDirMakesEveryLevel) {
    EXPECT_TRUE(FileUtils::CreateDir(Path(L"a\\b\\c")));
    EXPECT_TRUE(fs::is_directory(Posix("a/b/c")));
    EXPECT_TRUE(FileUtils::CreateDir(L"T:/x/y"));
    EXPECT_TRUE(fs::is_directory(Posix("x/y")));
    // Doubled and trailing separators must not produce extra levels or a failure.
    EXPECT_TRUE(FileUtils::CreateDir(L"T:\\p\\\\q\\"));
    EXPECT_TRUE(fs::is_directory(Posix("p/q")));

    // A folder that exists and a bare drive are successes without a log line, hence the comparison
    // of counts.
    const size_t before = log.Records().size();
    EXPECT_TRUE(FileUtils::CreateDir(Path(L"a\\b")));
    EXPECT_TRUE(FileUtils::CreateDir(L"T:"));
    EXPECT_EQ(log.Records().size(), before);
}

TEST_F(FileUtilsFiles, CreateDirFailuresAndTheirLines) {
    EXPECT_FALSE(FileUtils::CreateDir(L""));
    EXPECT_TRUE(log.Contains(L"CreateDir fails: dir empty", L"FileUtils"));
    EXPECT_FALSE(FileUtils::CreateDir(L"\\\\srv\\share"));
    EXPECT_TRUE(log.Contains(L"CreateDir fails: \\\\srv\\share is network path"));
    EXPECT_FALSE(FileUtils::CreateDir(L"rel\\dir"));
    EXPECT_TRUE(log.Contains(L"CreateDir fails: rel\\dir is not full path"));

    EXPECT_FALSE(FileUtils::CreateDir(L"Q:\\a"));  // no such drive
    // The line names both the requested path and the level where creation stopped, here the drive
    // itself.
    EXPECT_TRUE(log.Contains(L"CreateDirByQx:Q:\\a curCreateDir:Q: GetLastError 15"));

    Write("a/file.txt", "x");
    // A file stands where a folder is needed. The check leaves out the error number and pins only
    // the level that failed.
    EXPECT_FALSE(FileUtils::CreateDir(Path(L"a\\file.txt\\b")));
    EXPECT_TRUE(log.Contains(L"curCreateDir:T:\\a\\file.txt GetLastError"));
    // Covers each line logged so far in this test, so a failure at another level would show up
    // too.
    for (const LogRecord& r : log.Records()) EXPECT_EQ(r.level, 2) << r.message;
}

TEST_F(FileUtilsFiles, CreateDirOfLongPaths) {
    // The loop adds 41 characters a turn, so the path ends between 600 and 640 characters, far
    // beyond the classic limit of 260.
    std::wstring path = Path(L"");
    while (path.size() < 600) path += std::wstring(40, L'd') + L"\\";
    EXPECT_TRUE(FileUtils::CreateDir(path));
    EXPECT_TRUE(FileUtils::IsDirectory(path));
    const std::wstring file = path + L"f.txt";
    EXPECT_TRUE(FileUtils::CreateEmptyFile(file, false));
    EXPECT_TRUE(FileUtils::CopyLocalFile(file, file + L".copy", 0));
    // Only the first level is named; the recursion has to work through the long paths below it,
    // including the file and its copy.
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(Path(L"dddddddddddddddddddddddddddddddddddddddd"), true));
    EXPECT_FALSE(Exists("dddddddddddddddddddddddddddddddddddddddd"));
}

TEST_F(FileUtilsFiles, AttributesAndSize) {
    Write("f.bin", std::string(1234, 'z'));
    fs::create_directories(Posix("dir"));
    EXPECT_TRUE(FileUtils::IsPathFileExists(Path(L"f.bin")));
    EXPECT_TRUE(FileUtils::IsPathFileExists(Path(L"dir")));
    EXPECT_FALSE(FileUtils::IsPathFileExists(Path(L"none")));
    EXPECT_TRUE(FileUtils::IsDirectory(Path(L"dir")));
    EXPECT_FALSE(FileUtils::IsDirectory(Path(L"f.bin")));
    EXPECT_FALSE(FileUtils::IsDirectory(L""));

    EXPECT_EQ(FileUtils::GetFileSize(Path(L"f.bin")), 1234);
    // Zero stands for a missing file, a folder and an empty path alike, so a caller can't tell
    // these from an empty file by the size.
    EXPECT_EQ(FileUtils::GetFileSize(Path(L"none")), 0);
    EXPECT_EQ(FileUtils::GetFileSize(Path(L"dir")), 0);
    EXPECT_EQ(FileUtils::GetFileSize(L""), 0);

    EXPECT_FALSE(FileUtils::IsFileReadOnly(Path(L"f.bin")));
    MakeReadOnly("f.bin");
    EXPECT_TRUE(FileUtils::IsFileReadOnly(Path(L"f.bin")));
    EXPECT_TRUE(FileUtils::RemoveFileReadOnlyAttribute(Path(L"f.bin")));
    EXPECT_FALSE(FileUtils::IsFileReadOnly(Path(L"f.bin")));
    // A missing file makes the removal fail, while the query below simply answers false.
    EXPECT_FALSE(FileUtils::RemoveFileReadOnlyAttribute(Path(L"none")));
    EXPECT_FALSE(FileUtils::IsFileReadOnly(Path(L"none")));
}

TEST_F(FileUtilsFiles, SizeOfAFileHeldWithoutSharing) {
    Write("held.bin", std::string(777, 'h'));
    FileHolder holder(Path(L"held.bin"), platform::kAccessRead | platform::kAccessWrite, platform::kShareNone);
    // Without the hold a plain open would succeed and the size check below would prove nothing, so
    // the test ends here if it fails.
    ASSERT_TRUE(holder.ok());
    // The open fails with a sharing violation; the directory entry answers.
    EXPECT_FALSE(platform::OpenFile(Path(L"held.bin"), platform::kAccessRead,
                                    platform::kShareRead | platform::kShareWrite,
                                    platform::Disposition::kOpenExisting).IsValid());
    EXPECT_EQ(FileUtils::GetFileSize(Path(L"held.bin")), 777);
}

TEST_F(FileUtilsFiles, CreateEmptyFileCoversOrNot) {
    // The two missing folders above the file are created on the way.
    EXPECT_TRUE(FileUtils::CreateEmptyFile(Path(L"new\\sub\\e.txt"), false));
    EXPECT_EQ(fs::file_size(Posix("new/sub/e.txt")), 0u);

    Write("full.txt", "content");
    EXPECT_FALSE(FileUtils::CreateEmptyFile(Path(L"full.txt"), false));
    EXPECT_EQ(ReadFileBytes(Posix("full.txt")), "content");
    // Contains is not given a level, so this loop finds the record itself and also checks that it
    // was logged at level 0.
    bool found = false;
    for (const LogRecord& r : log.Records())
        if (r.message == L"Could not create empty file T:\\full.txt (cover 0, error 80)") found = r.level == 0;
    EXPECT_TRUE(found);

    // Covering empties the existing file: 7 bytes become 0.
    EXPECT_TRUE(FileUtils::CreateEmptyFile(Path(L"full.txt"), true));
    EXPECT_EQ(fs::file_size(Posix("full.txt")), 0u);

    Write("ro.txt", "keep");
    MakeReadOnly("ro.txt");
    // Covering does not override the read-only state, and the refusal must leave the old bytes in
    // place.
    EXPECT_FALSE(FileUtils::CreateEmptyFile(Path(L"ro.txt"), true));
    EXPECT_TRUE(log.Contains(L"Could not create empty file T:\\ro.txt (cover 1, error 5)"));
    EXPECT_EQ(ReadFileBytes(Posix("ro.txt")), "keep");
}

TEST_F(FileUtilsFiles, CreateUnicodeFileWritesOnlyTheByteOrderMark) {
    EXPECT_TRUE(FileUtils::CreateUnicodeFile(Path(L"u.ini")));
    // The length is passed so that exactly the two bytes FF FE are compared, with nothing after
    // them.
    EXPECT_EQ(ReadFileBytes(Posix("u.ini")), std::string("\xFF\xFE", 2));
    // An existing file is refused, as there is no cover option here.
    EXPECT_FALSE(FileUtils::CreateUnicodeFile(Path(L"u.ini")));
    EXPECT_FALSE(FileUtils::CreateUnicodeFile(Path(L"missing\\u.ini")));  // the folder is not created
}

TEST_F(FileUtilsFiles, DeleteRetriesWithGrowingSleeps) {
    // A file that is already gone counts as deleted, at once and without a sleep, although 5
    // retries are allowed.
    EXPECT_TRUE(FileUtils::DeleteLocalFile(Path(L"none"), 5));
    EXPECT_TRUE(sleeps.empty());

    Write("ro.txt", "x");
    MakeReadOnly("ro.txt");  // honoured even for root
    EXPECT_FALSE(FileUtils::DeleteLocalFile(Path(L"ro.txt"), 3));
    // The sleeps follow 1 + 100 * n. A count of 3 gives n = 0 to 3, so there is one sleep more
    // than the count.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 101, 201, 301}));
    EXPECT_TRUE(log.Contains(L"删除文件 T:\\ro.txt 失败，code：5", L"FileUtils"));

    sleeps.clear();
    EXPECT_FALSE(FileUtils::DeleteLocalFile(Path(L"ro.txt"), 0));
    // A negative count behaves like 0: it fails without sleeping.
    EXPECT_FALSE(FileUtils::DeleteLocalFile(Path(L"ro.txt"), -2));
    EXPECT_TRUE(sleeps.empty());

    fs::create_directories(Posix("dir"));
    // A folder is not removed by the file version, even when it is empty.
    EXPECT_FALSE(FileUtils::DeleteLocalFile(Path(L"dir"), 0));

    Write("plain.txt", "x");
    EXPECT_TRUE(FileUtils::DeleteLocalFile(Path(L"plain.txt"), 2));
    EXPECT_FALSE(Exists("plain.txt"));
}

TEST_F(FileUtilsFiles, DeleteOfAFileHeldByAnotherProcess) {
    Write("held.txt", "x");
    {
        // Shares reading but not deletion, so the deletion below is refused for as long as the
        // holder lives.
        FileHolder holder(Path(L"held.txt"), platform::kAccessRead, platform::kShareRead);
        ASSERT_TRUE(holder.ok());
        EXPECT_FALSE(FileUtils::DeleteLocalFile(Path(L"held.txt"), 1));
        EXPECT_TRUE(log.Contains(L"删除文件 T:\\held.txt 失败，code：32"));
        // A count of 1 again gives one sleep more than the count.
        EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 101}));
        // Moving takes the source away from its old name, so it meets the same refusal as
        // deleting.
        EXPECT_FALSE(FileUtils::MoveLocalFile(Path(L"held.txt"), Path(L"moved.txt"), 0));
        EXPECT_TRUE(log.Contains(L"err：32"));
    }
    // Works without a retry once the scope has released the file, which shows that the holder was
    // the only obstacle.
    EXPECT_TRUE(FileUtils::DeleteLocalFile(Path(L"held.txt"), 0));
}

TEST_F(FileUtilsFiles, CopyRetriesCreatesTheFolderAndKeepsTheTime) {
    // A missing source fails straight away: no log line and no sleep, whatever the retry count.
    // Compare deletion, where a missing file is a success.
    EXPECT_FALSE(FileUtils::CopyLocalFile(Path(L"none"), Path(L"t.txt"), 2));
    EXPECT_TRUE(log.Records().empty());
    EXPECT_TRUE(sleeps.empty());

    Write("s.txt", "source");
    // Two days back, so a copy stamped with the current time can't pass for one that kept the old
    // time.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(Posix("s.txt"), old);
    EXPECT_TRUE(FileUtils::CopyLocalFile(Path(L"s.txt"), Path(L"deep\\er\\t.txt"), 0));
    EXPECT_EQ(ReadFileBytes(Posix("deep/er/t.txt")), "source");
    EXPECT_EQ(fs::last_write_time(Posix("deep/er/t.txt")), old);

    // Longer than the source on purpose: if the old file were not cut, its tail would remain
    // behind "source".
    Write("t2.txt", "older and longer");
    EXPECT_TRUE(FileUtils::CopyLocalFile(Path(L"s.txt"), Path(L"t2.txt"), 0));
    EXPECT_EQ(ReadFileBytes(Posix("t2.txt")), "source");

    MakeReadOnly("t2.txt");
    EXPECT_FALSE(FileUtils::CopyLocalFile(Path(L"s.txt"), Path(L"t2.txt"), 2));
    // Copying sleeps 100 * n from n = 1, so a count of 2 gives two sleeps. Deletion starts with an
    // extra 1 ms and sleeps once more than its count.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{100, 200}));
    EXPECT_TRUE(log.Contains(L"复制文件 T:\\s.txt -> T:\\t2.txt 失败，err：5"));

    sleeps.clear();
    EXPECT_FALSE(FileUtils::CopyLocalFile(Path(L"s.txt"), Path(L"t2.txt"), -3));
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(FileUtilsFiles, TheLargestRetryCountsStillTry) {
    Write("s.txt", "source");
    EXPECT_TRUE(FileUtils::CopyLocalFile(Path(L"s.txt"), Path(L"t.txt"), INT_MAX));
    EXPECT_TRUE(FileUtils::MoveLocalFile(Path(L"t.txt"), Path(L"u.txt"), INT_MAX));
    EXPECT_TRUE(FileUtils::DeleteLocalFile(Path(L"u.txt"), INT_MAX));
    EXPECT_FALSE(Exists("u.txt"));
}

TEST_F(FileUtilsFiles, CopyOfASourceHeldExclusively) {
    Write("s.txt", "source");
    // Shares nothing, not even reading, so the copy can't open its source. The hold lasts until
    // the end of the test.
    FileHolder holder(Path(L"s.txt"), platform::kAccessRead | platform::kAccessWrite, platform::kShareNone);
    ASSERT_TRUE(holder.ok());
    EXPECT_FALSE(FileUtils::CopyLocalFile(Path(L"s.txt"), Path(L"t.txt"), 0));
    EXPECT_TRUE(log.Contains(L"失败，err：32"));
}

TEST_F(FileUtilsFiles, MoveReplacesTheTarget) {
    Write("a.txt", "new");
    Write("b.txt", "old");
    EXPECT_TRUE(FileUtils::MoveLocalFile(Path(L"a.txt"), Path(L"b.txt"), 0));
    EXPECT_EQ(ReadFileBytes(Posix("b.txt")), "new");
    EXPECT_FALSE(Exists("a.txt"));

    // A missing source again fails without a log line, in spite of 3 retries.
    EXPECT_FALSE(FileUtils::MoveLocalFile(Path(L"a.txt"), Path(L"c.txt"), 3));
    EXPECT_TRUE(log.Records().empty());

    // No folder is created for the target.
    EXPECT_FALSE(FileUtils::MoveLocalFile(Path(L"b.txt"), Path(L"nofolder\\b.txt"), 1));
    // The list was not cleared in this test, so a single entry also proves that the calls above
    // did not sleep.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{100}));
    EXPECT_TRUE(log.Contains(L"移动文件 T:\\b.txt -> T:\\nofolder\\b.txt 失败，err：3"));

    Write("ro.txt", "ro");
    MakeReadOnly("ro.txt");
    // Replacing works for an ordinary target, as above, but not for a read-only one.
    EXPECT_FALSE(FileUtils::MoveLocalFile(Path(L"b.txt"), Path(L"ro.txt"), 0));
    EXPECT_TRUE(log.Contains(L"-> T:\\ro.txt 失败，err：5"));
}

TEST_F(FileUtilsFiles, MoveOntoAnotherHardLinkLeavesOnlyTheTarget) {
    Write("a/x.txt", "same");
    fs::create_hard_link(Posix("a/x.txt"), Posix("a/y.txt"));
    fs::create_symlink(Posix("a"), Posix("alias"));
    EXPECT_TRUE(FileUtils::MoveLocalFile(Path(L"a\\x.txt"), Path(L"a\\y.txt"), 0));
    EXPECT_FALSE(Exists("a/x.txt"));
    EXPECT_EQ(ReadFileBytes(Posix("a/y.txt")), "same");
    // The same entry through another folder name is not another link: it stays.
    EXPECT_TRUE(FileUtils::MoveLocalFile(Path(L"a\\y.txt"), Path(L"alias\\y.txt"), 0));
    EXPECT_EQ(ReadFileBytes(Posix("a/y.txt")), "same");
}

// Adds a tree with traps: "ab" begins with the name of "a", which catches comparisons by bare
// prefix, and two links lead from "a" to "outside", which catches a recursion that follows links.
class FileUtilsTrees : public FileUtilsFiles {
protected:
    void SetUp() override {
        // The base version installs the sleep hook, and its TearDown is inherited, so it must run
        // here as well.
        FileUtilsFiles::SetUp();
        Write("a/one.txt", "1");
        Write("a/sub/two.txt", "2");
        Write("a/sub/deeper/three.txt", "3");
        Write("a/keep/k.txt", "k");
        Write("ab/sibling.txt", "s");
        Write("outside/precious.txt", "p");
        fs::create_symlink(Posix("outside"), Posix("a/sub/link-to-outside"));
        fs::create_symlink(Posix("outside/precious.txt"), Posix("a/file-link"));
    }
};

TEST_F(FileUtilsTrees, DeleteNeverReachesSiblingsOrLinkTargets) {
    Write("a/sub/ro.txt", "r");
    // The recursive deletion gets rid of read-only files, although DeleteLocalFile refuses them.
    MakeReadOnly("a/sub/ro.txt");
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(Path(L"a"), true));  // no trailing separator
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(ReadFileBytes(Posix("ab/sibling.txt")), "s");
    EXPECT_EQ(ReadFileBytes(Posix("outside/precious.txt")), "p");
}

TEST_F(FileUtilsTrees, DeleteContentOnlyAndRootsAndMissing) {
    // With false the folder itself stays and only its content goes, links included.
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(Path(L"a\\"), false));
    EXPECT_TRUE(fs::is_directory(Posix("a")));
    EXPECT_TRUE(fs::is_empty(Posix("a")));
    // A bare separator is answered with true and deletes nothing, as the sibling check at the end
    // confirms.
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(L"\\", true));
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(L"/", false));
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(Path(L"none"), true));
    EXPECT_EQ(ReadFileBytes(Posix("ab/sibling.txt")), "s");
}

TEST_F(FileUtilsTrees, DeleteReportsOnlyTheFolderItCouldNotRemove) {
    FileHolder holder(Path(L"a\\sub\\two.txt"), platform::kAccessRead, platform::kShareRead);
    ASSERT_TRUE(holder.ok());
    // With the root kept, the result is true although the held file and its folder remain. The
    // walk goes on past the failure and still removes the other files and folders.
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(Path(L"a"), false));
    EXPECT_TRUE(Exists("a/sub/two.txt"));
    EXPECT_FALSE(Exists("a/one.txt"));
    EXPECT_FALSE(Exists("a/sub/deeper"));
    // Now the root itself has to go, and it can't while the held file is inside, so the result
    // turns false.
    EXPECT_FALSE(FileUtils::DeleteDirRecursive(Path(L"a"), true));
    EXPECT_TRUE(Exists("a/sub/two.txt"));
}

TEST_F(FileUtilsTrees, DeleteKeepsTheExceptedFolder) {
    // The excepted folder lies directly below the root. The root therefore stays too, and the
    // result is still true.
    EXPECT_TRUE(FileUtils::DeleteDirRecursive(Path(L"a\\"), true, Path(L"a\\keep\\")));
    EXPECT_EQ(ReadFileBytes(Posix("a/keep/k.txt")), "k");
    EXPECT_FALSE(Exists("a/one.txt"));
    EXPECT_FALSE(Exists("a/sub"));

    // Deeper down, the levels above the excepted folder fail to remove themselves.
    Write("a/sub/x/y.txt", "y");
    Write("a/sub/z.txt", "z");
    // Here "x" keeps "sub" from being empty, so removing "sub" fails and the result is false.
    // "keep" is not excepted this time and disappears.
    EXPECT_FALSE(FileUtils::DeleteDirRecursive(Path(L"a"), true, Path(L"a\\sub\\x\\")));
    EXPECT_EQ(ReadFileBytes(Posix("a/sub/x/y.txt")), "y");
    EXPECT_FALSE(Exists("a/sub/z.txt"));
    EXPECT_FALSE(Exists("a/keep"));
}

TEST_F(FileUtilsTrees, CopyCopiesTheTreeAndOnlyInnerLinksAsLinks) {
    // Seen from a/sub, "../one.txt" is a/one.txt, inside the tree. The text is copied unchanged,
    // so in the copy it leads to copy/one.txt and not back to the source.
    fs::create_symlink("../one.txt", Posix("a/sub/inner-link"));
    EXPECT_TRUE(FileUtils::CopyDirRecursive(Path(L"a"), Path(L"copy")));
    EXPECT_EQ(ReadFileBytes(Posix("copy/sub/deeper/three.txt")), "3");
    EXPECT_EQ(ReadFileBytes(Posix("copy/keep/k.txt")), "k");
    EXPECT_EQ(fs::read_symlink(Posix("copy/sub/inner-link")), "../one.txt");
    // Links out of the tree would alias what they point at: left out, with a log line.
    EXPECT_FALSE(Exists("copy/sub/link-to-outside"));
    EXPECT_FALSE(Exists("copy/file-link"));
    EXPECT_TRUE(log.Contains(L"CopyDirRecursive skips T:\\a\\sub\\link-to-outside"));
    // Again over the copy: files are overwritten, links replaced.
    EXPECT_TRUE(FileUtils::CopyDirRecursive(Path(L"a\\"), Path(L"copy\\")));
    EXPECT_EQ(fs::read_symlink(Posix("copy/sub/inner-link")), "../one.txt");

    fs::create_directories(Posix("empty"));
    // A source without entries must still produce the target folder.
    EXPECT_TRUE(FileUtils::CopyDirRecursive(Path(L"empty"), Path(L"empty-copy")));
    EXPECT_TRUE(fs::is_directory(Posix("empty-copy")));
    EXPECT_TRUE(fs::is_empty(Posix("empty-copy")));
}

TEST_F(FileUtilsTrees, CopyRefusesItsOwnInside) {
    EXPECT_TRUE(FileUtils::CopyDirRecursive(Path(L"a"), Path(L"a\\")));  // the same text: nothing to do
    // A target below the source would feed the copy with its own output. It is refused before the
    // folder is created, as the check below shows.
    EXPECT_FALSE(FileUtils::CopyDirRecursive(Path(L"a"), Path(L"a\\sub\\inner")));
    // The same folder in another spelling, with a small drive letter and a slash. It is refused
    // with false, while the same text above counts as done.
    EXPECT_FALSE(FileUtils::CopyDirRecursive(Path(L"a"), L"t:/a"));
    EXPECT_FALSE(Exists("a/sub/inner"));
    EXPECT_TRUE(FileUtils::CopyDirRecursive(Path(L"ab"), Path(L"a\\ab-copy")));  // a sibling's name
    // The reverse case: the target begins with the characters of T:\a but lies in the folder "ab",
    // so it is allowed.
    EXPECT_TRUE(FileUtils::CopyDirRecursive(Path(L"a"), Path(L"ab\\a-copy")));
    EXPECT_EQ(ReadFileBytes(Posix("ab/a-copy/one.txt")), "1");

    EXPECT_FALSE(FileUtils::CopyDirRecursive(L"", Path(L"x")));
    EXPECT_TRUE(log.Contains(L"CopyDirRecursive is null. src: dst:T:\\x"));
    // A file as the source is refused; copying either kind is left to CopyDirFile.
    EXPECT_FALSE(FileUtils::CopyDirRecursive(Path(L"a\\one.txt"), Path(L"x")));
    EXPECT_TRUE(log.Contains(L"CopyDirRecursive is not directory. src:T:\\a\\one.txt"));
}

TEST_F(FileUtilsTrees, CopyStopsAtAFailingFile) {
    Write("b/x.txt", "x");
    fs::create_directories(Posix("bc"));
    Write("bc/x.txt", "old");
    // The target file exists and is read-only, so the copy into it fails and the whole call gives
    // false. The log line names both full paths.
    MakeReadOnly("bc/x.txt");
    EXPECT_FALSE(FileUtils::CopyDirRecursive(Path(L"b"), Path(L"bc")));
    EXPECT_TRUE(log.Contains(L"CopyDirRecursive CopyFile Failed. src:T:\\b\\x.txt dst:T:\\bc\\x.txt code:5"));
}

TEST_F(FileUtilsTrees, CopyDirFileOfFilesAndFolders) {
    // An existing folder as the target receives the file under its own name.
    EXPECT_TRUE(FileUtils::CopyDirFile(Path(L"a\\one.txt"), Path(L"ab")));
    EXPECT_EQ(ReadFileBytes(Posix("ab/one.txt")), "1");
    // A target that doesn't exist is taken as the new file name, and the folders above it are
    // created.
    EXPECT_TRUE(FileUtils::CopyDirFile(L"T:/a/one.txt", L"T:/new/folder/renamed.txt"));
    EXPECT_EQ(ReadFileBytes(Posix("new/folder/renamed.txt")), "1");

    // The content of "sub" lands directly in the target; no level named "sub" is added.
    EXPECT_TRUE(FileUtils::CopyDirFile(Path(L"a\\sub"), Path(L"tree\\copy\\")));
    EXPECT_EQ(ReadFileBytes(Posix("tree/copy/deeper/three.txt")), "3");
    EXPECT_TRUE(FileUtils::CopyDirFile(Path(L"a"), Path(L"ab")));  // D:\a to D:\ab is no self-copy
    EXPECT_EQ(ReadFileBytes(Posix("ab/sub/two.txt")), "2");

    EXPECT_FALSE(FileUtils::CopyDirFile(Path(L"a"), Path(L"a\\sub\\again")));
    EXPECT_FALSE(Exists("a/sub/again"));
    // Copying a folder onto itself is a failure here, unlike the matching case of
    // CopyDirRecursive.
    EXPECT_FALSE(FileUtils::CopyDirFile(Path(L"a"), Path(L"a")));
    EXPECT_FALSE(FileUtils::CopyDirFile(Path(L"a"), Path(L"a\\one.txt")));  // target is a file

    EXPECT_FALSE(FileUtils::CopyDirFile(Path(L"none"), Path(L"x")));
    EXPECT_TRUE(log.Contains(L"CopyDirFile fails: T:\\none is not exists"));
    EXPECT_FALSE(FileUtils::CopyDirFile(Path(L"a"), L"rel"));
    EXPECT_TRUE(log.Contains(L"CopyDirFile fails: rel is not full path"));
    // A network target passes the full-path test, then loses a leading backslash.
    EXPECT_FALSE(FileUtils::CopyDirFile(Path(L"a"), L"\\\\srv\\share"));
    EXPECT_TRUE(log.Contains(L"CreateDir fails: \\srv\\share is not full path"));

    Write("ro-target.txt", "ro");
    MakeReadOnly("ro-target.txt");
    EXPECT_FALSE(FileUtils::CopyDirFile(Path(L"a\\one.txt"), Path(L"ro-target.txt")));
    EXPECT_TRUE(log.Contains(L"CopyDirFile fails: T:\\a\\one.txt to T:\\ro-target.txt, err:5"));
}

}  // namespace
