#include "support/MountNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

void EnterPrivateMountNamespace() {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
}

void MountNamespaceTest::SetUp() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    EnterPrivateMountNamespace();
}

void MountNamespaceTest::Mount(const std::string& source, const std::string& target, const char* type,
                               unsigned long flags, const char* options) {
    std::filesystem::create_directories(target);
    ASSERT_EQ(mount(source.c_str(), target.c_str(), type, flags, options), 0) << target << ": " << std::strerror(errno);
    m_mounts.push_back(target);
}

void MountNamespaceTest::UnmountAll() {
    // Reverse order takes nested mounts off before their parents; MNT_DETACH works even on a busy
    // one.
    for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    m_mounts.clear();
}

void FillDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
}
