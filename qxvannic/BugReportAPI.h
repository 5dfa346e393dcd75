#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Windows.h"
#include "tavrin/Export.h"
#include "tavrin/Singleton.h"

// One upload request for the report tool.
struct QXVANNIC_API BugReportUpload {
    uint32_t reserved = 0;             // copied, never read
    std::vector<std::wstring> files;   // paths to upload
    std::wstring pText;
    std::wstring mText1;
    std::wstring mText2;
    std::wstring iText;
    int lNum1 = 0;
    int lNum2 = 0;
    int tNum = 0;
    std::wstring tText;
    uint64_t pNum1 = 0;
    uint64_t pNum2 = 0;
};

// Hands crash reports, log uploads and folder clean-ups to the report tool "BugReport.exe" in
// the main folder: builds the tool's argument text, scrambles it (CodeConversion::SimpleEncryptT)
// and starts the tool with the scrambled text after "-e", without waiting for it. Every text but
// tText and iText goes in double quotes, escaped by the Windows command-line rules, so each
// stays one argument. tText and iText go as they stand, as the tool reads them (quoted only when
// they hold a blank, tab or double quote, so each still stays one argument): one that starts
// with "-" reaches the tool as a switch of its own, and the host passes only values it means
// the tool to read so. Requests
// started with a task id stay in the task table until removed. Used from one thread at a time;
// the host reaches it as CSingleton<CBugReportAPI>::Instance().
class QXVANNIC_API CBugReportAPI {
public:
    CBugReportAPI();

    // Passed with "-c" when both are not 0.
    void SetCallback(platform::WindowHandle window, unsigned message);
    // Passed with "-u".
    void SetAccount(const std::wstring& name, unsigned id);

    // -1 for a null request or one with neither files nor pText; else 0 or the error code of
    // starting the tool. A non-zero task id keeps a copy of the request under it.
    int UploadFiles(BugReportUpload* request, unsigned taskId);
    void UploadGameCrashReport(const std::wstring& xText, unsigned xNumber, const std::wstring& vText1,
                               const std::wstring& vText2, unsigned long zNumber);
    // -1 when either text is empty; else 0 or the error code of starting the tool.
    int CleanDirFiles(const std::wstring& first, const std::wstring& second, uint64_t number);

    // The request stored under the id, or null; valid until the entry is removed.
    BugReportUpload* GetUploadData(unsigned taskId);
    void RemoveTask(unsigned taskId);

    void SetUploadLogExitFlag(bool upload);
    // With the flag set: uploads the files through the process-wide instance under a new client id.
    void UploadLogIfNeed(const std::vector<std::wstring>& files);

private:
    // Starts the tool with the scrambled argument text; the command line used, and the result.
    int Launch(const std::wstring& arguments, std::wstring& scrambled, std::wstring& commandLine) const;

    platform::WindowHandle m_callbackWindow = 0;
    unsigned m_callbackMessage = 0;
    std::wstring m_accountName;
    unsigned m_accountId = 0;
    std::wstring m_toolPath;
    std::map<unsigned, BugReportUpload> m_tasks;
    bool m_uploadLogOnExit = false;
};
