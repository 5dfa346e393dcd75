// The report hand-off: argument texts (read back from the scrambled text in the log), the task
// table, and a stub report tool in a temporary main folder that records what it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Modules.h"
#include "platform/Shell.h"
#include "qxvannic/BugReportAPI.h"
#include "qxvannic/CommonUtilsIds.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own drive and log capture. The executable path is an override outside the
// fixture, so TearDown must reset it or later tests would look into a deleted folder.
class BugReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(drive.PosixPath("Client/bin"));
        // A program in Client/bin makes Client the main folder, which is why InstallTool puts the
        // tool there and the logged command names B:\Client\BugReport.exe.
        platform::detail::OverrideExecutablePath(drive.PosixPath("Client/bin/host"));
    }
    void TearDown() override { platform::detail::OverrideExecutablePath(""); }

    // The stub tool writes its arguments, one a line, to args.txt once it has them all.
    bool InstallTool() {
        // A script on a file system mounted noexec cannot start, so the caller skips its test when
        // this answers false.
        struct statvfs info{};
        if (statvfs(drive.folder().c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC)) return false;
        const std::string path = drive.PosixPath("Client/BugReport.exe");
        // The script writes args.tmp and then renames it, so args.txt appears only when complete
        // and ToolArguments, which waits for that name, cannot read half a list.
        WriteFileBytes(path,
                       "#!/bin/sh\n"
                       "dir=\"$(dirname \"$0\")\"\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args.tmp\"\n"
                       "mv \"$dir/args.tmp\" \"$dir/args.txt\"\n");
        chmod(path.c_str(), 0755);
        return true;
    }
    // The upload call may return before the tool has finished, so this polls for args.txt for up
    // to 20 seconds.
    std::vector<std::string> ToolArguments() {
        const std::string path = drive.PosixPath("Client/args.txt");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::string> lines;
        CodeConversion::SplitA(ReadFileBytes(path), "\n", lines, true);
        // Without the removal the next call would find this run's file at once and return old
        // arguments. Read the arguments after each start for the same reason.
        fs::remove(path);
        return lines;
    }
    // The argument text of the last upload, from its log line.
    std::wstring LastUploadText() const {
        const std::wstring prefix = L"BugReport Upload cmd:";
        std::wstring text;
        // Goes through all records and overwrites the text on each match, so the last upload wins;
        // with no match the answer is empty.
        for (const LogRecord& r : log.Records()) {
            // rfind with position 0 matches only at the start of the message, so this is a prefix
            // test.
            if (r.source != L"BugReportAPI" || r.message.rfind(prefix, 0) != 0) continue;
            const std::wstring rest = r.message.substr(prefix.size());
            // The scrambled text stands between the prefix and " ret:", which is followed by the
            // result of the start.
            text = CodeConversion::SimpleDecryptT(CodeConversion::t2s(rest.substr(0, rest.find(L" ret:"))));
        }
        return text;
    }

    TempDrive drive{L'B'};
    LogCapture log;
};

TEST_F(BugReportTest, UploadFilesArgumentTexts) {
    struct Case {
        std::vector<std::wstring> files;
        std::wstring pText, mText1, mText2, iText, tText;
        int tNum;
        const wchar_t* expected;
    };
    // The first case shows that an empty file name is dropped, the second that files may be
    // missing when pText is set. In the third, mText2 alone is enough for -m, and the empty mText1
    // is still written as "" to keep its place. The -t, -l and -y parts appear in every case; an
    // empty tText leaves two blanks after the number.
    const Case cases[] = {
        {{L"C:\\a.log", L"", L"C:\\b.log"}, L"", L"", L"", L"", L"", 0,
         L"-f \"C:\\a.log\" \"C:\\b.log\" -t 0  -l 0 0 -y \"0\""},
        {{}, L"P", L"", L"", L"", L"", 0, L"-f -p \"P\" 5 6 -t 0  -l 0 0 -y \"0\""},
        {{L"f"}, L"", L"", L"two", L"info", L"tt", 3, L"-f \"f\" -m \"\" \"two\" -t 3 tt -l 0 0 -i info -y \"0\""},
    };
    for (const Case& c : cases) {
        CBugReportAPI api;
        BugReportUpload request;
        request.files = c.files;
        request.pText = c.pText;
        // Set for every case, yet 5 and 6 show up only where pText is not empty.
        request.pNum1 = 5;
        request.pNum2 = 6;
        request.mText1 = c.mText1;
        request.mText2 = c.mText2;
        request.iText = c.iText;
        request.tText = c.tText;
        request.tNum = c.tNum;
        EXPECT_EQ(2, api.UploadFiles(&request, 0));  // no tool in the main folder
        EXPECT_EQ(c.expected, LastUploadText());
    }
    EXPECT_TRUE(log.Contains(L" ret:2", L"BugReportAPI"));
}

TEST_F(BugReportTest, AccountAndCallbackPieces) {
    CBugReportAPI api;
    BugReportUpload request;
    request.files = {L"f"};
    // Either half of the account brings in -u: here an empty name with 7, below a name with 0.
    api.SetAccount(L"", 7);
    // A zero second value suppresses -c. With 5 and 9 the text gets "-c 5 9 4", where 4 is the id
    // given to UploadFiles.
    api.SetCallback(5, 0);
    api.UploadFiles(&request, 4);
    EXPECT_EQ(L"-f \"f\" -u \"\" 7 -t 0  -l 0 0 -y \"0\"", LastUploadText());
    api.SetAccount(L"name", 0);
    api.SetCallback(5, 9);
    api.UploadFiles(&request, 4);
    EXPECT_EQ(L"-f \"f\" -u \"name\" 0 -t 0  -l 0 0 -c 5 9 4 -y \"0\"", LastUploadText());
}

// A null request, a request with neither files nor pText, and a clean-up lacking its folder or its
// pattern all give -1 before anything is logged, and the refused upload leaves no entry under id
// 1.
TEST_F(BugReportTest, NothingToUploadStartsNothing) {
    CBugReportAPI api;
    BugReportUpload empty;
    EXPECT_EQ(-1, api.UploadFiles(nullptr, 1));
    EXPECT_EQ(-1, api.UploadFiles(&empty, 1));
    EXPECT_EQ(nullptr, api.GetUploadData(1));
    EXPECT_EQ(-1, api.CleanDirFiles(L"", L"b", 1));
    EXPECT_EQ(-1, api.CleanDirFiles(L"a", L"", 1));
    EXPECT_TRUE(log.Records().empty());
}

// The first file name holds quotes around a -d, and the second ends in a backslash that could
// escape its closing quote. Splitting the text again, not comparing it literally, proves that each
// value comes back as exactly one argument.
TEST_F(BugReportTest, ValuesCannotAddSwitches) {
    CBugReportAPI api;
    BugReportUpload request;
    request.files = {L"C:\\a\" -d \"C:\\", L"C:\\dir\\"};
    request.tText = L"x -d y";
    request.iText = L"i\"j";
    api.SetAccount(L"n\"ame", 1);
    api.UploadFiles(&request, 0);
    const std::vector<std::wstring> arguments = platform::SplitCommandLine(LastUploadText());
    const std::vector<std::wstring> expected = {L"-f", L"C:\\a\" -d \"C:\\", L"C:\\dir\\", L"-u", L"n\"ame", L"1",
                                                L"-t", L"0", L"x -d y", L"-l", L"0", L"0", L"-i", L"i\"j",
                                                L"-y", L"0"};
    EXPECT_EQ(expected, arguments);
}

// No tool is installed here, so the starts fail and the requests are stored all the same. A second
// request under id 3 replaces the first, and id 0 is never entered in the table.
TEST_F(BugReportTest, TaskTableKeepsTheLastRequestPerId) {
    CBugReportAPI api;
    BugReportUpload first, second;
    first.files = {L"one"};
    second.files = {L"two"};
    api.UploadFiles(&first, 3);
    api.UploadFiles(&second, 3);
    api.UploadFiles(&first, 0);
    ASSERT_NE(nullptr, api.GetUploadData(3));
    EXPECT_EQ(std::vector<std::wstring>{L"two"}, api.GetUploadData(3)->files);
    EXPECT_EQ(nullptr, api.GetUploadData(0));

    // A copy owns a separate table: removing id 3 from it leaves the original's entry. Removing an
    // id that is already gone is harmless.
    CBugReportAPI copy = api;
    copy.RemoveTask(3);
    EXPECT_EQ(nullptr, copy.GetUploadData(3));
    EXPECT_NE(nullptr, api.GetUploadData(3));
    api.RemoveTask(3);
    api.RemoveTask(3);
    EXPECT_EQ(nullptr, api.GetUploadData(3));
}

TEST_F(BugReportTest, UploadLogIfNeedUsesTheSingletonAndANewClientId) {
    // Until the exit flag is set the call does nothing. The singleton outlives the test, so this
    // check needs a flag that no earlier test has switched on.
    CSingleton<CBugReportAPI>::Instance().UploadLogIfNeed({L"C:\\log.txt"});
    EXPECT_TRUE(log.Records().empty());
    // Fixes the next id, so the stored request can be found under 77; the 78 at the end shows that
    // the upload used up exactly one id.
    CommonUtils::detail::SetNextClientId(77);
    CSingleton<CBugReportAPI>::Instance().SetUploadLogExitFlag(true);
    CSingleton<CBugReportAPI>::Instance().UploadLogIfNeed({L"C:\\log.txt"});
    EXPECT_EQ(L"-f \"C:\\log.txt\" -m \"QXMain\" \"\" -t 0  -l 1 11 -y \"0\"", LastUploadText());
    BugReportUpload* stored = CSingleton<CBugReportAPI>::Instance().GetUploadData(77);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(L"QXMain", stored->mText1);
    EXPECT_EQ(78u, CommonUtils::GenClientId());
}

TEST_F(BugReportTest, TheToolReceivesTheScrambledText) {
    if (!InstallTool()) GTEST_SKIP() << "the temporary folder does not allow programs to run";
    CBugReportAPI api;
    BugReportUpload request;
    request.files = {L"C:\\logs\\a b.log"};
    ASSERT_EQ(0, api.UploadFiles(&request, 0));
    std::vector<std::string> arguments = ToolArguments();
    ASSERT_EQ(2u, arguments.size());
    EXPECT_EQ("-e", arguments[0]);
    EXPECT_EQ(L"-f \"C:\\logs\\a b.log\" -t 0  -l 0 0 -y \"0\"", CodeConversion::SimpleDecryptT(arguments[1]));
    EXPECT_TRUE(log.Contains(L" ret:0", L"BugReportAPI"));

    // Unlike the upload text, the crash text puts its numbers in quotes. It writes -u even for an
    // empty name and 0, and leaves out -v and -z when both texts are empty and the last number is
    // 0.
    api.SetAccount(L"", 0);
    api.UploadGameCrashReport(L"crash.dmp", 3, L"", L"", 0);
    arguments = ToolArguments();
    ASSERT_EQ(2u, arguments.size());
    EXPECT_EQ(L" -u \"\" \"0\" -x \"3\" \"crash.dmp\" -y \"1\"", CodeConversion::SimpleDecryptT(arguments[1]));
    EXPECT_TRUE(log.Contains(L"CrashLog Upload cmd:\"B:\\Client\\BugReport.exe\" -e \"" +
                                 CodeConversion::s2t(arguments[1]) + L"\" ret:0",
                             L"BugReportAPI"));

    // The account number is printed as a signed 32-bit value: 4000000000 - 4294967296 =
    // -294967296. One non-empty text is enough for -v, with the other written as "".
    api.SetAccount(L"me", 4000000000u);
    api.UploadGameCrashReport(L"c", 1, L"", L"v2", 9);
    arguments = ToolArguments();
    ASSERT_EQ(2u, arguments.size());
    EXPECT_EQ(L" -u \"me\" \"-294967296\" -x \"1\" \"c\" -v \"\" \"v2\" -z \"9\" -y \"1\"",
              CodeConversion::SimpleDecryptT(arguments[1]));

    // A last value of 0 adds nothing to the text, while 12 is appended without quotes.
    EXPECT_EQ(0, api.CleanDirFiles(L"C:\\a", L"*.log", 0));
    EXPECT_EQ(L"-d \"C:\\a\" \"*.log\"", CodeConversion::SimpleDecryptT(ToolArguments().at(1)));
    EXPECT_EQ(0, api.CleanDirFiles(L"C:\\a", L"*.log", 12));
    EXPECT_EQ(L"-d \"C:\\a\" \"*.log\" 12", CodeConversion::SimpleDecryptT(ToolArguments().at(1)));
}

}  // namespace
