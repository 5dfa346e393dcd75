/*
 * Forks a child that opens the file, reports the result through one pipe and then blocks on a
 * second one until the parent closes it.
 */
#include "support/FileHolder.h"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/LastError.h"

FileHolder::FileHolder(const std::wstring& path, uint32_t access, uint32_t share) {
    int status[2], release[2];
    if (pipe(status) != 0) return;
    if (pipe(release) != 0) {
        close(status[0]);
        close(status[1]);
        return;
    }
    m_child = fork();
    if (m_child == 0) {
        close(status[0]);
        // Without this close the child's own write end would keep its read below from ever ending.
        close(release[1]);
        platform::FileHandle file = platform::OpenFile(path, access, share, platform::Disposition::kOpenExisting);
        // The top bit tells a failure from success even when the error is 0; error 32 travels as
        // 0x80000020.
        const uint32_t reply = file.IsValid() ? 0 : (platform::GetLastError() | 0x80000000u);
        if (write(status[1], &reply, sizeof reply) != sizeof reply) _exit(1);
        char byte;
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    // With this end closed, a child that dies without reporting gives end of file, not a hang.
    close(status[1]);
    close(release[0]);
    m_release = release[1];
    uint32_t reply = 0x80000000u;
    if (m_child > 0 && read(status[0], &reply, sizeof reply) == sizeof reply) {
        m_opened = reply == 0;
        m_error = reply & 0x7FFFFFFFu;
    }
    close(status[0]);
}

FileHolder::~FileHolder() {
    if (m_release >= 0) close(m_release);
    if (m_child > 0) waitpid(m_child, nullptr, 0);
}
