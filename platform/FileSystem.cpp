#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <mutex>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/OpenFiles.h"
#include "tavrin/CodeConversion.h"

namespace platform {
namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Read-only means that nobody has a write bit: 0444 is read-only, 0464 is not.
bool IsReadOnlyMode(mode_t mode) { return (mode & kWriteBits) == 0; }

// Works on the text alone: "a" gives ".", "/a" gives "/", "/a/b" gives "/a". Both "/" and "." give
// themselves back, which ends the upward loop in IsSameOrInside.
std::string ParentOf(const std::string& posix) {
    const size_t slash = posix.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : posix.substr(0, slash);
}

// Sets the last error for a failed call on name in dir; a missing file whose folder is missing
// too is "path not found", as on Windows (an open folder is never missing).
bool Fail(int err, int dir, const std::string& name) {
    // The error arrives by value, so the stat below may overwrite errno without losing the
    // original failure.
    uint32_t code = Win32ErrorFromErrno(err);
    if (err == ENOENT && dir == AT_FDCWD) {
        struct stat st{};
        if (stat(ParentOf(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) code = kErrorPathNotFound;
    }
    SetLastError(code);
    return false;
}

bool Fail(int err, const std::string& posix) { return Fail(err, AT_FDCWD, posix); }

// The constant false lets a caller set the error and leave in one return statement.
bool FailWith(uint32_t code) {
    SetLastError(code);
    return false;
}

// The POSIX path of a drive path; false with the last error set when there is none.
bool ToPosix(const std::wstring& path, std::string& posix) {
    if (path.empty()) return FailWith(kErrorPathNotFound);
    const bool letter = (path[0] >= L'a' && path[0] <= L'z') || (path[0] >= L'A' && path[0] <= L'Z');
    // A text such as "1:\a" has to be stopped here, since ToPosixPath would take it for a path
    // without a drive and only turn its slashes.
    if (path.size() >= 2 && path[1] == L':' && !letter) return FailWith(kErrorInvalidName);
    posix = ToPosixPath(path);
    return !posix.empty();  // the drive map set the error
}

// False (error 32) when an open handle of this layer or a database connection holds the file.
// An open database file is not opened to look, so no descriptor of it waits for the connection
// to close; a file that cannot be opened to look is taken as not held.
bool IsUnheld(int dir, const std::string& name) {
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsDatabaseFileOpen({st.st_dev, st.st_ino}))
        return FailWith(kErrorSharingViolation);
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    CloseDescriptor(fd);
    if (!free) SetLastError(kErrorSharingViolation);
    return free;
}

// kShareNone takes the exclusive lock and any other share value the shared one, so sharing openers
// can coexist while a non-sharing one needs the file to itself. LOCK_NB turns a conflict into an
// immediate error instead of a wait. The lock lasts as long as the open file does.
bool LockForShare(int fd, uint32_t share) {
    if (flock(fd, (share == kShareNone ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    SetLastError(errno == EWOULDBLOCK ? kErrorSharingViolation : Win32ErrorFromErrno(errno));
    return false;
}

uint32_t AttributesOf(const struct stat& st, int dir, const std::string& name) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target{};
        // Following the link here tells whether it leads to a folder. A dangling link, or one to a
        // file, gets the reparse attribute alone.
        const bool folder = fstatat(dir, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
        return kAttrReparsePoint | (folder ? uint32_t{kAttrDirectory} : 0u);
    }
    uint32_t attributes = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
    if (IsReadOnlyMode(st.st_mode)) attributes |= kAttrReadOnly;
    return attributes;
}

// Windows wildcard match on case-folded texts: "*" any run, "?" any one character.
bool Glob(const std::wstring& name, const std::wstring& pattern) {
    // starP and starN remember the latest "*" and how far it has swallowed the name; a mismatch
    // goes back there and lets it take one more character. For "abcbd" against "a*bd", "b" matches
    // but "d" meets "c", so the star grows to "b", then "bc", and "bd" fits the end. Going back to
    // the latest star is enough, as an earlier one could gain nothing by growing.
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
    // Only the name is folded here, so the pattern must arrive in lower case. "readme" fails "*.*"
    // for lack of a dot, then passes against the shortened pattern "*".
    const std::wstring folded = CodeConversion::_ttolower(name);
    if (Glob(folded, pattern)) return true;
    return pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, L".*") == 0 &&
           Glob(folded, pattern.substr(0, pattern.size() - 2));
}

FILETIME FileTimeOf(int64_t seconds, int64_t nanoseconds) {
    constexpr int64_t kUnitsAt1970 = 116444736000000000LL;  // 100 ns units from 1601 to 1970
    // One second is 10000000 units and 250 ns count as 2, the remainder being cut off. Times
    // before 1970 have negative seconds and simply reduce the sum.
    const uint64_t units = static_cast<uint64_t>(kUnitsAt1970 + seconds * 10000000LL + nanoseconds / 100);
    FILETIME time;
    time.dwLowDateTime = static_cast<uint32_t>(units);
    time.dwHighDateTime = static_cast<uint32_t>(units >> 32);
    return time;
}

FILETIME CreationTimeOf(int dir, const std::string& name, const struct stat& st) {
    struct statx sx{};
    // statx can succeed without supplying a birth time, so the mask has to be checked as well.
    // Without one, the time of the last status change takes its place.
    if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return FileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return FileTimeOf(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

bool EntryOf(int dir, const std::string& name, const std::wstring& text, FindData& entry, struct stat& st) {
    // The entry itself is examined, not a link's target. name is what the system looks up and text
    // is what the caller gets to see: FindFiles passes a whole path as name but only its last part
    // as text.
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
// only when wanted passes them. Entries that vanish meanwhile are left out; any other entry
// that cannot be examined, or a failing read, fails the listing (errno set) rather than
// giving part of it.
template <typename Wanted>
bool ReadEntries(int fd, Wanted wanted, std::vector<FolderEntry>& entries) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent* item = readdir(dir);
        if (!item) {
            complete = errno == 0;
            break;
        }
        FolderEntry entry;
        entry.rawName = item->d_name;
        const std::wstring text = NameFromPosix(entry.rawName);
        struct stat st{};
        if (!wanted(text)) continue;
        if (EntryOf(dirfd(dir), entry.rawName, text, entry.info, st)) {
            entries.push_back(std::move(entry));
        } else if (errno != ENOENT) {
            complete = false;
            break;
        }
    }
    const int err = errno;
    closedir(dir);
    errno = err;
    return complete;
}

// readdir promises no order, so listings are sorted: "." first, ".." second, then names without
// regard to case. The exact spelling breaks ties, which gives "A" and "a" a fixed order on
// case-sensitive file systems.
bool ListingOrder(const FindData& a, const FindData& b) {
    auto rank = [](const std::wstring& n) { return n == L"." ? 0 : n == L".." ? 1 : 2; };
    if (rank(a.name) != rank(b.name)) return rank(a.name) < rank(b.name);
    const std::wstring fa = CodeConversion::_ttolower(a.name), fb = CodeConversion::_ttolower(b.name);
    return fa != fb ? fa < fb : a.name < b.name;
}

// Copies the first size bytes of from to to, range by range of data, so holes stay holes.
bool CopyContent(int from, int to, off_t size) {
    char buffer[64 * 1024];
    for (off_t at = 0; at < size;) {
        off_t start = lseek(from, at, SEEK_DATA);
        if (start < 0 && errno == ENXIO) break;  // only a hole is left
        if (start < 0) start = at;               // the file system keeps no holes
        off_t end = lseek(from, start, SEEK_HOLE);
        if (end < 0 || end > size) end = size;
        for (at = start; at < end;) {
            const ssize_t n = ::pread(from, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, end - at)), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return ftruncate(to, at) == 0;  // the file shrank meanwhile
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::pwrite(to, buffer + done, static_cast<size_t>(n - done), at + done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return false;
                done += w;
            }
            at += n;
        }
    }
    return ftruncate(to, size) == 0;
}

// The permission bits a copy of a file or folder takes from its source: set-user-id and
// set-group-id only while the copy keeps the source's owner and group, as cp does without -p.
bool CopyPermissions(const struct stat& source, int copy) {
    struct stat made{};
    if (fstat(copy, &made) != 0) return false;
    mode_t mode = source.st_mode & 07777;
    if (made.st_uid != source.st_uid || made.st_gid != source.st_gid) mode &= ~mode_t{S_ISUID | S_ISGID};
    return fchmod(copy, mode) == 0;
}

bool CopyPermissions(int source, int copy) {
    struct stat st{};
    return fstat(source, &st) == 0 && CopyPermissions(st, copy);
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
    // Holding the parent open lets the caller's later steps, from the checks to the final rename,
    // work in one and the same folder even if its path is renamed meanwhile.
    out.parent = FileHandle(::open(ParentOf(posix).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.parent.IsValid()) return true;
    const int err = errno;
    return FailWith(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(err));
}

// A move onto the file itself: rename does nothing there. Another hard link of it at the
// target leaves only the target, as mv does; the same entry spelt another way stays.
bool MoveOntoItself(const std::string& from, const std::string& to) {
    ParentAndName source, target;
    if (!OpenParent(from, source) || !OpenParent(to, target)) return false;
    struct stat a{}, b{};
    if (fstat(source.parent.fd(), &a) != 0 || fstat(target.parent.fd(), &b) != 0) return Fail(errno, from);
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino && source.name == target.name) return true;
    return ::unlinkat(source.parent.fd(), source.name.c_str(), 0) == 0 || Fail(errno, from);
}

// ---- the calls on an entry of a folder (AT_FDCWD: name is a path) ----

bool DeleteFileAt(int dir, const std::string& name) {
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno, dir, name);
    // unlink asks for rights on the folder and ignores the file's own write bits, so the Windows
    // rule that a read-only file can't be deleted has to be enforced here.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode))) return FailWith(kErrorAccessDenied);
    if (S_ISREG(st.st_mode) && !IsUnheld(dir, name)) return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0 || Fail(errno, dir, name);
}

bool RemoveDirectoryAt(int dir, const std::string& name) {
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno, dir, name);
    // A link to a folder is removed as a folder would be, but by unlinking the link, which leaves
    // the target and its content alone. A dangling link or one to a file is refused as not a
    // folder.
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
    // mkdirat reports ENOENT when a folder above the new one is missing, hence "path not found"
    // and not "file not found". The mode 0777 is narrowed by the process's umask.
    const int err = errno;
    return FailWith(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : Win32ErrorFromErrno(err));
}

// Attributes are read and written on the entry itself: a link has no read-only bit.
bool SetAttributesAt(int dir, const std::string& name, uint32_t attributes) {
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno, dir, name);
    const bool readOnly = (attributes & kAttrReadOnly) != 0;
    // Clearing the bit on a link succeeds without doing anything; setting it is refused.
    if (S_ISLNK(st.st_mode)) return !readOnly || FailWith(kErrorAccessDenied);
    // No chmod is made when the state is already right, so a caller without the right to change
    // the mode still succeeds.
    if (readOnly == IsReadOnlyMode(st.st_mode)) return true;
    // Setting turns 0664 into 0444; clearing gives write access back to the owner alone, 0444 to
    // 0644. Attribute bits other than read-only have no effect.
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
    FileHandle file(OpenDescriptor(dir, name.c_str(), flags, 0666));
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

// Our own temporary files (".qx-*.tmp", regular, of this user) that nothing has written for an
// hour: left by a copy or rewrite that was killed, since a live one keeps writing until it
// renames its file.
void RemoveStaleTemporaries(int dir) {
    constexpr time_t kStaleSeconds = 3600;
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = fd < 0 ? nullptr : fdopendir(fd);
    if (!folder) {
        if (fd >= 0) ::close(fd);
        return;
    }
    const time_t now = time(nullptr);
    while (const dirent* item = readdir(folder)) {
        const std::string name = item->d_name;
        struct stat st{};
        if (name.size() > 8 && name.compare(0, 4, ".qx-") == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
            fstatat(dirfd(folder), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && st.st_mtime + kStaleSeconds < now)
            ::unlinkat(dirfd(folder), item->d_name, 0);
    }
    closedir(folder);
}

// Copies the regular file name of fromDir (a final link followed only with followSource) to
// toName in toDir through a temporary file renamed over the target.
bool CopyFileAt(int fromDir, const std::string& name, bool followSource, int toDir, const std::string& toName,
                bool overwrite) {
    // The type is checked before the open, so a FIFO or device is never opened; and again on
    // the open file for one swapped in meanwhile.
    struct stat src{};
    if (fstatat(fromDir, name.c_str(), &src, followSource ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno, fromDir, name);
    if (!S_ISREG(src.st_mode)) return FailWith(kErrorAccessDenied);
    FileHandle in(OpenDescriptor(fromDir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followSource ? 0 : O_NOFOLLOW)));
    if (!in.IsValid()) return errno == ELOOP ? FailWith(kErrorAccessDenied) : Fail(errno, fromDir, name);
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
    const bool written = CopyContent(in.fd(), out.fd(), src.st_size) && CopyPermissions(src, out.fd()) &&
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
    // Success of statx isn't enough, since a kernel may leave the mount id out of the mask. Two
    // folders without an id both hold 0 and compare equal, so OpenSub then relies on the device
    // number alone.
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
    // Counts levels in the text without consulting the file system. At depth 1, "../x" goes to 0
    // and back to 1 and stays inside; at depth 0 the same text drops to -1 and is out. The test
    // runs at each step, so "../top/x" at depth 0 is out even if it would lead back in.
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
    // readlinkat adds no terminator, so its count sets the length. An empty result stands for
    // failure, with errno still in place for CopyLinkAt to report.
    std::string text(PATH_MAX, '\0');
    const ssize_t n = readlinkat(dir, name.c_str(), text.data(), text.size());
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
}

// A link at toName in toDir with the text of the link name of fromDir; a link already there is
// replaced.
bool CopyLinkAt(int fromDir, const std::string& name, int toDir, const std::string& toName) {
    // The text is copied unchanged, so a relative link is resolved from its new folder afterwards.
    const std::string text = LinkText(fromDir, name);
    if (text.empty()) return Fail(errno, fromDir, name);
    struct stat existing{};
    // symlinkat doesn't replace anything, so an old link has to go first. A file or folder of that
    // name is left alone and makes symlinkat fail.
    if (fstatat(toDir, toName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode) &&
        ::unlinkat(toDir, toName.c_str(), 0) != 0)
        return Fail(errno, toDir, toName);
    return symlinkat(text.c_str(), toDir, toName.c_str()) == 0 || Fail(errno, toDir, toName);
}

}  // namespace

FileHandle::~FileHandle() { Close(); }

// The source is left with -1, so exactly one handle closes the descriptor and with it gives up the
// share lock.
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

// Repeats until everything is written, as a single write may be partial. After a failure, part of
// the data may already be in the file. A size of zero succeeds on an open handle.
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

// pread leaves the file position alone, so this can be mixed with Write. A result below size means
// the end of the file: 20 bytes asked for at offset 90 of a 100-byte file give 10. An error gives
// -1 even after some bytes were read.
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
    if (m_fd >= 0) CloseDescriptor(m_fd);
    m_fd = -1;
}

uint32_t GetAttributes(const std::wstring& path) {
    std::string posix;
    if (!ToPosix(path, posix)) return kInvalidAttributes;
    struct stat st{};
    // lstat describes a link itself, so a dangling link has attributes here although PathExists,
    // which follows links, reports it as missing.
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
        const std::string posix = prefix + NameToPosix(namePattern);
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
    RemoveStaleTemporaries(destination.parent.fd());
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
    const bool exists = lstat(to.c_str(), &dst) == 0;
    if (exists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino && !S_ISDIR(src.st_mode) && replace)
        return MoveOntoItself(from, to);
    if (exists && !(dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)) {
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

// Folders are compared by device and inode, so links and different spellings don't matter. For
// item "/a" and path "/a/b/new" where "new" doesn't exist yet, the search starts at "/a/b", climbs
// to "/a" and finds it: inside, but not the same.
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
        // "/" and "." are their own parents; when even those can't be resolved, there is no level
        // left to try.
        if (parent == inner) return false;
        inner = parent;
        exact = false;
    }
    for (std::string level = resolved;; level = ParentOf(level)) {
        struct stat st{};
        if (stat(level.c_str(), &st) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino) {
            // same needs the whole path to exist and the match to come at its first level. One
            // level up, the path is already inside the item.
            if (same) *same = exact && level == resolved;
            return true;
        }
        if (level == "/") return false;
    }
}

bool IsUnheld(const std::wstring& path) {
    std::string posix;
    // A path that can't be translated counts as not held, just like a file that can't be opened.
    return !ToPosix(path, posix) || IsUnheld(AT_FDCWD, posix);
}

std::wstring GetCurrentFolder() {
    const std::string current = CurrentPosixFolder();
    return current.empty() ? std::wstring() : FromPosixPath(current);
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
    // With a slash at the end, the system would resolve the link in spite of O_NOFOLLOW, so the
    // slashes have to go. The root keeps its only one.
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
    // Opening "." again gives the listing its own read position and a descriptor that ReadEntries
    // may close. m_fd stays open, and each call starts at the first entry.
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
    // Runs after the caller has listed the entry and before it is opened, the moment at which the
    // entry can still change.
    if (SubFolderHook()) SubFolderHook()(name);
    Folder sub(::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.IsValid()) {
        SetLastError(errno == ELOOP || errno == ENOTDIR ? kErrorDirectory : Win32ErrorFromErrno(errno));
        return Folder();
    }
    struct stat mine{}, its{};
    // The device number alone would miss a bind mount of the same file system, so the mount ids
    // are compared too. CopyWalk looks for this particular error to skip a source folder instead
    // of failing.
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
    // O_NOFOLLOW makes a final link an access error here, unlike the path-based OpenFile, which
    // follows it.
    return OpenFileAt(m_fd, name, O_NOFOLLOW, access, share, disposition);
}

bool Folder::CopyFile(const std::string& name, const Folder& to, const std::string& toName, bool overwrite) const {
    return CopyFileAt(m_fd, name, false, to.m_fd, toName, overwrite);
}

namespace {

// A depth-first walk of a tree, and for copies of a second tree built alongside, without
// recursion. Only the current level's folders are open: a level is closed when the walk goes
// deeper and reopened through ".." of its sub-folder when it comes back, checked by device and
// inode, so depth costs neither stack nor descriptors. The top folders are the caller's.
template <size_t N>
class TreeWalk {
public:
    struct Level {
        std::array<Folder, N> folders;  // open while the level is the current one
        std::array<std::pair<dev_t, ino_t>, N> ids{};
        FolderEntry entered;            // the entry of the level above that led here
        std::vector<FolderEntry> entries;
        size_t next = 0;
        std::wstring below;  // the path below the top ("a\b\")
        bool complete = true;
        bool created = false;
    };

    explicit TreeWalk(std::array<const Folder*, N> top) : m_top(top), m_levels(1) {}

    int Depth() const { return static_cast<int>(m_levels.size()) - 1; }
    Level& Current() { return m_levels.back(); }
    const Folder& At(size_t tree) const {
        return m_levels.size() == 1 ? *m_top[tree] : m_levels.back().folders[tree];
    }
    // Lists the current level of the first tree.
    bool List() { return At(0).List(Current().entries); }
    // The next entry of the current level; null when none is left.
    const FolderEntry* Next() {
        Level& level = Current();
        return level.next < level.entries.size() ? &level.entries[level.next++] : nullptr;
    }
    // Makes the sub-folders subs (one per tree, reached from the current level by entry) the
    // current level.
    bool Enter(const FolderEntry& entry, std::array<Folder, N> subs, const std::wstring& below) {
        Level level;
        for (size_t i = 0; i < N; ++i) {
            struct stat st{};
            if (fstat(subs[i].fd(), &st) != 0) return FailWith(Win32ErrorFromErrno(errno));
            level.ids[i] = {st.st_dev, st.st_ino};
            level.folders[i] = std::move(subs[i]);
        }
        level.entered = entry;
        level.below = below;
        if (m_levels.size() > 1)
            for (Folder& folder : Current().folders) folder = Folder();
        m_levels.push_back(std::move(level));
        return true;
    }
    // Goes back to the level above; false (3) when it is no longer where the walk left it.
    bool Leave(FolderEntry& left) {
        Level& child = m_levels.back();
        Level& parent = m_levels[m_levels.size() - 2];
        if (m_levels.size() > 2) {
            for (size_t i = 0; i < N; ++i) {
                Folder up = child.folders[i].OpenSub("..");
                struct stat st{};
                if (!up.IsValid() || fstat(up.fd(), &st) != 0 ||
                    std::make_pair(st.st_dev, st.st_ino) != parent.ids[i])
                    return FailWith(kErrorPathNotFound);
                parent.folders[i] = std::move(up);
            }
        }
        left = std::move(child.entered);
        m_levels.pop_back();
        return true;
    }

private:
    std::array<const Folder*, N> m_top;
    std::deque<Level> m_levels;
};

// After a removal from folder was refused: gives the folder its owner's write bit when it lacks
// it (a read-only folder keeps no entry from its owner, as on Windows); true when it did.
bool MadeWritable(const Folder& folder) {
    struct stat st{};
    return GetLastError() == kErrorAccessDenied && fstat(folder.fd(), &st) == 0 && !(st.st_mode & S_IWUSR) &&
           fchmod(folder.fd(), (st.st_mode | S_IWUSR) & 07777) == 0;
}

struct DeleteWalk {
    const std::function<bool(const std::wstring&, int)>& keep;
    uint32_t firstError = kErrorSuccess;

    bool Note(bool done) {
        // A failure that left no last error is recorded as access denied, so that it can't pass
        // for success.
        if (!done && firstError == kErrorSuccess) firstError = GetLastError() ? GetLastError() : kErrorAccessDenied;
        return done;
    }

    // True when everything below folder is gone; goes on past failures.
    bool Content(const Folder& folder) {
        TreeWalk<1> walk({&folder});
        walk.Current().complete = Note(walk.List());
        for (;;) {
            const FolderEntry* entry = walk.Next();
            if (!entry) {
                if (walk.Depth() == 0) return walk.Current().complete;
                const bool cleared = walk.Current().complete;
                FolderEntry left;
                if (!Note(walk.Leave(left))) return false;
                const Folder& in = walk.At(0);
                const bool removed = cleared && (in.RemoveDirectory(left.rawName) ||
                                                 (MadeWritable(in) && in.RemoveDirectory(left.rawName)));
                if (!Note(removed)) walk.Current().complete = false;
            } else if (entry->IsFolder()) {
                const std::wstring path = walk.Current().below + entry->info.name + L"\\";
                if (keep && keep(path, walk.Depth())) {
                    walk.Current().complete = false;
                    continue;
                }
                Folder sub = walk.At(0).OpenSub(entry->rawName);
                if (!Note(sub.IsValid() && walk.Enter(*entry, {std::move(sub)}, path))) {
                    walk.Current().complete = false;
                    continue;
                }
                if (!Note(walk.List())) walk.Current().complete = false;
            } else {
                const Folder& in = walk.At(0);
                if (entry->info.attributes & kAttrReadOnly) in.ClearReadOnly(entry->rawName);
                const bool deleted =
                    in.DeleteFile(entry->rawName) || (MadeWritable(in) && in.DeleteFile(entry->rawName));
                if (!Note(deleted)) walk.Current().complete = false;
            }
        }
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
    Folder Target(const Folder& to, const std::string& name, bool& created) {
        struct stat st{};
        created = false;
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
        if (!S_ISDIR(st.st_mode)) {
            if (!CreateDirectoryAt(to.fd(), name)) return Folder();
            created = true;
        }
        return to.OpenSub(name);
    }

    bool Content(const Folder& from, const Folder& to) {
        TreeWalk<2> walk({&from, &to});
        if (!walk.List()) return Fails(std::wstring());
        RemoveStaleTemporaries(to.fd());
        for (;;) {
            const FolderEntry* entry = walk.Next();
            if (!entry) {
                if (walk.Depth() == 0) return true;
                // A new folder takes its source's permissions once it is filled, so a read-only
                // one can be filled at all.
                const std::wstring below = walk.Current().below;
                if (walk.Current().created && !CopyPermissions(walk.At(0).fd(), walk.At(1).fd())) {
                    SetLastErrorFromErrno(errno);
                    return Fails(below);
                }
                FolderEntry left;
                if (!walk.Leave(left)) return Fails(below);
                continue;
            }
            const std::wstring path = walk.Current().below + entry->info.name;
            const Folder& source = walk.At(0);
            const Folder& target = walk.At(1);
            if (entry->IsLink()) {
                if (!(flags & kCopyEveryLink) && !StaysInside(LinkText(source.fd(), entry->rawName), walk.Depth())) {
                    skipped.push_back(path);
                } else if (!CopyLinkAt(source.fd(), entry->rawName, target.fd(), entry->rawName)) {
                    return Fails(path);
                }
            } else if (entry->IsFolder()) {
                Folder sub = source.OpenSub(entry->rawName);
                if (!sub.IsValid() && GetLastError() == kErrorNotSameDevice) {
                    skipped.push_back(path);
                    continue;
                }
                bool created = false;
                Folder subTarget = sub.IsValid() ? Target(target, entry->rawName, created) : Folder();
                if (!subTarget.IsValid() || !walk.Enter(*entry, {std::move(sub), std::move(subTarget)}, path + L"\\"))
                    return Fails(path);
                walk.Current().created = created;
                if (!created) RemoveStaleTemporaries(walk.At(1).fd());
                if (!walk.List()) return Fails(path + L"\\");
            } else {
                if (flags & kCopyReplaceReadOnly) SetAttributesAt(target.fd(), entry->rawName, 0);
                if (!source.CopyFile(entry->rawName, target, entry->rawName, true)) return Fails(path);
            }
        }
    }
};

}  // namespace

bool DeleteFolderContent(const Folder& folder, const std::function<bool(const std::wstring&, int)>& keep) {
    DeleteWalk walk{keep};
    if (walk.Content(folder)) return true;
    SetLastError(walk.firstError);
    return false;
}

bool CopyFolderContent(const Folder& from, const Folder& to, uint32_t flags, std::vector<std::wstring>& skipped,
                       std::wstring& failed) {
    failed.clear();
    CopyWalk walk{flags, skipped, failed};
    if (!walk.Content(from, to)) return false;
    if ((flags & kCopyNewTarget) && !CopyPermissions(from.fd(), to.fd())) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool WalkFolder(const Folder& folder, const std::function<bool(const Folder& in, const FolderEntry& entry)>& visit) {
    TreeWalk<1> walk({&folder});
    if (!walk.List()) return false;
    for (;;) {
        const FolderEntry* entry = walk.Next();
        if (!entry) {
            FolderEntry left;
            if (walk.Depth() == 0) return true;
            if (!walk.Leave(left)) return false;
        } else if (!visit(walk.At(0), *entry)) {
            return false;
        } else if (entry->IsFolder()) {
            Folder sub = walk.At(0).OpenSub(entry->rawName);
            if (!sub.IsValid() && GetLastError() == kErrorNotSameDevice) continue;
            if (!sub.IsValid() || !walk.Enter(*entry, {std::move(sub)}, std::wstring()) || !walk.List()) return false;
        }
    }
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

// The hook is stored without a lock, so set it while no other thread is opening subfolders. An
// empty function turns it off.
void SetSubFolderHook(std::function<void(const std::string& name)> hook) { SubFolderHook() = std::move(hook); }
}  // namespace detail

}  // namespace platform
