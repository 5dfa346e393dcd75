#pragma once

#include <memory>
#include <string>

#include "db/DbCodec.h"

struct sqlite3;
struct sqlite3_file;

// The page codec as an SQLite VFS shim over the default VFS. Every connection gets a VFS of
// its own; the first database file it opens is its main database, later ones are attached.
// Database pages are encrypted by page number; rollback journal images are encrypted with
// the read key and their checksums kept true to the images as written; temporary files and
// statement journals are encrypted with a random key of their own; WAL files of encrypted
// databases are refused.
namespace CodecVfs {

// A key as DbCodecAttach takes it: bytes and a length (-1: no key given).
struct AttachKey {
    std::string bytes;
    int length = -1;
};

// One database file of a connection; codec null means plain.
struct Database : CodecDbInfo {
    std::string path;
    bool isMain = false;
    std::unique_ptr<CDbPageCodec> codec;
    sqlite3_file* file = nullptr;  // the underlying file while it is open
    int lockLevel = 0;             // the connection's lock on the file (SQLITE_LOCK_*)
    bool encrypted() const { return codec && codec->isEncrypted; }
};

// sqlite3_open_v2 on a VFS of its own; mainKey is attached to the main database as the file
// opens. *db is set also when the open fails (close it with Close).
int Open(const std::string& path, int flags, const AttachKey& mainKey, sqlite3** db);
// A second, read-only connection to the main database file of db that reads its pages under
// db's current key and takes no locks: only while db holds the file locked itself (during a
// backup into db). *reader is set also when the open fails (close it with Close).
int OpenPageReader(sqlite3* db, sqlite3** reader);
// sqlite3_close; on success the connection's VFS is removed.
int Close(sqlite3* db);

// The database of a connection by index (0 main), null when it is not a file of ours.
std::shared_ptr<Database> DatabaseOf(sqlite3* db, int index);
// Installs a key as DbCodecAttach describes (mainDb is the connection's main database).
void InstallKey(Database& target, const Database* mainDb, const void* key, int length);
// Key of the database file the next ATTACH opens; Clear returns to "no key given".
void SetNextAttachKey(sqlite3* db, const AttachKey& key);
void ClearNextAttachKey(sqlite3* db);
// A rekey asked for by a key pragma, taken once.
bool TakePendingRekey(sqlite3* db, std::string* key);
// Page size of a database as stored in its header, learned from the file when not yet known.
int PageSizeOf(Database& database);

// Every database file a connection of ours has open, and its journal or log while that is open,
// is held (a shared flock) until it closes.
// SetAside renames an unheld database file and its journal to the first free name of
// path.malform, path.malform.1, ... and gives that name; no connection of any process can
// open the file meanwhile; an empty file with the old one's permission bits takes its place. SQLITE_BUSY when a connection here or elsewhere holds the file, or
// another program's connection is reading or writing it; SQLITE_CANTOPEN when there is none,
// SQLITE_IOERR when a rename fails.
int SetAside(const std::string& path, std::string* target);

}  // namespace CodecVfs
