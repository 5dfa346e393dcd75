#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"

namespace platform {
namespace {

bool FailWith(uint32_t code) {
    SetLastError(code);
    return false;
}

bool FailFromErrno(int err) {
    SetLastErrorFromErrno(err);
    return false;
}

// Takes the flock that emulates the share mode of an open: shared for readers, exclusive for
// a writer that shares nothing.
bool LockShared(int fd, bool exclusive) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    return errno == EWOULDBLOCK ? FailWith(kErrorSharingViolation) : FailFromErrno(errno);
}

// Opens without waiting on a FIFO or a device; false (5) for anything but a regular file.
FileHandle OpenRegular(const std::string& posix, struct stat& st) {
    FileHandle file(::open(posix.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsValid()) {
        SetLastErrorFromErrno(errno);
        return FileHandle();
    }
    if (fstat(file.fd(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FileHandle();
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(kErrorAccessDenied);
        return FileHandle();
    }
    return file;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string& posix) {
    const size_t slash = posix.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : posix.substr(0, slash);
}

// A new file in folder with a name no other writer uses; its descriptor, or -1 with errno set.
int CreateTemporary(const std::string& folder, std::string& path) {
    static std::atomic<unsigned> counter{0};
    for (;;) {
        path = folder + "/.qxwrite-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

}  // namespace

bool ReadRegularFile(const std::wstring& path, std::string& bytes) {
    const std::string posix = ToPosixPath(path);
    return !posix.empty() && ReadRegularFile(posix, bytes);  // the drive map set the error
}

bool ReadRegularFile(const std::string& posixPath, std::string& bytes) {
    bytes.clear();
    struct stat st{};
    FileHandle file = OpenRegular(posixPath, st);
    if (!file.IsValid() || !LockShared(file.fd(), false)) return false;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FailFromErrno(errno);
        if (n == 0) return true;
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

bool WriteFileReplacing(const std::wstring& path, const std::string& bytes) {
    const std::string posix = ToPosixPath(path);
    return !posix.empty() && WriteFileReplacing(posix, bytes);
}

bool WriteFileReplacing(const std::string& posixPath, const std::string& bytes) {
    if (posixPath.empty()) return FailWith(kErrorPathNotFound);
    std::string target = posixPath;
    struct stat st{};
    FileHandle old;  // holds the old file's exclusive lock until it is replaced
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists) {
        old = OpenRegular(target, st);
        if (!old.IsValid()) return false;
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return FailWith(kErrorAccessDenied);
        if (!LockShared(old.fd(), true)) return false;
        if (char* real = realpath(target.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }
    const std::string folder = FolderOf(target);
    std::string temporary;
    FileHandle out(CreateTemporary(folder, temporary));
    if (!out.IsValid()) return FailWith(errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno));
    bool written = WriteAll(out.fd(), bytes);
    if (written && exists) {
        written = fchmod(out.fd(), st.st_mode & 07777) == 0;
        if (written && fchown(out.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM) written = false;
    }
    written = written && fsync(out.fd()) == 0;
    const int err = errno;
    out.Close();
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int failure = written ? errno : err;
        ::unlink(temporary.c_str());
        return FailFromErrno(failure);
    }
    SyncFolder(folder);
    return true;
}

}  // namespace platform
