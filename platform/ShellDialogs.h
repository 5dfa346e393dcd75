#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// The file and folder pickers and shell item lists, as in-process emulations: a responder
// stands for the user (tests install one; the default cancels), and the shell spy
// (platform/Shell.h) records each dialog shown.
namespace platform {

// ---- items of the shell namespace ----

struct ItemIdList {
    std::wstring path;  // empty for an item outside the file system
};
// The item of an existing file or folder; nullptr with the last error set otherwise.
QXVANNIC_API ItemIdList* ParseDisplayName(const std::wstring& path);
// False for a null list and for items outside the file system.
QXVANNIC_API bool GetPathFromItemList(const ItemIdList* list, std::wstring& path);
QXVANNIC_API void FreeItemList(ItemIdList* list);
// The file manager with the item selected (platform/Shell.h).
QXVANNIC_API bool OpenFolderAndSelectItem(const ItemIdList& item);

// ---- the open-file dialog ----

enum OpenFileFlag : uint32_t {
    kOpenOverwritePrompt = 0x2,
    kOpenHideReadOnly = 0x4,
    kOpenAllowMultiSelect = 0x200,
    kOpenExplorer = 0x80000,
    kOpenNoDereferenceLinks = 0x100000,
};
constexpr uint32_t kFileDialogBufferTooSmall = 0x3003;

struct OpenFileName {
    void* owner = nullptr;
    const wchar_t* filter = nullptr;  // pairs of texts, doubly terminated
    unsigned filterIndex = 0;
    wchar_t* file = nullptr;          // the result buffer
    size_t fileSize = 0;              // in characters
    const wchar_t* initialFolder = nullptr;
    const wchar_t* title = nullptr;
    uint32_t flags = 0;
    const wchar_t* defaultExt = nullptr;
};

// What the responder sees, and what it chooses: one file (folder and name), or with multiple
// selection several names in one folder.
struct FileDialogRequest {
    void* owner = nullptr;
    std::vector<std::wstring> filter;
    std::wstring initialFolder, title, defaultExt;
    uint32_t flags = 0;
};
struct FileDialogChoice {
    std::wstring folder;
    std::vector<std::wstring> names;
};
using FileDialogResponder = std::function<std::optional<FileDialogChoice>(const FileDialogRequest&)>;
QXVANNIC_API void SetFileDialogResponder(FileDialogResponder responder);  // empty: cancel

// Fills the buffer as the system's dialog does: one file's full path, or the folder followed
// by each name, each terminated, with a second terminator at the end. False when cancelled
// (FileDialogError() 0) or when the choice does not fit (kFileDialogBufferTooSmall; the first
// character then holds the size needed).
QXVANNIC_API bool ShowOpenFileDialog(OpenFileName& request);
QXVANNIC_API uint32_t FileDialogError();  // of the calling thread's last dialog

// ---- the folder dialog ----

class FolderDialog;
enum FolderDialogMessage : unsigned { kFolderDialogInitialized = 1, kFolderDialogSelectionChanged = 2 };
enum BrowseFlag : uint32_t { kBrowseOnlyFileSystemFolders = 0x1, kBrowseEditBox = 0x10, kBrowseNewDialogStyle = 0x40 };
// Called on kFolderDialogInitialized (no message data) and kFolderDialogSelectionChanged (the
// newly selected ItemIdList).
using FolderDialogCallback = int (*)(FolderDialog* window, unsigned message, const void* messageData,
                                     const void* callbackData);

struct BrowseInfo {
    void* owner = nullptr;
    const wchar_t* title = nullptr;
    uint32_t flags = 0;
    FolderDialogCallback callback = nullptr;
    const void* callbackData = nullptr;
};

// The dialog window as its callback and the responder see it.
class QXVANNIC_API FolderDialog {
public:
    explicit FolderDialog(const BrowseInfo& info) : m_info(info) {}
    const BrowseInfo& info() const { return m_info; }
    const std::wstring& selection() const { return m_selection; }
    const std::wstring& statusText() const { return m_statusText; }
    // What the callback sends.
    void SetSelection(const std::wstring& path) { m_selection = path; }
    void SetStatusText(const std::wstring& text) { m_statusText = text; }
    // A user's click on an item: the selection moves and the callback hears of it.
    void Select(const ItemIdList& item);

private:
    BrowseInfo m_info;
    std::wstring m_selection;
    std::wstring m_statusText;
};

// Returns the item chosen, or nothing when the user cancels.
using FolderDialogResponder = std::function<std::optional<ItemIdList>(FolderDialog& window)>;
QXVANNIC_API void SetFolderDialogResponder(FolderDialogResponder responder);  // empty: cancel
// The chosen item (free it with FreeItemList), or nullptr when cancelled.
QXVANNIC_API ItemIdList* BrowseForFolder(const BrowseInfo& info);

}  // namespace platform
