#include "support/RecorderVfs.h"

#include <sqlite3.h>

#include <cstring>
#include <new>

namespace {

// The file methods receive only a sqlite3_file, so they find the recorder here.
RecorderVfs* g_recorder = nullptr;

struct RecorderFile {
    sqlite3_file base;
    sqlite3_file* inner;
    std::string* name;
    bool readOnly;
};

// Rounds up to a multiple of 16 to keep the inner file object aligned. With 8-byte pointers the
// struct takes 24 bytes, and (24 + 15) & ~15 gives 32.
constexpr int kInnerOffset = (sizeof(RecorderFile) + 15) & ~15;

bool EndsWith(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

RecorderFile* Self(sqlite3_file* f) { return reinterpret_cast<RecorderFile*>(f); }
sqlite3_file* Inner(sqlite3_file* f) { return Self(f)->inner; }

int Close(sqlite3_file* f) {
    const int rc = Inner(f)->pMethods->xClose(Inner(f));
    delete Self(f)->name;
    return rc;
}
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    const int rc = Inner(f)->pMethods->xRead(Inner(f), b, n, o);
    if (Self(f)->readOnly) g_recorder->AfterReadOnlyRead(*Self(f)->name);
    return rc;
}
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    const int fault = g_recorder->BeforeWrite(*Self(f)->name);
    if (fault != SQLITE_OK) return fault;
    g_recorder->Record(*Self(f)->name, b, n);
    return Inner(f)->pMethods->xWrite(Inner(f), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return Inner(f)->pMethods->xTruncate(Inner(f), s); }
int Sync(sqlite3_file* f, int flags) {
    const int fault = g_recorder->BeforeSync(*Self(f)->name);
    return fault != SQLITE_OK ? fault : Inner(f)->pMethods->xSync(Inner(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return Inner(f)->pMethods->xFileSize(Inner(f), s); }
int Lock(sqlite3_file* f, int l) { return Inner(f)->pMethods->xLock(Inner(f), l); }
int Unlock(sqlite3_file* f, int l) { return Inner(f)->pMethods->xUnlock(Inner(f), l); }
int CheckReserved(sqlite3_file* f, int* r) { return Inner(f)->pMethods->xCheckReservedLock(Inner(f), r); }
int Control(sqlite3_file* f, int op, void* a) { return Inner(f)->pMethods->xFileControl(Inner(f), op, a); }
int SectorSize(sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); }
int Device(sqlite3_file* f) { return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f)); }

// Version 1 ends before the shared-memory methods, hence the null entries; SQLite then allows WAL
// mode only with exclusive locking.
const sqlite3_io_methods kMethods = {1,     Close,         Read,    Write,      Truncate, Sync,
                                     FileSize, Lock,       Unlock,  CheckReserved, Control, SectorSize,
                                     Device, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

sqlite3_vfs* InnerVfs(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

int Open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* self = Self(f);
    self->base.pMethods = nullptr;
    self->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kInnerOffset);
    const int rc = InnerVfs(v)->xOpen(InnerVfs(v), name, self->inner, flags, out);
    if (rc != SQLITE_OK) return rc;
    self->name = new std::string(name ? name : "");
    self->readOnly = (flags & SQLITE_OPEN_READONLY) != 0;
    self->base.pMethods = &kMethods;
    return SQLITE_OK;
}
int Delete(sqlite3_vfs* v, const char* n, int s) { return InnerVfs(v)->xDelete(InnerVfs(v), n, s); }
int Access(sqlite3_vfs* v, const char* n, int fl, int* o) { return InnerVfs(v)->xAccess(InnerVfs(v), n, fl, o); }
int FullPath(sqlite3_vfs* v, const char* n, int k, char* o) { return InnerVfs(v)->xFullPathname(InnerVfs(v), n, k, o); }
int Random(sqlite3_vfs* v, int n, char* o) { return InnerVfs(v)->xRandomness(InnerVfs(v), n, o); }
int SleepUs(sqlite3_vfs* v, int us) { return InnerVfs(v)->xSleep(InnerVfs(v), us); }
int Now(sqlite3_vfs* v, double* o) { return InnerVfs(v)->xCurrentTime(InnerVfs(v), o); }
int LastError(sqlite3_vfs* v, int n, char* o) { return InnerVfs(v)->xGetLastError(InnerVfs(v), n, o); }
int Now64(sqlite3_vfs* v, sqlite3_int64* o) { return InnerVfs(v)->xCurrentTimeInt64(InnerVfs(v), o); }

}  // namespace

RecorderVfs::RecorderVfs() : m_inner(sqlite3_vfs_find(nullptr)), m_vfs(new sqlite3_vfs()) {
    g_recorder = this;
    sqlite3_vfs& v = *m_vfs;
    // Version 2 is the one that adds xCurrentTimeInt64.
    v.iVersion = 2;
    // SQLite allocates this many bytes per file: the wrapper with its padding, then the room the
    // inner VFS needs for its own object.
    v.szOsFile = kInnerOffset + m_inner->szOsFile;
    v.mxPathname = m_inner->mxPathname;
    v.zName = "recorder";
    v.pAppData = m_inner;
    v.xOpen = Open;
    v.xDelete = Delete;
    v.xAccess = Access;
    v.xFullPathname = FullPath;
    v.xRandomness = Random;
    v.xSleep = SleepUs;
    v.xCurrentTime = Now;
    v.xGetLastError = LastError;
    v.xCurrentTimeInt64 = Now64;
    // The 1 makes it the default, so databases opened without naming a VFS pass through it.
    sqlite3_vfs_register(m_vfs, 1);
}

RecorderVfs::~RecorderVfs() {
    // Unregistering comes before the delete because SQLite keeps the pointer; the system's VFS is
    // then made the default again.
    sqlite3_vfs_unregister(m_vfs);
    sqlite3_vfs_register(m_inner, 1);
    delete m_vfs;
    g_recorder = nullptr;
}

std::map<std::string, std::string> RecorderVfs::Written() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_written;
}

bool RecorderVfs::AnyFileContains(const std::string& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& [name, bytes] : m_written) {
        if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
}

size_t RecorderVfs::FilesWritten() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_written.size();
}

void RecorderVfs::Set(Fault& fault, const std::string& suffix, std::function<int(int)> call) {
    std::lock_guard<std::mutex> guard(m_lock);
    fault.suffix = suffix;
    fault.call = std::move(call);
    fault.count = 0;
}

void RecorderVfs::SetWriteFault(const std::string& suffix, std::function<int(int)> fault) {
    Set(m_writeFault, suffix, std::move(fault));
}

void RecorderVfs::SetSyncFault(const std::string& suffix, std::function<int(int)> fault) {
    Set(m_syncFault, suffix, std::move(fault));
}

// With a null function BeforeWrite lets every write through.
void RecorderVfs::ClearWriteFault() { SetWriteFault("", nullptr); }

void RecorderVfs::SetReadOnlyReadHook(const std::string& suffix, std::function<void(int)> hook) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_readSuffix = suffix;
    m_readHook = std::move(hook);
    m_readCount = 0;
}

void RecorderVfs::AfterReadOnlyRead(const std::string& name) {
    std::function<void(int)> hook;
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_readHook || !EndsWith(name, m_readSuffix)) return;
        count = ++m_readCount;
        hook = m_readHook;
    }
    hook(count);
}

int RecorderVfs::Next(Fault& fault, const std::string& name) {
    std::function<int(int)> call;
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!fault.call || !EndsWith(name, fault.suffix)) return SQLITE_OK;
        count = ++fault.count;
        call = fault.call;
    }
    return call(count);
}

int RecorderVfs::BeforeWrite(const std::string& name) { return Next(m_writeFault, name); }

int RecorderVfs::BeforeSync(const std::string& name) { return Next(m_syncFault, name); }

void RecorderVfs::Record(const std::string& name, const void* data, int amt) {
    // Bytes are appended in the order of writing, without their offset, so content overwritten
    // later in the file remains findable here.
    std::lock_guard<std::mutex> guard(m_lock);
    m_written[name].append(static_cast<const char*>(data), size_t(amt));
}
