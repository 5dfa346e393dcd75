#pragma once

#include <functional>
#include <string>

#include "platform/FileSystem.h"
#include "tavrin/Export.h"

// Whole files read and rewritten at once, by drive path or by POSIX path. Both honour the
// file layer's share modes (a file held without sharing gives 32) and set the last error on
// failure.
namespace platform {

// Reads every byte of a regular file (links followed). A folder, FIFO or device gives 5 at
// once: the file is opened without waiting and its type checked before anything is read.
QXVANNIC_API bool ReadRegularFile(const std::wstring& path, std::string& bytes);
QXVANNIC_API bool ReadRegularFile(const std::string& posixPath, std::string& bytes);
// The same, handing the bytes to take a piece at a time, in order, instead of holding them all.
QXVANNIC_API bool ReadRegularFileInPieces(const std::wstring& path,
                                          const std::function<void(const char*, size_t)>& take);
QXVANNIC_API bool ReadRegularFileInPieces(const std::string& posixPath,
                                          const std::function<void(const char*, size_t)>& take);

// What a rewrite does with a symbolic link at its path: write its target, or replace the link.
enum class LinkAtPath { kWriteThrough, kReplace };

// Replaces the file's content with bytes, or creates it: the bytes go to a temporary file
// beside it (beside a link's target for a link written through), are flushed to the disk and then renamed over
// it, so a failed write leaves the old file as it was. The temporary file is never readable
// more widely than the old file: it is made with the old mode narrowed to the owner's bits, and
// takes the old file's owner (where this process may set it), extended attributes and POSIX ACL,
// and permissions before its first byte is written. A new file is made as any created file.
// 5 for a read-only file or anything but a regular file, 3 for a missing folder, 112 for a
// full disk.
QXVANNIC_API bool WriteFileReplacing(const std::wstring& path, const std::string& bytes,
                                     LinkAtPath links = LinkAtPath::kWriteThrough);
QXVANNIC_API bool WriteFileReplacing(const std::string& posixPath, const std::string& bytes,
                                     LinkAtPath links = LinkAtPath::kWriteThrough);

// Serialises read-modify-write cycles on the files of one folder across threads and processes
// without a file of its own: an flock on the folder (POSIX path), shared or exclusive, waited
// for up to waitMs. Released when the handle closes. Invalid with the last error set when the
// folder does not open, 32 when the wait ran out.
FileHandle LockFolder(const std::string& posixFolder, bool exclusive, int waitMs);
// The same for the folder that holds the file at path (a link's target).
FileHandle LockFolderOfFile(const std::wstring& path, bool exclusive, int waitMs);

}  // namespace platform
