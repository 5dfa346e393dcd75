// The file system of drives whose folders lie on mounts made in a private mount namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FileUtils.h"
#include "platform/DriveMap.h"
#include "support/MountNamespace.h"
#include "support/TempDrive.h"

namespace {

class PrivateMounts : public MountNamespaceTest {
protected:
    void Mount(const std::string& relative, const char* type) {
        MountNamespaceTest::Mount(type, m_base.PosixPath(relative), type);
    }

    TempDrive m_base{L'T'};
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

// A mount whose place a later mount over its parent hides is no longer what holds the path.
TEST_F(PrivateMounts, MountHiddenByAMountOverItsParent) {
    Mount("outer/inner", "proc");
    Mount("outer", "tmpfs");
    std::filesystem::create_directories(m_base.PosixPath("outer/inner"));
    platform::MapDrive(L'H', m_base.PosixPath("outer/inner"));
    EXPECT_EQ(FileUtils::GetDiskFileSystemName(L"H:\\"), L"tmpfs");
}

}  // namespace
