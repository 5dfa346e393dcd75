#include "CommonUtilsUrl.h"

#include <algorithm>

#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace CommonUtils {
namespace {

const wchar_t kSource[] = L"CommonUtils";
const std::wstring kSchemeSeparator = L"://";

bool IsHostChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L'.' || c == L'-';
}

// Offset of the text after "://", 0 when there is none.
size_t RestOffset(const std::wstring& url) {
    const size_t pos = url.find(kSchemeSeparator);
    return pos == std::wstring::npos ? 0 : pos + kSchemeSeparator.size();
}

// Every scheme other than https, and a missing one, falls back to 80.
int DefaultPort(const std::wstring& url) { return IsHttps(url) ? 443 : 80; }

void ReplaceScheme(std::wstring& url, const wchar_t* scheme) {
    const size_t pos = url.find(kSchemeSeparator);
    if (pos == std::wstring::npos) return;
    url = scheme + url.substr(pos + kSchemeSeparator.size());
}

}  // namespace

bool IsHttps(const std::wstring& url) { return url.size() > 5 && url.compare(0, 5, L"https") == 0; }

std::wstring DomainFromSimpleUrl(const std::wstring& url) {
    const size_t begin = RestOffset(url);
    size_t end = begin;
    while (end < url.size() && IsHostChar(url[end])) ++end;
    return url.substr(begin, end - begin);
}

int PortFromSimpleUrl(const std::wstring& url) {
    const size_t colon = url.find(L':', RestOffset(url));
    if (colon == std::wstring::npos) return DefaultPort(url);
    size_t end = colon + 1;
    while (end < url.size() && url[end] >= L'0' && url[end] <= L'9') ++end;
    const int port = CodeConversion::t2i(url.substr(colon + 1, end - colon - 1));
    return port == 0 ? DefaultPort(url) : port;
}

std::wstring UrlWithoutPassword(const std::wstring& url) {
    const size_t begin = RestOffset(url);
    const size_t authorityEnd = std::min(url.find_first_of(L"/?#", begin), url.size());
    const size_t at = url.rfind(L'@', authorityEnd);
    if (at == std::wstring::npos || at < begin || at >= authorityEnd) return url;
    const size_t colon = url.find(L':', begin);
    if (colon >= at) return url;
    return url.substr(0, colon + 1) + L"***" + url.substr(at);
}

std::wstring UriFromSimpleUrl(const std::wstring& url) {
    if (url.empty()) return L"";
    // Starting after the scheme keeps the two slashes of "://" from being taken as the path.
    const size_t slash = url.find(L'/', RestOffset(url));
    if (slash == std::wstring::npos) return L"";
    const size_t query = url.find(L'?', slash);
    return url.substr(slash, query == std::wstring::npos ? std::wstring::npos : query - slash);
}

std::wstring RemoveSubUrl(const std::wstring& url) {
    if (url.find(kSchemeSeparator) == std::wstring::npos) return L"";
    const size_t slash = url.find(L'/', RestOffset(url));
    if (slash == std::wstring::npos) return url + L"/";
    return url.substr(0, slash + 1);
}

void ReplaceUrlDomain(std::wstring& url, const std::wstring& newDomain, bool wholePrefix) {
    const size_t separator = url.find(kSchemeSeparator);
    if (separator == std::wstring::npos) return;
    size_t path = url.find(L'/', separator + kSchemeSeparator.size());
    if (path == std::wstring::npos) return;
    if (!newDomain.empty() && newDomain.back() == L'/') ++path;
    const std::wstring kept = url.substr(path);
    if (wholePrefix) {
        url = newDomain + kept;
    } else {
        url = url.substr(0, separator + kSchemeSeparator.size()) + newDomain + kept;
    }
}

void ReplaceUrlWithHttps(std::wstring& url) { ReplaceScheme(url, L"https://"); }

void ReplaceUrlWithHttp(std::wstring& url) { ReplaceScheme(url, L"http://"); }

void SortHttpList(std::vector<std::wstring>& urls) {
    std::vector<std::wstring> sorted;
    for (const auto& url : urls) {
        if (IsHttps(url)) sorted.push_back(url);
    }
    // Without any HTTPS URL the order would not change, so the list is left alone.
    if (sorted.empty()) return;
    for (const auto& url : urls) {
        if (!IsHttps(url)) sorted.push_back(url);
    }
    urls.swap(sorted);
}

void RemoveHttpResource(std::vector<std::wstring>& urls) {
    if (urls.size() <= 1) {
        QXLOG(0, kSource, L"RemoveHttpResource size:0 %d", static_cast<unsigned long long>(urls.size()));
        return;
    }
    // Copied before the swap below, after which urls no longer holds the former entries.
    const std::wstring first = urls.front();
    std::vector<std::wstring> kept;
    for (auto& url : urls) {
        if (IsHttps(url)) kept.push_back(std::move(url));
    }
    urls.swap(kept);
    if (urls.empty()) {
        QXLOG(0, kSource, L"RemoveHttpResource 全部是http源，添加一个http源");
        urls.push_back(first);
    }
}

std::wstring GetFilenameFromUrl(const std::wstring& url) {
    const size_t slash = url.rfind(L'/');
    // A URL that ends in a slash gives an empty name.
    return slash == std::wstring::npos ? L"" : url.substr(slash + 1);
}

bool IsIpAddress(const std::wstring& text) {
    if (text.empty()) return false;
    for (wchar_t c : text) {
        if (c != L'.' && (c < L'0' || c > L'9')) return false;
    }
    return true;
}

}  // namespace CommonUtils
