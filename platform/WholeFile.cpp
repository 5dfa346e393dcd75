/*
 * Reads and replaces whole files through descriptors, with flock standing in for share modes. The
 * wide-path overloads only translate the path and pass it on. A read holds a shared lock until the
 * end of the file. A replacement locks the old file exclusively, builds the new one under a
 * temporary name in the same folder, copies mode and owner, flushes it and renames it into place.
 * Until that rename the old content is untouched, and a failure removes the temporary file.
 */
#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // LOCK_NB makes a conflict fail at once instead of waiting. The lock belongs to the open file,
    // so closing the descriptor releases it and the caller must keep the handle alive.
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

// A write may take only part of the data, so it resumes at done. On false, errno still holds the
// write's error for the caller.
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

// "/a/b.txt" gives "/a", "/b.txt" gives "/" and "b.txt" gives ".".
std::string FolderOf(const std::string& posix) {
    const size_t slash = posix.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : posix.substr(0, slash);
}

}  // namespace

bool ReadRegularFile(const std::wstring& path, std::string& bytes) {
    const std::string posix = ToPosixPath(path);
    return !posix.empty() && ReadRegularFile(posix, bytes);  // the drive map set the error
}

bool ReadRegularFile(const std::string& posixPath, std::string& bytes) {
    // A failure to open or lock therefore leaves bytes empty, while a failing read leaves the part
    // read so far.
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
        // This also refills st from the opened file, whose mode and owner are copied to the new
        // file below.
        old = OpenRegular(target, st);
        if (!old.IsValid()) return false;
        // Renaming needs write permission on the folder, not on the file, so a read-only file has
        // to be refused explicitly.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return FailWith(kErrorAccessDenied);
        if (!LockShared(old.fd(), true)) return false;
        // rename would replace a link itself; resolving it first puts the new content at the
        // link's target.
        if (char* real = realpath(target.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }
    // The temporary file is created and removed relative to this descriptor. Sharing the target's
    // folder also keeps the rename within one directory.
    const FileHandle folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsValid()) return FailWith(errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno));
    std::string temporary;
    FileHandle out = detail::CreateTemporaryFile(folder.fd(), temporary, 0666);
    if (!out.IsValid()) return false;
    bool written = WriteAll(out.fd(), bytes);
    if (written && exists) {
        written = fchmod(out.fd(), st.st_mode & 07777) == 0;
        // An unprivileged process may not give a file away, so EPERM is accepted and the new file
        // then keeps the writer's ownership.
        if (written && fchown(out.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM) written = false;
    }
    // Flushed before the rename, so that a crash cannot leave the final name on data that never
    // reached the disk.
    written = written && fsync(out.fd()) == 0;
    // Saved because Close and unlinkat may overwrite errno. If written is still true below, the
    // rename failed and its own errno is used instead.
    const int err = errno;
    out.Close();
    if (!written || ::renameat(folder.fd(), temporary.c_str(), AT_FDCWD, target.c_str()) != 0) {
        const int failure = written ? errno : err;
        ::unlinkat(folder.fd(), temporary.c_str(), 0);
        return FailFromErrno(failure);
    }
    // Flushes the directory entry too. Its result is ignored because the file has already been
    // replaced.
    fsync(folder.fd());
    return true;
}

}  // namespace platform
