#include "platform/OpenFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

struct FileIdHash {
    size_t operator()(const FileId& id) const {
        return std::hash<dev_t>()(id.first) * 31 + std::hash<ino_t>()(id.second);
    }
};

struct Entry {
    int connections = 0;
    int keeper = -1;
    std::vector<int> parked;
};

// Closes happen under the lock too: a file registered meanwhile would otherwise lose the locks
// its new connection takes before an earlier descriptor of it closes.
struct Registry {
    std::mutex lock;
    std::unordered_map<FileId, Entry, FileIdHash> files;
};

Registry& TheRegistry() {
    static auto* registry = tavrin::FreedLast(new Registry());  // connections may close while the library unloads
    return *registry;
}

bool IsRegistryEmpty() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.files.empty();
}

// A parked descriptor of the file id, of the access mode of flags, taken out of the parking; -1
// when there is none.
int TakeParked(const FileId& id, int flags) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.files.find(id);
    if (it == r.files.end()) return -1;
    std::vector<int>& parked = it->second.parked;
    for (auto fd = parked.begin(); fd != parked.end(); ++fd) {
        const int status = fcntl(*fd, F_GETFL);
        if ((status & O_ACCMODE) != (flags & O_ACCMODE) || lseek(*fd, 0, SEEK_SET) != 0) continue;
        fcntl(*fd, F_SETFL, (status & ~O_NONBLOCK) | (flags & O_NONBLOCK));
        const int taken = *fd;
        parked.erase(fd);
        return taken;
    }
    return -1;
}

}  // namespace

bool AddDatabaseConnection(const FileId& id) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.files.find(id);
    if (it == r.files.end()) return false;
    ++it->second.connections;
    return true;
}

void RegisterDatabaseFile(const FileId& id, int keeper) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    Entry& entry = r.files[id];
    entry.connections = 1;
    entry.keeper = keeper;
}

void RemoveDatabaseConnection(const FileId& id) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.files.find(id);
    if (it == r.files.end() || --it->second.connections > 0) return;
    ::close(it->second.keeper);
    for (int fd : it->second.parked) ::close(fd);
    r.files.erase(it);
}

bool IsDatabaseFileOpen(const FileId& id) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.files.count(id) != 0;
}

int OpenDescriptor(int dir, const char* name, int flags, mode_t mode) {
    struct stat st{};
    if (!(flags & (O_CREAT | O_TRUNC | O_EXCL)) && !IsRegistryEmpty() &&
        fstatat(dir, name, &st, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
        const int parked = TakeParked({st.st_dev, st.st_ino}, flags);
        if (parked >= 0) return parked;
    }
    return ::openat(dir, name, flags, mode);
}

int CloseDescriptor(int fd) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    struct stat st{};
    if (!r.files.empty() && fstat(fd, &st) == 0) {
        auto it = r.files.find({st.st_dev, st.st_ino});
        if (it != r.files.end()) {
            it->second.parked.push_back(fd);
            return 0;
        }
    }
    return ::close(fd);
}

}  // namespace platform
