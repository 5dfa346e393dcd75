/*
 * Keeps a request's target, callback and user pointer until its result is handed to the main
 * thread.
 */
#include "qxvannic/nettools/NetToolTask.h"

CRefPtr<MainThreadTaskBase> MakeNetToolResultTask(NetToolCallback callback, int code, void* user,
                                                  const std::string& target, const std::string& result,
                                                  const std::vector<std::wstring>& lines) {
    return CRefPtr<MainThreadTaskBase>(new NetToolResultTask(callback, code, user, target, result, lines));
}

void CNetToolTask::SetRequest(const std::string& target, NetToolCallback callback, void* user) {
    m_strTarget = target;
    m_pCallback = callback;
    m_pUser = user;
}

// Reads the request fields on the worker without a lock, so SetRequest must be done before the
// task is queued.
void CNetToolTask::PostResult(int code, const std::string& result, const std::vector<std::wstring>& lines) const {
    callOnMainThreadImpl(&RunMainThreadTask, MakeNetToolResultTask(m_pCallback, code, m_pUser, m_strTarget, result, lines));
}
