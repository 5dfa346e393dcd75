// The file system of drives whose folders lie on mounts made in a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FileUtils.h"
#include "platform/DriveMap.h"
#include "support/TempDrive.h"

namespace {

class PrivateMounts : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    }
    void Mount(const std::string& relative, const char* type) {
        const std::string target = m_base.PosixPath(relative);
        std::filesystem::create_directories(target);
        ASSERT_EQ(mount(type, target.c_str(), type, 0, nullptr), 0) << target << ": " << std::strerror(errno);
        m_mounts.push_back(target);
    }
    // Unmounted before the temporary folder is removed, the latest first.
    void TearDown() override {
        for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }

    TempDrive m_base{L'T'};
    std::vector<std::string> m_mounts;
};

TEST_F(PrivateMounts, InnermostMountWithEscapedNameAndTopOfStack) {
    Mount("My Disk", "tmpfs");
    std::filesystem::create_directories(m_base.PosixPath("My Disk/sub"));
    platform::MapDrive(L'M', m_base.PosixPath("My Disk/sub"));
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"M:\\games"), L"tmpfs");

    Mount("stack", "proc");
    Mount("stack", "tmpfs");  // on top of the first
    platform::MapDrive(L'S', m_base.PosixPath("stack"));
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"S:\\"), L"tmpfs");

    platform::MapDrive(L'L', m_base.PosixPath("My Disk2"));  // a name that only starts like the mount
    std::filesystem::create_directories(m_base.PosixPath("My Disk2"));
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"L:\\"), FileUtils::GetDiskFileSystemName(L"T:\\"));
    EXPECT_NE(FileUtils::GetDiskFileSystemName(L"T:\\"), L"");
}

}  // namespace
