#pragma once

#include <cstdint>

#include "tavrin/Export.h"

// Win32-style error codes, kept per thread.
namespace platform {

enum Win32Error : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidDrive = 15,
    kErrorCurrentDirectory = 16,
    kErrorNotSameDevice = 17,
    kErrorNoMoreFiles = 18,
    kErrorWriteProtect = 19,
    kErrorSharingViolation = 32,
    kErrorLockViolation = 33,
    kErrorHandleEof = 38,
    kErrorHandleDiskFull = 39,
    kErrorNotSupported = 50,
    kErrorBadNetPath = 53,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorCallNotImplemented = 120,
    kErrorInsufficientBuffer = 122,
    kErrorInvalidName = 123,
    kErrorDirNotEmpty = 145,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorFilenameExcedRange = 206,
    kErrorDirectory = 267,
    kErrorNotFound = 1168,
    kErrorCancelled = 1223,
    kErrorTimeout = 1460,
};

QXVANNIC_API uint32_t GetLastError();
QXVANNIC_API void SetLastError(uint32_t code);
// The Win32 code for an errno value.
QXVANNIC_API uint32_t Win32ErrorFromErrno(int err);
// Sets the last error from errno (or the given value) and returns the code.
QXVANNIC_API uint32_t SetLastErrorFromErrno(int err);

}  // namespace platform
