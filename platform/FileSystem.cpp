#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "tavrin/CodeConversion.h"

namespace platform {
namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool IsReadOnlyMode(mode_t mode) { return (mode & kWriteBits) == 0; }

std::string ParentOf(const std::string& posix) {
    const size_t slash = posix.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : posix.substr(0, slash);
}

// Sets the last error for a failed call on posix; a missing file whose folder is missing too
// is "path not found", as on Windows.
bool Fail(int err, const std::string& posix) {
    uint32_t code = Win32ErrorFromErrno(err);
    if (err == ENOENT) {
        struct stat st{};
        if (stat(ParentOf(posix).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) code = kErrorPathNotFound;
    }
    SetLastError(code);
    return false;
}

bool FailWith(uint32_t code) {
    SetLastError(code);
    return false;
}

// The POSIX path of a drive path; false with the last error set when there is none.
bool ToPosix(const std::wstring& path, std::string& posix) {
    if (path.empty()) return FailWith(kErrorPathNotFound);
    const bool letter = (path[0] >= L'a' && path[0] <= L'z') || (path[0] >= L'A' && path[0] <= L'Z');
    if (path.size() >= 2 && path[1] == L':' && !letter) return FailWith(kErrorInvalidName);
    posix = ToPosixPath(path);
    return !posix.empty();  // the drive map set the error
}

// False (error 32) when an open handle of this layer holds the file. A file that cannot be
// opened to look is taken as not held.
bool IsUnheld(const std::string& posix) {
    const int fd = ::open(posix.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!free) SetLastError(kErrorSharingViolation);
    return free;
}

bool LockForShare(int fd, uint32_t share) {
    if (flock(fd, (share == kShareNone ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    SetLastError(errno == EWOULDBLOCK ? kErrorSharingViolation : Win32ErrorFromErrno(errno));
    return false;
}

uint32_t AttributesOf(const struct stat& st, const std::string& posix) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        const bool folder = stat(posix.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return kAttrReparsePoint | (folder ? uint32_t{kAttrDirectory} : 0u);
    }
    uint32_t attributes = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
    if (IsReadOnlyMode(st.st_mode)) attributes |= kAttrReadOnly;
    return attributes;
}

// Windows wildcard match on case-folded texts: "*" any run, "?" any one character.
bool Glob(const std::wstring& name, const std::wstring& pattern) {
    size_t n = 0, p = 0, starP = std::wstring::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::wstring::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

// A trailing ".*" also matches a name without an extension, so "*.*" matches every name.
bool MatchesPattern(const std::wstring& name, const std::wstring& pattern) {
    const std::wstring folded = CodeConversion::_ttolower(name);
    if (Glob(folded, pattern)) return true;
    return pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, L".*") == 0 &&
           Glob(folded, pattern.substr(0, pattern.size() - 2));
}

bool EntryOf(const std::string& posix, const std::wstring& name, FindData& entry) {
    struct stat st{};
    if (lstat(posix.c_str(), &st) != 0) return false;
    entry.name = name;
    entry.attributes = AttributesOf(st, posix);
    entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry.modifiedSeconds = st.st_mtim.tv_sec;
    return true;
}

bool ListingOrder(const FindData& a, const FindData& b) {
    auto rank = [](const std::wstring& n) { return n == L"." ? 0 : n == L".." ? 1 : 2; };
    if (rank(a.name) != rank(b.name)) return rank(a.name) < rank(b.name);
    const std::wstring fa = CodeConversion::_ttolower(a.name), fb = CodeConversion::_ttolower(b.name);
    return fa != fb ? fa < fb : a.name < b.name;
}

bool CopyContent(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += w;
        }
    }
}

}  // namespace

FileHandle::~FileHandle() { Close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

int64_t FileHandle::SeekToEnd() {
    const off_t end = m_fd < 0 ? -1 : lseek(m_fd, 0, SEEK_END);
    if (end < 0) SetLastError(m_fd < 0 ? kErrorInvalidHandle : Win32ErrorFromErrno(errno));
    return end;
}

bool FileHandle::Write(const void* data, size_t size) {
    if (m_fd < 0) return FailWith(kErrorInvalidHandle);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, static_cast<const char*>(data) + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void FileHandle::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

uint32_t GetAttributes(const std::wstring& path) {
    std::string posix;
    if (!ToPosix(path, posix)) return kInvalidAttributes;
    struct stat st{};
    if (lstat(posix.c_str(), &st) != 0) {
        Fail(errno, posix);
        return kInvalidAttributes;
    }
    return AttributesOf(st, posix);
}

bool SetAttributes(const std::wstring& path, uint32_t attributes) {
    std::string posix;
    if (!ToPosix(path, posix)) return false;
    struct stat st{};
    if (stat(posix.c_str(), &st) != 0) return Fail(errno, posix);
    const bool readOnly = (attributes & kAttrReadOnly) != 0;
    if (readOnly == IsReadOnlyMode(st.st_mode)) return true;
    const mode_t mode = readOnly ? (st.st_mode & ~kWriteBits) : (st.st_mode | S_IWUSR);
    if (chmod(posix.c_str(), mode & 07777) != 0) return Fail(errno, posix);
    return true;
}

bool PathExists(const std::wstring& path) {
    std::string posix;
    if (!ToPosix(path, posix)) return false;
    struct stat st{};
    if (stat(posix.c_str(), &st) != 0) return Fail(errno, posix);
    return true;
}

FileHandle OpenFile(const std::wstring& path, uint32_t access, uint32_t share, Disposition disposition) {
    std::string posix;
    if (!ToPosix(path, posix)) return FileHandle();
    const bool truncate = disposition == Disposition::kCreateAlways || disposition == Disposition::kTruncateExisting;
    const bool write = (access & kAccessWrite) != 0;
    struct stat st{};
    if (stat(posix.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || ((write || truncate) && IsReadOnlyMode(st.st_mode))) {
            SetLastError(kErrorAccessDenied);
            return FileHandle();
        }
        if (disposition == Disposition::kCreateNew) {
            SetLastError(kErrorFileExists);
            return FileHandle();
        }
    }
    int flags = O_CLOEXEC | (write ? ((access & kAccessRead) ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
    case Disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::kCreateAlways:
    case Disposition::kOpenAlways: flags |= O_CREAT; break;
    default: break;
    }
    FileHandle file(::open(posix.c_str(), flags, 0666));
    if (!file.IsValid()) {
        if (errno == EEXIST) SetLastError(kErrorFileExists);
        else Fail(errno, posix);
        return FileHandle();
    }
    if (!LockForShare(file.fd(), share)) return FileHandle();
    if (truncate && ftruncate(file.fd(), 0) != 0) {
        Fail(errno, posix);
        return FileHandle();
    }
    return file;
}

bool FindFiles(const std::wstring& pattern, std::vector<FindData>& entries) {
    entries.clear();
    const size_t cut = pattern.find_last_of(L"\\/");
    const std::wstring folder = cut == std::wstring::npos ? L"." : pattern.substr(0, cut + 1);
    const std::wstring namePattern = cut == std::wstring::npos ? pattern : pattern.substr(cut + 1);
    std::string posixFolder;
    if (!ToPosix(folder, posixFolder)) return false;
    if (namePattern.empty()) return FailWith(kErrorFileNotFound);
    if (posixFolder.size() > 1 && posixFolder.back() == '/') posixFolder.pop_back();
    const std::string prefix = posixFolder == "/" ? "/" : posixFolder + "/";

    if (namePattern.find_first_of(L"*?") == std::wstring::npos) {
        FindData entry;
        const std::string posix = prefix + CodeConversion::w2utf8(namePattern);
        if (!EntryOf(posix, namePattern, entry)) return Fail(errno, posix);
        entries.push_back(entry);
        return true;
    }
    DIR* dir = opendir(posixFolder.c_str());
    if (!dir) {
        const int err = errno;
        return FailWith(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(err));
    }
    const std::wstring foldedPattern = CodeConversion::_ttolower(namePattern);
    while (const dirent* item = readdir(dir)) {
        const std::wstring name = CodeConversion::utf82w(item->d_name);
        FindData entry;
        if (MatchesPattern(name, foldedPattern) && EntryOf(prefix + item->d_name, name, entry))
            entries.push_back(entry);
    }
    closedir(dir);
    if (entries.empty()) return FailWith(kErrorFileNotFound);
    std::sort(entries.begin(), entries.end(), ListingOrder);
    return true;
}

bool CreateDirectory(const std::wstring& path) {
    std::string posix;
    if (!ToPosix(path, posix)) return false;
    if (mkdir(posix.c_str(), 0777) == 0) return true;
    const int err = errno;
    return FailWith(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(err));
}

bool RemoveDirectory(const std::wstring& path) {
    std::string posix;
    if (!ToPosix(path, posix)) return false;
    struct stat st{};
    if (lstat(posix.c_str(), &st) != 0) return Fail(errno, posix);
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        if (stat(posix.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return FailWith(kErrorDirectory);
        return ::unlink(posix.c_str()) == 0 || Fail(errno, posix);
    }
    if (!S_ISDIR(st.st_mode)) return FailWith(kErrorDirectory);
    if (rmdir(posix.c_str()) == 0) return true;
    return errno == EEXIST ? FailWith(kErrorDirNotEmpty) : Fail(errno, posix);
}

bool DeleteFile(const std::wstring& path) {
    std::string posix;
    if (!ToPosix(path, posix)) return false;
    struct stat st{};
    if (lstat(posix.c_str(), &st) != 0) return Fail(errno, posix);
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode))) return FailWith(kErrorAccessDenied);
    if (S_ISREG(st.st_mode) && !IsUnheld(posix)) return false;
    return ::unlink(posix.c_str()) == 0 || Fail(errno, posix);
}

bool CopyFile(const std::wstring& source, const std::wstring& target, bool overwrite) {
    std::string from, to;
    if (!ToPosix(source, from) || !ToPosix(target, to)) return false;
    FileHandle in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.IsValid()) return Fail(errno, from);
    struct stat src{};
    if (fstat(in.fd(), &src) != 0) return Fail(errno, from);
    if (!S_ISREG(src.st_mode)) return FailWith(kErrorAccessDenied);
    if (!LockForShare(in.fd(), kShareRead)) return false;

    struct stat dst{};
    if (stat(to.c_str(), &dst) == 0) {
        if (!overwrite) return FailWith(kErrorFileExists);
        if (S_ISDIR(dst.st_mode) || IsReadOnlyMode(dst.st_mode)) return FailWith(kErrorAccessDenied);
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return FailWith(kErrorSharingViolation);
    }
    FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? 0 : O_EXCL), 0666));
    if (!out.IsValid()) return errno == EEXIST ? FailWith(kErrorFileExists) : Fail(errno, to);
    if (!LockForShare(out.fd(), kShareNone)) return false;
    if (ftruncate(out.fd(), 0) != 0 || !CopyContent(in.fd(), out.fd())) return Fail(errno, to);
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    if (fchmod(out.fd(), src.st_mode & 07777) != 0 || futimens(out.fd(), times) != 0) return Fail(errno, to);
    return true;
}

bool MoveFile(const std::wstring& source, const std::wstring& target, bool replace) {
    std::string from, to;
    if (!ToPosix(source, from) || !ToPosix(target, to)) return false;
    struct stat src{};
    if (lstat(from.c_str(), &src) != 0) return Fail(errno, from);
    if (S_ISREG(src.st_mode) && !IsUnheld(from)) return false;
    struct stat dst{};
    if (lstat(to.c_str(), &dst) == 0 && !(dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)) {
        if (!replace) return FailWith(kErrorAlreadyExists);
        if (S_ISDIR(dst.st_mode) || (S_ISREG(dst.st_mode) && IsReadOnlyMode(dst.st_mode)))
            return FailWith(kErrorAccessDenied);
        if (S_ISREG(dst.st_mode) && !IsUnheld(to)) return false;
    }
    if (!replace) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) return FailWith(kErrorAlreadyExists);
        if (errno != EINVAL && errno != ENOSYS) return Fail(errno, to);
    }
    return ::rename(from.c_str(), to.c_str()) == 0 || Fail(errno, to);
}

bool CopySymbolicLink(const std::wstring& source, const std::wstring& linkPath) {
    std::string from, to;
    if (!ToPosix(source, from) || !ToPosix(linkPath, to)) return false;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = readlink(from.c_str(), text.data(), text.size());
    if (n < 0) return Fail(errno, from);
    text.resize(static_cast<size_t>(n));
    struct stat existing{};
    if (lstat(to.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode) && ::unlink(to.c_str()) != 0)
        return Fail(errno, to);
    return symlink(text.c_str(), to.c_str()) == 0 || Fail(errno, to);
}

std::wstring GetCurrentFolder() {
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer)) {
        SetLastErrorFromErrno(errno);
        return std::wstring();
    }
    return FromPosixPath(buffer);
}

}  // namespace platform
