// Folder scans by time, type sniffing, hashing and dumps, on a temporary drive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "platform/FileSystem.h"
#include "support/FileHolder.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace fs = std::filesystem;

namespace {

// Exercises the FileUtils calls that walk a folder and choose files by extension or time, and
// those that read a file's bytes to sniff its type, digest it or dump it. The fixture maps a
// temporary folder to drive T: a test builds files through POSIX paths, then calls FileUtils with
// drive-letter paths that must reach the same files. Write times are set by hand, so the expected
// sums and choices do not depend on the clock, except where creation time or the present moment is
// being tested. One test needs no fixture and works in the test program's own folder.
void SetWriteTime(const std::string& posix, int64_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    // The time goes on a link itself, not on its target. ASSERT_EQ returns only from this helper,
    // so after a failure the calling test runs on with the failure recorded.
    ASSERT_EQ(utimensat(AT_FDCWD, posix.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << posix;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

class FileUtilsScan : public ::testing::Test {
protected:
    std::string Posix(const std::string& relative) const { return drive.PosixPath(relative); }
    std::wstring Path(const std::wstring& relative) const { return drive.Path(relative); }
    // Writes a file (making its folders) and, when given, sets its last-write time.
    void Write(const std::string& relative, const std::string& bytes, int64_t written = -1) {
        fs::create_directories(fs::path(Posix(relative)).parent_path());
        WriteFileBytes(Posix(relative), bytes);
        // The time is set last, because writing the bytes would renew it. The default of -1 leaves
        // the time alone, while 0 is a real time that the epoch case below uses.
        if (written >= 0) SetWriteTime(Posix(relative), written);
    }
    void Folder(const std::string& relative) { fs::create_directories(Posix(relative)); }
    bool Exists(const std::string& relative) const {
        std::error_code ec;
        // symlink_status looks at the link, not its target, so a link counts as existing for as
        // long as the link itself is there. The error code overload turns a missing path into
        // false instead of an exception.
        return fs::exists(fs::symlink_status(Posix(relative), ec));
    }

    TempDrive drive{L'T'};
    LogCapture log;
};

TEST_F(FileUtilsScan, CleanDirFilesDeletesListedExtensionsOnlyAtTheTop) {
    for (const char* name : {"a.log", "b.Log", "c.txt", "noext", "d.dmp", "sub/e.log"}) Write(name, "x");
    // A folder whose name ends in a listed extension, which has to survive because only files are
    // deleted.
    Folder("dir.log");
    FileUtils::CleanDirFiles(Path(L"logs-missing"), L".log", 0);  // nothing to do
    // The list is split at semicolons and compared without regard to case, so .LOG takes both
    // a.log and b.Log. A limit of 0 switches the time test off; read as a time, it would spare
    // these newly created files.
    FileUtils::CleanDirFiles(L"T:\\", L".LOG;.DMP", 0);
    for (const char* gone : {"a.log", "b.Log", "d.dmp"}) EXPECT_FALSE(Exists(gone)) << gone;
    for (const char* kept : {"c.txt", "noext", "sub/e.log", "dir.log"}) EXPECT_TRUE(Exists(kept)) << kept;
}

TEST_F(FileUtilsScan, CleanDirFilesLimitLooksAtCreationTime) {
    // If the write time were compared, the first call would already delete this file, since
    // 1000000000 lies far before its limit. The hour on either side of the present keeps small
    // clock differences out of the result.
    Write("new.log", "x", 1000000000);  // written long ago, created now
    FileUtils::CleanDirFiles(Path(L"\\"), L".log", static_cast<uint64_t>(Now() - 3600));
    EXPECT_TRUE(Exists("new.log"));
    FileUtils::CleanDirFiles(Path(L"\\"), L".log", static_cast<uint64_t>(Now() + 3600));
    EXPECT_FALSE(Exists("new.log"));
}

class FileUtilsScanTree : public FileUtilsScan {
protected:
    void SetUp() override {
        // The sizes make the sums readable: 10 + 20 + 30 is 60 for everything inside root, and
        // following a link would add 40 more. The deepest file is older than the one above it, so
        // depth and age do not run together.
        Write("root/a.dat", std::string(10, 'a'), 1000);
        Write("root/sub/b.dat", std::string(20, 'b'), 3000);
        Write("root/sub/deeper/c.dat", std::string(30, 'c'), 2000);
        Write("outside/o.dat", std::string(40, 'o'), 1000);
        // Both links lead out of root, one to a folder and one to a file, so a scan that follows
        // either shows up in the sums or damages outside.
        fs::create_directory_symlink(Posix("outside"), Posix("root/link"));
        fs::create_symlink(Posix("outside/o.dat"), Posix("root/filelink.dat"));
    }
};

TEST_F(FileUtilsScanTree, SizeByTimeCountsFilesThatPassTheLimit) {
    // The limit is inclusive: 999 takes nothing, 1000 takes a.dat, and 2000 adds c.dat for 10 + 30
    // = 40. As in the other calls, 0 means no limit. UINT64_MAX must still give 60; turned into a
    // signed -1 it would match no file.
    const struct {
        uint64_t limit;
        uint64_t bytes;
    } cases[] = {{0, 60}, {999, 0}, {1000, 10}, {2000, 40}, {3000, 60}, {UINT64_MAX, 60}};
    for (const auto& c : cases)
        EXPECT_EQ(FileUtils::GetDirFilesSizeByTime(Path(L"root"), c.limit), c.bytes) << c.limit;
    EXPECT_EQ(FileUtils::GetDirFilesSizeByTime(L"T:/root/", 0), 60u);
    EXPECT_EQ(FileUtils::GetDirFilesSizeByTime(Path(L"missing"), 0), 0u);
    EXPECT_EQ(FileUtils::GetDirFilesSizeByTime(L"Q:\\root", 0), 0u);  // no such drive
}

TEST_F(FileUtilsScanTree, DelByTimeKeepsFoldersAndStaysInside) {
    // The result is the number of bytes deleted: a.dat and c.dat, 10 + 30. The folders they leave
    // empty remain.
    EXPECT_EQ(FileUtils::DelDirFilesByTime(Path(L"root"), 2000), 40u);
    EXPECT_FALSE(Exists("root/a.dat"));
    EXPECT_FALSE(Exists("root/sub/deeper/c.dat"));
    EXPECT_TRUE(Exists("root/sub/b.dat"));
    EXPECT_TRUE(fs::is_directory(Posix("root/sub/deeper")));
    EXPECT_TRUE(Exists("outside/o.dat"));

    // Only b.dat still has bytes to count, so the answer is 20 although filelink.dat is gone too
    // afterwards: a deleted link adds nothing for its target's size.
    EXPECT_EQ(FileUtils::DelDirFilesByTime(Path(L"root"), 0), 20u);
    EXPECT_FALSE(Exists("root/sub/b.dat"));
    EXPECT_FALSE(Exists("root/filelink.dat"));  // the link itself, not its target
    EXPECT_TRUE(Exists("outside/o.dat"));
    // A link to a folder is neither entered nor removed.
    EXPECT_TRUE(Exists("root/link"));
    EXPECT_TRUE(fs::is_directory(Posix("root/sub/deeper")));
}

TEST_F(FileUtilsScanTree, DelByTimeLeavesOutFilesItCannotDelete) {
    // Opening b.dat with no sharing makes its deletion fail for as long as the holder lives.
    FileHolder holder(Path(L"root\\sub\\b.dat"), platform::kAccessRead, platform::kShareNone);
    ASSERT_TRUE(holder.ok());
    Write("root/ro.dat", std::string(5, 'r'), 1000);
    // Clearing the write bits marks the file read-only. Linux itself would still let it be
    // unlinked, since that depends on the folder's permissions, so the refusal has to come from
    // the code under test.
    fs::permissions(Posix("root/ro.dat"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // 10 + 30 for a.dat and c.dat. The 20 held bytes and the 5 read-only bytes are left out, so
    // the sum covers real deletions only.
    EXPECT_EQ(FileUtils::DelDirFilesByTime(Path(L"root"), 0), 40u);
    EXPECT_TRUE(Exists("root/sub/b.dat"));
    EXPECT_TRUE(Exists("root/ro.dat"));
}

// A folder without a drive lies in the program's folder (beside this test program).
TEST(FileUtilsScanProgramFolder, FolderWithoutDriveIsBesideTheProgram) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path();
    // The process id keeps test programs running at the same time out of each other's folder.
    const std::string name = "qxscan-" + std::to_string(getpid());
    const fs::path folder = program / name;
    fs::create_directories(folder / "sub");
    WriteFileBytes((folder / "a.log").string(), "12345");
    WriteFileBytes((folder / "sub" / "b.log").string(), "123");
    SetWriteTime((folder / "a.log").string(), 1234567890);

    const std::wstring relative = CodeConversion::utf82w(name);
    // 5 bytes in a.log and 3 in sub/b.log, so the scan of a relative folder goes into subfolders
    // too.
    EXPECT_EQ(FileUtils::GetDirFilesSizeByTime(relative, 0), 8u);
    EXPECT_EQ(FileUtils::GetDirFilesSizeByTime(relative + L"\\sub", 0), 3u);
    int64_t written = 0;
    EXPECT_TRUE(FileUtils::GetFileLastWriteTime(relative + L"\\a.log", written));
    EXPECT_EQ(written, 1234567890);
    // The checks above are EXPECT, which carry on after a failure, so a failed check does not
    // leave the folder behind.
    fs::remove_all(folder);
}

TEST_F(FileUtilsScan, GetFileLastWriteTimeOfFirstMatch) {
    Write("b.txt", "x", 2000000000);
    Write("a.txt", "x", 1500000000);
    int64_t written = 77;
    EXPECT_TRUE(FileUtils::GetFileLastWriteTime(Path(L"b.txt"), written));
    EXPECT_EQ(written, 2000000000);
    // A pattern answers with its first match, here a.txt, although b.txt was made first and has
    // the later time.
    EXPECT_TRUE(FileUtils::GetFileLastWriteTime(Path(L"*.txt"), written));
    EXPECT_EQ(written, 1500000000);

    // 77 is a marker: a failed call has to leave the caller's variable as it was.
    written = 77;
    EXPECT_FALSE(FileUtils::GetFileLastWriteTime(Path(L"missing.txt"), written));
    EXPECT_FALSE(FileUtils::GetFileLastWriteTime(Path(L"*.none"), written));
    EXPECT_EQ(written, 77);
}

TEST_F(FileUtilsScan, GetLastWriteFileInDirPicksTheFirstOfTheLatest) {
    Write("d/a.txt", "x", 100);
    Write("d/b.txt", "x", 300);
    // Ties with b.txt at 300. The first file found keeps its place, so a later one must be
    // strictly newer to replace it.
    Write("d/c.txt", "x", 300);
    Folder("d/newer");
    // Newer than every file in d, yet it must not win, because folders are not candidates.
    SetWriteTime(Posix("d/newer"), 900);
    EXPECT_EQ(FileUtils::GetLastWriteFileInDir(L"T:/d/"), L"b.txt");

    Folder("only/sub");
    EXPECT_EQ(FileUtils::GetLastWriteFileInDir(Path(L"only")), L"");
    // A write time of 0 does not count as later than nothing, so this folder answers like one
    // without files.
    Write("epoch/e.txt", "x", 0);
    EXPECT_EQ(FileUtils::GetLastWriteFileInDir(Path(L"epoch")), L"");
    EXPECT_EQ(FileUtils::GetLastWriteFileInDir(Path(L"missing")), L"");
}

TEST_F(FileUtilsScan, HasFileCreateJustNowWithinFiveSeconds) {
    // The window is five seconds either way with both ends included, so a write time slightly in
    // the future matches as well.
    const struct {
        int64_t offset;
        bool matches;
    } cases[] = {{-6, false}, {-5, true}, {0, true}, {5, true}, {6, false}};
    // Stays fresh while crash.dmp is moved through the offsets. At -6 only this file is recent,
    // and the expected false shows that the extension is compared with its case, unlike in
    // CleanDirFiles.
    Write("crash.DMP", "x");
    for (const auto& c : cases) {
        bool answer = false;
        // The offset is measured from the second read here, while the call reads the clock itself.
        // If a second passes in between, -5 turns into -6, so the round is repeated, at most three
        // times.
        for (int attempt = 0; attempt < 3; ++attempt) {  // again when a second boundary passed
            const int64_t before = Now();
            Write("crash.dmp", "x", before + c.offset);
            answer = FileUtils::HasFileCreateJustNow(Path(L""), L".dmp");
            if (Now() == before) break;
        }
        EXPECT_EQ(answer, c.matches) << c.offset;
    }
    fs::remove(Posix("crash.dmp"));
    EXPECT_FALSE(FileUtils::HasFileCreateJustNow(Path(L""), L".dmp"));  // crash.DMP differs in case
    EXPECT_TRUE(FileUtils::HasFileCreateJustNow(Path(L""), L".DMP"));
    EXPECT_FALSE(FileUtils::HasFileCreateJustNow(Path(L"missing"), L".DMP"));
}

TEST_F(FileUtilsScan, GetFileTypeExtFromTheFirstBytes) {
    // Strings that hold NUL bytes are built with an explicit length, because a plain literal ends
    // at its first NUL. Incomplete signatures such as "B" or "GIF7" must give an empty type.
    const struct {
        std::string bytes;
        const char* type;
    } cases[] = {
        {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "png"},
        {"\xFF\xD8\xFF\xE0", "jpg"},
        {"BM", "bmp"},
        {"BM\xFF\x00garbage", "bmp"},
        {"GIF89a", "gif"},
        {"GIF7", ""},
        {"\xFF\xD8", ""},
        {std::string("\0PNG", 4), ""},
        {std::string("B\0M", 3), ""},
        {"B", ""},
        {"", ""},
        {"plain text", ""},
    };
    for (const auto& c : cases) {
        Write("f.bin", c.bytes);
        EXPECT_EQ(FileUtils::GetFileTypeExt(Path(L"f.bin")), c.type) << c.bytes;
    }
    // The name alone must not decide: a missing file called .png has no type.
    EXPECT_EQ(FileUtils::GetFileTypeExt(Path(L"missing.png")), "");
    Folder("folder");
    EXPECT_EQ(FileUtils::GetFileTypeExt(Path(L"folder")), "");
}

TEST_F(FileUtilsScan, GetFileMD5IsTheBase64Digest) {
    Write("abc.txt", "abc");
    Write("empty.txt", "");
    EXPECT_EQ(FileUtils::GetFileMD5(Path(L"abc.txt")), L"kAFQmDzST7DWlj99KOF/cg==");
    // An empty file still has a digest, that of zero bytes. An empty answer therefore means that
    // the file could not be read, as for the missing file and the folder below.
    EXPECT_EQ(FileUtils::GetFileMD5(Path(L"empty.txt")), L"1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(FileUtils::GetFileMD5(Path(L"missing.txt")), L"");
    Folder("folder");
    EXPECT_EQ(FileUtils::GetFileMD5(Path(L"folder")), L"");
}

std::wstring Hex(const std::string& bytes) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring hex;
    // The bytes are read as unsigned, since a negative char would index before the digit table.
    // For example, 0xAB gives digits 10 and 11, "ab".
    for (unsigned char b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0xF]);
    }
    return hex;
}

TEST_F(FileUtilsScan, LogFileHeadAndTailOfSmallLargeAndMissingFiles) {
    Write("small.bin", std::string("\x00\xAB\xFF", 3));
    FileUtils::LogFileHeadAndTail(L"T:\\small.bin");
    // A file shorter than the 8192-byte window appears whole in both the head and the tail.
    EXPECT_TRUE(log.Contains(L"file:T:\\small.bin head:00abff", L"FileUtils"));
    EXPECT_TRUE(log.Contains(L"file:T:\\small.bin tail:00abff", L"FileUtils"));

    std::string large;
    // i * 7 repeats its low byte every 256 positions, and i / 256 shifts each such block by one,
    // so a window read from the wrong offset does not match by chance.
    for (int i = 0; i < 8192 + 300; ++i) large.push_back(static_cast<char>(i * 7 + i / 256));
    Write("large.bin", large);
    FileUtils::LogFileHeadAndTail(L"T:\\large.bin");
    std::vector<std::wstring> messages;
    for (const LogRecord& r : log.Records()) {
        EXPECT_EQ(r.level, 0);
        if (r.message.find(L"large.bin") != std::wstring::npos) messages.push_back(r.message);
    }
    // ASSERT, because the two elements are indexed next. The head must be logged before the tail.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], L"file:T:\\large.bin head:" + Hex(large.substr(0, 8192)));
    // The file has 8492 bytes, so its last 8192 begin at offset 300 and overlap the head.
    EXPECT_EQ(messages[1], L"file:T:\\large.bin tail:" + Hex(large.substr(300)));

    // A file that cannot be read still logs both lines, each with an empty dump.
    FileUtils::LogFileHeadAndTail(L"T:\\missing.bin");
    std::vector<std::wstring> missing;
    for (const LogRecord& r : log.Records())
        if (r.message.find(L"missing.bin") != std::wstring::npos) missing.push_back(r.message);
    EXPECT_EQ(missing, (std::vector<std::wstring>{L"file:T:\\missing.bin head:", L"file:T:\\missing.bin tail:"}));
}

}  // namespace
