#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tavrin/Export.h"
#include "tavrin/MainThreadTask.h"

// The result of one diagnostic task, on the main thread: a code, the caller's pointer, the
// target, a result text and the output lines.
typedef void (*NetToolCallback)(int code, void* user, const std::string& target, const std::string& result,
                                const std::vector<std::wstring>& lines);

// Runs callback(code, user, target, result, lines) on the main thread.
typedef MainThreadTask5<int, int, void*, void*, std::string, const std::string&, std::string, const std::string&,
                        std::vector<std::wstring>, const std::vector<std::wstring>&>
    NetToolResultTask;

QXVANNIC_API CRefPtr<MainThreadTaskBase> MakeNetToolResultTask(NetToolCallback callback, int code, void* user,
                                                               const std::string& target, const std::string& result,
                                                               const std::vector<std::wstring>& lines);

// One request to the diagnostic worker. RunTask runs on the worker; CancelTask may come from
// any thread while the task waits or runs: it sets the flag and wakes the running task, which
// then ends soon and closes its own sockets.
class QXVANNIC_API CNetToolTask {
public:
    CNetToolTask() = default;
    virtual ~CNetToolTask() = default;
    CNetToolTask(const CNetToolTask&) = delete;
    CNetToolTask& operator=(const CNetToolTask&) = delete;

    virtual void RunTask() = 0;
    virtual void CancelTask() = 0;

    void SetRequest(const std::string& target, NetToolCallback callback, void* user);
    bool IsCancelled() const { return m_bCancelled.load(std::memory_order_acquire); }

protected:
    void MarkCancelled() { m_bCancelled.store(true, std::memory_order_release); }
    // Posts the result to the main thread with this task's callback, user and target.
    void PostResult(int code, const std::string& result, const std::vector<std::wstring>& lines) const;

    std::string m_strTarget;
    std::atomic<bool> m_bCancelled{false};
    NetToolCallback m_pCallback = nullptr;
    void* m_pUser = nullptr;
};
