#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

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

// Sets the last error for a failed call on name in dir; a missing file whose folder is missing
// too is "path not found", as on Windows (an open folder is never missing).
bool Fail(int err, int dir, const std::string& name) {
    uint32_t code = Win32ErrorFromErrno(err);
    if (err == ENOENT && dir == AT_FDCWD) {
        struct stat st{};
        if (stat(ParentOf(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) code = kErrorPathNotFound;
    }
    SetLastError(code);
    return false;
}

bool Fail(int err, const std::string& posix) { return Fail(err, AT_FDCWD, posix); }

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
bool IsUnheld(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

uint32_t AttributesOf(const struct stat& st, int dir, const std::string& name) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        const bool folder = fstatat(dir, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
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

FILETIME FileTimeOf(int64_t seconds, int64_t nanoseconds) {
    constexpr int64_t kUnitsAt1970 = 116444736000000000LL;  // 100 ns units from 1601 to 1970
    const uint64_t units = static_cast<uint64_t>(kUnitsAt1970 + seconds * 10000000LL + nanoseconds / 100);
    FILETIME time;
    time.dwLowDateTime = static_cast<uint32_t>(units);
    time.dwHighDateTime = static_cast<uint32_t>(units >> 32);
    return time;
}

FILETIME CreationTimeOf(int dir, const std::string& name, const struct stat& st) {
    struct statx sx{};
    if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return FileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return FileTimeOf(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

bool EntryOf(int dir, const std::string& name, const std::wstring& text, FindData& entry, struct stat& st) {
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    entry.name = text;
    entry.attributes = AttributesOf(st, dir, name);
    entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry.modifiedSeconds = st.st_mtim.tv_sec;
    entry.creationTime = CreationTimeOf(dir, name, st);
    entry.lastWriteTime = FileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return true;
}

// Reads the entries of the open folder fd (closed here) whose text passes wanted; "." and ".."
// only when wanted passes them. Entries that vanish meanwhile are left out.
template <typename Wanted>
bool ReadEntries(int fd, Wanted wanted, std::vector<FolderEntry>& entries) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (const dirent* item = readdir(dir)) {
        FolderEntry entry;
        entry.rawName = item->d_name;
        const std::wstring text = CodeConversion::utf82w(entry.rawName);
        struct stat st{};
        if (wanted(text) && EntryOf(dirfd(dir), entry.rawName, text, entry.info, st)) entries.push_back(std::move(entry));
    }
    closedir(dir);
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

// The parent folder of a POSIX path, opened, and the path's last component.
struct ParentAndName {
    FileHandle parent;
    std::string name;
};

// A path ending in a slash names a folder: 5.
bool OpenParent(const std::string& posix, ParentAndName& out) {
    if (posix.empty() || posix.back() == '/') return FailWith(kErrorAccessDenied);
    const size_t slash = posix.find_last_of('/');
    out.name = slash == std::string::npos ? posix : posix.substr(slash + 1);
    out.parent = FileHandle(::open(ParentOf(posix).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.parent.IsValid()) return true;
    const int err = errno;
    return FailWith(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(err));
}

// ---- the calls on an entry of a folder (AT_FDCWD: name is a path) ----

bool DeleteFileAt(int dir, const std::string& name) {
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno, dir, name);
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode))) return FailWith(kErrorAccessDenied);
    if (S_ISREG(st.st_mode) && !IsUnheld(dir, name)) return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0 || Fail(errno, dir, name);
}

bool RemoveDirectoryAt(int dir, const std::string& name) {
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno, dir, name);
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        if (fstatat(dir, name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode)) return FailWith(kErrorDirectory);
        return ::unlinkat(dir, name.c_str(), 0) == 0 || Fail(errno, dir, name);
    }
    if (!S_ISDIR(st.st_mode)) return FailWith(kErrorDirectory);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return true;
    return errno == EEXIST ? FailWith(kErrorDirNotEmpty) : Fail(errno, dir, name);
}

bool CreateDirectoryAt(int dir, const std::string& name) {
    if (mkdirat(dir, name.c_str(), 0777) == 0) return true;
    const int err = errno;
    return FailWith(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(err));
}

// Attributes are read and written on the entry itself: a link has no read-only bit.
bool SetAttributesAt(int dir, const std::string& name, uint32_t attributes) {
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno, dir, name);
    const bool readOnly = (attributes & kAttrReadOnly) != 0;
    if (S_ISLNK(st.st_mode)) return !readOnly || FailWith(kErrorAccessDenied);
    if (readOnly == IsReadOnlyMode(st.st_mode)) return true;
    const mode_t mode = readOnly ? (st.st_mode & ~kWriteBits) : (st.st_mode | S_IWUSR);
    return fchmodat(dir, name.c_str(), mode & 07777, 0) == 0 || Fail(errno, dir, name);
}

FileHandle OpenFileAt(int dir, const std::string& name, int extraFlags, uint32_t access, uint32_t share,
                      Disposition disposition) {
    const bool truncate = disposition == Disposition::kCreateAlways || disposition == Disposition::kTruncateExisting;
    const bool write = (access & kAccessWrite) != 0;
    const auto refuse = [](uint32_t code) {
        SetLastError(code);
        return FileHandle();
    };
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, (extraFlags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
        if (!S_ISREG(st.st_mode) || ((write || truncate) && IsReadOnlyMode(st.st_mode)))
            return refuse(kErrorAccessDenied);
        if (disposition == Disposition::kCreateNew) return refuse(kErrorFileExists);
    }
    int flags = O_CLOEXEC | O_NONBLOCK | extraFlags | (write ? ((access & kAccessRead) ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
    case Disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::kCreateAlways:
    case Disposition::kOpenAlways: flags |= O_CREAT; break;
    default: break;
    }
    FileHandle file(::openat(dir, name.c_str(), flags, 0666));
    if (!file.IsValid()) {
        if (errno == EEXIST) SetLastError(kErrorFileExists);
        else if (errno == ELOOP || errno == ENXIO) SetLastError(kErrorAccessDenied);
        else Fail(errno, dir, name);
        return FileHandle();
    }
    // The type is checked on the open file too: a FIFO or device swapped in meanwhile is refused
    // before anything waits on it.
    if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(kErrorAccessDenied);
    fcntl(file.fd(), F_SETFL, fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
    if (!LockForShare(file.fd(), share)) return FileHandle();
    if (truncate && ftruncate(file.fd(), 0) != 0) {
        Fail(errno, dir, name);
        return FileHandle();
    }
    return file;
}

// Copies the regular file name of fromDir (a final link followed only with followSource) to
// toName in toDir through a temporary file renamed over the target.
bool CopyFileAt(int fromDir, const std::string& name, bool followSource, int toDir, const std::string& toName,
                bool overwrite) {
    FileHandle in(::openat(fromDir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followSource ? 0 : O_NOFOLLOW)));
    if (!in.IsValid()) return errno == ELOOP ? FailWith(kErrorAccessDenied) : Fail(errno, fromDir, name);
    struct stat src{};
    if (fstat(in.fd(), &src) != 0) return Fail(errno, fromDir, name);
    if (!S_ISREG(src.st_mode)) return FailWith(kErrorAccessDenied);
    fcntl(in.fd(), F_SETFL, fcntl(in.fd(), F_GETFL) & ~O_NONBLOCK);
    if (!LockForShare(in.fd(), kShareRead)) return false;

    struct stat dst{};
    const bool replacing = fstatat(toDir, toName.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing) {
        if (!overwrite) return FailWith(kErrorFileExists);
        if (S_ISDIR(dst.st_mode) || (S_ISREG(dst.st_mode) && IsReadOnlyMode(dst.st_mode)))
            return FailWith(kErrorAccessDenied);
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return FailWith(kErrorSharingViolation);
        if (S_ISREG(dst.st_mode) && !IsUnheld(toDir, toName)) return false;
    }
    std::string temporary;
    FileHandle out = detail::CreateTemporaryFile(toDir, temporary, 0600);
    if (!out.IsValid()) return false;
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    const bool written = CopyContent(in.fd(), out.fd()) && fchmod(out.fd(), src.st_mode & 07777) == 0 &&
                         futimens(out.fd(), times) == 0 && (!replacing || fsync(out.fd()) == 0);
    int err = errno;
    if (written) {
        const int renamed = overwrite ? renameat(toDir, temporary.c_str(), toDir, toName.c_str())
                                      : renameat2(toDir, temporary.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE);
        if (renamed == 0) return true;
        err = errno;
    }
    ::unlinkat(toDir, temporary.c_str(), 0);
    return err == EEXIST ? FailWith(kErrorFileExists) : Fail(err, toDir, toName);
}

// The identity of the mount that holds the open file fd; 0 when the system does not tell.
uint64_t MountOf(int fd) {
    struct statx sx{};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id;
    return 0;
}

std::function<void(const std::string&)>& SubFolderHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// Whether a relative link text, in a folder depth levels below the top of a tree, stays inside it.
bool StaysInside(const std::string& text, int depth) {
    if (text.empty() || text[0] == '/') return false;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('/', start), text.size());
        const std::string part = text.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

std::string LinkText(int dir, const std::string& name) {
    std::string text(PATH_MAX, '\0');
    const ssize_t n = readlinkat(dir, name.c_str(), text.data(), text.size());
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
}

// A link at toName in toDir with the text of the link name of fromDir; a link already there is
// replaced.
bool CopyLinkAt(int fromDir, const std::string& name, int toDir, const std::string& toName) {
    const std::string text = LinkText(fromDir, name);
    if (text.empty()) return Fail(errno, fromDir, name);
    struct stat existing{};
    if (fstatat(toDir, toName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode) &&
        ::unlinkat(toDir, toName.c_str(), 0) != 0)
        return Fail(errno, toDir, toName);
    return symlinkat(text.c_str(), toDir, toName.c_str()) == 0 || Fail(errno, toDir, toName);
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

int64_t FileHandle::ReadAt(int64_t offset, void* buffer, size_t size) {
    if (m_fd < 0) {
        SetLastError(kErrorInvalidHandle);
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(m_fd, static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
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
    return AttributesOf(st, AT_FDCWD, posix);
}

bool SetAttributes(const std::wstring& path, uint32_t attributes) {
    std::string posix;
    return ToPosix(path, posix) && SetAttributesAt(AT_FDCWD, posix, attributes);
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
    return OpenFileAt(AT_FDCWD, posix, 0, access, share, disposition);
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
        struct stat st{};
        const std::string posix = prefix + CodeConversion::w2utf8(namePattern);
        if (!EntryOf(AT_FDCWD, posix, namePattern, entry, st)) return Fail(errno, posix);
        entries.push_back(entry);
        return true;
    }
    const int fd = ::open(posixFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<FolderEntry> found;
    const std::wstring foldedPattern = CodeConversion::_ttolower(namePattern);
    const auto matches = [&](const std::wstring& name) { return MatchesPattern(name, foldedPattern); };
    if (fd < 0 || !ReadEntries(fd, matches, found)) {
        const int err = errno;
        return FailWith(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(err));
    }
    for (FolderEntry& entry : found) entries.push_back(std::move(entry.info));
    if (entries.empty()) return FailWith(kErrorFileNotFound);
    std::sort(entries.begin(), entries.end(), ListingOrder);
    return true;
}

bool CreateDirectory(const std::wstring& path) {
    std::string posix;
    return ToPosix(path, posix) && CreateDirectoryAt(AT_FDCWD, posix);
}

bool RemoveDirectory(const std::wstring& path) {
    std::string posix;
    return ToPosix(path, posix) && RemoveDirectoryAt(AT_FDCWD, posix);
}

bool DeleteFile(const std::wstring& path) {
    std::string posix;
    return ToPosix(path, posix) && DeleteFileAt(AT_FDCWD, posix);
}

bool CopyFile(const std::wstring& source, const std::wstring& target, bool overwrite) {
    std::string from, to;
    if (!ToPosix(source, from) || !ToPosix(target, to)) return false;
    ParentAndName destination;
    if (!OpenParent(to, destination)) return false;
    return CopyFileAt(AT_FDCWD, from, true, destination.parent.fd(), destination.name, overwrite);
}

bool CopySymbolicLink(const std::wstring& source, const std::wstring& linkPath) {
    std::string from, to;
    return ToPosix(source, from) && ToPosix(linkPath, to) && CopyLinkAt(AT_FDCWD, from, AT_FDCWD, to);
}

bool MoveFile(const std::wstring& source, const std::wstring& target, bool replace) {
    std::string from, to;
    if (!ToPosix(source, from) || !ToPosix(target, to)) return false;
    struct stat src{};
    if (lstat(from.c_str(), &src) != 0) return Fail(errno, from);
    if (S_ISREG(src.st_mode) && !IsUnheld(AT_FDCWD, from)) return false;
    struct stat dst{};
    if (lstat(to.c_str(), &dst) == 0 && !(dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)) {
        if (!replace) return FailWith(kErrorAlreadyExists);
        if (S_ISDIR(dst.st_mode) || (S_ISREG(dst.st_mode) && IsReadOnlyMode(dst.st_mode)))
            return FailWith(kErrorAccessDenied);
        if (S_ISREG(dst.st_mode) && !IsUnheld(AT_FDCWD, to)) return false;
    }
    if (!replace) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) return FailWith(kErrorAlreadyExists);
        if (errno != EINVAL && errno != ENOSYS) return Fail(errno, to);
    }
    return ::rename(from.c_str(), to.c_str()) == 0 || Fail(errno, to);
}

bool IsSameOrInside(const std::wstring& path, const std::wstring& item, bool* same) {
    if (same) *same = false;
    std::string inner, outer;
    if (!ToPosix(path, inner) || !ToPosix(item, outer)) return false;
    struct stat top{};
    if (stat(outer.c_str(), &top) != 0) return false;
    // The nearest existing level of path, with its links resolved.
    bool exact = true;
    char resolved[PATH_MAX];
    while (!realpath(inner.c_str(), resolved)) {
        const std::string parent = ParentOf(inner);
        if (parent == inner) return false;
        inner = parent;
        exact = false;
    }
    for (std::string level = resolved;; level = ParentOf(level)) {
        struct stat st{};
        if (stat(level.c_str(), &st) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino) {
            if (same) *same = exact && level == resolved;
            return true;
        }
        if (level == "/") return false;
    }
}

bool IsUnheld(const std::wstring& path) {
    std::string posix;
    return !ToPosix(path, posix) || IsUnheld(AT_FDCWD, posix);
}

std::wstring GetCurrentFolder() {
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer)) {
        SetLastErrorFromErrno(errno);
        return std::wstring();
    }
    return FromPosixPath(buffer);
}

// ---- walks ----

Folder::Folder(int fd) : m_fd(fd), m_mount(fd >= 0 ? MountOf(fd) : 0) {}

Folder::~Folder() {
    if (m_fd >= 0) ::close(m_fd);
}

Folder::Folder(Folder&& other) noexcept : m_fd(other.m_fd), m_mount(other.m_mount) { other.m_fd = -1; }

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        m_mount = other.m_mount;
        other.m_fd = -1;
    }
    return *this;
}

Folder Folder::Open(const std::wstring& path, bool followLink) {
    std::string posix;
    if (!ToPosix(path, posix)) return Folder();
    if (!followLink)
        while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
    const int fd = ::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR || err == ELOOP ? kErrorPathNotFound : Win32ErrorFromErrno(err));
    }
    return Folder(fd);
}

bool Folder::List(std::vector<FolderEntry>& entries) const {
    entries.clear();
    const int fd = m_fd < 0 ? -1 : ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !ReadEntries(fd, [](const std::wstring& name) { return name != L"." && name != L".."; }, entries)) {
        SetLastError(m_fd < 0 ? kErrorInvalidHandle : Win32ErrorFromErrno(errno));
        return false;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return ListingOrder(a.info, b.info); });
    return true;
}

Folder Folder::OpenSub(const std::string& name) const {
    if (SubFolderHook()) SubFolderHook()(name);
    Folder sub(::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.IsValid()) {
        SetLastError(errno == ELOOP || errno == ENOTDIR ? kErrorDirectory : Win32ErrorFromErrno(errno));
        return Folder();
    }
    struct stat mine{}, its{};
    if (fstat(m_fd, &mine) != 0 || fstat(sub.m_fd, &its) != 0 || mine.st_dev != its.st_dev || sub.m_mount != m_mount) {
        SetLastError(kErrorNotSameDevice);
        return Folder();
    }
    return sub;
}

bool Folder::DeleteFile(const std::string& name) const { return DeleteFileAt(m_fd, name); }

bool Folder::RemoveDirectory(const std::string& name) const { return RemoveDirectoryAt(m_fd, name); }

bool Folder::ClearReadOnly(const std::string& name) const { return SetAttributesAt(m_fd, name, 0); }

FileHandle Folder::OpenFile(const std::string& name, uint32_t access, uint32_t share, Disposition disposition) const {
    return OpenFileAt(m_fd, name, O_NOFOLLOW, access, share, disposition);
}

bool Folder::CopyFile(const std::string& name, const Folder& to, const std::string& toName, bool overwrite) const {
    return CopyFileAt(m_fd, name, false, to.m_fd, toName, overwrite);
}

namespace {

struct DeleteWalk {
    const std::function<bool(const std::wstring&, int)>& keep;
    uint32_t firstError = kErrorSuccess;

    bool Note(bool done) {
        if (!done && firstError == kErrorSuccess) firstError = GetLastError() ? GetLastError() : kErrorAccessDenied;
        return done;
    }

    // True when everything below folder is gone.
    bool Content(const Folder& folder, const std::wstring& below, int depth) {
        std::vector<FolderEntry> entries;
        if (!Note(folder.List(entries))) return false;
        bool empty = true;
        for (const FolderEntry& entry : entries) {
            if (entry.IsFolder()) {
                const std::wstring path = below + entry.info.name + L"\\";
                if (keep && keep(path, depth)) {
                    empty = false;
                    continue;
                }
                const Folder sub = folder.OpenSub(entry.rawName);
                const bool cleared = Note(sub.IsValid()) && Content(sub, path, depth + 1);
                empty = Note(cleared && folder.RemoveDirectory(entry.rawName)) && empty;
            } else {
                if (entry.info.attributes & kAttrReadOnly) folder.ClearReadOnly(entry.rawName);
                empty = Note(folder.DeleteFile(entry.rawName)) && empty;
            }
        }
        return empty;
    }
};

struct CopyWalk {
    uint32_t flags;
    std::vector<std::wstring>& skipped;
    std::wstring& failed;

    bool Fails(const std::wstring& path) {
        failed = path;
        return false;
    }

    // The folder name in to to copy into: the existing one, or a new one (in place of a link).
    Folder Target(const Folder& to, const std::string& name) {
        struct stat st{};
        if (fstatat(to.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode) && ::unlinkat(to.fd(), name.c_str(), 0) != 0) {
                Fail(errno, to.fd(), name);
                return Folder();
            }
            if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
                SetLastError(kErrorAlreadyExists);
                return Folder();
            }
        }
        if (!S_ISDIR(st.st_mode) && !CreateDirectoryAt(to.fd(), name)) return Folder();
        return to.OpenSub(name);
    }

    bool Content(const Folder& from, const Folder& to, const std::wstring& below, int depth) {
        std::vector<FolderEntry> entries;
        if (!from.List(entries)) return Fails(below);
        for (const FolderEntry& entry : entries) {
            const std::wstring path = below + entry.info.name;
            if (entry.IsLink()) {
                if (!(flags & kCopyEveryLink) && !StaysInside(LinkText(from.fd(), entry.rawName), depth)) {
                    skipped.push_back(path);
                } else if (!CopyLinkAt(from.fd(), entry.rawName, to.fd(), entry.rawName)) {
                    return Fails(path);
                }
            } else if (entry.IsFolder()) {
                const Folder source = from.OpenSub(entry.rawName);
                if (!source.IsValid() && GetLastError() == kErrorNotSameDevice) {
                    skipped.push_back(path);
                    continue;
                }
                const Folder target = source.IsValid() ? Target(to, entry.rawName) : Folder();
                if (!target.IsValid()) return Fails(path);
                if (!Content(source, target, path + L"\\", depth + 1)) return false;
            } else {
                if (flags & kCopyReplaceReadOnly) SetAttributesAt(to.fd(), entry.rawName, 0);
                if (!from.CopyFile(entry.rawName, to, entry.rawName, true)) return Fails(path);
            }
        }
        return true;
    }
};

}  // namespace

bool DeleteFolderContent(const Folder& folder, const std::function<bool(const std::wstring&, int)>& keep) {
    DeleteWalk walk{keep};
    if (walk.Content(folder, std::wstring(), 0)) return true;
    SetLastError(walk.firstError);
    return false;
}

bool CopyFolderContent(const Folder& from, const Folder& to, uint32_t flags, std::vector<std::wstring>& skipped,
                       std::wstring& failed) {
    failed.clear();
    CopyWalk walk{flags, skipped, failed};
    return walk.Content(from, to, std::wstring(), 0);
}

namespace detail {
FileHandle CreateTemporaryFile(int dir, std::string& name, unsigned mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t value = 0;
        if (getrandom(&value, sizeof value, 0) != sizeof value) {
            SetLastErrorFromErrno(errno);
            return FileHandle();
        }
        name = ".qx-" + std::to_string(value) + ".tmp";
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) SetLastErrorFromErrno(errno);
            return FileHandle(fd);
        }
    }
    SetLastError(kErrorAlreadyExists);
    return FileHandle();
}

void SetSubFolderHook(std::function<void(const std::string& name)> hook) { SubFolderHook() = std::move(hook); }
}  // namespace detail

}  // namespace platform
