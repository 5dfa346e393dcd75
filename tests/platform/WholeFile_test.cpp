#include "platform/WholeFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Holds every open of a file in a folder (a fanotify permission event, root only) until the
// file's mode and size at that moment are noted and onOpen has run.
class OpenWatch {
public:
    struct Open {
        std::string path;
        mode_t mode;
        off_t size;
    };

    explicit OpenWatch(const std::string& folder, std::function<void(const std::string& path)> onOpen = nullptr)
        : m_fd(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE)), m_onOpen(std::move(onOpen)) {
        if (m_fd < 0) return;
        if (fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~OpenWatch() { Stop(); }
    bool Watching() const { return m_fd >= 0; }

    std::vector<Open> Stop() {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
            close(m_fd);
        }
        return m_opens;
    }

private:
    void Run() {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!m_stop) {
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                struct stat st{};
                fstat(event->fd, &st);
                char path[4096] = {};
                readlink(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), path, sizeof path - 1);
                m_opens.push_back({path, st.st_mode, st.st_size});
                if (m_onOpen) m_onOpen(path);
                const fanotify_response allow{event->fd, FAN_ALLOW};
                EXPECT_EQ(write(m_fd, &allow, sizeof allow), ssize_t(sizeof allow));
                close(event->fd);
            }
        }
    }

    int m_fd;
    std::function<void(const std::string& path)> m_onOpen;
    std::atomic<bool> m_stop{false};
    std::vector<Open> m_opens;
    std::thread m_thread;
};

// An access ACL of owner rw, user nobody rw, group r, mask rw, others nothing.
std::string NobodyMayWriteAcl() {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    } const entries[] = {{0x01, 6, ~0u}, {0x02, 6, 65534}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 0, ~0u}};
    const uint32_t version = 2;
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    return acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
}

std::string Attribute(const std::string& path, const char* name) {
    char value[256];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
}

TEST(WholeFile, TemporaryCopyIsOwnerOnlyFromItsFirstByteAndTakesTheOldIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to watch opens and to give the file away";
    TempDrive drive;
    const std::string ini = drive.PosixPath("secret.ini");
    WriteFileBytes(ini, "password=old");
    ASSERT_EQ(chmod(ini.c_str(), 0640), 0);
    ASSERT_EQ(chown(ini.c_str(), 65534, 65534), 0);
    const std::string acl = NobodyMayWriteAcl();
    ASSERT_EQ(setxattr(ini.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(setxattr(ini.c_str(), "user.origin", "host", 4, 0), 0);
    struct stat before{};
    ASSERT_EQ(stat(ini.c_str(), &before), 0);
    const std::string aclBefore = Attribute(ini, "system.posix_acl_access");

    OpenWatch watch(drive.folder());
    if (!watch.Watching()) GTEST_SKIP() << "fanotify is not available";
    ASSERT_TRUE(WriteFileReplacing(drive.Path(L"secret.ini"), "password=new"));
    int temporaries = 0;
    for (const OpenWatch::Open& open : watch.Stop()) {
        if (open.path.find("/.qx-") == std::string::npos) continue;
        ++temporaries;
        EXPECT_EQ(open.mode & 07777, 0600u) << open.path;
        EXPECT_EQ(open.size, 0) << open.path;
    }
    EXPECT_EQ(temporaries, 1);

    EXPECT_EQ(ReadFileBytes(ini), "password=new");
    struct stat after{};
    ASSERT_EQ(stat(ini.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
    EXPECT_EQ(Attribute(ini, "system.posix_acl_access"), aclBefore);
    EXPECT_EQ(Attribute(ini, "user.origin"), "host");
}

TEST(WholeFile, AFolderSwappedDuringTheWriteGetsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to watch opens";
    TempDrive drive;
    ASSERT_EQ(mkdir(drive.PosixPath("cfg").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(drive.PosixPath("elsewhere").c_str(), 0755), 0);
    WriteFileBytes(drive.PosixPath("cfg/app.ini"), "old");
    bool swapped = false;
    OpenWatch watch(drive.PosixPath("cfg"), [&](const std::string& path) {
        if (swapped || path.find("/.qx-") == std::string::npos) return;
        swapped = rename(drive.PosixPath("cfg").c_str(), drive.PosixPath("moved").c_str()) == 0 &&
                  symlink("elsewhere", drive.PosixPath("cfg").c_str()) == 0;
    });
    if (!watch.Watching()) GTEST_SKIP() << "fanotify is not available";
    EXPECT_TRUE(WriteFileReplacing(drive.Path(L"cfg\\app.ini"), "new"));
    watch.Stop();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(access(drive.PosixPath("elsewhere/app.ini").c_str(), F_OK), -1);
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("moved/app.ini")), "new");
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
