// qxhost sql DBFILE SQL... [--plain] [--pass PHRASE]: runs each statement on the database and
// prints its rows, fields separated by tabs.
#include <cstdio>
#include <memory>

#include "Commands.h"
#include "db/SQLite3Base.h"
#include "tavrin/CodeConversion.h"

namespace {

// 0, or the code of a step that failed on the way.
int PrintRows(CSQLite3Result& result) {
    int rc = 0;
    for (; !result.eof(); rc = result.nextRow()) {
        std::string line;
        for (int c = 0; c < result.GetCols(); ++c) {
            if (c) line += '\t';
            line += result.fieldIsNull(c) ? "NULL" : CodeConversion::w2utf8(result.getStringField(c));
        }
        std::printf("%s\n", line.c_str());
    }
    return rc == 100 || rc == 101 ? 0 : rc;
}

int RunSql(const qxhost::Args& args) {
    const std::vector<std::string> positional = qxhost::Positional(args, {"pass"});
    if (positional.size() < 2) {
        std::fprintf(stderr, "usage: qxhost sql DBFILE SQL... [--plain] [--pass PHRASE]\n");
        return 2;
    }
    const std::string pass = qxhost::Option(args, "pass");
    if (!pass.empty()) CSQLite3DB::SetPassPhrase(pass);
    CSQLite3DB db;
    int status = 0;
    try {
        db.open(CodeConversion::utf82w(positional[0]).c_str(), !qxhost::Flag(args, "plain"));
        for (size_t i = 1; i < positional.size(); ++i) {
            std::unique_ptr<CSQLite3Result> result(db.ExcuteQuery(CodeConversion::utf82w(positional[i])));
            if (const int rc = PrintRows(*result)) {
                std::fprintf(stderr, "[%d:%s] %s\n", rc, CodeConversion::w2utf8(CSQLite3Exception::errorCodeAsString(rc)).c_str(),
                             CodeConversion::w2utf8(GetSQLite3ErrMsg(db.handle())).c_str());
                status = 1;
                break;
            }
        }
    } catch (const CSQLite3Exception& e) {
        std::fprintf(stderr, "%s\n", CodeConversion::w2utf8(e.message()).c_str());
        status = 1;
    }
    try {
        db.close();
    } catch (const CSQLite3Exception& e) {
        std::fprintf(stderr, "%s\n", CodeConversion::w2utf8(e.message()).c_str());
        status = 1;
    }
    return status;
}

}  // namespace

QXHOST_COMMAND("sql", "sql DBFILE SQL... [--plain] [--pass PHRASE]  statements on a database, rows tab-separated",
               RunSql);
