// qxhost sql DBFILE SQL... [--plain] [--pass PHRASE]: runs each statement through the database
// worker and prints its rows, fields separated by tabs.
#include <chrono>
#include <cstdio>

#include "Commands.h"
#include "db/SQLMgr.h"
#include "db/SQLite3Base.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"
#include "tavrin/MainThreadTask.h"

namespace {

// Keys that ParseQuery adds to the request and OnQueryResult reads back: the text lines, and a
// marker present only after a failure.
const std::wstring kRows = L"rows";
const std::wstring kFailed = L"failed";

// The worker reads the rows into the request; the main thread prints them.
class PrintingNotify : public ISQLNotify {
public:
    // Opening counts as an answer as well, which is why RunSql first waits for a count of 1.
    void OnDBLoaded(const CRefPtr<ProtoValueCount>&) override { ++answers; }
    void OnDBClosed(const CRefPtr<ProtoValueCount>&) override {}
    void OnDBCommitted(const CRefPtr<ProtoValueCount>&) override {}
    void OnModifyResult(const CRefPtr<ProtoValueCount>&) override {}
    void ParseQuery(const CRefPtr<ProtoValueCount>& request, int) override {
        ProtoValue& value = request->value();
        // The result travels in the request as an integer holding its address. It is only read
        // here, not released.
        auto* result = reinterpret_cast<CSQLite3Result*>(static_cast<uintptr_t>(value[L"sqlLite3Result"].integer()));
        if (!result) {
            value[kFailed] = 1;
            return;
        }
        // Created before the loop, so a statement without rows still leaves an empty array to
        // print.
        value[kRows] = ProtoValue::MakeArray();
        int rc = 0;
        for (; !result->eof(); rc = result->nextRow()) {
            std::wstring line;
            for (int c = 0; c < result->GetCols(); ++c) {
                if (c) line += L'\t';
                // A null field prints as NULL, which tells it apart from an empty string.
                line += result->fieldIsNull(c) ? L"NULL" : result->getStringField(c);
            }
            value[kRows].append(line);
        }
        // After the last step 0, 100 and 101 count as a normal end; any other value marks the
        // statement failed, with the rows read so far kept for printing.
        if (rc != 0 && rc != 100 && rc != 101) value[kFailed] = 1;
    }
    void OnQueryResult(const CRefPtr<ProtoValueCount>& request) override {
        for (const ProtoValue& line : request->value()[kRows].elements())
            std::printf("%s\n", CodeConversion::w2utf8(line.string()).c_str());
        // Stays true once set, and tests only that the marker exists, not its value.
        failed = failed || request->value().has_member(kFailed);
        ++answers;
    }
    int answers = 0;
    bool failed = false;
};

// The count is a running total since the notify was created, not the number of new answers. The
// deadline is five minutes per call and is checked between pumps of 100 ms.
bool WaitForAnswers(const PrintingNotify& notify, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (notify.answers < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        PumpMainLoop(100);
    }
    return true;
}

CRefPtr<ProtoValueCount> Request(const std::wstring& key, const ProtoValue& value) {
    CRefPtr<ProtoValueCount> request(new ProtoValueCount(ProtoValue::MakeObject()));
    request->value()[key] = value;
    return request;
}

int RunSql(const qxhost::CommandLine& line) {
    const std::vector<std::string>& positional = line.arguments();
    if (positional.size() < 2) return line.UsageError();
    const std::string pass = line.Value("pass");
    if (!pass.empty()) CSQLite3DB::SetPassPhrase(pass);
    const std::wstring path = qxhost::PathArgument(positional[0]);
    // The failures of the database layer go to the log file; show them here too.
    Logger::SetCaptureSink([](const LogRecord& record) {
        if (record.source.rfind(L"db\\", 0) == 0 && record.message.find(L"errorMessage") != std::wstring::npos)
            std::fprintf(stderr, "%s\n", CodeConversion::w2utf8(record.message).c_str());
    });

    PrintingNotify notify;
    CSQLMgr mgr;
    mgr.SetNotify(&notify);
    mgr.StartThread();
    auto open = Request(L"strDBLocalPath", path);
    open->value()[L"noEncrypt"] = line.Has("plain") ? 1 : 0;
    mgr.PostMsg(SQL_MSG_OPEN, 0, 0, open);
    int status = WaitForAnswers(notify, 1) && mgr.IsOpen() ? 0 : 1;
    if (status != 0) std::fprintf(stderr, "cannot open %s\n", positional[0].c_str());
    for (size_t i = 1; status == 0 && i < positional.size(); ++i) {
        mgr.PostMsg(SQL_MSG_QUERY, 0, 0, Request(L"strSql", CodeConversion::utf82w(positional[i])));
        if (!WaitForAnswers(notify, static_cast<int>(i) + 1) || notify.failed) status = 1;
    }
    mgr.CommitAndClose();
    PumpMainLoop(0);
    Logger::SetCaptureSink(nullptr);
    return status;
}

}  // namespace

QXHOST_COMMAND("sql", "sql DBFILE SQL... [--plain] [--pass PHRASE]  statements through the database worker, rows tab-separated",
               {{"plain", false}, {"pass", true, true}}, RunSql);
