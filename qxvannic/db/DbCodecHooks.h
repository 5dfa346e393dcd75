#pragma once

struct sqlite3;

// Key handling of a connection opened through the codec VFS.

// Attaches a key to database index of the connection: a key of more than 0 bytes encrypts it
// (replacing any key it had); no key (length -1) lets an attached database inherit the main
// database's key; anything else leaves it as it is. Always 0.
int DbCodecAttach(sqlite3* db, int index, const void* key, int length);
// The key an ATTACH without KEY passes on: none, length -1.
void sqlite3CodecGetKey(sqlite3* db, int index, void** key, int* length);
// Rewrites every page of the main database under a new key, or plain without one, in one
// transaction. An SQLite result code; on failure the old key still reads every page.
int DbCodecRekey(sqlite3* db, const void* key, int length);
// Runs a rekey that a key pragma of the last statement asked for: DbCodecRekey's result, 0
// when none was asked for.
int DbRunPendingRekey(sqlite3* db);
