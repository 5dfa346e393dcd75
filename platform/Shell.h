#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/Export.h"

// The shell's services on Linux: the file operation (delete with undo into the freedesktop
// trash, copy, move, rename), the "open" verb (programs started with posix_spawn, never
// through a command interpreter), and the file manager ("Explorer.exe" and item selection),
// whose window is a responder that tests replace. A spy records the requests while a test
// holds a recorder.
namespace platform {

enum class ShellOperation { kMove = 1, kCopy = 2, kDelete = 3, kRename = 4 };
enum ShellOperationFlag : uint32_t {
    kShellSilent = 0x4,
    kShellNoConfirmation = 0x10,
    kShellAllowUndo = 0x40,
    kShellNoConfirmMkdir = 0x200,
    kShellNoErrorUi = 0x400,
};
// Results of the file operation besides Win32 error codes.
enum ShellOperationError : int { kShellSameFile = 0x71, kShellDestinationInsideSource = 0x76 };

// Runs one operation on each path of a doubly terminated list (to: one target, or for a
// rename the new path; a bare name stays in the source's folder). There are no windows to
// ask questions, so every confirmation is answered yes. A copy or move onto an existing folder
// goes inside it; missing target folders are created; a move across file systems copies and
// deletes; a rename never replaces. Walks go through FolderEntry names (see FileSystem.h):
// links are never followed, other file systems never entered, and a copy leaves out links
// that lead out of the copied tree. A delete with undo of a held file fails with 32. 0 on
// success, else an error.
QXVANNIC_API int ShellFileOperation(ShellOperation operation, const wchar_t* fromList, const wchar_t* toList,
                                    uint32_t flags);

// Moves a file or folder into the freedesktop trash ($XDG_DATA_HOME/Trash, default
// ~/.local/share/Trash) with its .trashinfo record; from another file system the item is
// copied there and deleted. False with the last error set.
QXVANNIC_API bool MoveToTrash(const std::wstring& path);
// The trash's files folder as a POSIX path.
QXVANNIC_API std::string TrashFilesFolder();

// The "open" verb. A program (a path, or a bare name looked up in the working folder and on
// PATH) is started with the parameters split by the Windows command-line rules; a document
// is handed to "xdg-open"; a folder, and the program "Explorer.exe" with "/select," and a
// path, go to the file manager. Greater than 32 on success; else 2 (not found), 3 (path not
// found), 5 (access denied), 8 (out of memory), 11 (bad format), 31 (no program for it).
QXVANNIC_API int ShellOpen(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder,
                           int showCommand);
// Arguments as a Windows program's run-time library splits them (no program name first).
QXVANNIC_API std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);

// The file manager: shows a folder, or the folder of an item with the item selected.
// Returns whether the window was shown. The default opens the folder with "xdg-open" when
// that program is installed.
struct FileManagerRequest {
    std::wstring path;
    bool select = false;
};
using FileManagerResponder = std::function<bool(const FileManagerRequest&)>;
QXVANNIC_API void SetFileManagerResponder(FileManagerResponder responder);  // empty: the default
QXVANNIC_API bool ShowInFileManager(const FileManagerRequest& request);

// One recorded request.
struct ShellCall {
    std::wstring kind;  // "delete", "copy", "move", "rename", "open", "file manager", "file dialog", "folder dialog"
    std::wstring path;
    std::wstring target;      // copy, move, rename
    std::wstring parameters;  // open
    uint32_t flags = 0;       // file operation and dialog flags
    int showCommand = 0;      // open
    std::wstring title;       // dialogs
};
namespace detail {
// The texts of a list terminated by an empty text ("a\0b\0\0"); a null list is empty.
std::vector<std::wstring> ParseTextList(const wchar_t* list);
}  // namespace detail

namespace shellspy {
// Requests are recorded from the first recorder's construction until the last one is gone,
// which drops them; nothing is kept otherwise.
class QXVANNIC_API Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
};
QXVANNIC_API std::vector<ShellCall> Calls();
QXVANNIC_API void Clear();
QXVANNIC_API void Record(const ShellCall& call);
}  // namespace shellspy

}  // namespace platform
