#pragma once

#include <cstdint>

#include "tavrin/Export.h"

// Outcome of an HTTP task: one 64-bit value, the kind in the high half and the code in the
// low half (a signed code as its 32-bit two's complement). 0 is success.
enum HttpErrorKind {
    kHttpErrorOk = 0,
    kHttpErrorSys = 1,
    kHttpErrorCrt = 2,
    kHttpErrorUser = 3,
    kHttpErrorHttp = 4,
    kHttpErrorCurl = 5,
    kHttpErrorWebkit = 6,
    kHttpErrorDp = 7,
    kHttpErrorNet = 8,
};

constexpr int kHttpErrorKindCount = 9;
// Codes of kind "user" that the engine itself produces.
constexpr uint32_t kHttpUserIdleTimeout = 3002;
// A URL with a NUL byte or a header line with CR, LF or NUL: refused before anything is sent.
constexpr uint32_t kHttpUserUnsafeRequest = 3003;
constexpr uint32_t kHttpUserStartedTwice = 0xFFFFFFFFu;
// A start result with this low half is reported as success by the scheduler.
constexpr uint32_t kHttpStartDone = 2005;

inline uint64_t MakeHttpError(int kind, int code) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(kind)) << 32) | static_cast<uint32_t>(code);
}
inline int HttpErrorKindOf(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value >> 32)); }
inline int HttpErrorCodeOf(uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

// The kind names, index = kind: "ok", "sys", "crt", "user", "http", "curl", "webkit", "dp", "net".
QXVANNIC_API const wchar_t* const* error_type_str();
