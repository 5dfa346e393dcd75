#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/OpenFiles.h"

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
FileHandle OpenRegular(const std::string& posix, struct stat& st, int flags = 0) {
    FileHandle file(OpenDescriptor(AT_FDCWD, posix.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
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

const char kAccessAcl[] = "system.posix_acl_access";

// The bytes of a listing or attribute call that answers with a size (ERANGE when it grew
// between the two calls); false with errno set.
template <typename Call>
bool ReadSized(Call call, std::vector<char>& out) {
    for (;;) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0) return false;
        out.resize(static_cast<size_t>(size));
        const ssize_t n = call(out.data(), out.size());
        if (n >= 0) {
            out.resize(static_cast<size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// Copies the extended attributes of from onto to, the access ACL among them, and drops an
// access ACL to inherited from its folder that from does not have. Attributes of namespaces
// this process may not set (trusted, some security ones) are left out; a user attribute or the
// ACL that cannot be set fails the copy.
bool CopyAttributes(int from, int to) {
    std::vector<char> names;
    if (!ReadSized([from](char* out, size_t size) { return flistxattr(from, out, size); }, names))
        return errno == ENOTSUP;
    bool hasAcl = false;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        std::vector<char> value;
        if (!ReadSized([from, name](char* out, size_t size) { return fgetxattr(from, name, out, size); }, value)) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return false;
        }
        const bool acl = std::strcmp(name, kAccessAcl) == 0;
        hasAcl = hasAcl || acl;
        const bool required = acl || std::strncmp(name, "user.", 5) == 0;
        if (fsetxattr(to, name, value.data(), value.size(), 0) != 0 && required) return false;
    }
    return hasAcl || fremovexattr(to, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// Gives the new copy of a file what the old one had besides its bytes: its owner where this
// process may set it (root, or the owner keeping its group), its attributes and ACL, and its
// permission bits (after the owner: a change of owner clears the set-user-id bit).
bool TakeOverIdentity(int from, int to, const struct stat& st) {
    const uid_t self = geteuid();
    if ((self == 0 || self == st.st_uid) && fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM) return false;
    return CopyAttributes(from, to) && fchmod(to, st.st_mode & 07777) == 0;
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
    bytes.clear();
    return ReadRegularFileInPieces(posixPath, [&bytes](const char* piece, size_t size) { bytes.append(piece, size); });
}

bool ReadRegularFileInPieces(const std::wstring& path, const std::function<void(const char*, size_t)>& take) {
    const std::string posix = ToPosixPath(path);
    return !posix.empty() && ReadRegularFileInPieces(posix, take);  // the drive map set the error
}

bool ReadRegularFileInPieces(const std::string& posixPath, const std::function<void(const char*, size_t)>& take) {
    struct stat st{};
    FileHandle file = OpenRegular(posixPath, st);
    if (!file.IsValid() || !LockShared(file.fd(), false)) return false;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FailFromErrno(errno);
        if (n == 0) return true;
        take(chunk, static_cast<size_t>(n));
    }
}

bool WriteFileReplacing(const std::wstring& path, const std::string& bytes, LinkAtPath links) {
    const std::string posix = ToPosixPath(path);
    return !posix.empty() && WriteFileReplacing(posix, bytes, links);
}

bool WriteFileReplacing(const std::string& posixPath, const std::string& bytes, LinkAtPath links) {
    if (posixPath.empty()) return FailWith(kErrorPathNotFound);
    std::string target = posixPath;
    struct stat st{};
    FileHandle old;  // holds the old file's exclusive lock until it is replaced
    const bool follow = links == LinkAtPath::kWriteThrough;
    const bool exists = (follow ? stat(target.c_str(), &st) : lstat(target.c_str(), &st)) == 0 && !S_ISLNK(st.st_mode);
    if (exists) {
        old = OpenRegular(target, st, follow ? 0 : O_NOFOLLOW);
        if (!old.IsValid()) return false;
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return FailWith(kErrorAccessDenied);
        if (!LockShared(old.fd(), true)) return false;
        char* real = follow ? realpath(target.c_str(), nullptr) : nullptr;
        if (real) {
            target = real;
            free(real);
        }
    }
    const FileHandle folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsValid()) return FailWith(errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno));
    const std::string name = target.substr(target.find_last_of('/') + 1);
    // Until it has the old file's identity the copy is open to its owner alone, and never to more
    // than the old file was; a new file is made as any other.
    std::string temporary;
    FileHandle out = detail::CreateTemporaryFile(folder.fd(), temporary, exists ? st.st_mode & 0600 : 0666);
    if (!out.IsValid()) return false;
    const bool written = (!exists || TakeOverIdentity(old.fd(), out.fd(), st)) && WriteAll(out.fd(), bytes) &&
                         fsync(out.fd()) == 0;
    const int err = errno;
    out.Close();
    if (!written || ::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0) {
        const int failure = written ? errno : err;
        ::unlinkat(folder.fd(), temporary.c_str(), 0);
        return FailFromErrno(failure);
    }
    fsync(folder.fd());
    return true;
}

FileHandle LockFolderOfFile(const std::wstring& path, bool exclusive, int waitMs) {
    std::string posix = ToPosixPath(path);
    if (posix.empty()) return FileHandle();  // the drive map set the error
    if (char* real = realpath(posix.c_str(), nullptr)) {
        posix = real;
        free(real);
    }
    return LockFolder(FolderOf(posix), exclusive, waitMs);
}

FileHandle LockFolder(const std::string& posixFolder, bool exclusive, int waitMs) {
    FileHandle folder(::open(posixFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsValid()) {
        SetLastError(errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno));
        return FileHandle();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(16))) {
        if (flock(folder.fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return folder;
        if (errno != EWOULDBLOCK) {
            SetLastErrorFromErrno(errno);
            return FileHandle();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            SetLastError(kErrorSharingViolation);
            return FileHandle();
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace platform
