#include "platform/OpenFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

struct FileIdHash {
    size_t operator()(const FileId& id) const {
        return std::hash<dev_t>()(id.first) * 31 + std::hash<ino_t>()(id.second);
    }
};

struct Entry {
    int connections = 0;
    std::vector<int> descriptors;  // the keeper first, then the parked ones
};

// Closes happen under the lock too: a file registered meanwhile would otherwise lose the locks
// its new connection takes before an earlier descriptor of it closes.
struct Registry {
    std::mutex lock;
    std::unordered_map<FileId, Entry, FileIdHash> files;
};

Registry& TheRegistry() {
    static auto* registry = new Registry();  // connections may close while the library unloads
    return *registry;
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
    ++entry.connections;
    entry.descriptors.push_back(keeper);
}

void RemoveDatabaseConnection(const FileId& id) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.files.find(id);
    if (it == r.files.end() || --it->second.connections > 0) return;
    for (int fd : it->second.descriptors) ::close(fd);
    r.files.erase(it);
}

bool IsDatabaseFileOpen(const FileId& id) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.files.count(id) != 0;
}

int CloseFile(int fd) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    struct stat st{};
    if (!r.files.empty() && fstat(fd, &st) == 0) {
        auto it = r.files.find({st.st_dev, st.st_ino});
        if (it != r.files.end()) {
            it->second.descriptors.push_back(fd);
            return 0;
        }
    }
    return ::close(fd);
}

}  // namespace platform
