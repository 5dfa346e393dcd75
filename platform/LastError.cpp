/*
 * Stores an error code separately for each thread and translates errno values into Win32 codes.
 * SetLastErrorFromErrno joins the two, so a failing system call can be recorded in one step.
 */
#include "platform/LastError.h"

#include <cerrno>

namespace platform {
namespace {
thread_local uint32_t t_lastError = kErrorSuccess;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t Win32ErrorFromErrno(int err) {
    switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EXDEV: return kErrorNotSameDevice;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    // The same value as EAGAIN on Linux, so a non-blocking call that would have to wait gives 33,
    // while EBUSY above gives 32.
    case EWOULDBLOCK: return kErrorLockViolation;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ETIMEDOUT: return kErrorTimeout;
    case ENOSYS:
    case EOPNOTSUPP: return kErrorNotSupported;
    case ELOOP: return kErrorInvalidName;
    // An errno without its own case gives 1, never success.
    default: return kErrorInvalidFunction;
    }
}

// Stores and returns the same code: ENOENT gives 2 in both places.
uint32_t SetLastErrorFromErrno(int err) {
    t_lastError = Win32ErrorFromErrno(err);
    return t_lastError;
}

}  // namespace platform
