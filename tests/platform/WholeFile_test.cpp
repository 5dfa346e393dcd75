/*
 * Tests replacing and reading a whole file on a temporary drive. The calls under test take drive
 * paths, while set-up and most checks go to the same files through their POSIX paths, so a result
 * is confirmed outside the tested code. Failures are judged twice: by the last-error code and by
 * the files left on disk.
 */
#include "platform/WholeFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "support/TempDrive.h"

using namespace platform;

namespace {

// Uses lstat, so a symbolic link reports its own type and not its target's. If the call fails, the
// zeroed struct makes the answer 0.
mode_t ModeOf(const std::string& posix) {
    struct stat st{};
    EXPECT_EQ(lstat(posix.c_str(), &st), 0) << posix;
    return st.st_mode;
}

TEST(WholeFile, ReplacingKeepsPermissionsAndWritesThroughALink) {
    TempDrive drive;
    WriteFileBytes(drive.PosixPath("app.ini"), "old");
    ASSERT_EQ(chmod(drive.PosixPath("app.ini").c_str(), 0640), 0);
    ASSERT_TRUE(WriteFileReplacing(drive.Path(L"app.ini"), "new"));
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("app.ini")), "new");
    // The mask drops the file type bits and leaves the permission bits to compare.
    EXPECT_EQ(ModeOf(drive.PosixPath("app.ini")) & 07777, 0640u);

    ASSERT_EQ(mkdir(drive.PosixPath("real").c_str(), 0755), 0);
    WriteFileBytes(drive.PosixPath("real/target.ini"), "old");
    // A relative link target is resolved from the link's own folder, so it holds wherever the
    // temporary folder lies.
    ASSERT_EQ(symlink("real/target.ini", drive.PosixPath("link.ini").c_str()), 0);
    ASSERT_TRUE(WriteFileReplacing(drive.Path(L"link.ini"), "through"));
    // Renaming a new file over the link would leave a regular file here and "old" in the target.
    EXPECT_TRUE(S_ISLNK(ModeOf(drive.PosixPath("link.ini"))));
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("real/target.ini")), "through");
    std::string bytes;
    ASSERT_TRUE(ReadRegularFile(drive.Path(L"link.ini"), bytes));
    EXPECT_EQ(bytes, "through");
}

TEST(WholeFile, ShareModesAndFailures) {
    TempDrive drive;
    WriteFileBytes(drive.PosixPath("held.ini"), "old");
    WriteFileBytes(drive.PosixPath("locked.ini"), "old");
    ASSERT_EQ(chmod(drive.PosixPath("locked.ini").c_str(), 0444), 0);
    std::string bytes;
    {
        // The block ends this handle's life before the next block asks for the same file unshared.
        FileHandle reader = OpenFile(drive.Path(L"held.ini"), kAccessRead, kShareRead, Disposition::kOpenExisting);
        ASSERT_TRUE(reader.IsValid());
        EXPECT_TRUE(ReadRegularFile(drive.Path(L"held.ini"), bytes)) << "reading is shared";
        EXPECT_FALSE(WriteFileReplacing(drive.Path(L"held.ini"), "new"));
        EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    }
    {
        FileHandle owner = OpenFile(drive.Path(L"held.ini"), kAccessWrite, kShareNone, Disposition::kOpenExisting);
        ASSERT_TRUE(owner.IsValid());
        EXPECT_FALSE(ReadRegularFile(drive.Path(L"held.ini"), bytes));
        EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    }
    const struct {
        const char* what;
        std::wstring path;
        uint32_t error;
    } cases[] = {
        {"read-only file", drive.Path(L"locked.ini"), kErrorAccessDenied},
        {"a folder", drive.Path(L""), kErrorAccessDenied},
        {"missing folder", drive.Path(L"none\\app.ini"), kErrorPathNotFound},
        {"unmapped drive", L"Q:\\app.ini", kErrorInvalidDrive},
    };
    for (const auto& c : cases) {
        // Clears the code left by the case before, so a stale value cannot pass for this one.
        SetLastError(0);
        EXPECT_FALSE(WriteFileReplacing(c.path, "new")) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("held.ini")), "old");
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("locked.ini")), "old");
    // A refused write must not create the missing folder either.
    EXPECT_EQ(access(drive.PosixPath("none").c_str(), F_OK), -1);
}

}  // namespace
