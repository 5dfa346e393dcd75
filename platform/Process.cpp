#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/Shell.h"
#include "platform/WholeFile.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/UnloadOrder.h"

extern char** environ;

namespace platform {

// What this process knows of a child it started: its end, collected by the reaper thread.
struct ChildRecord {
    std::mutex lock;
    std::condition_variable ended;
    bool hasEnded = false;
    // False when the status was gone before the reaper could read it: the system reaps children
    // itself while SIGCHLD is ignored, or the host collected it.
    bool statusKnown = false;
    siginfo_t status{};
    // Set by TerminateProcess before it sends SIGKILL, so that GetExitCodeProcess can tell a
    // requested end from a kill that came from elsewhere.
    bool terminateRequested = false;
    uint32_t terminateCode = 0;

    // collected: what waitid read; null when nothing was left to collect.
    void End(const siginfo_t* collected) {
        std::lock_guard<std::mutex> guard(lock);
        statusKnown = collected != nullptr;
        if (collected) status = *collected;
        hasEnded = true;
        ended.notify_all();
    }
};

// The target of a ProcessHandle. It owns pidfd, which is -1 for the current process and for a
// child that was gone before one could be opened. child is null unless the process was a watched
// child when the handle was made.
struct ProcessObject {
    uint32_t pid = 0;
    int pidfd = -1;
    uint32_t access = 0;
    bool current = false;
    std::shared_ptr<ChildRecord> child;
};

namespace {

constexpr uint32_t kErrorDirectoryName = 267;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kQueryRights = kProcessQueryInformation | kProcessVmRead;

// The children not reaped yet, watched through pidfds of their own by one thread, which runs
// while any is left: it starts with the first child, ends once the last is collected, and is
// stopped and joined when the library unloads (or the process exits). A child still running then
// is left to the host.
class ChildReaper {
public:
    // Takes the pidfd; false (the pidfd closed) when the thread cannot run.
    bool Watch(uint32_t pid, int pidfd, std::shared_ptr<ChildRecord> record);
    std::shared_ptr<ChildRecord> Find(uint32_t pid);
    void Stop();

private:
    struct Child {
        uint32_t pid;
        std::shared_ptr<ChildRecord> record;
    };
    bool StartHere();
    void Run();
    void Wake();

    std::mutex m_lock;
    std::map<int, Child> m_children;  // by pidfd
    int m_wake = -1;                  // eventfd: the set changed, or stop
    bool m_stopped = false;
    pid_t m_owner = 0;                // the process the thread runs in
    std::thread* m_thread = nullptr;  // the last one started, joined when the next starts
    bool m_watching = false;          // it has not found the set empty
};

// Stopped with the globals, freed last; a forked child inherits the object but not its thread.
ChildReaper& Children() {
    static auto* reaper = tavrin::FreedLast(new ChildReaper());
    return *reaper;
}

// Stops the reaper when the library's globals are destroyed.
struct ReaperStop {
    ~ReaperStop() { Children().Stop(); }
} g_reaperStop;

int PidfdOpen(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

int PidfdSignal(int pidfd, int signal) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

std::string ProcFile(uint32_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// readlink writes no terminator, so the buffer is trimmed to the returned length. Failure gives an
// empty string, which callers take as "no path".
std::string ReadLink(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::string();
    target.resize(static_cast<size_t>(length));
    return target;
}


// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
// returned: "/usr/bin/cat" gives "cat" and "cat" stays "cat".
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::wstring CutToBuffer(std::wstring text, size_t maxChars) {
    if (maxChars == 0) return std::wstring();
    if (text.size() > maxChars - 1) text.resize(maxChars - 1);
    return text;
}

// Caller holds the lock. What a fork copied from the parent (its children, its wake-up, its
// thread) is dropped, never joined.
bool ChildReaper::StartHere() {
    if (m_owner != getpid()) {
        for (const auto& [pidfd, child] : m_children) ::close(pidfd);
        m_children.clear();
        if (m_wake >= 0) ::close(m_wake);
        m_thread = nullptr;
        m_watching = false;
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0) return false;
        m_owner = getpid();
    }
    if (m_watching) return true;
    if (m_thread) {
        m_thread->join();  // it has left the lock for good
        delete m_thread;
        m_thread = nullptr;
    }
    try {
        m_thread = new std::thread(&ChildReaper::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    m_watching = true;
    return true;
}

bool ChildReaper::Watch(uint32_t pid, int pidfd, std::shared_ptr<ChildRecord> record) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped || !StartHere()) {
        ::close(pidfd);
        return false;
    }
    // The map owns the pidfd from here. Wake makes the reaper leave poll and rebuild its set,
    // without which the new child would go unnoticed until something else woke it.
    m_children[pidfd] = Child{pid, std::move(record)};
    Wake();
    return true;
}

std::shared_ptr<ChildRecord> ChildReaper::Find(uint32_t pid) {
    std::lock_guard<std::mutex> guard(m_lock);
    // In a forked child the records still describe the parent's children, which this process
    // cannot wait for.
    if (m_owner != getpid()) return nullptr;
    for (const auto& [pidfd, child] : m_children)
        if (child.pid == pid) return child.record;
    return nullptr;
}

void ChildReaper::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = true;
        if (m_owner != getpid()) return;
        Wake();
    }
    if (m_thread) m_thread->join();
    std::lock_guard<std::mutex> guard(m_lock);
    delete m_thread;
    m_thread = nullptr;
    for (const auto& [pidfd, child] : m_children) ::close(pidfd);
    m_children.clear();
    ::close(m_wake);
    m_wake = -1;
}

void ChildReaper::Wake() {
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof one);
}

void ChildReaper::Run() {
    std::vector<pollfd> watched;
    for (;;) {
        watched.assign(1, pollfd{m_wake, POLLIN, 0});
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopped) return;
            if (m_children.empty()) {
                m_watching = false;  // the next child starts another
                return;
            }
            for (const auto& [pidfd, child] : m_children) watched.push_back(pollfd{pidfd, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) continue;  // EINTR
        uint64_t count = 0;
        (void)!read(m_wake, &count, sizeof count);
        for (size_t i = 1; i < watched.size(); ++i) {
            if (!watched[i].revents) continue;
            // The child has ended: a zombie to collect, or already gone.
            siginfo_t status{};
            int result;
            while ((result = waitid(P_PIDFD, static_cast<id_t>(watched[i].fd), &status, WEXITED)) < 0 &&
                   errno == EINTR) {
            }
            std::shared_ptr<ChildRecord> record;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                const auto it = m_children.find(watched[i].fd);
                record = std::move(it->second.record);
                m_children.erase(it);
            }
            ::close(watched[i].fd);
            record->End(result == 0 && status.si_pid != 0 ? &status : nullptr);
        }
    }
}

std::shared_ptr<ChildRecord> FindChild(uint32_t pid) { return Children().Find(pid); }

// Hands a child to the reaper; when nothing would collect it, ends it and collects it here (false,
// last error set).
bool Collect(uint32_t pid, std::shared_ptr<ChildRecord> record) {
    // This pidfd is for the reaper alone, which closes it after the child ends. The handles carry
    // descriptors of their own.
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0 && errno == ESRCH) {
        // It has ended and was collected already: by the system (SIGCHLD ignored) or the host.
        record->End(nullptr);
        return true;
    }
    if (pidfd < 0) {
        SetLastErrorFromErrno(errno);
    } else if (Children().Watch(pid, pidfd, std::move(record))) {
        return true;
    } else {
        SetLastError(kErrorNotEnoughMemory);
    }
    // Killed before the wait, which would otherwise last until the child ended by itself. The loop
    // repeats only for EINTR, so a child collected elsewhere ends it as well.
    kill(static_cast<pid_t>(pid), SIGKILL);
    while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
}

uint32_t SpawnError(int err) {
    switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case ENOEXEC: return kErrorBadExeFormat;
    case ENOMEM: return kErrorNotEnoughMemory;
    case E2BIG:  // the arguments
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ETXTBSY: return kErrorSharingViolation;  // open for writing
    default: return kErrorAccessDenied;
    }
}

// A relative path taken from the caller's current folder, as the child changes folder before
// its program is looked up.
std::string CallersPath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    const std::string current = CurrentPosixFolder();
    if (current.empty()) return path;
    return current == "/" ? "/" + path : current + "/" + path;
}

// posix_spawn, with a bare name looked up on PATH as the shell looks it up: a folder that
// cannot be searched or holds no such file is passed over, and so is a file that is found but
// cannot be run (EACCES, the answer when no later one runs). Not found: ENOENT.
int SpawnFromPath(pid_t* child, const std::string& name, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attributes, char* const* argv) {
    const char* variable = std::getenv("PATH");
    const std::string path = variable ? variable : "/bin:/usr/bin";
    int result = ENOENT;
    for (size_t start = 0;;) {
        const size_t end = path.find(':', start);
        const std::string folder = path.substr(start, end == std::string::npos ? end : end - start);
        const std::string candidate = CallersPath(folder.empty() ? "." : folder) + "/" + name;
        struct stat st{};
        if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            const int err = posix_spawn(child, candidate.c_str(), actions, attributes, argv, environ);
            if (err != EACCES) return err;
            result = EACCES;
        }
        if (end == std::string::npos) return result;
        start = end + 1;
    }
}

bool IsFolder(const std::string& posix) {
    struct stat st{};
    return stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::function<void()>& SnapshotTakenHook() {
    static std::function<void()> hook;
    return hook;
}

// The name a snapshot lists a process by: its executable's file name, or for a process whose
// executable cannot be read the name the system keeps for it. "" once it has ended.
std::string ListedName(uint32_t pid) {
    std::string name = BaseName(detail::ExecutablePathOf(pid));
    if (!name.empty()) return name;
    // The name ends with the file's last newline; it may hold newlines of its own.
    if (!ReadRegularFile(ProcFile(pid, "comm"), name)) return std::string();
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The start time in /proc/PID/stat (its 22nd field, the 20th after the name in parentheses); 0
// once the process has ended.
uint64_t StartTimeOf(uint32_t pid) {
    std::string stat;
    if (!ReadRegularFile(ProcFile(pid, "stat"), stat)) return 0;
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    return fields ? std::strtoull(field.c_str(), nullptr, 10) : 0;
}

// Asks for the full set of rights: a handle with just one of the two in kQueryRights is refused.
// The current process passes with whatever is asked.
bool HasRights(ProcessHandle handle, uint32_t rights) {
    if (!handle) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (handle->current || (handle->access & rights) == rights) return true;
    SetLastError(kErrorAccessDenied);
    return false;
}

// Whether the process behind the handle has not been replaced since the handle was opened.
bool StillTheSame(ProcessHandle handle) {
    // Signal 0 delivers nothing and only tests the target. The pidfd stays bound to the original
    // process, so the test fails once that process has been collected, even if its id is in use
    // again.
    return handle->current || PidfdSignal(handle->pidfd, 0) == 0;
}

// The handle takes over pidfd, and CloseHandle closes it.
ProcessHandle NewHandle(uint32_t pid, int pidfd, uint32_t access, std::shared_ptr<ChildRecord> child) {
    auto* object = new ProcessObject();
    object->pid = pid;
    object->pidfd = pidfd;
    object->access = access;
    object->child = std::move(child);
    return object;
}

}  // namespace

ProcessHandle CurrentProcess() {
    static ProcessObject* self = [] {
        auto* object = new ProcessObject();
        object->access = 0xFFFFFFFFu;
        object->current = true;
        return object;
    }();
    return self;
}

ProcessHandle OpenProcess(uint32_t processId, uint32_t access) {
    if (processId == 0) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const int pidfd = PidfdOpen(processId);
    if (pidfd < 0) {
        SetLastError(errno == ESRCH ? kErrorInvalidParameter : Win32ErrorFromErrno(errno));
        return nullptr;
    }
    uint32_t denied = kErrorSuccess;
    if ((access & kQueryRights) && ReadLink(ProcFile(processId, "exe")).empty()) denied = kErrorAccessDenied;
    if ((access & kProcessTerminate) && PidfdSignal(pidfd, 0) != 0) denied = kErrorAccessDenied;
    if (denied != kErrorSuccess) {
        ::close(pidfd);
        SetLastError(denied);
        return nullptr;
    }
    return NewHandle(processId, pidfd, access, FindChild(processId));
}

ProcessHandle OpenListedProcess(const ProcessEntry& entry, uint32_t access) {
    ProcessHandle process = OpenProcess(entry.processId, access);
    if (!process) return nullptr;
    // The pidfd holds on to one process: read after it was opened, a matching start time and name
    // show it is the listed one.
    if (StartTimeOf(entry.processId) == entry.startTime &&
        NameFromPosix(ListedName(entry.processId)) == entry.exeFile && StillTheSame(process))
        return process;
    CloseHandle(process);
    SetLastError(kErrorInvalidParameter);
    return nullptr;
}

void CloseHandle(ProcessHandle handle) {
    // The current process handle is one shared object, so closing it does nothing. Closing a
    // child's handle early is harmless to its collection, as the reaper holds the record and a
    // pidfd of its own.
    if (!handle || handle->current) return;
    if (handle->pidfd >= 0) ::close(handle->pidfd);
    delete handle;
}

uint32_t ProcessIdOf(ProcessHandle handle) {
    if (!handle) return 0;
    return handle->current ? static_cast<uint32_t>(getpid()) : handle->pid;
}

uint32_t ProcessAccessOf(ProcessHandle handle) { return handle ? handle->access : 0; }

bool TerminateProcess(ProcessHandle handle, uint32_t exitCode) {
    if (!HasRights(handle, kProcessTerminate)) return false;
    // Ends at once, without exit handlers or static destructors. The parent sees the low 8 bits of
    // the code.
    if (handle->current) _exit(static_cast<int>(exitCode));
    if (handle->child) {
        std::lock_guard<std::mutex> guard(handle->child->lock);
        // Stored before the signal goes out, so the reaper cannot publish the end while the code
        // is missing. The first request wins: after calls with 3 and then 5, the reported code is
        // 3.
        if (!handle->child->hasEnded && !handle->child->terminateRequested) {
            handle->child->terminateRequested = true;
            handle->child->terminateCode = exitCode;
        }
    }
    if (PidfdSignal(handle->pidfd, SIGKILL) != 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    return true;
}

WaitResult WaitForProcess(ProcessHandle handle, uint32_t milliseconds) {
    if (!handle || handle->current) {
        SetLastError(kErrorInvalidHandle);
        return WaitResult::kFailed;
    }
    // A child is waited for through its record, not its pidfd: the pidfd signals before the reaper
    // has stored the status, and GetExitCodeProcess could still answer kStillActive after a
    // successful wait.
    if (handle->child) {
        ChildRecord& record = *handle->child;
        std::unique_lock<std::mutex> guard(record.lock);
        if (milliseconds == kInfiniteWait)
            record.ended.wait(guard, [&] { return record.hasEnded; });
        else
            record.ended.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return record.hasEnded; });
        return record.hasEnded ? WaitResult::kSignaled : WaitResult::kTimeout;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int timeout = -1;
        if (milliseconds != kInfiniteWait) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The lower bound keeps a passed deadline from turning negative, which poll takes as
            // endless. The upper bound of 1073741824 ms, about 12 days, fits an int, and longer
            // waits go round the loop again.
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
        }
        pollfd entry{handle->pidfd, POLLIN, 0};
        const int ready = poll(&entry, 1, timeout);
        if (ready > 0) return WaitResult::kSignaled;
        // Time is up only when a poll with timeout 0 found nothing. A 20 ms wait may poll for 19
        // ms, as the remainder is rounded down, then compute 0 and poll once more before giving
        // up.
        if (ready == 0 && timeout == 0) return WaitResult::kTimeout;
        if (ready < 0 && errno != EINTR) {
            SetLastErrorFromErrno(errno);
            return WaitResult::kFailed;
        }
    }
}

bool GetExitCodeProcess(ProcessHandle handle, uint32_t& exitCode) {
    if (!handle || !handle->child) {
        SetLastError(handle ? kErrorNotSupported : kErrorInvalidHandle);
        return false;
    }
    ChildRecord& record = *handle->child;
    std::lock_guard<std::mutex> guard(record.lock);
    if (!record.hasEnded) {
        exitCode = kStillActive;
    } else if (!record.statusKnown) {
        SetLastError(kErrorNotFound);
        return false;
    } else if (record.status.si_code == CLD_EXITED) {
        exitCode = static_cast<uint32_t>(record.status.si_status);
    } else {
        const int signal = record.status.si_status;
        // A signal is reported as 128 plus its number: SIGSEGV (11) gives 139 and an outside
        // SIGKILL (9) gives 137. After TerminateProcess with code 7, the SIGKILL gives 7.
        exitCode = record.terminateRequested && signal == SIGKILL ? record.terminateCode : 128u + signal;
    }
    return true;
}

std::wstring GetProcessModulePath(ProcessHandle handle, size_t maxChars) {
    if (!HasRights(handle, kQueryRights)) return std::wstring();
    const std::string path = detail::ExecutablePathOf(ProcessIdOf(handle));
    if (path.empty() || !StillTheSame(handle)) {
        SetLastError(kErrorInvalidHandle);
        return std::wstring();
    }
    return CutToBuffer(FromPosixPath(path), maxChars);
}

std::wstring GetProcessImageFileName(ProcessHandle handle, size_t maxChars) {
    if (!HasRights(handle, kQueryRights)) return std::wstring();
    std::wstring path = NameFromPosix(detail::ExecutablePathOf(ProcessIdOf(handle)));
    if (path.empty() || !StillTheSame(handle)) {
        SetLastError(kErrorInvalidHandle);
        return std::wstring();
    }
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return CutToBuffer(path, maxChars);
}

bool TakeProcessSnapshot(std::vector<ProcessEntry>& entries) {
    entries.clear();
    DIR* proc = opendir("/proc");
    if (!proc) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    std::vector<uint32_t> ids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const unsigned long id = strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<uint32_t>(id));
    }
    closedir(proc);
    std::sort(ids.begin(), ids.end());
    for (const uint32_t id : ids) {
        const uint64_t startTime = StartTimeOf(id);
        const std::string name = ListedName(id);
        if (startTime == 0 || name.empty()) continue;  // it has ended
        entries.push_back(ProcessEntry{id, NameFromPosix(name), startTime});
    }
    if (SnapshotTakenHook()) SnapshotTakenHook()();
    return true;
}

uint32_t CreateProcess(const wchar_t* application, const std::wstring& commandLine, const wchar_t* folder,
                       bool /*hide*/, ProcessInformation& information) {
    const std::vector<std::wstring> arguments = SplitCommandLine(commandLine);
    const std::wstring program = application && *application ? std::wstring(application)
                                 : arguments.empty()          ? std::wstring()
                                                              : arguments.front();
    const std::string programPath = program.empty() ? std::string() : ToPosixPath(program);
    if (programPath.empty()) {
        SetLastError(program.empty() ? kErrorFileNotFound : kErrorPathNotFound);
        return GetLastError();
    }
    std::string workFolder;
    if (folder && *folder) {
        workFolder = ToPosixPath(folder);
        if (workFolder.empty() || !IsFolder(workFolder)) {
            SetLastError(kErrorDirectoryName);
            return kErrorDirectoryName;
        }
    }
    std::vector<std::string> argv;
    for (const std::wstring& argument : arguments) argv.push_back(NameToPosix(argument));
    if (argv.empty()) argv.push_back(programPath);
    std::vector<char*> argvPointers;
    for (std::string& argument : argv) argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!workFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workFolder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    // A bare name from the command line is looked up on PATH.
    const bool onPath = !(application && *application) && programPath.find('/') == std::string::npos;
    const int err = onPath ? SpawnFromPath(&child, programPath, &actions, &attributes, argvPointers.data())
                           : posix_spawn(&child, CallersPath(programPath).c_str(), &actions, &attributes,
                                         argvPointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        SetLastError(SpawnError(err));
        return GetLastError();
    }

    const uint32_t id = static_cast<uint32_t>(child);
    auto record = std::make_shared<ChildRecord>();
    // The id names the child unless it has ended and was collected already; its handles then
    // hold no pidfd and report that end.
    const int pidfd = PidfdOpen(id);
    const int threadFd = pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    const int openError = threadFd >= 0 ? 0 : errno;
    const bool collected = pidfd < 0 && openError == ESRCH;
    if (openError != 0 && !collected) kill(child, SIGKILL);
    if (!Collect(id, record) || (openError != 0 && !collected)) {
        if (pidfd >= 0) ::close(pidfd);
        if (threadFd >= 0) ::close(threadFd);
        if (openError != 0) SetLastErrorFromErrno(openError);
        return GetLastError();
    }
    information.process = NewHandle(id, pidfd, 0xFFFFFFFFu, record);
    information.thread = NewHandle(id, threadFd, 0xFFFFFFFFu, record);
    information.processId = id;
    information.threadId = id;
    return kErrorSuccess;
}

namespace detail {

std::string ExecutablePathOf(uint32_t processId) {
    const std::string link = ProcFile(processId, "exe");
    std::string path = ReadLink(link);
    const std::string deleted = " (deleted)";
    // Also returns an empty path from a failed ReadLink, as it is shorter than the suffix.
    if (path.size() <= deleted.size() || path.compare(path.size() - deleted.size(), deleted.size(), deleted) != 0)
        return path;
    // Added by the system, unless the file of that name is the executable itself.
    struct stat named{}, running{};
    // Following the link reaches the running file even after its name is gone. The same device and
    // inode under the full name mean that the file is really called "app (deleted)"; otherwise the
    // suffix is cut and "app" remains.
    if (stat(path.c_str(), &named) == 0 && stat(link.c_str(), &running) == 0 && named.st_dev == running.st_dev &&
        named.st_ino == running.st_ino)
        return path;
    path.resize(path.size() - deleted.size());
    return path;
}

bool CollectChild(uint32_t processId) { return Collect(processId, std::make_shared<ChildRecord>()); }

void SetSnapshotTakenHook(std::function<void()> hook) { SnapshotTakenHook() = std::move(hook); }
}  // namespace detail

std::wstring QuoteCommandLineArgument(const std::wstring& argument, bool force) {
    if (!force && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring quoted(1, L'"');
    size_t backslashes = 0;
    for (const wchar_t ch : argument) {
        if (ch == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote. One backslash and a quote become 1 * 2 + 1
        // = 3 backslashes and the quote, while the backslash in "a\b" stays single.
        quoted.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += ch;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

}  // namespace platform
