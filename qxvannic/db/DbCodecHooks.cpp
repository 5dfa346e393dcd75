#include "db/DbCodecHooks.h"

#include <sqlite3.h>

#include <functional>
#include <string>

#include "db/CodecVfs.h"

namespace {

// One complete backup from source to destination; settle runs between the step and the
// finish with whether the copy committed (a failed copy is rolled back by the finish).
int CopyDatabase(sqlite3* destination, sqlite3* source, const std::function<void(bool)>& settle) {
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup) {
        settle(false);
        return sqlite3_errcode(destination);
    }
    int rc = sqlite3_backup_step(backup, -1);
    settle(rc == SQLITE_DONE);
    const int finished = sqlite3_backup_finish(backup);
    return rc == SQLITE_DONE ? finished : rc;
}

sqlite3* OpenMemory() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// Copies the main database aside into memory and back into itself, so that every page is
// read under the read key and rewritten under the write key in one transaction. The copy
// goes out to one in-memory connection and comes back from a second one over the same bytes,
// so the two backups never take the connections' locks in opposite orders. The cache may
// spill rewritten pages before the commit: the copy writes each page once and keeps page 1 in
// the cache, so no page is read back under the wrong key, and the journal holds every spilled
// page's old image under the read key for a rollback.
int RewriteAllPages(sqlite3* db, const std::function<void(bool)>& settle) {
    sqlite3* staging = OpenMemory();
    sqlite3* source = OpenMemory();
    int rc = staging && source ? sqlite3_deserialize(staging, "main", nullptr, 0, 0,
                                                     SQLITE_DESERIALIZE_RESIZEABLE | SQLITE_DESERIALIZE_FREEONCLOSE)
                               : SQLITE_NOMEM;
    bool copied = false;
    if (rc == SQLITE_OK) rc = CopyDatabase(staging, db, [&copied](bool ok) { copied = ok; });
    if (copied) {
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(staging, "main", &size, SQLITE_SERIALIZE_NOCOPY);
        rc = bytes ? sqlite3_deserialize(source, "main", bytes, size, size, SQLITE_DESERIALIZE_READONLY) : SQLITE_NOMEM;
        copied = rc == SQLITE_OK;
    }
    if (copied) {
        rc = CopyDatabase(db, source, settle);
    } else {
        settle(false);
    }
    sqlite3_close(source);
    sqlite3_close(staging);
    return rc;
}

}  // namespace

int DbCodecAttach(sqlite3* db, int index, const void* key, int length) {
    auto target = CodecVfs::DatabaseOf(db, index);
    if (!target) return 0;
    auto main = index == 0 ? nullptr : CodecVfs::DatabaseOf(db, 0);
    CodecVfs::InstallKey(*target, main.get(), key, length);
    return 0;
}

void sqlite3CodecGetKey(sqlite3*, int, void** key, int* length) {
    if (key) *key = nullptr;
    if (length) *length = -1;
}

int DbCodecRekey(sqlite3* db, const void* key, int length) {
    auto main = CodecVfs::DatabaseOf(db, 0);
    const bool noKey = !key || length == 0;
    if (!main) return noKey ? SQLITE_OK : SQLITE_MISUSE;
    if (noKey && !main->encrypted()) return SQLITE_OK;
    CodecVfs::PageSizeOf(*main);
    if (!main->encrypted()) {
        if (!main->codec) main->codec = std::make_unique<CDbPageCodec>();
        main->codec->isEncrypted = true;
        main->codec->hasReadKey = false;
    }
    CDbPageCodec& codec = *main->codec;
    codec.btree = main.get();
    codec.hasWriteKey = !noKey;
    if (!noKey) CDbPageCodec::DeriveKey(key, length, codec.writeKey);

    const int rc = RewriteAllPages(db, [&codec](bool committed) {
        if (committed) {
            if (codec.hasWriteKey) {
                codec.CopyKey(false);
                codec.hasReadKey = true;
            } else {
                codec.isEncrypted = false;
            }
        } else if (codec.hasReadKey) {
            codec.CopyKey(true);
            codec.hasWriteKey = true;
        } else {
            codec.isEncrypted = false;
        }
    });
    if (!codec.isEncrypted) main->codec.reset();
    return rc;
}

void DbRunPendingRekey(sqlite3* db) {
    std::string key;
    if (CodecVfs::TakePendingRekey(db, &key)) DbCodecRekey(db, key.data(), int(key.size()));
}
