#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// Win32-shaped file calls over POSIX through the drive map. Every call takes drive paths
// ("X:\a\b"), sets the last error on failure (Win32 codes from errno) and follows these rules:
// - The read-only attribute is the absence of every write bit. It holds even for root: deleting,
//   opening for writing, and copying or moving onto a read-only file fail with 5.
// - Share modes are emulated with flock, so they hold across processes: an open that shares
//   nothing takes an exclusive lock, any other open a shared one. A conflicting open, and a
//   delete, move or overwrite of a file that an open handle holds, fail with 32.
// - Symbolic links are reported as reparse points and are not followed by the listing.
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
// Only kAttrReadOnly is stored; the other bits are accepted and ignored.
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
    void Close();

private:
    int m_fd = -1;
};

// Opens a regular file (a folder or device gives 5) with the given access, share mode and disposition. An
// invalid handle with the last error set on failure.
QXVANNIC_API FileHandle OpenFile(const std::wstring& path, uint32_t access, uint32_t share,
                                 Disposition disposition);

// One entry of a folder listing.
struct FindData {
    std::wstring name;
    uint32_t attributes = 0;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;  // since the epoch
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
// Copies a regular file's content, permissions and modification time; an existing target is replaced
// when overwrite is true, else 80.
QXVANNIC_API bool CopyFile(const std::wstring& source, const std::wstring& target, bool overwrite);
// Renames a file or folder; an existing file target is replaced when replace is true (else 183);
// a folder is never replaced (5). Across file systems: 17.
QXVANNIC_API bool MoveFile(const std::wstring& source, const std::wstring& target, bool replace);
// Creates a symbolic link at linkPath with the same target text as the link at source; a link
// already at linkPath is replaced.
QXVANNIC_API bool CopySymbolicLink(const std::wstring& source, const std::wstring& linkPath);
// The program's current folder as a drive path; "" with the last error set when unknown.
QXVANNIC_API std::wstring GetCurrentFolder();

}  // namespace platform
