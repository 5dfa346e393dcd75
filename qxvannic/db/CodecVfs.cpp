#include "db/CodecVfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/OpenFiles.h"
#include "tavrin/CodeConversion.h"

namespace CodecVfs {
namespace {

constexpr sqlite3_int64 kPendingByte = 0x40000000;
const char kHeaderText[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

bool ValidPageSize(sqlite3_int64 size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// The page size field of a database header (1 stands for 65536).
int HeaderPageSize(const uint8_t* header) { return (header[16] << 8) | (header[17] << 16); }

uint32_t LockBytePage(int pageSize) { return uint32_t(kPendingByte / pageSize) + 1; }

// SQLite's rollback journal checksum, without the nonce: every 200th byte from the end.
uint32_t ImageSum(const uint8_t* image, int pageSize) {
    uint32_t sum = 0;
    for (int i = pageSize - 200; i > 0; i -= 200) sum += image[i];
    return sum;
}

class Connection {
public:
    sqlite3_vfs vfs{};
    std::string name;
    sqlite3_vfs* inner = nullptr;
    std::mutex lock;
    std::vector<std::weak_ptr<Database>> databases;  // open database files, main first
    bool mainOpened = false;
    AttachKey nextKey;  // for the next database file opened
    bool hasRekey = false;
    std::string rekey;
    bool lockless = false;  // a page reader: its database file takes no locks

    std::shared_ptr<Database> Main() {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& weak : databases) {
            auto db = weak.lock();
            if (db && db->isMain) return db;
        }
        return nullptr;
    }

    // The database whose file name plus suffix is name.
    std::shared_ptr<Database> BySuffixedName(const char* name, const char* suffix) {
        if (!name) return nullptr;
        std::lock_guard<std::mutex> guard(lock);
        for (auto& weak : databases) {
            auto db = weak.lock();
            if (db && db->path + suffix == name) return db;
        }
        return nullptr;
    }

    bool AnyEncrypted() {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& weak : databases) {
            auto db = weak.lock();
            if (db && db->encrypted()) return true;
        }
        return false;
    }
};

std::mutex g_registryLock;
std::unordered_map<sqlite3*, Connection*> g_connections;
std::atomic<unsigned> g_vfsCounter{0};

Connection* Find(sqlite3* db) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto it = g_connections.find(db);
    return it == g_connections.end() ? nullptr : it->second;
}

// ---- holds ----------------------------------------------------------------------------------

// Every database file a connection of this process has open, and its journal or log while that
// is open, is held: one descriptor per file with a shared flock, kept by the platform's registry
// of open database files with the count of connections. Another process's holds, and a
// set-aside's exclusive one, conflict with it. The registry parks rather than closes the file
// layer's descriptors of such a file: closing any descriptor of a file drops every record lock
// the process has on it.
using platform::FileId;

std::mutex g_holdLock;  // held across a set-aside, so no connection opens the file meanwhile

FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool Names(const std::string& path, const FileId& id) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && IdOf(st) == id;
}

// A descriptor of the file at path locked with the flock operation, checked to be the file the
// path still names (a set-aside elsewhere may rename it between the open and the lock). -1
// with SQLITE_BUSY when another holder conflicts, SQLITE_CANTOPEN when it cannot be opened.
int LockedDescriptor(const std::string& path, int openFlags, int operation, FileId* id, int* rc) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | openFlags, 0644);
        if (fd < 0) {
            *rc = SQLITE_CANTOPEN;
            return -1;
        }
        struct stat st{};
        if (flock(fd, operation | LOCK_NB) != 0) {
            *rc = errno == EWOULDBLOCK ? SQLITE_BUSY : SQLITE_CANTOPEN;
            platform::CloseDescriptor(fd);
            return -1;
        }
        if (fstat(fd, &st) == 0 && Names(path, IdOf(st))) {
            *id = IdOf(st);
            return fd;
        }
        platform::CloseDescriptor(fd);
    }
    *rc = SQLITE_BUSY;
    return -1;
}

// Holds the database file at path for one more connection; creates it when create is set.
int AcquireHold(const std::string& path, bool create, FileId* id) {
    std::lock_guard<std::mutex> guard(g_holdLock);
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && platform::AddDatabaseConnection(IdOf(st))) {
        *id = IdOf(st);
        return SQLITE_OK;
    }
    int rc = SQLITE_OK;
    const int fd = LockedDescriptor(path, create ? O_CREAT : 0, LOCK_SH, id, &rc);
    if (fd < 0) return rc;
    platform::RegisterDatabaseFile(*id, fd);
    return SQLITE_OK;
}

void ReleaseHold(const FileId& id) {
    std::lock_guard<std::mutex> guard(g_holdLock);
    platform::RemoveDatabaseConnection(id);
}

// Whether a process other than this one holds one of SQLite's locks on the file (the pending
// and reserved bytes and the shared range): a connection that takes no holds of ours, another
// program's, that is reading or writing it.
bool LockedByAnotherProgram(int fd) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kPendingByte;
    lock.l_len = 512;
    return fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

bool RenameNew(const std::string& from, const std::string& to) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

enum class Kind { Database, Journal, Memory, Plain };

struct CodecFile {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* inner = nullptr;
    Connection* conn = nullptr;
    Kind kind = Kind::Plain;
    std::shared_ptr<Database> db;
    bool held = false;  // a database file, journal or log holding holdId
    FileId holdId{};
    // Rollback journal: the last 4-byte word seen (a page number) and the last page image.
    int journalPageSize = 0;
    sqlite3_int64 wordOffset = -1;
    uint32_t word = 0;
    sqlite3_int64 imageOffset = -1;
    uint32_t imageSumPlain = 0;
    uint32_t imageSumStored = 0;
    // Memory file
    std::vector<uint8_t> memory;
};

constexpr int kInnerOffset = (sizeof(CodecFile) + 15) & ~15;

CodecFile* Self(sqlite3_file* file) { return reinterpret_cast<CodecFile*>(file); }

int InnerRead(sqlite3_file* inner, void* buf, int amt, sqlite3_int64 off) {
    return inner->pMethods->xRead(inner, buf, amt, off);
}

int InnerWrite(sqlite3_file* inner, const void* buf, int amt, sqlite3_int64 off) {
    return inner->pMethods->xWrite(inner, buf, amt, off);
}

sqlite3_int64 InnerSize(sqlite3_file* inner) {
    sqlite3_int64 size = 0;
    if (inner->pMethods->xFileSize(inner, &size) != SQLITE_OK) return 0;
    return size;
}

// ---- database files -------------------------------------------------------------------------

// Reads [pos, end), a piece of one page, as the CBC prefix of the page up to its end,
// decrypted in the scratch page; the inner read's result.
int ReadPiece(Database& d, int pageSize, uint8_t* out, sqlite3_int64 pos, sqlite3_int64 end) {
    const sqlite3_int64 pageStart = pos / pageSize * pageSize;
    const uint32_t pageNumber = uint32_t(pageStart / pageSize) + 1;
    CDbPageCodec& codec = *d.codec;
    const int prefix = int(std::min<sqlite3_int64>(pageSize, (end - pageStart + 15) & ~15));
    std::memset(codec.pageBuffer, 0, size_t(prefix));
    const int rc = InnerRead(d.file, codec.pageBuffer, prefix, pageStart);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    codec.DecryptPage(pageNumber, codec.pageBuffer, prefix);
    std::memcpy(out, codec.pageBuffer + (pos - pageStart), size_t(end - pos));
    return rc;
}

// Decrypts [off, off + valid) of what was read; buf holds the stored bytes.
void DecryptRange(Database& d, uint8_t* buf, sqlite3_int64 valid, sqlite3_int64 off, int amt) {
    int pageSize = PageSizeOf(d);
    if (!pageSize) pageSize = ValidPageSize(amt) && off % amt == 0 ? amt : CDbPageCodec::kMaxPageSize;
    const sqlite3_int64 end = off + valid;
    for (sqlite3_int64 pos = off; pos < end;) {
        const sqlite3_int64 pageStart = pos / pageSize * pageSize;
        const sqlite3_int64 pageEnd = pageStart + pageSize;
        const sqlite3_int64 chunkEnd = std::min(end, pageEnd);
        const uint32_t pageNumber = uint32_t(pageStart / pageSize) + 1;
        uint8_t* out = buf + (pos - off);
        if (pos == pageStart && chunkEnd == pageEnd) {
            if (d.pageSize == pageSize) {
                DbCodecPage(d.codec.get(), out, pageNumber, 3);
            } else {
                d.codec->DecryptPage(pageNumber, out, pageSize);
            }
        } else {
            ReadPiece(d, pageSize, out, pos, chunkEnd);
        }
        pos = chunkEnd;
    }
}

int DatabaseRead(CodecFile* f, void* buf, int amt, sqlite3_int64 off) {
    Database& d = *f->db;
    const bool decrypts = d.encrypted() && d.codec->hasReadKey;
    // A piece inside one page (the header fields SQLite reads at every lock): one read of the
    // page's prefix. A short or failing read goes the general way.
    const int pageSize = decrypts ? PageSizeOf(d) : 0;
    const sqlite3_int64 inPage = off & (pageSize - 1);  // page sizes are powers of two
    if (pageSize && amt < pageSize && inPage + amt <= pageSize &&
        ReadPiece(d, pageSize, static_cast<uint8_t*>(buf), off, off + amt) == SQLITE_OK) {
        return SQLITE_OK;
    }
    const int rc = InnerRead(f->inner, buf, amt, off);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    if (!decrypts) return rc;
    // The usual read: one whole page.
    if (rc == SQLITE_OK && amt == pageSize && inPage == 0 && pageSize == d.pageSize) {
        DbCodecPage(d.codec.get(), buf, uint32_t(off >> __builtin_ctz(unsigned(pageSize))) + 1, 3);
        return rc;
    }
    sqlite3_int64 valid = amt;
    if (rc == SQLITE_IOERR_SHORT_READ) valid = std::clamp<sqlite3_int64>(InnerSize(f->inner) - off, 0, amt);
    DecryptRange(d, static_cast<uint8_t*>(buf), valid, off, amt);
    return rc;
}

int DatabaseWrite(CodecFile* f, const void* buf, int amt, sqlite3_int64 off) {
    Database& d = *f->db;
    const auto* data = static_cast<const uint8_t*>(buf);
    const bool headerWrite = off == 0 && amt >= 100 && std::memcmp(data, kHeaderText, 16) == 0;
    if (!d.encrypted()) {
        if (headerWrite && ValidPageSize(HeaderPageSize(data))) d.pageSize = HeaderPageSize(data);
        return InnerWrite(f->inner, buf, amt, off);
    }
    int pageSize = PageSizeOf(d);
    if (headerWrite) {
        if (data[18] == 2 || data[19] == 2) return SQLITE_IOERR_WRITE;  // no WAL for encrypted files
        const int newSize = HeaderPageSize(data);
        if (ValidPageSize(newSize) && newSize != pageSize) {
            if (pageSize && InnerSize(f->inner) > 0) return SQLITE_IOERR_WRITE;  // page size is fixed
            pageSize = newSize;
            d.pageSize = newSize;
        }
    }
    // A new file's first transaction may spill pages before page 1 (held by the b-tree) is
    // written: its pages are written whole, so the write gives the page size.
    if (!pageSize && ValidPageSize(amt) && off % amt == 0) {
        pageSize = amt;
        d.pageSize = amt;
    }
    // Never let plaintext of an encrypted database reach the file.
    if (!pageSize || amt % pageSize != 0 || off % pageSize != 0) return SQLITE_IOERR_WRITE;
    for (int done = 0; done < amt; done += pageSize) {
        const uint32_t pageNumber = uint32_t((off + done) / pageSize) + 1;
        void* out = DbCodecPage(d.codec.get(), const_cast<uint8_t*>(data + done), pageNumber, 6);
        const int rc = InnerWrite(f->inner, out, pageSize, off + done);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// ---- rollback journals ----------------------------------------------------------------------

void NoteJournalHeader(CodecFile* f, const uint8_t* data, int amt, sqlite3_int64 off) {
    if (off != 0 || amt < 28) return;
    const uint32_t size = GetBe32(data + 24);
    if (ValidPageSize(size)) f->journalPageSize = int(size);
}

// Page size recorded in the journal's first header, else the database's.
int JournalPageSize(CodecFile* f) {
    if (!f->journalPageSize) {
        uint8_t header[28] = {};
        if (InnerRead(f->inner, header, sizeof header, 0) == SQLITE_OK) NoteJournalHeader(f, header, 28, 0);
    }
    if (!f->journalPageSize) return PageSizeOf(*f->db);
    return f->journalPageSize;
}

bool JournalTransforms(CodecFile* f) { return f->db->encrypted() && f->db->codec->hasReadKey; }

// Page images follow their 4-byte page number: at offsets 4 past an 8-byte boundary, while
// headers (written in page-size pieces too) start on sector boundaries.
bool IsImage(CodecFile* f, int amt, sqlite3_int64 off, int* pageSize) {
    *pageSize = JournalPageSize(f);
    return *pageSize > 0 && amt == *pageSize && (off & 7) == 4;
}

uint32_t PageNumberBefore(CodecFile* f, sqlite3_int64 off) {
    if (f->wordOffset == off - 4) return f->word;
    uint8_t word[4] = {};
    if (InnerRead(f->inner, word, 4, off - 4) != SQLITE_OK) return 0;
    return GetBe32(word);
}

bool IsChecksumSlot(CodecFile* f, int amt, sqlite3_int64 off) {
    return amt == 4 && f->imageOffset >= 0 && off == f->imageOffset + JournalPageSize(f);
}

// Encrypts or decrypts one journal image in place (database-bound images never change here).
// Returns the bytes to store for a write.
const void* TransformImage(CodecFile* f, uint8_t* image, int pageSize, sqlite3_int64 off, bool writing) {
    Database& d = *f->db;
    const uint32_t pageNumber = PageNumberBefore(f, off);
    if (pageNumber == 0 || pageNumber == LockBytePage(pageSize)) return image;
    if (!d.pageSize) d.pageSize = pageSize;
    CDbPageCodec& codec = *d.codec;
    const uint32_t before = ImageSum(image, pageSize);
    const uint8_t* stored = image;
    if (writing) {
        if (d.pageSize == pageSize) {
            stored = static_cast<uint8_t*>(DbCodecPage(&codec, image, pageNumber, 7));
        } else {
            std::memcpy(codec.pageBuffer, image, size_t(pageSize));
            codec.EncryptPage(pageNumber, codec.pageBuffer, pageSize, false);
            stored = codec.pageBuffer;
        }
        f->imageSumPlain = before;
        f->imageSumStored = ImageSum(stored, pageSize);
    } else {
        codec.DecryptPage(pageNumber, image, pageSize);
        f->imageSumStored = before;
        f->imageSumPlain = ImageSum(image, pageSize);
    }
    f->imageOffset = off;
    return stored;
}

int JournalRead(CodecFile* f, void* buf, int amt, sqlite3_int64 off) {
    const int rc = InnerRead(f->inner, buf, amt, off);
    if (rc != SQLITE_OK || !JournalTransforms(f)) return rc;
    auto* data = static_cast<uint8_t*>(buf);
    int pageSize = 0;
    if (IsChecksumSlot(f, amt, off)) {
        PutBe32(data, GetBe32(data) - f->imageSumStored + f->imageSumPlain);
    } else if (amt == 4) {
        f->wordOffset = off;
        f->word = GetBe32(data);
    } else if (IsImage(f, amt, off, &pageSize)) {
        TransformImage(f, data, pageSize, off, false);
    }
    return rc;
}

int JournalWrite(CodecFile* f, const void* buf, int amt, sqlite3_int64 off) {
    const auto* data = static_cast<const uint8_t*>(buf);
    NoteJournalHeader(f, data, amt, off);
    if (!JournalTransforms(f)) return InnerWrite(f->inner, buf, amt, off);
    int pageSize = 0;
    if (IsChecksumSlot(f, amt, off)) {
        uint8_t sum[4];
        PutBe32(sum, GetBe32(data) - f->imageSumPlain + f->imageSumStored);
        return InnerWrite(f->inner, sum, 4, off);
    }
    if (amt == 4) {
        f->wordOffset = off;
        f->word = GetBe32(data);
    } else if (IsImage(f, amt, off, &pageSize)) {
        const void* stored = TransformImage(f, const_cast<uint8_t*>(data), pageSize, off, true);
        return InnerWrite(f->inner, stored, amt, off);
    }
    return InnerWrite(f->inner, buf, amt, off);
}

// ---- memory files (temporary files and statement journals of encrypted connections) ---------

int MemoryRead(CodecFile* f, void* buf, int amt, sqlite3_int64 off) {
    const sqlite3_int64 size = sqlite3_int64(f->memory.size());
    const sqlite3_int64 have = std::clamp<sqlite3_int64>(size - off, 0, amt);
    if (have > 0) std::memcpy(buf, f->memory.data() + off, size_t(have));
    if (have == amt) return SQLITE_OK;
    std::memset(static_cast<uint8_t*>(buf) + have, 0, size_t(amt - have));
    return SQLITE_IOERR_SHORT_READ;
}

int MemoryWrite(CodecFile* f, const void* buf, int amt, sqlite3_int64 off) {
    try {
        if (sqlite3_int64(f->memory.size()) < off + amt) f->memory.resize(size_t(off + amt));
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
    std::memcpy(f->memory.data() + off, buf, size_t(amt));
    return SQLITE_OK;
}

// ---- key pragmas ----------------------------------------------------------------------------

// Two characters per byte until either of a pair is missing; at most 40 bytes.
std::string DecodeHexKey(const char* text) {
    std::string out;
    for (size_t i = 0; text[i] && text[i + 1] && out.size() < 40; i += 2) {
        auto nibble = [](char c) { return ((c & 0x40) ? c + 9 : c) & 15; };
        out.push_back(char((nibble(text[i]) << 4) | nibble(text[i + 1])));
    }
    return out;
}

// Whether installing key leaves the database's key as it is (an empty one changes nothing).
bool KeepsKey(const Database& db, const std::string& key) {
    if (key.empty()) return true;
    if (!db.encrypted() || !db.codec->hasReadKey) return false;
    uint8_t derived[CDbPageCodec::kKeySize];
    CDbPageCodec::DeriveKey(key.data(), int(key.size()), derived);
    return std::memcmp(derived, db.codec->readKey, sizeof derived) == 0;
}

// key / hexkey attach to the main database, rekey / hexrekey are recorded for the wrapper. A
// key may not change while the connection holds the file (a transaction, exclusive locking
// mode): its cached pages were read under the key in use, and writing them under another
// would leave the file readable with neither.
int KeyPragma(CodecFile* f, char** args) {
    const char* name = args[1];
    const char* value = args[2];
    const bool plainForm = sqlite3_stricmp(name, "key") == 0 || sqlite3_stricmp(name, "rekey") == 0;
    const bool hexForm = sqlite3_stricmp(name, "hexkey") == 0 || sqlite3_stricmp(name, "hexrekey") == 0;
    if (!plainForm && !hexForm) return SQLITE_NOTFOUND;
    if (!value) return SQLITE_OK;
    const bool keyForm = plainForm ? sqlite3_stricmp(name, "key") == 0 : (name[3] & 15) == 11;
    const std::string key = hexForm ? DecodeHexKey(value) : std::string(value);
    Connection* c = f->conn;
    if (keyForm) {
        auto main = c->Main();
        if (main && main->lockLevel != SQLITE_LOCK_NONE && !KeepsKey(*main, key)) {
            args[0] = sqlite3_mprintf("the key cannot change while the database is in use: end the transaction "
                                      "(or leave exclusive locking mode) first");
            return SQLITE_ERROR;
        }
        if (main) InstallKey(*main, nullptr, key.data(), int(key.size()));
    } else {
        std::lock_guard<std::mutex> guard(c->lock);
        c->hasRekey = true;
        c->rekey = key;
    }
    return SQLITE_OK;
}

// ---- io methods -----------------------------------------------------------------------------

int FileClose(sqlite3_file* file) {
    CodecFile* f = Self(file);
    int rc = SQLITE_OK;
    if (f->kind != Kind::Memory && f->inner->pMethods) rc = f->inner->pMethods->xClose(f->inner);
    if (f->kind == Kind::Database) {
        std::lock_guard<std::mutex> guard(f->conn->lock);
        auto& list = f->conn->databases;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::weak_ptr<Database>& w) { return w.expired() || w.lock() == f->db; }),
                   list.end());
        f->db->file = nullptr;
    }
    if (f->held) ReleaseHold(f->holdId);
    f->~CodecFile();
    return rc;
}

int FileRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
    CodecFile* f = Self(file);
    switch (f->kind) {
    case Kind::Database: return DatabaseRead(f, buf, amt, off);
    case Kind::Journal: return JournalRead(f, buf, amt, off);
    case Kind::Memory: return MemoryRead(f, buf, amt, off);
    default: return InnerRead(f->inner, buf, amt, off);
    }
}

int FileWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
    CodecFile* f = Self(file);
    switch (f->kind) {
    case Kind::Database: return DatabaseWrite(f, buf, amt, off);
    case Kind::Journal: return JournalWrite(f, buf, amt, off);
    case Kind::Memory: return MemoryWrite(f, buf, amt, off);
    default: return InnerWrite(f->inner, buf, amt, off);
    }
}

int FileTruncate(sqlite3_file* file, sqlite3_int64 size) {
    CodecFile* f = Self(file);
    if (f->kind == Kind::Memory) {
        if (sqlite3_int64(f->memory.size()) > size) f->memory.resize(size_t(size));
        return SQLITE_OK;
    }
    return f->inner->pMethods->xTruncate(f->inner, size);
}

int FileSync(sqlite3_file* file, int flags) {
    CodecFile* f = Self(file);
    return f->kind == Kind::Memory ? SQLITE_OK : f->inner->pMethods->xSync(f->inner, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    CodecFile* f = Self(file);
    if (f->kind == Kind::Memory) {
        *size = sqlite3_int64(f->memory.size());
        return SQLITE_OK;
    }
    return f->inner->pMethods->xFileSize(f->inner, size);
}

bool TakesNoLocks(const CodecFile* f) { return f->kind == Kind::Memory || f->conn->lockless; }

// The lock level a database file is left at when the inner call gave rc.
void NoteLock(CodecFile* f, int rc, int level) {
    if (rc == SQLITE_OK && f->kind == Kind::Database) f->db->lockLevel = level;
}

int FileLock(sqlite3_file* file, int level) {
    CodecFile* f = Self(file);
    if (TakesNoLocks(f)) return SQLITE_OK;
    const int rc = f->inner->pMethods->xLock(f->inner, level);
    NoteLock(f, rc, level);
    return rc;
}

int FileUnlock(sqlite3_file* file, int level) {
    CodecFile* f = Self(file);
    if (TakesNoLocks(f)) return SQLITE_OK;
    const int rc = f->inner->pMethods->xUnlock(f->inner, level);
    NoteLock(f, rc, level);
    return rc;
}

int FileCheckReservedLock(sqlite3_file* file, int* out) {
    CodecFile* f = Self(file);
    if (TakesNoLocks(f)) {
        // A page reader reads while its writer holds the file: a journal there is never hot.
        *out = f->kind == Kind::Memory ? 0 : 1;
        return SQLITE_OK;
    }
    return f->inner->pMethods->xCheckReservedLock(f->inner, out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
    CodecFile* f = Self(file);
    if (op == SQLITE_FCNTL_PRAGMA) {
        const int rc = KeyPragma(f, static_cast<char**>(arg));
        if (rc != SQLITE_NOTFOUND) return rc;
    }
    if (f->kind == Kind::Memory) return SQLITE_NOTFOUND;
    return f->inner->pMethods->xFileControl(f->inner, op, arg);
}

int FileSectorSize(sqlite3_file* file) {
    CodecFile* f = Self(file);
    return f->kind == Kind::Memory ? 512 : f->inner->pMethods->xSectorSize(f->inner);
}

int FileDeviceCharacteristics(sqlite3_file* file) {
    CodecFile* f = Self(file);
    return f->kind == Kind::Memory ? 0 : f->inner->pMethods->xDeviceCharacteristics(f->inner);
}

const sqlite3_io_methods kIoMethods = {
    1,         FileClose,      FileRead,        FileWrite,  FileTruncate,          FileSync,
    FileSize,  FileLock,       FileUnlock,      FileCheckReservedLock, FileControl, FileSectorSize,
    FileDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- vfs methods ----------------------------------------------------------------------------

Connection* Conn(sqlite3_vfs* vfs) { return static_cast<Connection*>(vfs->pAppData); }

constexpr int kSidecarFlags = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;
constexpr int kTransientFlags =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;

int VfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    Connection* c = Conn(vfs);
    auto* f = new (file) CodecFile();
    f->base.pMethods = nullptr;
    f->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kInnerOffset);
    f->inner->pMethods = nullptr;
    f->conn = c;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        f->kind = Kind::Database;
    } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
        f->db = c->BySuffixedName(name, "-journal");
        f->kind = f->db ? Kind::Journal : Kind::Plain;
    } else if (flags & SQLITE_OPEN_WAL) {
        auto db = c->BySuffixedName(name, "-wal");
        if (db && db->encrypted()) {
            f->~CodecFile();
            return SQLITE_CANTOPEN;
        }
    } else if (((flags & kTransientFlags) || !name) && c->AnyEncrypted()) {
        f->kind = Kind::Memory;
    }
    if (f->kind == Kind::Memory) {
        if (outFlags) *outFlags = flags;
        f->base.pMethods = &kIoMethods;
        return SQLITE_OK;
    }
    if (f->kind == Kind::Database && name) {
        const int rc = AcquireHold(name, (flags & SQLITE_OPEN_CREATE) != 0, &f->holdId);
        if (rc != SQLITE_OK) {
            f->~CodecFile();
            return rc;
        }
        f->held = true;
    }
    const int rc = c->inner->xOpen(c->inner, name, f->inner, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (f->inner->pMethods) f->inner->pMethods->xClose(f->inner);
        if (f->held) ReleaseHold(f->holdId);
        f->~CodecFile();
        return rc;
    }
    // A journal or log is held as its database is while it stays open (a walk deleting it would
    // lose a transaction); one another process holds exclusively goes unheld.
    if ((flags & kSidecarFlags) && name) f->held = AcquireHold(name, false, &f->holdId) == SQLITE_OK;
    if (f->kind == Kind::Database) {
        auto db = std::make_shared<Database>();
        db->path = name ? name : "";
        db->file = f->inner;
        std::shared_ptr<Database> main;
        AttachKey key;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            db->isMain = !c->mainOpened;
            c->mainOpened = true;
            key = c->nextKey;
            c->nextKey = AttachKey();
        }
        if (!db->isMain) main = c->Main();
        InstallKey(*db, main.get(), key.length > 0 ? key.bytes.data() : nullptr, key.length);
        {
            std::lock_guard<std::mutex> guard(c->lock);
            c->databases.push_back(db);
        }
        f->db = db;
    }
    f->base.pMethods = &kIoMethods;
    return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    return Conn(vfs)->inner->xDelete(Conn(vfs)->inner, name, syncDir);
}
int VfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return Conn(vfs)->inner->xAccess(Conn(vfs)->inner, name, flags, out);
}
// Drive paths ("X:\\a\\b", "X:/a/b"), also those named in SQL such as ATTACH, map to their folder.
int VfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    const bool drivePath = name && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
                           (name[2] == '\\' || name[2] == '/');
    if (!drivePath) return Conn(vfs)->inner->xFullPathname(Conn(vfs)->inner, name, n, out);
    const std::string posix = platform::ToPosixPath(CodeConversion::fs2w(name));
    if (posix.empty()) return SQLITE_CANTOPEN;
    return Conn(vfs)->inner->xFullPathname(Conn(vfs)->inner, posix.c_str(), n, out);
}
void* VfsDlOpen(sqlite3_vfs* vfs, const char* name) { return Conn(vfs)->inner->xDlOpen(Conn(vfs)->inner, name); }
void VfsDlError(sqlite3_vfs* vfs, int n, char* out) { Conn(vfs)->inner->xDlError(Conn(vfs)->inner, n, out); }
void (*VfsDlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
    return Conn(vfs)->inner->xDlSym(Conn(vfs)->inner, h, sym);
}
void VfsDlClose(sqlite3_vfs* vfs, void* h) { Conn(vfs)->inner->xDlClose(Conn(vfs)->inner, h); }
int VfsRandomness(sqlite3_vfs* vfs, int n, char* out) { return Conn(vfs)->inner->xRandomness(Conn(vfs)->inner, n, out); }
int VfsSleep(sqlite3_vfs* vfs, int us) { return Conn(vfs)->inner->xSleep(Conn(vfs)->inner, us); }
int VfsCurrentTime(sqlite3_vfs* vfs, double* out) { return Conn(vfs)->inner->xCurrentTime(Conn(vfs)->inner, out); }
int VfsGetLastError(sqlite3_vfs* vfs, int n, char* out) {
    return Conn(vfs)->inner->xGetLastError ? Conn(vfs)->inner->xGetLastError(Conn(vfs)->inner, n, out) : 0;
}
int VfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    sqlite3_vfs* inner = Conn(vfs)->inner;
    if (inner->iVersion >= 2 && inner->xCurrentTimeInt64) return inner->xCurrentTimeInt64(inner, out);
    double now = 0;
    const int rc = inner->xCurrentTime(inner, &now);
    *out = sqlite3_int64(now * 86400000.0);
    return rc;
}

int OpenConnection(const std::string& path, int flags, const AttachKey& mainKey, bool lockless, sqlite3** db) {
    auto* c = new Connection();
    c->lockless = lockless;
    c->inner = sqlite3_vfs_find(nullptr);
    c->name = "qxcodec-" + std::to_string(++g_vfsCounter);
    sqlite3_vfs& v = c->vfs;
    v.iVersion = 2;
    v.szOsFile = kInnerOffset + c->inner->szOsFile;
    v.mxPathname = c->inner->mxPathname;
    v.zName = c->name.c_str();
    v.pAppData = c;
    v.xOpen = VfsOpen;
    v.xDelete = VfsDelete;
    v.xAccess = VfsAccess;
    v.xFullPathname = VfsFullPathname;
    v.xDlOpen = VfsDlOpen;
    v.xDlError = VfsDlError;
    v.xDlSym = VfsDlSym;
    v.xDlClose = VfsDlClose;
    v.xRandomness = VfsRandomness;
    v.xSleep = VfsSleep;
    v.xCurrentTime = VfsCurrentTime;
    v.xGetLastError = VfsGetLastError;
    v.xCurrentTimeInt64 = VfsCurrentTimeInt64;
    c->nextKey = mainKey;
    c->mainOpened = path.empty() || path == ":memory:";
    sqlite3_vfs_register(&c->vfs, 0);
    *db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), db, flags, c->name.c_str());
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->nextKey = AttachKey();
    }
    if (*db) {
        std::lock_guard<std::mutex> guard(g_registryLock);
        g_connections[*db] = c;
    } else {
        sqlite3_vfs_unregister(&c->vfs);
        delete c;
    }
    return rc;
}

Database* DatabaseOfFile(sqlite3_file* file) {
    if (!file || file->pMethods != &kIoMethods) return nullptr;
    CodecFile* f = Self(file);
    return f->kind == Kind::Database ? f->db.get() : nullptr;
}

}  // namespace

int PageSizeOf(Database& d) {
    if (d.pageSize > 0 || !d.file) return d.pageSize;
    uint8_t header[32] = {};
    if (InnerRead(d.file, header, sizeof header, 0) != SQLITE_OK) return 0;
    if (d.encrypted() && d.codec->hasReadKey) d.codec->DecryptPage(1, header, sizeof header);
    if (std::memcmp(header, kHeaderText, 16) == 0 && ValidPageSize(HeaderPageSize(header))) {
        d.pageSize = HeaderPageSize(header);
    }
    return d.pageSize;
}

void InstallKey(Database& target, const Database* mainDb, const void* key, int length) {
    if (key && length > 0) {
        auto codec = std::make_unique<CDbPageCodec>();
        codec->isEncrypted = codec->hasReadKey = codec->hasWriteKey = true;
        CDbPageCodec::DeriveKey(key, length, codec->readKey);
        codec->CopyKey(true);
        codec->btree = &target;
        target.codec = std::move(codec);
        return;
    }
    if (!target.isMain && length < 0 && mainDb && mainDb->encrypted()) {
        auto codec = std::make_unique<CDbPageCodec>();
        codec->CopyFrom(*mainDb->codec);
        codec->btree = &target;
        target.codec = std::move(codec);
    }
}

int Open(const std::string& path, int flags, const AttachKey& mainKey, sqlite3** db) {
    return OpenConnection(path, flags, mainKey, false, db);
}

int OpenPageReader(sqlite3* db, sqlite3** reader) {
    *reader = nullptr;
    auto main = DatabaseOf(db, 0);
    const char* path = sqlite3_db_filename(db, "main");
    if (!main || !path || !*path) return SQLITE_MISUSE;
    int rc = OpenConnection(path, SQLITE_OPEN_READONLY, AttachKey(), true, reader);
    auto read = rc == SQLITE_OK ? DatabaseOf(*reader, 0) : nullptr;
    if (rc == SQLITE_OK && !read) rc = SQLITE_CANTOPEN;
    if (rc == SQLITE_OK && main->encrypted()) {
        read->codec = std::make_unique<CDbPageCodec>();
        read->codec->CopyFrom(*main->codec);
        read->codec->btree = read.get();
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(*reader, "PRAGMA cache_size=64", nullptr, nullptr, nullptr);
    return rc;
}

int Close(sqlite3* db) {
    Connection* c = Find(db);
    const int rc = sqlite3_close(db);
    if (rc == SQLITE_OK && c) {
        {
            std::lock_guard<std::mutex> guard(g_registryLock);
            g_connections.erase(db);
        }
        sqlite3_vfs_unregister(&c->vfs);
        delete c;
    }
    return rc;
}

std::shared_ptr<Database> DatabaseOf(sqlite3* db, int index) {
    Connection* c = Find(db);
    const char* schema = c ? sqlite3_db_name(db, index) : nullptr;
    if (!schema) return nullptr;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return nullptr;
    Database* found = DatabaseOfFile(file);
    if (!found) return nullptr;
    return Self(file)->db;
}

void SetNextAttachKey(sqlite3* db, const AttachKey& key) {
    if (Connection* c = Find(db)) {
        std::lock_guard<std::mutex> guard(c->lock);
        c->nextKey = key;
    }
}

void ClearNextAttachKey(sqlite3* db) { SetNextAttachKey(db, AttachKey()); }

bool TakePendingRekey(sqlite3* db, std::string* key) {
    Connection* c = Find(db);
    if (!c) return false;
    std::lock_guard<std::mutex> guard(c->lock);
    if (!c->hasRekey) return false;
    c->hasRekey = false;
    key->swap(c->rekey);
    c->rekey.clear();
    return true;
}

int SetAside(const std::string& path, std::string* target) {
    std::lock_guard<std::mutex> guard(g_holdLock);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return SQLITE_CANTOPEN;
    if (platform::IsDatabaseFileOpen(IdOf(st))) return SQLITE_BUSY;
    FileId id;
    int rc = SQLITE_OK;
    const int fd = LockedDescriptor(path, 0, LOCK_EX, &id, &rc);
    if (fd < 0) return rc;
    if (LockedByAnotherProgram(fd)) {
        platform::CloseDescriptor(fd);
        return SQLITE_BUSY;
    }
    std::string name = path + ".malform";
    for (int n = 1; Exists(name) || Exists(name + "-journal"); ++n) name = path + ".malform." + std::to_string(n);
    // The journal moves first: left behind, it would be played back into the fresh database.
    const std::string journal = path + "-journal";
    const bool hasJournal = Exists(journal);
    rc = SQLITE_IOERR;
    if (!hasJournal || RenameNew(journal, name + "-journal")) {
        if (RenameNew(path, name)) {
            rc = SQLITE_OK;
            *target = name;
            // The fresh database starts empty with the old file's permission bits, not the default.
            const int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     st.st_mode & 0777);
            if (fresh >= 0) platform::CloseDescriptor(fresh);
        } else if (hasJournal) {
            RenameNew(name + "-journal", journal);
        }
    }
    platform::CloseDescriptor(fd);
    return rc;
}

}  // namespace CodecVfs
