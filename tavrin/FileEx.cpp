#include "tavrin/FileEx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/OpenFiles.h"

namespace {
// Must run right after the failed call, before anything else can change errno.
[[noreturn]] void ThrowErrno(const wchar_t* what) {
    const uint32_t code = platform::SetLastErrorFromErrno(errno);
    throw CFileExException(static_cast<int>(code), what);
}
}  // namespace

CFileEx::~CFileEx() {
    if (m_fd >= 0) platform::CloseDescriptor(m_fd);
}

int CFileEx::Open(const std::wstring& path, unsigned flags, CFileExException* error, void*) {
    if (m_fd >= 0) Close();
    const std::string posix = platform::ToPosixPath(path);
    int fd = -1;
    if (!posix.empty()) {
        int oflags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;  // never waits on a FIFO or device
        switch (flags & 3) {
        case modeWrite: oflags |= O_WRONLY; break;
        case modeReadWrite: oflags |= O_RDWR; break;
        default: oflags |= O_RDONLY; break;
        }
        if (flags & modeCreate) oflags |= O_CREAT | ((flags & modeNoTruncate) ? 0 : O_TRUNC);
        fd = platform::OpenDescriptor(AT_FDCWD, posix.c_str(), oflags, 0644);
        // ENXIO: a FIFO without a reader, opened to write.
        if (fd < 0) platform::SetLastErrorFromErrno(errno == ENXIO ? EACCES : errno);
    }
    if (fd < 0) {
        if (error) *error = CFileExException(static_cast<int>(platform::GetLastError()), L"open failed");
        return 0;
    }
    // Only regular files: a folder, FIFO or device is refused before anything reads from it.
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        platform::CloseDescriptor(fd);
        platform::SetLastError(platform::kErrorAccessDenied);
        if (error) *error = CFileExException(static_cast<int>(platform::kErrorAccessDenied), L"open failed");
        return 0;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    return 1;
}

uint64_t CFileEx::GetLength() const {
    struct stat st{};
    if (m_fd < 0) throw CFileExException(static_cast<int>(platform::kErrorInvalidHandle), L"file not open");
    if (fstat(m_fd, &st) != 0) ThrowErrno(L"fstat failed");
    return static_cast<uint64_t>(st.st_size);
}

// Loops over partial reads, so a result below count means the end of the file was reached. An
// interrupted read is repeated.
size_t CFileEx::Read(void* buffer, size_t count) {
    if (m_fd < 0) throw CFileExException(static_cast<int>(platform::kErrorInvalidHandle), L"file not open");
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(m_fd, static_cast<char*>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(L"read failed");
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void CFileEx::Write(const void* buffer, size_t count) {
    if (m_fd < 0) throw CFileExException(static_cast<int>(platform::kErrorInvalidHandle), L"file not open");
    size_t done = 0;
    while (done < count) {
        // The system may take only part of the data, so each round continues after the bytes
        // already written.
        const ssize_t n = ::write(m_fd, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(L"write failed");
        }
        done += static_cast<size_t>(n);
    }
}

void CFileEx::Close() {
    if (m_fd < 0) return;
    const int fd = m_fd;
    m_fd = -1;
    if (platform::CloseDescriptor(fd) != 0 && errno != EINTR) ThrowErrno(L"close failed");
}
