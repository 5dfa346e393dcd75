#pragma once

#include <sys/types.h>

#include <utility>

// The database files that connections of this process have open, by device and inode. The
// record locks SQLite takes on such a file belong to the process and are all dropped when any
// descriptor of the file closes, so every descriptor that the file layer opens on a regular file
// is closed through CloseDescriptor: one of a registered file is parked instead, and closed when
// the file's last connection has let it go (after SQLite closed its own descriptor). Opens
// through OpenDescriptor take a parked descriptor again, so they do not add up.
namespace platform {

using FileId = std::pair<dev_t, ino_t>;

// Counts one more connection of the registered file id; false when it is not registered.
bool AddDatabaseConnection(const FileId& id);
// Registers the file id with its first connection; keeper, a descriptor of it, is closed when
// the entry goes.
void RegisterDatabaseFile(const FileId& id, int keeper);
// Counts one connection less; after the last one the keeper and the parked descriptors close.
void RemoveDatabaseConnection(const FileId& id);
bool IsDatabaseFileOpen(const FileId& id);

// openat, but for a registered file (flags without O_CREAT, O_TRUNC and O_EXCL) a parked
// descriptor of the same access mode is taken again, at offset 0.
int OpenDescriptor(int dir, const char* name, int flags, mode_t mode = 0);
// Closes fd, or parks it while its file is registered; the result of close (0 when parked).
int CloseDescriptor(int fd);

}  // namespace platform
