/*
 * Builds switch-style argument texts for an external report tool and starts it. The upload, crash
 * and clean-up methods append their switches to one string and pass it to Launch, which scrambles
 * it, wraps it in the final command line and starts the process. The account and callback are read
 * while the text is built, so they have to be set before the request they should apply to.
 * UploadFiles also copies requests with a non-zero id into a map, where they stay for lookup until
 * removed.
 */
#include "qxvannic/BugReportAPI.h"

#include "platform/Process.h"
#include "qxvannic/CommonUtilsIds.h"
#include "qxvannic/CommonUtilsPaths.h"
#include "qxvannic/CommonUtilsProcess.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace {

const wchar_t kSource[] = L"BugReportAPI";
const wchar_t kToolName[] = L"\\BugReport.exe";

// A text in double quotes, escaped so that it stays one argument.
std::wstring Quoted(const std::wstring& text) { return platform::QuoteCommandLineArgument(text, true); }
// A text as it stands, unless it would split into several arguments.
std::wstring Bare(const std::wstring& text) { return platform::QuoteCommandLineArgument(text, false); }

}  // namespace

// The tool name starts with the path separator, so it is joined directly to the main folder. The
// path is worked out once, at construction.
CBugReportAPI::CBugReportAPI() : m_toolPath(CommonUtils::GetQXMainPath() + kToolName) {}

void CBugReportAPI::SetCallback(platform::WindowHandle window, unsigned message) {
    m_callbackWindow = window;
    m_callbackMessage = message;
}

void CBugReportAPI::SetAccount(const std::wstring& name, unsigned id) {
    m_accountName = name;
    m_accountId = id;
}

int CBugReportAPI::UploadFiles(BugReportUpload* request, unsigned taskId) {
    // A rejected request returns before the task table is touched or a process is started.
    if (!request || (request->files.empty() && request->pText.empty())) return -1;
    std::wstring arguments = L"-f";
    // Each path is quoted on its own: files a.txt and "b c.txt" give -f "a.txt" "b c.txt". Empty
    // paths add nothing.
    for (const std::wstring& file : request->files)
        if (!file.empty()) arguments += L" " + Quoted(file);
    if (!request->pText.empty())
        arguments += CodeConversion::QxStrFormat(L" -p %s %lld %lld", Quoted(request->pText), request->pNum1,
                                                 request->pNum2);
    // Either a name or an id is enough to write the switch, and both values then go out, so their
    // positions stay fixed. The -m pair below follows the same rule.
    if (!m_accountName.empty() || m_accountId != 0)
        arguments += CodeConversion::QxStrFormat(L" -u %s %u", Quoted(m_accountName), m_accountId);
    if (!request->mText1.empty() || !request->mText2.empty())
        arguments += L" -m " + Quoted(request->mText1) + L" " + Quoted(request->mText2);
    // The -t and -l switches are written for each accepted request, even when their numbers are 0.
    arguments += CodeConversion::QxStrFormat(L" -t %d %s", request->tNum, Bare(request->tText));
    arguments += CodeConversion::QxStrFormat(L" -l %d %d", request->lNum1, request->lNum2);
    if (!request->iText.empty()) arguments += L" -i " + Bare(request->iText);
    // The third value is the key the request is stored under below, so an id that comes back can
    // be given to GetUploadData.
    if (m_callbackWindow != 0 && m_callbackMessage != 0)
        arguments += CodeConversion::QxStrFormat(L" -c %u %u %u", static_cast<unsigned long>(m_callbackWindow),
                                                 m_callbackMessage, taskId);
    // The copy is made before the launch and kept whatever Launch returns. A repeated id
    // overwrites the earlier request in place, so pointers from GetUploadData then show the new
    // one.
    if (taskId != 0) m_tasks[taskId] = *request;
    arguments += L" -y \"0\"";

    std::wstring scrambled, commandLine;
    const int result = Launch(arguments, scrambled, commandLine);
    QXLOG(0, kSource, L"BugReport Upload cmd:%s ret:%d", scrambled, result);
    return result;
}

// Keeps no task entry and returns nothing; the result of the start goes only to the log. The
// account switch is written even when no account was set. The -x switch takes the number before
// the text: 7 and "a b" give -x "7" "a b". The closing -y "1" sets this call apart from
// UploadFiles, which ends with "0".
void CBugReportAPI::UploadGameCrashReport(const std::wstring& xText, unsigned xNumber, const std::wstring& vText1,
                                          const std::wstring& vText2, unsigned long zNumber) {
    const std::wstring inner = CodeConversion::QxStrFormat(L"\"%d\" %s", static_cast<int>(xNumber), Quoted(xText));
    std::wstring arguments = CodeConversion::QxStrFormat(L" -u %s \"%d\" -x %s", Quoted(m_accountName),
                                                         static_cast<int>(m_accountId), inner);
    if (!vText1.empty() || !vText2.empty()) arguments += L" -v " + Quoted(vText1) + L" " + Quoted(vText2);
    if (zNumber != 0) arguments += CodeConversion::QxStrFormat(L" -z \"%d\"", static_cast<int>(zNumber));
    arguments += L" -y \"1\"";

    std::wstring scrambled, commandLine;
    const int result = Launch(arguments, scrambled, commandLine);
    QXLOG(0, kSource, L"CrashLog Upload cmd:%s ret:%d", commandLine, result);
}

// A number of 0 is left out, so A, B and 5 give -d "A" "B" 5, while A, B and 0 give just the two
// texts.
int CBugReportAPI::CleanDirFiles(const std::wstring& first, const std::wstring& second, uint64_t number) {
    if (first.empty() || second.empty()) return -1;
    std::wstring arguments = L"-d " + Quoted(first) + L" " + Quoted(second);
    if (number != 0) arguments += CodeConversion::QxStrFormat(L" %lld", number);
    std::wstring scrambled, commandLine;
    return Launch(arguments, scrambled, commandLine);
}

// Map entries do not move, so the pointer survives the adding of other tasks.
BugReportUpload* CBugReportAPI::GetUploadData(unsigned taskId) {
    const auto it = m_tasks.find(taskId);
    return it == m_tasks.end() ? nullptr : &it->second;
}

void CBugReportAPI::RemoveTask(unsigned taskId) { m_tasks.erase(taskId); }

void CBugReportAPI::SetUploadLogExitFlag(bool upload) { m_uploadLogOnExit = upload; }

// The flag is read from this object, but the account, callback and task table used are those of
// the process-wide instance. The flag stays set, so a second call uploads again. The numbers go
// out as -l 1 11.
void CBugReportAPI::UploadLogIfNeed(const std::vector<std::wstring>& files) {
    if (!m_uploadLogOnExit) return;
    BugReportUpload request;
    request.files = files;
    request.mText1 = L"QXMain";
    request.lNum1 = 1;
    request.lNum2 = 11;
    const unsigned taskId = CommonUtils::GenClientId();
    CSingleton<CBugReportAPI>::Instance().UploadFiles(&request, taskId);
}

int CBugReportAPI::Launch(const std::wstring& arguments, std::wstring& scrambled, std::wstring& commandLine) const {
    // Both output texts are filled before the start, so callers can log them when it fails.
    scrambled = CodeConversion::s2t(CodeConversion::SimpleEncryptT(arguments), 0);
    // The scrambled text is quoted so that it stays a single argument after -e, whatever
    // characters it holds.
    commandLine = Quoted(m_toolPath) + L" -e " + Quoted(scrambled);
    platform::ProcessInformation information;
    return CommonUtils::RunProcess(m_toolPath.c_str(), commandLine.c_str(), &information, nullptr, false, 0, true);
}
