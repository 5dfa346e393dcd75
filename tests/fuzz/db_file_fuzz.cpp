// Database files of any content, encrypted page by page as the codec writes them, then read
// through the codec's file layer and the connection wrapper: every table and the integrity
// check.
#include <cstdio>
#include <memory>

#include "FuzzSupport.h"
#include "db/DbCodec.h"
#include "qxvannic/db/SQLite3Base.h"
#include "tavrin/CodeConversion.h"

namespace {

// The page size the header names, or 1024 when it names none.
int HeaderPageSize(const std::vector<uint8_t>& file) {
    if (file.size() < 18) return 1024;
    const int size = (file[16] << 8) | file[17];
    if (size == 1) return 65536;
    return size >= 512 && size <= 32768 && (size & (size - 1)) == 0 ? size : 1024;
}

// Reads every row of every column of the query's result.
void ReadAll(CSQLite3DB& db, const std::wstring& sql, std::vector<std::wstring>* firstColumn) {
    std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(sql));
    if (!result) return;
    for (int rows = 0; !result->eof() && rows < 10000; ++rows) {
        for (int column = 0; column < result->GetCols(); ++column) {
            const std::wstring text = result->getStringField(column);
            if (column == 0 && firstColumn) firstColumn->push_back(text);
        }
        result->nextRow();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> file(data, data + size);
    const int pageSize = HeaderPageSize(file);
    file.resize((file.size() + pageSize - 1) / pageSize * pageSize);

    static CDbPageCodec codec;
    const std::string phrase = CSQLite3DB::PassPhrase();
    CDbPageCodec::DeriveKey(phrase.data(), static_cast<int>(phrase.size()), codec.readKey);
    codec.CopyKey(true);
    for (size_t page = 0; page * pageSize < file.size(); ++page)
        codec.EncryptPage(static_cast<uint32_t>(page + 1), file.data() + page * pageSize, pageSize, true);
    const std::string posix = fuzz::Folder() + "/fuzz.db";
    std::remove((posix + "-journal").c_str());
    fuzz::WriteBytes(posix, file.data(), file.size());

    CSQLite3DB db;
    try {
        if (db.open(L"Q:\\fuzz.db", true)) {
            std::vector<std::wstring> tables;
            ReadAll(db, L"select name from sqlite_master where type = 'table'", &tables);
            for (const std::wstring& table : tables) {
                std::wstring quoted = L"\"";
                for (const wchar_t ch : table) quoted += ch == L'"' ? std::wstring(L"\"\"") : std::wstring(1, ch);
                ReadAll(db, L"select * from " + quoted + L"\"", nullptr);
            }
            ReadAll(db, L"pragma integrity_check", nullptr);
        }
    } catch (const IException&) {
    }
    db.close();
    return 0;
}
