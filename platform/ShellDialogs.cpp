#include "platform/ShellDialogs.h"

#include <algorithm>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Shell.h"
#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

// The lock guards both responders, which one thread may replace while another opens a dialog.
struct DialogState {
    std::mutex lock;
    FileDialogResponder fileDialog;
    FolderDialogResponder folderDialog;
};

DialogState& State() {
    static auto* state = tavrin::FreedLast(new DialogState());
    return *state;
}

thread_local uint32_t t_fileDialogError = 0;

std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// The buffer's content for a choice, terminators included.
std::wstring SelectionText(const FileDialogChoice& choice, bool multiple) {
    std::wstring text;
    // A single name takes the full-path form even when multiple selection is allowed. Folder C:\A
    // with names x and y gives "C:\A\0x\0y\0\0"; with x alone it gives "C:\A\x\0\0".
    if (multiple && choice.names.size() > 1) {
        text = choice.folder + L'\0';
        for (const std::wstring& name : choice.names) text += name + L'\0';
    } else {
        // A folder such as "C:\" already ends in a separator and gets no second one. front() needs
        // at least one name, which ShowOpenFileDialog checks first.
        const bool separated = choice.folder.empty() || choice.folder.back() == L'\\';
        text = choice.folder + (separated ? L"" : L"\\") + choice.names.front() + L'\0';
    }
    return text + L'\0';
}

}  // namespace

ItemIdList* ParseDisplayName(const std::wstring& path) {
    if (path.empty() || !PathExists(path)) {
        if (path.empty()) SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    return new ItemIdList{path};
}

bool GetPathFromItemList(const ItemIdList* list, std::wstring& path) {
    if (!list || list->path.empty()) return false;
    path = list->path;
    return true;
}

void FreeItemList(ItemIdList* list) { delete list; }

bool OpenFolderAndSelectItem(const ItemIdList& item) {
    FileManagerRequest request;
    request.path = item.path;
    request.select = true;
    return ShowInFileManager(request);
}

void SetFileDialogResponder(FileDialogResponder responder) {
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fileDialog = std::move(responder);
}

bool ShowOpenFileDialog(OpenFileName& request) {
    FileDialogRequest seen;
    seen.owner = request.owner;
    seen.filter = detail::ParseTextList(request.filter);
    seen.initialFolder = Text(request.initialFolder);
    seen.title = Text(request.title);
    seen.defaultExt = Text(request.defaultExt);
    seen.flags = request.flags;

    ShellCall call;
    call.kind = L"file dialog";
    call.path = seen.initialFolder;
    call.flags = seen.flags;
    call.title = seen.title;
    shellspy::Record(call);

    // The copy lets the responder run unlocked, so it may itself install another responder without
    // a deadlock.
    FileDialogResponder responder;
    {
        DialogState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        responder = state.fileDialog;
    }
    t_fileDialogError = 0;
    const std::optional<FileDialogChoice> choice = responder ? responder(seen) : std::nullopt;
    if (!choice || choice->names.empty() || !request.file) return false;
    const std::wstring text = SelectionText(*choice, (request.flags & kOpenAllowMultiSelect) != 0);
    // The size counts both terminators: "C:\a.txt" has 8 characters and needs a buffer of 10.
    if (text.size() > request.fileSize) {
        if (request.fileSize > 0) request.file[0] = static_cast<wchar_t>(text.size());
        t_fileDialogError = kFileDialogBufferTooSmall;
        return false;
    }
    std::copy(text.begin(), text.end(), request.file);
    return true;
}

uint32_t FileDialogError() { return t_fileDialogError; }

void FolderDialog::Select(const ItemIdList& item) {
    // The selection moves first, so a callback that reads selection() sees the new item.
    m_selection = item.path;
    if (m_info.callback) m_info.callback(this, kFolderDialogSelectionChanged, &item, m_info.callbackData);
}

void SetFolderDialogResponder(FolderDialogResponder responder) {
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.folderDialog = std::move(responder);
}

ItemIdList* BrowseForFolder(const BrowseInfo& info) {
    ShellCall call;
    call.kind = L"folder dialog";
    call.flags = info.flags;
    call.title = Text(info.title);
    shellspy::Record(call);

    FolderDialogResponder responder;
    {
        DialogState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        responder = state.folderDialog;
    }
    FolderDialog window(info);
    // The callback runs before the responder, so a preselection or status text it sets is visible
    // to the responder.
    if (info.callback) info.callback(&window, kFolderDialogInitialized, nullptr, info.callbackData);
    const std::optional<ItemIdList> chosen = responder ? responder(window) : std::nullopt;
    return chosen ? new ItemIdList(*chosen) : nullptr;
}

}  // namespace platform
