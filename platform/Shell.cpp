#include "platform/Shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/UnloadOrder.h"

extern char** environ;

namespace platform {
namespace {

constexpr int kShellOpenSucceeded = 42;  // any value above 32

// ---- spy and responder state ----

struct ShellState {
    std::mutex lock;
    // Number of live Recorder objects; calls are stored while it is above 0.
    int recorders = 0;
    std::vector<ShellCall> calls;
    FileManagerResponder fileManager;
};

ShellState& State() {
    static auto* state = tavrin::FreedLast(new ShellState());
    return *state;
}

// ---- paths ----

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    // Adds a separator only where one is missing: "C:\" and "a" give "C:\a". An empty folder
    // leaves the name bare.
    if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder + name;
    return folder + L"\\" + name;
}

std::wstring LastComponent(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Drops the separator as well: "C:\a\b" gives "C:\a". A bare name gives "", which ends the
// recursion in CreateFolders.
std::wstring FolderOf(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// A link to a folder does not count as a folder, so nothing is merged into it or placed inside it
// by CopyOrMove.
bool IsFolder(uint32_t attributes) {
    return attributes != kInvalidAttributes && (attributes & kAttrDirectory) && !(attributes & kAttrReparsePoint);
}

// Creates the parents first, going up until a folder exists or the path is empty.
bool CreateFolders(const std::wstring& folder) {
    if (folder.empty() || IsFolder(GetAttributes(folder))) return true;
    if (!CreateFolders(FolderOf(folder))) return false;
    // "Already exists" counts as success: IsFolder rejects a link to a folder, and another process
    // may create the folder in between.
    return CreateDirectory(folder) || GetLastError() == kErrorAlreadyExists;
}

// ---- trees, never through links or into other file systems ----

bool DeleteItem(const std::wstring& path) {
    const uint32_t attributes = GetAttributes(path);
    if (attributes == kInvalidAttributes) return false;
    // Removes the link itself and leaves its target alone; a link to a folder is removed as a
    // folder.
    if (attributes & kAttrReparsePoint)
        return (attributes & kAttrDirectory) ? RemoveDirectory(path) : DeleteFile(path);
    if (!(attributes & kAttrDirectory)) {
        if (attributes & kAttrReadOnly) SetAttributes(path, attributes & ~kAttrReadOnly);
        return DeleteFile(path);
    }
    const Folder folder = Folder::Open(path, false);
    // The folder has to be emptied before it can be removed. The chain stops at the first failure
    // and leaves the rest in place.
    return folder.IsValid() && DeleteFolderContent(folder) && RemoveDirectory(path);
}

// flags: CopyFlag, kCopyReplaceReadOnly implied.
bool CopyItem(const std::wstring& from, const std::wstring& to, uint32_t flags) {
    const uint32_t attributes = GetAttributes(from);
    if (attributes == kInvalidAttributes) return false;
    if (attributes & kAttrReparsePoint) return CopySymbolicLink(from, to);
    if (!(attributes & kAttrDirectory)) {
        const uint32_t existing = GetAttributes(to);
        if (existing != kInvalidAttributes && (existing & kAttrReadOnly)) SetAttributes(to, existing & ~kAttrReadOnly);
        return CopyFile(from, to, true);
    }
    const bool made = !IsFolder(GetAttributes(to));
    if (made && !CreateDirectory(to)) return false;
    const Folder source = Folder::Open(from, false), target = Folder::Open(to, false);
    std::vector<std::wstring> skipped;
    std::wstring failed;
    return source.IsValid() && target.IsValid() &&
           CopyFolderContent(source, target, flags | kCopyReplaceReadOnly | (made ? kCopyNewTarget : 0u), skipped,
                             failed);
}

// A failure must not return 0, which callers read as success, so a missing error code becomes
// kErrorInvalidFunction.
int ErrorCode() {
    const uint32_t code = GetLastError();
    return code == kErrorSuccess ? static_cast<int>(kErrorInvalidFunction) : static_cast<int>(code);
}

// The target of a copy or move: inside an existing folder, else the path itself.
int CopyOrMove(bool move, const std::wstring& from, const std::wstring& to) {
    const uint32_t sourceAttributes = GetAttributes(from);
    if (sourceAttributes == kInvalidAttributes) return ErrorCode();
    // With "C:\a\x.txt" and an existing folder "D:\b" the target is "D:\b\x.txt"; if "D:\b" is not
    // a folder, the target is "D:\b" itself.
    const std::wstring target = IsFolder(GetAttributes(to)) ? Join(to, LastComponent(from)) : to;
    bool same = false;
    // Must come before anything is created: a folder copied into itself would meet its own copy
    // while being walked.
    if (IsSameOrInside(target, from, &same)) return same ? kShellSameFile : kShellDestinationInsideSource;
    if (!CreateFolders(FolderOf(target))) return ErrorCode();
    if (move) {
        // A rename cannot merge one folder into another that exists, so this case goes straight to
        // copy and delete.
        const bool merge = IsFolder(sourceAttributes) && IsFolder(GetAttributes(target));
        if (!merge && MoveFile(from, target, true)) return 0;
        // Only a move between file systems falls through to the copy; other errors are final.
        if (!merge && GetLastError() != kErrorNotSameDevice) return ErrorCode();
    }
    if (!CopyItem(from, target, move ? uint32_t{kCopyEveryLink} : 0u)) return ErrorCode();
    // The source is deleted after the whole copy has succeeded, so a failed copy does not cost the
    // original. If the delete fails, the copy stays and the error is returned.
    return (!move || DeleteItem(from)) ? 0 : ErrorCode();
}

int Rename(const std::wstring& from, const std::wstring& to) {
    // A plain new name stays in the source's folder: "C:\a\x.txt" renamed to "y.txt" becomes
    // "C:\a\y.txt". Text with a separator or colon is taken as a full target.
    const std::wstring target = to.find_first_of(L"\\/:") == std::wstring::npos ? Join(FolderOf(from), to) : to;
    return MoveFile(from, target, false) ? 0 : ErrorCode();
}

// ---- trash ----

std::string TrashFolder() {
    // Uses the home trash of the freedesktop.org trash specification; a relative XDG_DATA_HOME is
    // ignored.
    const char* data = getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return std::string(data) + "/Trash";
    const char* home = getenv("HOME");
    if (!home || !*home) {
        const passwd* user = getpwuid(getuid());
        home = user ? user->pw_dir : "/";
    }
    return std::string(home) + "/.local/share/Trash";
}

// Percent-encodes the path for the trash record and keeps the slashes: a space, 0x20, becomes
// "%20".
std::string EncodeTrashPath(const std::string& path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char is not valid for isalnum and would give a
    // negative index into kHex.
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string DeletionDate() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[32];
    // Local time without a zone, as the trash record format expects; the 19 characters and the
    // null fit the buffer.
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The name of an entry of the trash for an item named base, its n-th try: so short that the
// entry's ".trashinfo" name, with the number, fits the file system's 255 bytes; cut at a whole
// UTF-8 character.
std::string TrashEntryName(const std::string& base, int n) {
    const std::string number = n == 1 ? std::string() : "." + std::to_string(n);
    const size_t room = 255 - (sizeof ".trashinfo" - 1) - number.size();
    size_t cut = std::min(base.size(), room);
    while (cut > 0 && cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    return base.substr(0, cut) + number;
}

bool MakeFolders(const std::string& posix) {
    std::error_code ec;
    std::filesystem::create_directories(posix, ec);
    // Applies to the last folder, even when it existed before; parents created on the way keep
    // their default mode.
    if (!ec) chmod(posix.c_str(), 0700);
    return !ec;
}

// From another file system the item is copied into the trash; false (nothing kept) when the
// copy fails.
bool CopyIntoTrash(const std::wstring& path, const std::string& stored) {
    const std::wstring target = FromPosixPath(stored);
    if (target.size() < 2 || target[1] != L':') {
        SetLastError(kErrorNotSameDevice);  // no drive holds the trash
        return false;
    }
    if (CopyItem(path, target, kCopyEveryLink)) return true;
    const uint32_t error = GetLastError();  // the copy's, not the clean-up's
    DeleteItem(target);
    SetLastError(error);
    return false;
}

// ---- programs ----

bool IsExecutableFile(const std::string& posix) {
    struct stat st{};
    // Folders usually have the execute bit too, so the test for a regular file is needed.
    return stat(posix.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(posix.c_str(), X_OK) == 0;
}

// The absolute path, so that a relative PATH folder is the caller's wherever the program starts.
std::string FindOnPath(const std::string& name) {
    const char* path = getenv("PATH");
    std::vector<std::string> folders;
    CodeConversion::SplitA(path ? path : "/usr/bin:/bin", ":", folders, true);
    for (const std::string& folder : folders) {
        std::error_code ec;
        const std::string candidate = std::filesystem::absolute(folder + "/" + name, ec).string();
        if (!ec && IsExecutableFile(candidate)) return candidate;
    }
    return std::string();
}

// Results above 32 mean success to callers, so errors are mapped to small codes; an errno not
// listed counts as access denied.
int ShellErrorFromErrno(int err) {
    switch (err) {
    case ENOENT: return static_cast<int>(kErrorFileNotFound);
    case ENOTDIR: return static_cast<int>(kErrorPathNotFound);
    case ENOMEM: return static_cast<int>(kErrorNotEnoughMemory);
    case ENOEXEC: return 11;
    default: return static_cast<int>(kErrorAccessDenied);
    }
}

// Starts the program without waiting; the child reaper collects it.
int Spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder) {
    // The pointers refer to the caller's strings, which outlive the spawn call. The program path
    // serves as argument 0, and the list must end with null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sets the folder in the child only; changing it here would affect every thread of this
    // process.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = -1;
    const int err = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        SetLastErrorFromErrno(err);
        return ShellErrorFromErrno(err);
    }
    // The program is already running at this point. Without the reaper it would remain a zombie
    // after its exit, so a failed registration is reported as lack of memory.
    if (!detail::CollectChild(static_cast<uint32_t>(child))) return ShellErrorFromErrno(ENOMEM);
    return kShellOpenSucceeded;
}

// The POSIX path through the drive map, made absolute against the working folder; "" with the
// last error set when there is none.
std::string AbsolutePosixPath(const std::wstring& path) {
    const std::string posix = ToPosixPath(path);
    if (posix.empty()) return posix;
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(posix, ec).lexically_normal().string();
    if (ec) SetLastErrorFromErrno(ec.value());
    return ec ? std::string() : absolute;
}

bool DefaultFileManager(const FileManagerRequest& request) {
    const std::string opener = FindOnPath("xdg-open");
    if (opener.empty()) {
        SetLastError(kErrorFileNotFound);
        return false;
    }
    const std::wstring folder = request.select ? FolderOf(request.path) : request.path;
    const std::string posix = AbsolutePosixPath(folder);
    return !posix.empty() && Spawn(opener, {posix}, std::string()) > 32;
}

bool IsFileManagerProgram(const std::wstring& file) {
    const std::wstring name = CodeConversion::_ttolower(file);
    // Bare names only; a full path to explorer.exe is handled like any other file.
    return name == L"explorer.exe" || name == L"explorer";
}

// "Explorer.exe" parameters: "/select, <path>", "/select,<path>" or a folder.
int OpenFileManager(const std::wstring& parameters) {
    const std::vector<std::wstring> args = SplitCommandLine(parameters);
    FileManagerRequest request;
    if (!args.empty() && CodeConversion::_ttolower(args[0]).compare(0, 8, L"/select,") == 0) {
        request.select = true;
        // The prefix has 8 characters. "/select,C:\a.txt" leaves "C:\a.txt" after it; with a space
        // after the comma the path arrives as the second argument.
        request.path = args[0].size() > 8 ? args[0].substr(8) : (args.size() > 1 ? args[1] : std::wstring());
    } else if (!args.empty()) {
        request.path = args[0];
    }
    return ShowInFileManager(request) ? kShellOpenSucceeded : static_cast<int>(kErrorFileNotFound);
}

// The absolute POSIX path of the file to open (never taken for an option by the program it goes
// to): a drive or rooted path through the drive map, a relative one in the folder given (the
// working folder without one), or a bare name not found there on PATH. "" when not found.
std::string LocateFile(const std::wstring& file, const std::wstring& folder) {
    const bool relative = file.find(L':') == std::wstring::npos && file[0] != L'\\' && file[0] != L'/';
    const std::string posix = AbsolutePosixPath(relative && !folder.empty() ? Join(folder, file) : file);
    struct stat st{};
    if (!posix.empty() && file.find_first_of(L"\\/:") == std::wstring::npos && stat(posix.c_str(), &st) != 0)
        return FindOnPath(NameToPosix(file));
    return posix;
}

}  // namespace

int ShellFileOperation(ShellOperation operation, const wchar_t* fromList, const wchar_t* toList, uint32_t flags) {
    // Indexed by the value of the operation, so the order must follow the enumeration.
    static const wchar_t* const kKinds[] = {L"", L"move", L"copy", L"delete", L"rename"};
    const std::vector<std::wstring> sources = detail::ParseTextList(fromList);
    const std::vector<std::wstring> targets = detail::ParseTextList(toList);
    // The first target serves all sources; further entries are ignored.
    const std::wstring target = targets.empty() ? std::wstring() : targets.front();
    for (const std::wstring& source : sources) {
        ShellCall call;
        call.kind = kKinds[static_cast<int>(operation)];
        call.path = source;
        call.target = target;
        call.flags = flags;
        shellspy::Record(call);
    }
    if (sources.empty() || (operation != ShellOperation::kDelete && target.empty()))
        return static_cast<int>(kErrorInvalidParameter);
    for (const std::wstring& source : sources) {
        // Checked when its turn comes, since an earlier source may have changed the tree. The
        // first failure ends the run, and sources already handled stay handled.
        if (GetAttributes(source) == kInvalidAttributes) return ErrorCode();
        int result = 0;
        switch (operation) {
        case ShellOperation::kDelete:
            // With the undo flag the item goes to the trash, otherwise it is deleted for good.
            result = ((flags & kShellAllowUndo) ? MoveToTrash(source) : DeleteItem(source)) ? 0 : ErrorCode();
            break;
        case ShellOperation::kCopy: result = CopyOrMove(false, source, target); break;
        case ShellOperation::kMove: result = CopyOrMove(true, source, target); break;
        case ShellOperation::kRename: result = Rename(source, target); break;
        }
        if (result != 0) return result;
    }
    return 0;
}

std::string TrashFilesFolder() { return TrashFolder() + "/files"; }

bool MoveToTrash(const std::wstring& path) {
    std::string posix = ToPosixPath(path);
    if (posix.empty()) return false;
    struct stat st{};
    if (lstat(posix.c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (S_ISREG(st.st_mode) && !IsUnheld(path)) return false;
    std::error_code ec;
    posix = std::filesystem::absolute(posix, ec).lexically_normal().string();
    while (posix.size() > 1 && posix.back() == '/') posix.pop_back();
    const std::string trash = TrashFolder();
    if (!MakeFolders(trash + "/files") || !MakeFolders(trash + "/info")) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    const std::string base = posix.substr(posix.find_last_of('/') + 1);
    for (int n = 1; n < 10000; ++n) {
        const std::string name = TrashEntryName(base, n);
        const std::string info = trash + "/info/" + name + ".trashinfo";
        const std::string stored = trash + "/files/" + name;
        struct stat existing{};
        if (lstat(stored.c_str(), &existing) == 0) continue;
        const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        const std::string record =
            "[Trash Info]\nPath=" + EncodeTrashPath(posix) + "\nDeletionDate=" + DeletionDate() + "\n";
        FileHandle infoFile(fd);
        const bool written = infoFile.Write(record.data(), record.size());  // sets the error
        infoFile.Close();
        if (written) {
            if (::rename(posix.c_str(), stored.c_str()) == 0) return true;
            if (errno != EXDEV) SetLastErrorFromErrno(errno);
            else if (CopyIntoTrash(path, stored)) return DeleteItem(path);  // a partial delete keeps the copy
        }
        ::unlink(info.c_str());
        return false;
    }
    SetLastError(kErrorAlreadyExists);
    return false;
}

// Splits by the Windows quoting rules, without special treatment of the first argument. The text
// "a b" c\\"d e" gives two arguments: a b, and c\d e.
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine) {
    std::vector<std::wstring> args;
    std::wstring current;
    // inArgument tells an empty quoted argument from no argument, so a pair of quotes alone yields
    // one empty text.
    bool inArgument = false, quoted = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        const wchar_t c = commandLine[i];
        if (!quoted && (c == L' ' || c == L'\t')) {
            if (inArgument) args.push_back(current);
            current.clear();
            inArgument = false;
            continue;
        }
        inArgument = true;
        if (c == L'\\') {
            size_t end = i;
            while (end < commandLine.size() && commandLine[end] == L'\\') ++end;
            const size_t count = end - i;
            // Backslashes are special only in front of a quote, so C:\a\b passes unchanged.
            if (end < commandLine.size() && commandLine[end] == L'"') {
                current.append(count / 2, L'\\');
                // An odd count escapes the quote: three backslashes and a quote give one backslash
                // and a literal quote. The index then rests on the quote, which the loop steps
                // over.
                if (count % 2) {
                    current.push_back(L'"');
                    i = end;
                } else {
                    i = end - 1;  // the quote is read next
                }
            } else {
                current.append(count, L'\\');
                i = end - 1;
            }
        } else if (c == L'"') {
            // A doubled quote inside quotes gives one literal quote and the quoted part goes on.
            if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == L'"') {
                current.push_back(L'"');
                ++i;
            } else {
                quoted = !quoted;
            }
        } else {
            current.push_back(c);
        }
    }
    // Ends the last argument, also when its quote was not closed.
    if (inArgument) args.push_back(current);
    return args;
}

int ShellOpen(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder, int showCommand) {
    ShellCall call;
    call.kind = L"open";
    call.path = file;
    call.parameters = parameters;
    call.target = folder;
    call.showCommand = showCommand;
    shellspy::Record(call);

    if (file.empty()) return static_cast<int>(kErrorFileNotFound);
    if (IsFileManagerProgram(file)) return OpenFileManager(parameters);
    const std::string posix = LocateFile(file, folder);
    struct stat st{};
    if (posix.empty() || stat(posix.c_str(), &st) != 0) {
        const int err = posix.empty() ? ENOENT : errno;
        const bool folderMissing = !posix.empty() && stat(posix.substr(0, posix.find_last_of('/') + 1).c_str(), &st) != 0;
        SetLastError(folderMissing ? kErrorPathNotFound : Win32ErrorFromErrno(err));
        return folderMissing ? static_cast<int>(kErrorPathNotFound) : ShellErrorFromErrno(err);
    }
    if (S_ISDIR(st.st_mode)) {
        FileManagerRequest request;
        request.path = FromPosixPath(posix);
        return ShowInFileManager(request) ? kShellOpenSucceeded : static_cast<int>(kErrorFileNotFound);
    }
    const std::string workFolder = folder.empty() ? std::string() : ToPosixPath(folder);
    if (IsExecutableFile(posix)) {
        std::vector<std::string> arguments;
        for (const std::wstring& a : SplitCommandLine(parameters)) arguments.push_back(NameToPosix(a));
        return Spawn(posix, arguments, workFolder);
    }
    const std::string opener = FindOnPath("xdg-open");
    if (opener.empty()) return 31;  // no program for the document
    return Spawn(opener, {posix}, workFolder);
}

void SetFileManagerResponder(FileManagerResponder responder) {
    ShellState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // An empty responder brings back DefaultFileManager.
    state.fileManager = std::move(responder);
}

bool ShowInFileManager(const FileManagerRequest& request) {
    ShellCall call;
    call.kind = L"file manager";
    call.path = request.path;
    call.flags = request.select ? 1 : 0;
    shellspy::Record(call);
    FileManagerResponder responder;
    {
        ShellState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        // Copied so that it runs without the lock; a responder that calls back into this code
        // would otherwise deadlock on the mutex.
        responder = state.fileManager;
    }
    return responder ? responder(request) : DefaultFileManager(request);
}

namespace detail {

std::vector<std::wstring> ParseTextList(const wchar_t* list) {
    std::vector<std::wstring> texts;
    // Steps over each text and its null until an empty text: L"a\0b\0\0" gives "a" and "b". The
    // list must therefore end with two nulls; a null pointer gives no texts.
    for (const wchar_t* p = list; p && *p; p += texts.back().size() + 1) texts.emplace_back(p);
    return texts;
}

}  // namespace detail

namespace shellspy {

std::vector<ShellCall> Calls() {
    ShellState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls;
}

void Clear() {
    ShellState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.clear();
}

void Record(const ShellCall& call) {
    ShellState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Without a live Recorder the call is dropped, so the list does not grow in normal use.
    if (state.recorders > 0) state.calls.push_back(call);
}

Recorder::Recorder() {
    ShellState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.recorders;
}

Recorder::~Recorder() {
    ShellState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Recorders may overlap; the calls are kept until the last one ends.
    if (--state.recorders == 0) state.calls.clear();
}

}  // namespace shellspy
}  // namespace platform
