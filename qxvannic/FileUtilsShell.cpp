// Shell file operations, the open verb, the file manager and the pickers.
#include <cwchar>
#include <vector>

#include "FileUtils.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Shell.h"
#include "platform/ShellDialogs.h"
#include "tavrin/FileLogger.h"

namespace FileUtils {
namespace {

// Passes file operations, opening, showing in the file manager and picking to the platform's shell
// layer, turning C-string arguments into the forms it expects. Delete, copy, move and rename meet
// in RunFileOperation, which builds the path lists and reduces the shell's code to true or false.
// The pickers block while their dialog is open, so buffers and pointers lent to the request only
// need to live until that call returns. Null arguments are mostly replaced by empty strings, and
// item lists received from the shell are freed here.
constexpr const wchar_t* kSource = L"FileUtils";
constexpr uint32_t kSilentFlags = platform::kShellSilent | platform::kShellNoConfirmation |
                                  platform::kShellNoConfirmMkdir | platform::kShellNoErrorUi;  // 0x614
constexpr size_t kOperationBuffer = 1024;   // one path and the list's two terminators
constexpr size_t kExploreBuffer = 520;
constexpr size_t kSelectFileBuffer = 13000;
constexpr size_t kClassicPath = 260;
constexpr int kShowDefault = 10;

// A doubly terminated list of one path without its trailing backslash; false when the path
// does not fit (it is never cut short, which could name another item).
bool MakePathList(const wchar_t* path, std::vector<wchar_t>& list) {
    // Zero-filling the buffer supplies both terminators, which is why a path may have at most 1022
    // characters. The end of the list matters: without the second terminator the shell would read
    // what follows as another path.
    list.assign(kOperationBuffer, L'\0');
    const size_t length = path ? std::wcslen(path) : 0;
    if (length > kOperationBuffer - 2) return false;
    std::wmemcpy(list.data(), path ? path : L"", length);
    // Removes one backslash only: "D:\a\" becomes "D:\a". A null or empty path yields an empty
    // list and still counts as fitting.
    if (length > 0 && list[length - 1] == L'\\') list[length - 1] = L'\0';
    return true;
}

bool RunFileOperation(platform::ShellOperation operation, const wchar_t* source, const wchar_t* target,
                      uint32_t flags) {
    std::vector<wchar_t> from, to;
    // Nothing is run unless every given path fits. A null target means the operation has none, as
    // for delete, and is passed on as null rather than as an empty list.
    if (!MakePathList(source, from) || (target && !MakePathList(target, to))) return false;
    return platform::ShellFileOperation(operation, from.data(), target ? to.data() : nullptr, flags) == 0;
}

bool SourceExists(const wchar_t* path) { return path && platform::PathExists(path); }

int BrowseFolderCallback(platform::FolderDialog* window, unsigned message, const void* messageData,
                         const void* callbackData) {
    if (message == platform::kFolderDialogInitialized) {
        // callbackData is the initial folder given to SelectFolder. Without one the current folder
        // is preselected, but only if it is shorter than 260 characters; the caller's folder is
        // used at any length.
        std::wstring initial = callbackData ? std::wstring(static_cast<const wchar_t*>(callbackData))
                                            : platform::GetCurrentFolder();
        if (!initial.empty() && (callbackData || initial.size() < kClassicPath)) window->SetSelection(initial);
    } else if (message == platform::kFolderDialogSelectionChanged) {
        std::wstring path;
        // Some items, such as virtual folders, have no file system path; the status text is then
        // left as it was.
        if (platform::GetPathFromItemList(static_cast<const platform::ItemIdList*>(messageData), path) &&
            path.size() < kClassicPath)
            window->SetStatusText(path);
    }
    return 0;
}

}  // namespace

// A missing path is one whose entry is gone: a link whose target is gone is still deleted.
bool ShellDelete(const wchar_t* path, bool allowUndo, bool silent) {
    if (!path || platform::GetAttributes(path) == platform::kInvalidAttributes) return true;
    // silent suppresses progress, questions and error windows together, so the return value is
    // then the caller's only sign of failure.
    const uint32_t flags = (silent ? kSilentFlags : 0) | (allowUndo ? uint32_t{platform::kShellAllowUndo} : 0u);
    return RunFileOperation(platform::ShellOperation::kDelete, path, nullptr, flags);
}

bool ShellCopy(const wchar_t* source, const wchar_t* target, bool silent) {
    if (!SourceExists(source)) return false;
    // A null target becomes an empty string here, and likewise in ShellMove and ShellRename, so
    // RunFileOperation still builds a target list instead of treating the call as one without a
    // target.
    return RunFileOperation(platform::ShellOperation::kCopy, source, target ? target : L"", silent ? kSilentFlags : 0);
}

bool ShellMove(const wchar_t* source, const wchar_t* target, bool silent) {
    if (!SourceExists(source)) return false;
    return RunFileOperation(platform::ShellOperation::kMove, source, target ? target : L"", silent ? kSilentFlags : 0);
}

bool ShellRename(const wchar_t* source, const wchar_t* target, bool silent) {
    if (!SourceExists(source)) return false;
    return RunFileOperation(platform::ShellOperation::kRename, source, target ? target : L"",
                            silent ? kSilentFlags : 0);
}

int ShellExcuteOpen(const wchar_t* file, const wchar_t* parameters, int showCommand) {
    // The shell's result is returned as it is; by its convention values above 32 mean success.
    return platform::ShellOpen(file ? file : L"", parameters ? parameters : L"", L"", showCommand);
}

int ExploreFile(const wchar_t* path) {
    const std::wstring target = path ? path : L"";
    // Starts as a failure code within the 32 and below range, so a path refused for its quote is
    // logged and returned as a failure without starting anything.
    int result = static_cast<int>(platform::kErrorFileNotFound);
    if (target.find(L'"') != std::wstring::npos) {
        // A quote would end the quoted path early and pass the rest as further arguments.
        platform::SetLastError(platform::kErrorInvalidName);
    } else {
        // The quotes keep a path with spaces in one piece: D:\a b.txt is passed as /select, "D:\a
        // b.txt".
        result = platform::ShellOpen(L"Explorer.exe", L"/select, \"" + target + L"\"", L"", kShowDefault);
    }
    if (result <= 32) QXLOG(2, kSource, L"ExploreFile ret:%d, GetLastError:%u", result, platform::GetLastError());
    return result;
}

bool ShellExploreFile(const wchar_t* path) {
    const size_t length = path ? std::wcslen(path) : 0;
    // Paths over 518 characters are refused before any item list exists, so there is nothing to
    // free on this way out.
    if (length > kExploreBuffer - 2) return false;
    platform::ItemIdList* item = platform::ParseDisplayName(std::wstring(path ? path : L"", length));
    if (!item) return false;
    // The answer is stored first because the item list must be freed whether or not the window
    // could be shown.
    const bool shown = platform::OpenFolderAndSelectItem(*item);
    platform::FreeItemList(item);
    return shown;
}

std::wstring SelectFile(void* owner, const wchar_t* initialFolder, const wchar_t* filter, const wchar_t* defaultExt,
                        const wchar_t* title, bool multiple) {
    std::vector<wchar_t> buffer(kSelectFileBuffer, L'\0');
    platform::OpenFileName request;
    request.owner = owner;
    request.filter = filter;
    request.filterIndex = 0;
    // The dialog writes its answer straight into buffer, so the vector must not be resized before
    // the result is read. All names of a multiple selection share this space.
    request.file = buffer.data();
    request.fileSize = buffer.size();
    request.initialFolder = initialFolder;
    request.title = title;
    request.defaultExt = defaultExt;
    request.flags = platform::kOpenOverwritePrompt | platform::kOpenHideReadOnly | platform::kOpenExplorer |
                    platform::kOpenNoDereferenceLinks | (multiple ? uint32_t{platform::kOpenAllowMultiSelect} : 0u);
    if (!platform::ShowOpenFileDialog(request)) return std::wstring();
    // Several picked files arrive as the folder and then the names, each closed by a zero, with an
    // extra zero at the end. Single zeros become "|", giving "D:\a|x.txt|y.txt"; a double zero
    // ends the list. One picked file is a full path followed by two zeros and stays unchanged. "|"
    // can't occur in a Windows file name, so callers can split on it.
    for (size_t i = 0; i + 1 < buffer.size(); ++i) {
        if (buffer[i] != L'\0') continue;
        if (buffer[i + 1] == L'\0') break;
        buffer[i] = L'|';
    }
    return std::wstring(buffer.data());
}

std::wstring SelectFolder(void* owner, const wchar_t* initialFolder, const wchar_t* title) {
    platform::BrowseInfo info;
    info.owner = owner;
    info.title = title;
    info.flags = platform::kBrowseOnlyFileSystemFolders | platform::kBrowseEditBox | platform::kBrowseNewDialogStyle;
    info.callback = &BrowseFolderCallback;
    info.callbackData = initialFolder;
    platform::ItemIdList* item = platform::BrowseForFolder(info);
    if (!item) return std::wstring();
    std::wstring path;
    if (!platform::GetPathFromItemList(item, path)) path.clear();
    // The length test spares a drive root: "D:\" keeps its backslash, because "D:" alone would
    // mean the drive's current folder, while "D:\a\" becomes "D:\a".
    if (path.size() > 3 && path.back() == L'\\') path.pop_back();
    platform::FreeItemList(item);
    return path;
}

}  // namespace FileUtils
