#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

struct sqlite3_vfs;

// A default SQLite VFS over the system's for tests: it keeps every byte written to every
// file (also files deleted since) and can fail or stop at a chosen write.
class RecorderVfs {
public:
    RecorderVfs();  // registers itself as the default VFS
    ~RecorderVfs();
    RecorderVfs(const RecorderVfs&) = delete;
    RecorderVfs& operator=(const RecorderVfs&) = delete;

    // Everything written, by file name ("" for files without a name).
    std::map<std::string, std::string> Written() const;
    // True when the text occurs in the bytes written to any file.
    bool AnyFileContains(const std::string& text) const;
    size_t FilesWritten() const;

    // Calls fault before each write to a file whose name ends with suffix; a non-zero result
    // fails that write with it. The argument counts those writes from 1.
    void SetWriteFault(const std::string& suffix, std::function<int(int)> fault);
    void ClearWriteFault();
    // The same for syncs, counted on their own.
    void SetSyncFault(const std::string& suffix, std::function<int(int)> fault);
    // Calls hook after each read of a file opened read-only whose name ends with suffix; the
    // argument counts those reads from 1. An empty hook clears it.
    void SetReadOnlyReadHook(const std::string& suffix, std::function<void(int)> hook);

    // Used by the file methods.
    int BeforeWrite(const std::string& name);
    int BeforeSync(const std::string& name);
    void AfterReadOnlyRead(const std::string& name);
    void Record(const std::string& name, const void* data, int amt);
    sqlite3_vfs* inner() const { return m_inner; }

private:
    struct Fault {
        std::string suffix;
        std::function<int(int)> call;
        int count = 0;
    };
    void Set(Fault& fault, const std::string& suffix, std::function<int(int)> call);
    int Next(Fault& fault, const std::string& name);

    sqlite3_vfs* m_inner;
    sqlite3_vfs* m_vfs;
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_written;
    Fault m_writeFault;
    Fault m_syncFault;
    std::string m_readSuffix;
    std::function<void(int)> m_readHook;
    int m_readCount = 0;
};
