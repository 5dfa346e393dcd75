#pragma once

#include <string>
#include <vector>

#include "tavrin/Export.h"

// URL helpers over simple URLs: scheme "://" host [":" port] path ["?" query]. No decoding,
// no case folding, no validation.
namespace CommonUtils {

QXVANNIC_API bool IsHttps(const std::wstring& url);
// The longest run of host characters (ASCII letters, digits, '.', '-') after the scheme.
QXVANNIC_API std::wstring DomainFromSimpleUrl(const std::wstring& url);
// The digits after the first ':' after the scheme; 443 or 80 when there are none or they give 0.
QXVANNIC_API int PortFromSimpleUrl(const std::wstring& url);
// The path from the first '/' after the scheme up to the '?'.
QXVANNIC_API std::wstring UriFromSimpleUrl(const std::wstring& url);
// Scheme, "://", host and port, ending in '/'; "" without a scheme.
QXVANNIC_API std::wstring RemoveSubUrl(const std::wstring& url);
// Puts newDomain in place of the scheme-less host part (wholePrefix: newDomain carries its own
// scheme).
QXVANNIC_API void ReplaceUrlDomain(std::wstring& url, const std::wstring& newDomain, bool wholePrefix);
QXVANNIC_API void ReplaceUrlWithHttps(std::wstring& url);
QXVANNIC_API void ReplaceUrlWithHttp(std::wstring& url);
// Stable partition, HTTPS first.
QXVANNIC_API void SortHttpList(std::vector<std::wstring>& urls);
// Keeps the HTTPS URLs only; a list left empty gets its former first URL back.
QXVANNIC_API void RemoveHttpResource(std::vector<std::wstring>& urls);
QXVANNIC_API std::wstring GetFilenameFromUrl(const std::wstring& url);
// The URL for log lines: the password of a "user:password@" before the host reads "***".
QXVANNIC_API std::wstring UrlWithoutPassword(const std::wstring& url);
// Non-empty text of digits and dots only.
QXVANNIC_API bool IsIpAddress(const std::wstring& text);

}  // namespace CommonUtils
