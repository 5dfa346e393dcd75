// Path strings: canonical form and taking paths apart.
#include <gtest/gtest.h>

#include <string>

#include "FileUtils.h"

namespace {

// One table row: an input and the exact text expected for it. The loops print the input, so a
// failure names its row.
struct PathCase {
    const wchar_t* input;
    const wchar_t* expected;
};

TEST(FileUtilsPath, FormatDirPathTable) {
    const PathCase cases[] = {
        {L"D:/a//b/", L"D:\\a\\b"},
        {L"D:\\", L"D:"},
        {L"\\\\srv\\share\\", L"\\srv\\share"},
        {L"D:\\a\\b\\..\\c", L"D:\\a\\c"},
        {L"D:\\a\\b\\..", L"D:\\a\\"},
        {L"D:\\a\\\\\\b", L"D:\\a\\b"},
        {L"D:\\a\\b\\..\\..\\c", L"D:\\c"},
        {L"", L""},
        {L"/", L""},
    };
    for (const PathCase& c : cases) EXPECT_EQ(FileUtils::FormatDirPath(c.input), c.expected) << c.input;
}

TEST(FileUtilsPath, FormatPathTable) {
    const PathCase cases[] = {
        {L"D:\\a\\b\\..\\c", L"D:\\a\\c"},
        {L"D:\\a\\b\\..", L"D:\\a\\"},
        {L"D:\\..\\x", L"D:\\..\\x"},
        {L"a\\..\\b", L"a\\..\\b"},
        {L"D:\\a\\\\..\\b", L"D:\\a\\\\..\\b"},
        // A component that starts with two dots is taken for a step; kept as it stands.
        {L"D:\\a\\..b\\c", L"D:\\\\c"},
        // An unresolvable step ends all resolving.
        {L"\\..\\a\\b\\..", L"\\..\\a\\b\\.."},
        {L"D:/a/../b", L"D:/a/../b"},
        {L"\\..", L"\\.."},
    };
    for (const PathCase& c : cases) EXPECT_EQ(FileUtils::FormatPath(c.input), c.expected) << c.input;
}

TEST(FileUtilsPath, GetDirPathTable) {
    const PathCase cases[] = {
        {L"D:\\a\\b.txt", L"D:\\a"}, {L"D:\\a\\", L"D:"}, {L"D:\\", L""},
        {L"b.txt", L""},             {L"", L""},          {L"D:/a/b/c.txt", L"D:\\a\\b"},
    };
    for (const PathCase& c : cases) EXPECT_EQ(FileUtils::GetDirPath(c.input), c.expected) << c.input;
}

TEST(FileUtilsPath, GetParentPathLevels) {
    // Each level cuts one component: first c.txt, then b.
    EXPECT_EQ(FileUtils::GetParentPath(L"D:\\a\\b\\c.txt", 2), L"D:\\a");
    EXPECT_EQ(FileUtils::GetParentPath(L"D:\\a\\b\\c.txt", 1), L"D:\\a\\b");
    // More levels than the path has give an empty string and no error.
    EXPECT_EQ(FileUtils::GetParentPath(L"D:\\a\\b\\c.txt", 5), L"");
    // Zero or fewer levels return the input untouched, so even the slashes stay.
    EXPECT_EQ(FileUtils::GetParentPath(L"D:/a/", 0), L"D:/a/");
    EXPECT_EQ(FileUtils::GetParentPath(L"D:/a/", -3), L"D:/a/");
}

TEST(FileUtilsPath, GetFileNameAndExtensions) {
    EXPECT_EQ(FileUtils::GetFileName(L"D:\\a\\Pic.JPG", false), L"Pic.JPG");
    // Only the extension is lowered; the name keeps its case.
    EXPECT_EQ(FileUtils::GetFileName(L"D:\\a\\Pic.JPG", true), L"Pic.jpg");
    EXPECT_EQ(FileUtils::GetFileName(L"name.txt", false), L"name.txt");
    EXPECT_EQ(FileUtils::GetFileName(L"D:/a/b/", false), L"b");

    // The last occurrence of the separator counts, and the result includes it.
    EXPECT_EQ(FileUtils::GetPathExt(L"a.b.txt", L"."), L".txt");
    EXPECT_EQ(FileUtils::GetPathExt(L"readme", L"."), L"");
    EXPECT_EQ(FileUtils::GetPathExt(L"D:\\a\\b", L"\\"), L"\\b");
    // An empty separator matches nothing: no extension is found here, and DelPathExt leaves the
    // name whole.
    EXPECT_EQ(FileUtils::GetPathExt(L"a.b", L""), L"");
    EXPECT_EQ(FileUtils::GetPathExt(L"x--y--z", L"--"), L"--z");
    EXPECT_EQ(FileUtils::DelPathExt(L"a.b.txt", L"."), L"a.b");
    EXPECT_EQ(FileUtils::DelPathExt(L"readme", L"."), L"readme");
    EXPECT_EQ(FileUtils::DelPathExt(L"a.b", L""), L"a.b");

    // Looks for the last dot in the whole path, even one in a folder name, and lowers everything
    // after it: ".Old\File" becomes ".old\file".
    EXPECT_EQ(FileUtils::PathExtToLower(L"D:\\Dir.Old\\File"), L"D:\\Dir.old\\file");
    EXPECT_EQ(FileUtils::PathExtToLower(L"D:\\Dir\\File.TXT"), L"D:\\Dir\\File.txt");
    EXPECT_EQ(FileUtils::PathExtToLower(L"NODOT"), L"NODOT");
}

TEST(FileUtilsPath, FullAndNetworkPaths) {
    // A colon in second place is enough: neither a separator after it nor a letter before it is
    // required.
    for (const wchar_t* full : {L"D:", L"D:x", L"\\\\srv\\x", L"D:\\a", L"1:"})
        EXPECT_TRUE(FileUtils::IsFullPath(full)) << full;
    // Two leading slashes don't count as the start of a network path; only backslashes do.
    for (const wchar_t* relative : {L"\\x", L"//srv/x", L"x", L""})
        EXPECT_FALSE(FileUtils::IsFullPath(relative)) << relative;
    EXPECT_TRUE(FileUtils::IsNetworkPath(L"\\\\"));
    EXPECT_FALSE(FileUtils::IsNetworkPath(L"\\"));
    EXPECT_FALSE(FileUtils::IsNetworkPath(L"//srv"));
}

TEST(FileUtilsPath, AddBacklashInPlace) {
    wchar_t buffer[16] = L"D:\\a";
    FileUtils::AddBacklash(buffer, true);
    EXPECT_STREQ(buffer, L"D:\\a\\");
    // Adding a second time changes nothing, so callers needn't check first.
    FileUtils::AddBacklash(buffer, true);
    EXPECT_STREQ(buffer, L"D:\\a\\");
    FileUtils::AddBacklash(buffer, false);
    EXPECT_STREQ(buffer, L"D:\\a");
    FileUtils::AddBacklash(buffer, false);
    EXPECT_STREQ(buffer, L"D:\\a");

    // Removing takes one separator a call, so a doubled one leaves one behind.
    wchar_t doubled[16] = L"D:\\a\\\\";
    FileUtils::AddBacklash(doubled, false);
    EXPECT_STREQ(doubled, L"D:\\a\\");

    // A slash at the end is not taken for a separator, so a backslash is added after it.
    wchar_t slash[16] = L"D:/a/";
    FileUtils::AddBacklash(slash, true);
    EXPECT_STREQ(slash, L"D:/a/\\");

    // There is room for one more character, so the empty result is a rule and not a lack of space.
    wchar_t empty[2] = L"";
    FileUtils::AddBacklash(empty, true);
    EXPECT_STREQ(empty, L"");
    FileUtils::AddBacklash(nullptr, true);
}

TEST(FileUtilsPath, PathAppendExWithinTheClassicLimit) {
    EXPECT_EQ(FileUtils::PathAppendEx(L"D:\\a", L"b.txt"), L"D:\\a\\b.txt");
    EXPECT_EQ(FileUtils::PathAppendEx(L"D:\\a\\", L"b.txt"), L"D:\\a\\b.txt");
    EXPECT_EQ(FileUtils::PathAppendEx(L"D:\\a", L"\\b"), L"D:\\a\\b");
    EXPECT_EQ(FileUtils::PathAppendEx(L"D:\\a", L""), L"D:\\a");
    EXPECT_EQ(FileUtils::PathAppendEx(L"", L"b"), L"b");

    // The result is canonical: steps resolved by name, never above the root; a full path replaces
    // the base.
    const struct {
        const wchar_t* base;
        const wchar_t* more;
        const wchar_t* combined;
    } cases[] = {
        {L"D:\\a\\b", L"..\\c", L"D:\\a\\c"},
        {L"D:\\a\\b", L".\\c\\.\\d", L"D:\\a\\b\\c\\d"},
        {L"D:\\a", L"..\\..\\..\\x", L"D:\\x"},
        {L"D:\\a\\b", L"..", L"D:\\a"},
        {L"D:\\a", L"..", L"D:\\"},
        {L"D:\\a\\..\\b", L"c", L"D:\\b\\c"},
        {L"D:\\a", L"c\\", L"D:\\a\\c\\"},
        {L"D:\\a", L"E:\\x", L"E:\\x"},
        {L"D:\\a", L"E:\\x\\..\\y", L"E:\\y"},
        {L"D:\\a", L"\\\\srv\\share\\x", L"\\\\srv\\share\\x"},
        {L"\\\\srv\\share", L"..\\..\\x", L"\\\\srv\\share\\x"},
        {L"\\\\srv", L"share", L"\\\\srv\\share"},
        {L"..\\a", L"b", L"\\a\\b"},
        {L"D:\\a..\\...", L"b", L"D:\\a..\\...\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileUtils::PathAppendEx(c.base, c.more), c.combined) << c.base << L" + " << c.more;

    // At and past 260 characters: never past the buffer.
    const std::wstring base(250, L'a');
    EXPECT_EQ(FileUtils::PathAppendEx(base, std::wstring(8, L'b')), base + L"\\" + std::wstring(8, L'b'));  // 259
    EXPECT_EQ(FileUtils::PathAppendEx(base, std::wstring(9, L'b')), base);                                  // 260
    EXPECT_EQ(FileUtils::PathAppendEx(std::wstring(259, L'a'), L""), std::wstring(259, L'a'));
    EXPECT_EQ(FileUtils::PathAppendEx(std::wstring(260, L'a'), L"b"), L"");
    EXPECT_EQ(FileUtils::PathAppendEx(std::wstring(5000, L'a'), std::wstring(5000, L'b')), L"");
}

}  // namespace
