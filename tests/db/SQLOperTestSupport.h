#pragma once

// Helpers shared by the database operation and worker tests: requests built from lists,
// a second connection that sees only committed rows, and pages damaged through the codec.

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "db/DbCodec.h"
#include "platform/DriveMap.h"
#include "qxvannic/db/SQLite3Base.h"
#include "support/TempDrive.h"
#include "tavrin/ProtoValue.h"

namespace sqltest {

inline ProtoValue Array(std::initializer_list<ProtoValue> items) {
    ProtoValue array = ProtoValue::MakeArray();
    for (const ProtoValue& item : items) array.append(item);
    return array;
}

inline ProtoValue Object(std::initializer_list<std::pair<const wchar_t*, ProtoValue>> members) {
    ProtoValue object = ProtoValue::MakeObject();
    for (const auto& member : members) object[member.first] = member.second;
    return object;
}

// An integer read through a separate connection: what has been committed.
inline long long QueryInt(const std::wstring& path, const std::wstring& sql, bool encrypt = true) {
    CSQLite3DB db;
    db.open(path.c_str(), encrypt);
    long long value = -1;
    try {
        std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(sql));
        if (!result->eof()) value = result->getIntField(0, -1);
    } catch (CSQLite3Exception&) {
        value = -2;
    }
    db.close();
    return value;
}

inline long long CountRows(const std::wstring& path, const std::wstring& table, bool encrypt = true) {
    return QueryInt(path, L"select count(*) from " + table, encrypt);
}

// Spoils the record header of the first cell of a table's leaf page (not page 1) in an
// encrypted database, through the codec: reading the row then reports a damaged image while
// the page itself can still be walked and cleared. The record must be shorter than 128 bytes.
inline void DamageFirstRecord(const std::string& posixPath, uint32_t pageNumber, int pageSize = 1024) {
    std::string bytes = ReadFileBytes(posixPath);
    auto codec = std::make_unique<CDbPageCodec>();
    const std::string phrase = CSQLite3DB::PassPhrase();
    CDbPageCodec::DeriveKey(phrase.data(), static_cast<int>(phrase.size()), codec->readKey);
    codec->hasReadKey = true;
    codec->isEncrypted = true;
    auto* page = reinterpret_cast<uint8_t*>(&bytes[static_cast<size_t>(pageNumber - 1) * pageSize]);
    codec->DecryptPage(pageNumber, page, pageSize);
    const int cell = page[8] << 8 | page[9];  // first entry of the cell pointer array
    page[cell + 2] = 0x7F;                   // after the payload size and the rowid: header size
    codec->EncryptPage(pageNumber, page, pageSize, false);
    WriteFileBytes(posixPath, bytes);
}

}  // namespace sqltest
