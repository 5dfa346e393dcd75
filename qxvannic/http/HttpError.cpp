/*
 * Holds the kind names in HttpErrorKind order, so the index gives the name.
 */
#include "qxvannic/http/HttpError.h"

namespace {
const wchar_t* const kKindNames[kHttpErrorKindCount] = {
    L"ok", L"sys", L"crt", L"user", L"http", L"curl", L"webkit", L"dp", L"net",
};
}

const wchar_t* const* error_type_str() { return kKindNames; }
