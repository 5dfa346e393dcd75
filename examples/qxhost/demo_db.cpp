// Demo step: an encrypted database round trip in a temporary folder.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "Commands.h"
#include "db/SQLite3Base.h"
#include "tavrin/CodeConversion.h"

namespace {

// Reads in binary so no byte is translated. A file that can't be opened gives an empty string, not
// an error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool EncryptedRoundTrip() {
    const qxhost::DemoFolder folder("db");
    if (!folder.ok()) return false;
    const std::string file = folder.path() + "/demo.db";
    // Widens byte by byte, which is right only because this path is plain ASCII: the /tmp pattern,
    // mkdtemp's letters and the fixed file name.
    const std::wstring path(file.begin(), file.end());
    bool ok = false;
    try {
        CSQLite3DB db;
        db.open(path.c_str(), true);
        db.execDML("CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)");
        ProtoValue params = ProtoValue::MakeArray();
        params.append(std::wstring(L"hello from an encrypted page"));
        db.ExcuteModify(L"INSERT INTO notes(text) VALUES(?)", params);
        // Closed before the raw read, so the bytes checked below are those of a finished file and
        // not of one still being written.
        db.close();

        const std::string raw = ReadAll(file);
        // Both must be missing: the row text, and the fixed text that starts an ordinary SQLite
        // file.
        const bool hidden = raw.find("hello from") == std::string::npos && raw.find("SQLite format 3") == std::string::npos;
        std::printf("   wrote %zu bytes; row text and header %s in the file\n", raw.size(), hidden ? "not visible" : "VISIBLE");

        db.open(path.c_str(), true);
        std::unique_ptr<CSQLite3Result> row(db.ExcuteQuery(L"SELECT text FROM notes"));
        const std::wstring text = row->eof() ? L"" : row->getStringField(0);
        // The result belongs to an open statement, so it is released before its database closes.
        row.reset();
        db.close();
        std::printf("   read back with the pass phrase: \"%s\"\n", CodeConversion::w2utf8(text).c_str());

        CSQLite3DB plain;
        plain.open(path.c_str(), false);
        // Stays 0 if the query below succeeds, so a file readable without the codec fails the
        // step. The expected 26 is SQLite's "not a database" code.
        int code = 0;
        try {
            std::unique_ptr<CSQLite3Result> none(plain.ExcuteQuery(L"SELECT text FROM notes"));
        } catch (const CSQLite3Exception& e) {
            code = e.code();
        }
        plain.close();
        std::printf("   opened without the codec: code %d\n", code);
        ok = hidden && text == L"hello from an encrypted page" && code == 26;
    } catch (const CSQLite3Exception& e) {
        // Any database error outside the inner try lands here with ok still false, so the step
        // fails with the message printed.
        std::printf("   %s\n", CodeConversion::w2utf8(e.message()).c_str());
    }
    return ok;
}

}  // namespace

QXHOST_DEMO_STEP(40, "encrypted database: write, read back, refuse without the key", EncryptedRoundTrip);
