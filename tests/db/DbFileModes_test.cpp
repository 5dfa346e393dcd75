// Modes of the files the database layer creates, and links planted at the names it renames onto.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qxvannic/db/SQLOper.h"
#include "support/TempDrive.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// A damaged file set aside: the fresh database takes the old file's mode, not the umask's
// default, and the set-aside passes over a link planted at the first ".malform" name.
TEST(DbFileModes, FreshFileAfterASetAsideKeepsTheOldMode) {
    TempDrive drive;
    const std::string victim = drive.PosixPath("victim");
    WriteFileBytes(victim, "victim");
    const mode_t umaskBefore = umask(022);
    int n = 0;
    for (const mode_t mode : {0600, 0640, 0644}) {
        for (const bool encrypt : {true, false}) {
            SCOPED_TRACE(std::to_string(mode) + (encrypt ? " encrypted" : " plain"));
            const std::string name = "d" + std::to_string(n++) + ".db";
            const std::string file = drive.PosixPath(name);
            WriteFileBytes(file, std::string(4096, 'z'));
            ASSERT_EQ(chmod(file.c_str(), mode), 0);
            ASSERT_EQ(symlink(victim.c_str(), (file + ".malform").c_str()), 0);
            CSQLOper oper;
            ASSERT_TRUE(oper.Load(drive.Path(std::wstring(name.begin(), name.end())), encrypt, 1));
            EXPECT_EQ(ModeOf(file), mode);
            EXPECT_EQ(ModeOf(file + ".malform.1"), mode);
            EXPECT_EQ(ReadFileBytes(victim), "victim");
        }
    }
    umask(umaskBefore);
}

}  // namespace
