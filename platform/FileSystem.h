#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileTime.h"
#include "tavrin/Export.h"

// Win32-shaped file calls over POSIX through the drive map. Every call takes drive paths
// ("X:\a\b"), sets the last error on failure (Win32 codes from errno) and follows these rules:
// - The read-only attribute is the absence of every write bit. It holds even for root: deleting,
//   opening for writing, and copying or moving onto a read-only file fail with 5.
// - Share modes are emulated with flock, so they hold across processes: an open that shares
//   nothing takes an exclusive lock, any other open a shared one. A conflicting open, and a
//   delete, move or overwrite of a file that an open handle holds, fail with 32.
// - Symbolic links are reported as reparse points and are not followed by the listing. A link
//   carries no read-only attribute of its own.
// - Files replaced by a copy are written under a temporary name beside the target and renamed
//   over it: a failed copy leaves the old file, and a link at the target is replaced, never
//   written through. Such temporary files of this user that a killed copy left in a folder a
//   copy writes to, untouched for an hour, are removed.
namespace platform {

enum FileAttribute : uint32_t {
    kAttrReadOnly = 0x1,
    kAttrDirectory = 0x10,
    kAttrArchive = 0x20,
    kAttrNormal = 0x80,
    kAttrReparsePoint = 0x400,
};
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// Attributes of a file or folder without following a final symbolic link (a link reports
// kAttrReparsePoint, plus kAttrDirectory when it points at a folder); kInvalidAttributes when
// the path cannot be examined.
QXVANNIC_API uint32_t GetAttributes(const std::wstring& path);
// Only kAttrReadOnly is stored; the other bits are accepted and ignored. A final link is not
// followed: clearing the bit on a link changes nothing, setting it fails with 5.
QXVANNIC_API bool SetAttributes(const std::wstring& path, uint32_t attributes);
// True for an existing file or folder (links are followed).
QXVANNIC_API bool PathExists(const std::wstring& path);

enum FileAccess : uint32_t { kAccessRead = 0x1, kAccessWrite = 0x2 };
enum FileShare : uint32_t { kShareNone = 0, kShareRead = 0x1, kShareWrite = 0x2, kShareDelete = 0x4 };
enum class Disposition {
    kCreateNew,        // fails with 80 when the file exists
    kCreateAlways,     // creates or truncates
    kOpenExisting,     // fails with 2 when the file is missing
    kOpenAlways,       // opens or creates
    kTruncateExisting  // opens and truncates an existing file
};

// An open file; closes itself. Move-only.
class QXVANNIC_API FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Moves the file pointer to the end; the new position, or -1 with the last error set.
    int64_t SeekToEnd();
    // Writes every byte; false with the last error set.
    bool Write(const void* data, size_t size);
    // Reads up to size bytes at offset without moving the file pointer (fewer only at the end);
    // the count, or -1 with the last error set.
    int64_t ReadAt(int64_t offset, void* buffer, size_t size);
    void Close();

private:
    int m_fd = -1;
};

// Opens a regular file (a folder, FIFO or device gives 5 without waiting) with the given access,
// share mode and disposition. An invalid handle with the last error set on failure.
QXVANNIC_API FileHandle OpenFile(const std::wstring& path, uint32_t access, uint32_t share,
                                 Disposition disposition);

// One entry of a folder listing.
struct FindData {
    std::wstring name;
    uint32_t attributes = 0;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;  // since the epoch
    // The birth time, or the status-change time where the file system keeps none.
    FILETIME creationTime;
    FILETIME lastWriteTime;
};

// Lists the entries that match the pattern's last component ("*" and "?" wildcards, matched
// without case; "*.*" matches every name), sorted by name, "." and ".." first when they match.
// A pattern without wildcards finds that one entry. False with the last error set (2 when
// nothing matches, 3 when the folder cannot be listed).
QXVANNIC_API bool FindFiles(const std::wstring& pattern, std::vector<FindData>& entries);

// Creates one folder (183 when it exists, 3 when its parent is missing).
QXVANNIC_API bool CreateDirectory(const std::wstring& path);
// Removes an empty folder, or a symbolic link to a folder (the link only).
QXVANNIC_API bool RemoveDirectory(const std::wstring& path);
// Deletes a file or a symbolic link (never its target); a folder gives 5.
QXVANNIC_API bool DeleteFile(const std::wstring& path);
// Copies a regular file's content, permissions and modification time (set-user-id and
// set-group-id only when the copy has the source's owner and group); an existing target is
// replaced when overwrite is true, else 80.
QXVANNIC_API bool CopyFile(const std::wstring& source, const std::wstring& target, bool overwrite);
// Renames a file or folder; an existing file target is replaced when replace is true (else 183);
// a folder is never replaced (5). Across file systems: 17.
QXVANNIC_API bool MoveFile(const std::wstring& source, const std::wstring& target, bool replace);
// Creates a symbolic link at linkPath with the same target text as the link at source; a link
// already at linkPath is replaced.
QXVANNIC_API bool CopySymbolicLink(const std::wstring& source, const std::wstring& linkPath);
// True when path names item or lies inside it, compared by device and inode (so another drive
// letter, a link or a bind mount to the same folder counts): the nearest existing level of path
// and every folder above it are compared with item. same tells whether path is item itself.
QXVANNIC_API bool IsSameOrInside(const std::wstring& path, const std::wstring& item, bool* same = nullptr);
// False with the last error 32 when an open handle of this layer holds the file at path.
QXVANNIC_API bool IsUnheld(const std::wstring& path);
// The program's current folder as a drive path; "" with the last error set when unknown.
QXVANNIC_API std::wstring GetCurrentFolder();

// ---- Walks ----
// A walk addresses what a listing returned as an entry of an open folder, by its raw name (the
// bytes the system gave, so names holding "\" or ".." or bytes that are not UTF-8 are just
// names), never as a path to parse again. It never follows a link and never enters another
// file system (a mount point inside the tree), so it acts only inside the folder it was given.
// The tree walks below go depth-first without recursion and hold a few descriptors whatever
// the depth; each completes or fails, never stopping short as if it were done.

// One entry of an open folder.
struct FolderEntry {
    std::string rawName;
    FindData info;  // info.name is rawName as text (NameFromPosix)
    bool IsFolder() const { return (info.attributes & kAttrDirectory) && !IsLink(); }
    bool IsLink() const { return (info.attributes & kAttrReparsePoint) != 0; }
};

// An open folder; closes itself. Move-only. Calls set the last error on failure.
class QXVANNIC_API Folder {
public:
    Folder() = default;
    // Opens the folder at path; a final link is followed only when followLink is true.
    static Folder Open(const std::wstring& path, bool followLink);
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The entries without "." and "..", in the order of FindFiles.
    bool List(std::vector<FolderEntry>& entries) const;
    // The sub-folder name; invalid when it is not a folder (267: a link is not one) or lies on
    // another file system (17).
    Folder OpenSub(const std::string& name) const;
    // The rules of the path calls of the same names, for the entry name.
    bool DeleteFile(const std::string& name) const;
    bool RemoveDirectory(const std::string& name) const;  // an empty folder or a link
    bool ClearReadOnly(const std::string& name) const;
    FileHandle OpenFile(const std::string& name, uint32_t access, uint32_t share, Disposition disposition) const;
    // Copies the regular file name into folder to as toName.
    bool CopyFile(const std::string& name, const Folder& to, const std::string& toName, bool overwrite) const;

private:
    explicit Folder(int fd);
    int m_fd = -1;
    uint64_t m_mount = 0;  // the mount's identity, to stay on it
};

// Deletes every entry of folder and everything below it: read-only files and folders too, links
// as links.
// keep, when set, is asked for each sub-folder with its path below folder ("a\b\") and its
// depth (0 directly in folder); a kept folder stays with its content, and so do the folders
// that hold it. Continues past failures; false with the first failure's error when anything
// stayed.
QXVANNIC_API bool DeleteFolderContent(const Folder& folder,
                                      const std::function<bool(const std::wstring&, int)>& keep = nullptr);

enum CopyFlag : uint32_t {
    kCopyReplaceReadOnly = 0x1,  // clear a read-only file at the target before replacing it
    kCopyEveryLink = 0x2,        // keep every link as a link (a move: the source goes away)
    kCopyNewTarget = 0x4,        // to was made for this copy: it takes from's permissions too
};
// Copies every entry of from into to: folders by walking them, regular files (replacing files
// at the target, never writing through a link there), and links whose relative text stays
// inside the copied tree as links. Without kCopyEveryLink a link that leads out of the tree
// (absolute or climbing above it) is not copied, since it would alias what lies outside; a
// folder of another file system is never entered. A folder the copy creates takes its source's
// permissions as files do. The paths below from ("a\link") of what was
// left out are added to skipped. Stops at the first failure: false with the last error set and
// its path below from in failed.
QXVANNIC_API bool CopyFolderContent(const Folder& from, const Folder& to, uint32_t flags,
                                    std::vector<std::wstring>& skipped, std::wstring& failed);

// Calls visit for every entry of folder's tree with the open folder that holds it, and enters
// each sub-folder after its visit (links and other file systems are not entered). False with
// the last error set when a folder cannot be entered or listed, or as soon as visit is false.
QXVANNIC_API bool WalkFolder(const Folder& folder,
                             const std::function<bool(const Folder& in, const FolderEntry& entry)>& visit);

namespace detail {
// A new, empty file of a free temporary name (".qx-<random>.tmp") in the folder dir, open for
// writing, created with mode (before the umask).
FileHandle CreateTemporaryFile(int dir, std::string& name, unsigned mode);
// Test hook: called with the name of each sub-folder a walk is about to open.
QXVANNIC_API void SetSubFolderHook(std::function<void(const std::string& name)> hook);
}  // namespace detail

}  // namespace platform
