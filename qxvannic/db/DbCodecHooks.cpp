#include "db/DbCodecHooks.h"

#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "db/CodecVfs.h"

namespace {

// One complete backup from source to destination; settle runs between the steps and the
// finish with whether the copy committed (a failed copy is rolled back by the finish). A
// first step of no pages takes the destination's lock: the source, which takes none, then
// begins its reading anew (dropping what it cached if the file changed meanwhile) while
// nothing else can write the file.
int CopyDatabase(sqlite3* destination, sqlite3* source, const std::function<void(bool)>& settle) {
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup) {
        settle(false);
        return sqlite3_errcode(destination);
    }
    int rc = sqlite3_backup_step(backup, 0);
    if (rc == SQLITE_OK) rc = sqlite3_backup_step(backup, -1);
    settle(rc == SQLITE_DONE);
    const int finished = sqlite3_backup_finish(backup);
    return rc == SQLITE_DONE ? finished : rc;
}

// The journal mode of the main database after the pragma: set gives the mode to switch to,
// null only reads it; "" when the pragma fails.
std::string JournalMode(sqlite3* db, const char* set) {
    const std::string sql = std::string("PRAGMA main.journal_mode") + (set ? std::string("=") + set : "");
    sqlite3_stmt* stmt = nullptr;
    std::string mode;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        if (const unsigned char* text = sqlite3_column_text(stmt, 0)) mode = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
    return mode;
}

// Copies the main database file into itself through a second connection that reads it under
// the old key, so that every page is read under the read key and rewritten under the write
// key in one transaction. Memory stays at the two page caches whatever the file's size. The
// cache may spill rewritten pages before the commit: the copy writes each page once, after
// the reader has read it, and keeps page 1 in the cache, so no page is read back under the
// wrong key, and the journal holds every spilled page's old image under the read key for a
// rollback. That journal is on disk whatever the connection's mode: without one, or with one
// in memory, a failure halfway would leave pages under both keys.
int RewriteAllPages(sqlite3* db, const std::function<void(bool)>& settle) {
    const std::string mode = JournalMode(db, nullptr);
    const bool switched = mode == "off" || mode == "memory";
    if (mode.empty() || (switched && JournalMode(db, "DELETE") != "delete")) {
        settle(false);
        const int rc = sqlite3_errcode(db);
        return rc != SQLITE_OK ? rc : SQLITE_ERROR;
    }
    sqlite3* reader = nullptr;
    int rc = CodecVfs::OpenPageReader(db, &reader);
    if (rc == SQLITE_OK) {
        rc = CopyDatabase(db, reader, settle);
    } else {
        settle(false);
    }
    if (reader) CodecVfs::Close(reader);
    if (switched) {
        // A failure leaves the journal hot: a read plays it back first. Switching the mode back
        // deletes a journal, so it comes back only once none is left.
        if (rc != SQLITE_OK) sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        const char* path = sqlite3_db_filename(db, "main");
        if (path && access((std::string(path) + "-journal").c_str(), F_OK) != 0) JournalMode(db, mode.c_str());
    }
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

int DbRunPendingRekey(sqlite3* db) {
    std::string key;
    if (!CodecVfs::TakePendingRekey(db, &key)) return SQLITE_OK;
    return DbCodecRekey(db, key.data(), int(key.size()));
}
