// The URL helpers over any text.
#include "FuzzSupport.h"
#include "qxvannic/CommonUtilsUrl.h"
#include "tavrin/CodeConversion.h"

// Takes the text before the first newline as a URL and the rest as a domain, then runs the URL
// helpers over them. The only check is that RemoveHttpResource leaves something of a three-entry
// list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t cut = bytes.find('\n');
    std::wstring url = CodeConversion::utf82w(bytes.substr(0, cut));
    // Without a newline, the whole input is the URL and the domain is empty.
    const std::wstring domain = cut == std::string::npos ? L"" : CodeConversion::utf82w(bytes.substr(cut + 1));

    CommonUtils::IsHttps(url);
    CommonUtils::DomainFromSimpleUrl(url);
    CommonUtils::PortFromSimpleUrl(url);
    CommonUtils::UriFromSimpleUrl(url);
    CommonUtils::RemoveSubUrl(url);
    CommonUtils::GetFilenameFromUrl(url);
    CommonUtils::IsIpAddress(url);
    std::vector<std::wstring> list{url, domain, url + domain};
    CommonUtils::SortHttpList(list);
    CommonUtils::RemoveHttpResource(list);
    FUZZ_CHECK(!list.empty());
    for (bool whole : {false, true}) {
        // A fresh copy for each mode, so the second does not start from the first one's result.
        std::wstring replaced = url;
        CommonUtils::ReplaceUrlDomain(replaced, domain, whole);
    }
    CommonUtils::ReplaceUrlWithHttps(url);
    CommonUtils::ReplaceUrlWithHttp(url);
    return 0;
}
