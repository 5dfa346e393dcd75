#include <gtest/gtest.h>

#include "qxvannic/CommonUtils.h"
#include "support/LogCapture.h"

using namespace CommonUtils;

// The comparison is case-sensitive and needs at least one character after "https", whatever it is:
// the bare word fails while "httpsx" passes.
TEST(UrlHelpers, IsHttpsLooksAtTheFirstFiveCharactersOnly) {
    const struct { const wchar_t* url; bool https; } cases[] = {
        {L"https", false}, {L"https:", true}, {L"httpsx", true}, {L"HTTPS://h1/", false}, {L"http://h1/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsHttps(c.url), c.https) << c.url;
}

// Reading starts after the scheme, if there is one, and stops at the first character that is not a
// letter, digit, dot or hyphen. An at sign or underscore therefore ends the result early.
TEST(UrlHelpers, DomainIsTheLeadingRunOfHostCharacters) {
    const struct { const wchar_t* url; const wchar_t* domain; } cases[] = {
        {L"https://a.b-c.example:444/x?y", L"a.b-c.example"}, {L"a.example/x", L"a.example"},
        {L"http://user@h1/", L"user"}, {L"http://my_h1/", L"my"}, {L"http://", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(DomainFromSimpleUrl(c.url), c.domain) << c.url;
}

// The first colon after the scheme counts even inside the path, so "/a:82" gives 82. A missing or
// zero number falls back to 443 for https and to 80 for everything else, ftp included.
TEST(UrlHelpers, PortComesFromTheFirstColonOrTheScheme) {
    const struct { const wchar_t* url; int port; } cases[] = {
        {L"https://h1/x", 443}, {L"http://h1:81/x", 81}, {L"http://h1:/x", 80}, {L"http://h1:0/x", 80},
        {L"https://h1/a:82", 82}, {L"h1:83", 83}, {L"ftp://h1/", 80},
    };
    for (const auto& c : cases) EXPECT_EQ(PortFromSimpleUrl(c.url), c.port) << c.url;
}

TEST(UrlHelpers, UriAndPrefix) {
    const struct { const wchar_t* url; const wchar_t* uri; } uris[] = {
        {L"http://h1/a/b?c=1", L"/a/b"}, {L"http://h1/a?x=/y", L"/a"}, {L"http://h1", L""},
        {L"http://h1?x=/y", L"/y"}, {L"a/b", L"/b"}, {L"", L""},
    };
    for (const auto& c : uris) EXPECT_EQ(UriFromSimpleUrl(c.url), c.uri) << c.url;
    // Keeps everything through the first slash after the scheme and adds the slash if there is
    // none, even behind a query. Without a scheme the result is empty.
    const struct { const wchar_t* url; const wchar_t* prefix; } prefixes[] = {
        {L"http://h1:81/a/b", L"http://h1:81/"}, {L"http://h1", L"http://h1/"},
        {L"http://h1?x", L"http://h1?x/"}, {L"h1/a", L""},
    };
    for (const auto& c : prefixes) EXPECT_EQ(RemoveSubUrl(c.url), c.prefix) << c.url;
}

TEST(UrlHelpers, RewritesDomainAndScheme) {
    // With whole false the scheme stays and the port is dropped along with the old host. With
    // whole true the replacement brings its own scheme, and its trailing slash is not doubled. A
    // URL without a slash after the host stays unchanged.
    const struct { const wchar_t* url; const wchar_t* domain; bool whole; const wchar_t* result; } cases[] = {
        {L"http://a.example:81/x/y", L"b.example", false, L"http://b.example/x/y"},
        {L"http://a.example/x", L"https://b.example/", true, L"https://b.example/x"},
        {L"http://a.example/x", L"https://b.example", true, L"https://b.example/x"},
        {L"http://a.example", L"b.example", false, L"http://a.example"},
    };
    for (const auto& c : cases) {
        std::wstring url = c.url;
        ReplaceUrlDomain(url, c.domain, c.whole);
        EXPECT_EQ(url, c.result) << c.url;
    }
    // Whatever stands before "://" is replaced, so ftp becomes https as well; without a scheme
    // nothing changes.
    std::wstring url = L"ftp://h1/x";
    ReplaceUrlWithHttps(url);
    EXPECT_EQ(url, L"https://h1/x");
    ReplaceUrlWithHttp(url);
    EXPECT_EQ(url, L"http://h1/x");
    url = L"h1/x";
    ReplaceUrlWithHttps(url);
    EXPECT_EQ(url, L"h1/x");
}

TEST(UrlHelpers, SortAndPruneLists) {
    std::vector<std::wstring> list = {L"http://u1", L"https://u2", L"http://u3", L"https://u4"};
    SortHttpList(list);
    // The https entries move to the front, and both groups keep their order: u2 before u4, u1
    // before u3.
    EXPECT_EQ(list, (std::vector<std::wstring>{L"https://u2", L"https://u4", L"http://u1", L"http://u3"}));
    list = {L"http://u1", L"http://u3"};
    SortHttpList(list);
    EXPECT_EQ(list, (std::vector<std::wstring>{L"http://u1", L"http://u3"}));

    LogCapture log;
    list = {L"http://u1", L"https://u2", L"http://u3"};
    RemoveHttpResource(list);
    EXPECT_EQ(list, (std::vector<std::wstring>{L"https://u2"}));
    // When no https entry exists the first http one is kept, so the caller still has a source to
    // try.
    list = {L"http://u1", L"http://u3"};
    RemoveHttpResource(list);
    EXPECT_EQ(list, (std::vector<std::wstring>{L"http://u1"}));
    EXPECT_TRUE(log.Contains(L"RemoveHttpResource 全部是http源，添加一个http源", L"CommonUtils"));
    list = {L"http://u1"};
    RemoveHttpResource(list);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(log.Contains(L"RemoveHttpResource size:0 1", L"CommonUtils"));
}

TEST(UrlHelpers, FileNameAndLiteralAddresses) {
    // The name is whatever follows the last slash, query included; no slash at all gives an empty
    // name.
    EXPECT_EQ(GetFilenameFromUrl(L"http://h1/d/f.zip?v=1"), L"f.zip?v=1");
    EXPECT_EQ(GetFilenameFromUrl(L"http://h1/d/"), L"");
    EXPECT_EQ(GetFilenameFromUrl(L"abc"), L"");
    // Any non-empty text made of digits and dots counts; number ranges and the count of parts play
    // no role. A colon rules out IPv6 addresses and attached ports.
    for (const wchar_t* yes : {L"10.0.0.1", L"...", L"999.1"}) EXPECT_TRUE(IsIpAddress(yes)) << yes;
    for (const wchar_t* no : {L"", L"::1", L"10.0.0.1:80"}) EXPECT_FALSE(IsIpAddress(no)) << no;
}

TEST(UrlHelpers, PasswordsAreLeftOutOfLoggedUrls) {
    const struct { const wchar_t* url; const wchar_t* logged; } cases[] = {
        {L"http://u:pw@h1:81/a", L"http://u:***@h1:81/a"}, {L"https://u:p:w@x@h1/", L"https://u:***@h1/"},
        {L"http://u@h1:81/a", L"http://u@h1:81/a"}, {L"http://h1:81/a@b:c", L"http://h1:81/a@b:c"},
        {L"http://h1/?q=a:b@c", L"http://h1/?q=a:b@c"}, {L"u:pw@h1/x", L"u:***@h1/x"},
        {L"http://:pw@h1#f", L"http://:***@h1#f"}, {L"/a:b@c", L"/a:b@c"}, {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlWithoutPassword(c.url), c.logged) << c.url;
}
