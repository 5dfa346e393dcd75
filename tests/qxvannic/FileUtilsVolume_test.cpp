// Drive-letter paths, disks and write-access tests on temporary drives.
#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "FileUtils.h"
#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "support/FileHolder.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"

namespace fs = std::filesystem;

namespace {

// Covers three layers of FileUtils: checks on the text of a path, questions about a drive or
// folder, and tests of whether files can be written. The text checks need no disk. The others go
// through the drive map, with drive T on a temporary folder and further letters mapped and
// unmapped by the tests. The write tests really open or create files, so the cases check what is
// left behind as well as the answer, and use read-only or held files to provoke each kind of
// failure.
TEST(FileUtilsVolumePaths, IsValidDirectory) {
    // A drive and colon may stand alone, but anything after them must begin with a backslash.
    // Characters such as ? and : are refused only after that start, so ?:\x passes while D:\a?b
    // does not. Forward slashes are refused.
    const struct {
        const wchar_t* path;
        bool valid;
    } cases[] = {
        {L"D:", true}, {L"D:\\", true}, {L"D:\\games\\data", true}, {L"?:\\x", true}, {L"D:\\\\a", true},
        {L"\\\\srv\\share", false}, {L"games\\data", false}, {L"DD:\\x", false}, {L"D:\\a?b", false},
        {L"", false}, {L"D", false}, {L"D:x\\y", false}, {L"D:/games", false}, {L"D:\\a:b", false},
        {L"D:\\a*", false}, {L"D:\\\"a\"", false}, {L"D:\\<a>", false}, {L"D:\\a|b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FileUtils::IsValidDirectory(c.path), c.valid) << c.path;
}

TEST(FileUtilsVolumePaths, IsSameDirAndIsSameDisk) {
    // Folders are compared as text, without regard to case and to doubled or trailing backslashes.
    // Nothing is resolved, so D:\a\..\b differs from D:\b. A path that is not valid makes both
    // answers false, even when the two texts are equal.
    const struct {
        const wchar_t* first;
        const wchar_t* second;
        bool sameDir;
        bool sameDisk;
    } cases[] = {
        {L"d:\\Games\\", L"D:\\GAMES", true, true},
        {L"D:\\\\a\\\\b\\", L"d:\\A\\B", true, true},
        {L"D:\\a\\..\\b", L"D:\\b", false, true},
        {L"D:\\a", L"D:\\a\\b", false, true},
        {L"d:\\x", L"D:\\y", false, true},
        {L"C:\\x", L"D:\\x", false, false},
        {L"D:\\x", L"D:/x", false, false},
        {L"x", L"x", false, false},
        {L"D:\\a?", L"D:\\a?", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileUtils::IsSameDir(c.first, c.second), c.sameDir) << c.first << L" " << c.second;
        EXPECT_EQ(FileUtils::IsSameDisk(c.first, c.second), c.sameDisk) << c.first << L" " << c.second;
    }
}

class FileUtilsVolume : public ::testing::Test {
protected:
    std::string Posix(const std::string& relative) const { return drive.PosixPath(relative); }
    std::wstring Path(const std::wstring& relative) const { return drive.Path(relative); }
    void Write(const std::string& relative, const std::string& bytes = "x") {
        fs::create_directories(fs::path(Posix(relative)).parent_path());
        WriteFileBytes(Posix(relative), bytes);
    }
    void MakeReadOnly(const std::string& relative) {
        fs::permissions(Posix(relative), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    bool Exists(const std::string& relative) const { return fs::exists(Posix(relative)); }

    TempDrive drive{L'T'};
    LogCapture log;
};

TEST_F(FileUtilsVolume, IsDiskExistThroughTheDriveMap) {
    // Only the drive is looked up; the rest of the path need not exist, and the letter's case does
    // not matter.
    EXPECT_TRUE(FileUtils::IsDiskExist(L"T:\\no\\such\\folder"));
    EXPECT_TRUE(FileUtils::IsDiskExist(L"t:"));
    // Mapping a letter to an empty folder name removes the drive. The tests do the same when they
    // finish with a letter, because the map outlives them.
    platform::MapDrive(L'Q', "");
    EXPECT_FALSE(FileUtils::IsDiskExist(L"Q:\\x"));
    platform::MapDrive(L'R', Posix("gone"));  // mapped to a missing folder
    EXPECT_FALSE(FileUtils::IsDiskExist(L"R:\\"));
    platform::MapDrive(L'R', "");
    EXPECT_FALSE(FileUtils::IsDiskExist(L""));
}

TEST_F(FileUtilsVolume, GetDiskFileSystemNameOfTheDriveRoot) {
    platform::MapDrive(L'P', "/proc");
    // The answer is for the drive's root, and the rest of the path is not used.
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"P:\\self\\status"), L"proc");
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"P:/"), L"proc");
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"P:"), L"");  // too short: an empty root
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"P:x"), L"");
    platform::MapDrive(L'P', "");
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"P:\\"), L"");

    // The expected name depends on the machine, so the kernel is asked about the same folder.
    // ext2, ext3 and ext4 share one type number, so only the first three letters are compared; on
    // other file systems the name just has to be non-empty.
    struct statfs info{};
    ASSERT_EQ(statfs(drive.folder().c_str(), &info), 0);
    const std::wstring name = FileUtils::GetDiskFileSystemName(L"T:\\games");
    EXPECT_FALSE(name.empty());
    if (info.f_type == 0x01021994) {
        EXPECT_EQ(name, L"tmpfs");
    } else if (info.f_type == 0xEF53) {
        EXPECT_EQ(name.substr(0, 3), L"ext");
    }

    platform::MapDrive(L'R', Posix("gone"));
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"R:\\"), L"");
    platform::MapDrive(L'R', "");
}

TEST_F(FileUtilsVolume, IsDirEmpty) {
    fs::create_directories(Posix("empty"));
    fs::create_directories(Posix("holder/sub"));
    Write("withfile/f.txt");
    EXPECT_TRUE(FileUtils::IsDirEmpty(L"T:\\empty"));
    EXPECT_TRUE(FileUtils::IsDirEmpty(L"T:\\empty\\"));
    // A subfolder counts as content, even when it is empty itself.
    EXPECT_FALSE(FileUtils::IsDirEmpty(L"T:\\holder"));
    EXPECT_TRUE(FileUtils::IsDirEmpty(L"T:\\holder\\sub"));
    EXPECT_FALSE(FileUtils::IsDirEmpty(L"T:\\withfile"));
    // False is also the answer for a missing folder, a plain file and null, so it does not prove
    // that there is something inside.
    EXPECT_FALSE(FileUtils::IsDirEmpty(L"T:\\missing"));
    EXPECT_FALSE(FileUtils::IsDirEmpty(L"T:\\withfile\\f.txt"));
    EXPECT_FALSE(FileUtils::IsDirEmpty(nullptr));
}

TEST_F(FileUtilsVolume, CanAccessPathTestsTheNearestExistingFolder) {
    fs::create_directories(Posix("game"));
    // The missing parts are skipped upwards until a folder exists, here game, and a test file is
    // created and removed there.
    EXPECT_TRUE(FileUtils::CanAccessPath(L"T:\\game\\not\\there\\file.dat"));
    EXPECT_TRUE(FileUtils::CanAccessPath(L"T:\\game"));
    EXPECT_TRUE(FileUtils::IsDirEmpty(L"T:\\game"));  // the test file is gone, nothing was created
    EXPECT_TRUE(FileUtils::CanAccessPath(L"T:\\nothing"));  // the drive's root
    // The one entry is game, so the test in the drive's root left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(Posix("")), fs::directory_iterator()), 1);

    EXPECT_FALSE(FileUtils::CanAccessPath(L""));
    EXPECT_FALSE(FileUtils::CanAccessPath(L"Q:\\no\\drive"));
}

TEST_F(FileUtilsVolume, CanAccessPathFailureIsNotRetriedHigherUp) {
    // No file can be created in a folder of /proc, not even by root: "blocked" fails, its
    // writable parent is not tried.
    fs::create_symlink("/proc/self", Posix("blocked"));
    EXPECT_FALSE(FileUtils::CanAccessPath(L"T:\\blocked\\deeper"));
    bool logged = false;
    for (const LogRecord& r : log.Records())
        if (r.level == 0 && r.source == L"FileUtils" && r.message.find(L"T:\\blocked") != std::wstring::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(FileUtilsVolume, CanAccessPathFollowsNoLinkPlantedInTheFolder) {
    // Links at every name a test file of the time of day could take lead to files elsewhere.
    Write("elsewhere/victim", "keep");
    fs::create_directories(Posix("game"));
    const long long now = static_cast<long long>(std::time(nullptr));
    for (long long t = now - 1; t <= now + 10; ++t)
        fs::create_symlink(Posix("elsewhere/victim"), Posix("game/qxtest_" + std::to_string(t) + ".rnqx"));
    fs::create_symlink(Posix("elsewhere/new"), Posix("game/dangling"));

    EXPECT_TRUE(FileUtils::CanAccessPath(L"T:\\game\\file.dat"));
    EXPECT_EQ(ReadFileBytes(Posix("elsewhere/victim")), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Posix("elsewhere/new"))));
    EXPECT_EQ(std::distance(fs::directory_iterator(Posix("game")), fs::directory_iterator()), 13);
}

TEST_F(FileUtilsVolume, CanWriteFile) {
    Write("plain.txt", "keep");
    Write("ro.txt");
    MakeReadOnly("ro.txt");
    Write("held.txt");
    // The holder lets others read but not write, so opening the file for writing is refused.
    FileHolder holder(Path(L"held.txt"), platform::kAccessRead, platform::kShareRead);
    ASSERT_TRUE(holder.ok());

    EXPECT_TRUE(FileUtils::CanWriteFile(Path(L"plain.txt")));
    // The check opens an existing file without changing its contents.
    EXPECT_EQ(ReadFileBytes(Posix("plain.txt")), "keep");
    // Asking about a missing file creates it, and the empty file stays. A missing parent folder,
    // below, is not created.
    EXPECT_TRUE(FileUtils::CanWriteFile(Path(L"new.txt")));
    EXPECT_TRUE(Exists("new.txt"));
    EXPECT_EQ(fs::file_size(Posix("new.txt")), 0u);
    EXPECT_FALSE(FileUtils::CanWriteFile(Path(L"ro.txt")));
    EXPECT_FALSE(FileUtils::CanWriteFile(Path(L"held.txt")));
    EXPECT_FALSE(FileUtils::CanWriteFile(Path(L"missing\\new.txt")));
    fs::create_directories(Posix("folder"));
    EXPECT_FALSE(FileUtils::CanWriteFile(Path(L"folder")));
}

TEST_F(FileUtilsVolume, CanWriteDirFilesStopsAtTheFirstFailure) {
    fs::create_directories(Posix("none/sub"));
    // With no files directly inside there is nothing to fail, so the answer is true; a missing
    // folder gives false.
    EXPECT_TRUE(FileUtils::CanWriteDirFiles(L"T:\\none"));
    EXPECT_FALSE(FileUtils::CanWriteDirFiles(L"T:\\missing"));

    for (const char* name : {"d/a.txt", "d/b.txt", "d/c.txt", "d/sub/ro.txt"}) Write(name);
    MakeReadOnly("d/sub/ro.txt");
    // The read-only file lies in a subfolder, which is not examined.
    EXPECT_TRUE(FileUtils::CanWriteDirFiles(L"T:\\d"));
    EXPECT_TRUE(log.Records().empty());

    MakeReadOnly("d/b.txt");
    EXPECT_FALSE(FileUtils::CanWriteDirFiles(L"T:/d/"));
    // The message holds the folder as it was passed, then a backslash and the name, hence the
    // slash followed by a backslash.
    EXPECT_TRUE(log.Contains(L"无法读写文件 T:/d/\\b.txt", L"FileUtils"));
    // One record shows that the walk ended at b.txt.
    EXPECT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].level, 0);

    FileHolder holder(L"T:\\d\\a.txt", platform::kAccessRead, platform::kShareNone);
    ASSERT_TRUE(holder.ok());
    // Without a limit a held file is a failure, and a.txt is now reported before b.txt is reached.
    EXPECT_FALSE(FileUtils::CanWriteDirFiles(L"T:\\d"));
    EXPECT_TRUE(log.Contains(L"无法读写文件 T:\\d\\a.txt"));
}

TEST_F(FileUtilsVolume, CanWriteDirFilesWithLimitPassesOverHeldFiles) {
    for (const char* name : {"d/a.txt", "d/b.txt", "d/c.txt", "d/d.txt", "d/e.txt"}) Write(name);
    FileHolder holder(L"T:\\d\\a.txt", platform::kAccessRead, platform::kShareNone);
    ASSERT_TRUE(holder.ok());
    MakeReadOnly("d/c.txt");

    // The limit is the number of files examined, and the held a.txt uses up one of them: 2 covers
    // a and b and passes, 3 reaches the read-only c.txt and fails. Limits of 0 and -1 examine
    // nothing that can fail.
    const struct {
        int most;
        bool answer;
    } cases[] = {{-1, true}, {0, true}, {1, true}, {2, true}, {3, false}, {10, false}};
    for (const auto& c : cases) EXPECT_EQ(FileUtils::CanWriteDirFiles(L"T:\\d", c.most), c.answer) << c.most;
    // Both failures are logged, but only the sharing violation, error 32, is passed over. Access
    // denied, error 5, ends the walk with false.
    EXPECT_TRUE(log.Contains(L"无法读写文件 T:\\d\\a.txt LastError:32", L"FileUtils"));
    EXPECT_TRUE(log.Contains(L"无法读写文件 T:\\d\\c.txt LastError:5", L"FileUtils"));
    EXPECT_EQ(log.Count(L"c.txt"), 2u);  // examined only with limits of 3 and 10

    MakeReadOnly("d/a.txt");  // now a failure other than sharing, at the first file
    // The same limit of 1 gave true above, when a.txt was only held.
    EXPECT_FALSE(FileUtils::CanWriteDirFiles(L"T:\\d", 1));
    EXPECT_FALSE(FileUtils::CanWriteDirFiles(L"T:\\missing", 5));
}

}  // namespace
