#include "qxvannic/IniParser.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace {

// The byte order mark of little-endian UTF-16, low byte first.
const std::string kMark = "\xFF\xFE";

// Adds no mark, so a test that wants one puts kMark in front.
std::string Utf16(const std::wstring& text) { return CodeConversion::w2utf16le(text); }

std::string Utf16be(const std::wstring& text) {
    std::string bytes = Utf16(text);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// GoogleTest builds a new fixture for each test, so files and log lines do not carry over. Path
// and PosixPath lead to the same file under the same name: the parser gets the first, direct file
// access uses the second.
class Ini : public testing::Test {
protected:
    std::wstring Path(const char* name) const { return drive.Path(CodeConversion::utf82w(name)); }
    void WriteIni(const char* name, const std::string& bytes) const { WriteFileBytes(drive.PosixPath(name), bytes); }

    TempDrive drive;
    LogCapture log;
};

struct EncodingCase {
    const char* what;
    std::string bytes;
    bool opened;
    std::wstring value;  // of [s] k
};

TEST_F(Ini, ReadsUtf16OfEitherByteOrderAndAnyLineEnd) {
    const EncodingCase cases[] = {
        {"with mark", kMark + Utf16(L"[s]\r\nk=v\r\n"), true, L"v"},
        {"without mark", Utf16(L"[s]\r\nk=v\r\n"), true, L"v"},
        {"surrogate pair", kMark + Utf16(L"[s]\nk=😀 ok\n"), true, L"😀 ok"},
        {"odd trailing byte ignored", kMark + Utf16(L"[s]\nk=v") + "x", true, L"v"},
        {"big-endian with mark", "\xFE\xFF" + Utf16be(L"[s]\r\nk=\u00E4\r\n"), true, L"\u00E4"},
        {"CR line ends", kMark + Utf16(L"[s]\rk=v\r[t]\rk=w\r"), true, L"v"},
        {"one byte", "x", false, L"none"},
        {"only the mark", kMark, false, L"none"},
    };
    for (const EncodingCase& c : cases) {
        WriteIni("enc.ini", c.bytes);
        CIniParser ini;
        EXPECT_EQ(ini.Open(Path("enc.ini")), c.opened) << c.what;
        EXPECT_EQ(ini.GetValue(L"s", L"k", L"none"), c.value) << c.what;
    }
    EXPECT_FALSE(log.Contains(L"empty")) << "empty content is refused without a line";
}

// A line is split at its first "=", so "a=b=c" gives key "a" and value "b=c". Only "#" starts a
// comment; a line with ";" is an ordinary key. Lines lacking a key, a value or the "=" are not
// stored. Keys and values are trimmed, section names are not, and both kinds of name ignore case.
// A repeated key keeps its first value, a repeated section is continued, and "[]" leads back to
// the unnamed section of the lines at the top.
TEST_F(Ini, ParseRules) {
    CIniParser ini;
    ASSERT_TRUE(ini.ParseContent(L"top=level\r\n"
                                 L"; semicolon = a key\r\n"
                                 L"#comment=skipped\r\n"
                                 L"x\r\n"
                                 L"[Net]\r\n"
                                 L"  MixedKey   =   value with trailing   \r\n"
                                 L"Dup=first\n"
                                 L"dup=second\n"
                                 L"a=b=c\n"
                                 L"=novalue\n"
                                 L"nokey=\n"
                                 L"noequals\n"
                                 L"[ Spaced ]\n"
                                 L"k=v\n"
                                 L"[net]\n"
                                 L"merged=yes\n"
                                 L"[]\n"
                                 L"e=empty-named\n"));
    struct Lookup {
        std::wstring section, key, expected;
    };
    // "?" is the default handed to GetValue, so expecting it means that nothing is stored under
    // that name. The look-up ignores case but does not trim: " mixedkey" misses the key that
    // "MIXEDKEY" finds.
    const Lookup lookups[] = {
        {L"", L"top", L"level"},
        {L"", L"; semicolon", L"a key"},
        {L"", L"#comment", L"?"},
        {L"", L"e", L"empty-named"},
        {L"NET", L"MIXEDKEY", L"value with trailing"},
        {L"net", L"dup", L"first"},
        {L"net", L"a", L"b=c"},
        {L"net", L"", L"?"},
        {L"net", L"nokey", L"?"},
        {L"net", L"merged", L"yes"},
        {L" spaced ", L"k", L"v"},
        {L"spaced", L"k", L"?"},
        {L"net", L" mixedkey", L"?"},
        {L"missing", L"k", L"?"},
    };
    for (const Lookup& l : lookups) {
        EXPECT_EQ(ini.GetValue(l.section, l.key, L"?"), l.expected) << "[" << l.section << "] " << l.key;
    }
    EXPECT_EQ(ini.GetValue(L"net", L"missing", L""), L"");

    // The names are appended to what the vector already holds. They come sorted and in lower case,
    // not in the order of the text: " spaced " stands before "net" although [Net] was read first.
    std::vector<std::wstring> sections{L"kept"};
    ini.GetAllSection(sections);
    EXPECT_EQ(sections, (std::vector<std::wstring>{L"kept", L"", L" spaced ", L"net"}));
}

// Content is refused when it leaves nothing to store. Only content that had some text gets the log
// line; empty content is refused silently.
TEST_F(Ini, ContentWithoutSectionsIsRefusedWithALine) {
    CIniParser ini;
    EXPECT_FALSE(ini.ParseContent(L""));
    EXPECT_FALSE(log.Contains(L"empty"));
    EXPECT_FALSE(ini.ParseContent(L"# only a comment\r\nnoequals\r\n"));
    EXPECT_TRUE(log.Contains(L"empty", L"IniParser"));
}

TEST_F(Ini, OpenFailuresAreLogged) {
    struct Case {
        std::wstring path;
        std::wstring line;
    };
    std::vector<Case> cases = {
        {L"", L"Open Failed! empty filePath"},
        {Path("missing.ini"), L"Open Failed! filePath not exist " + Path("missing.ini")},
    };
    // Refused at once, without waiting for a writer or reading without end.
    for (const SpecialFile kind : kSpecialFiles) {
        const std::string name = std::string(SpecialFileName(kind)) + ".ini";
        MakeSpecialFile(kind, drive.PosixPath(name));
        cases.push_back({Path(name.c_str()), L"Open Failed! filePath:" + Path(name.c_str()) + L", err:5"});
    }
    for (const Case& c : cases) {
        CIniParser ini;
        EXPECT_FALSE(ini.Open(c.path));
        EXPECT_TRUE(log.Contains(c.line, L"IniParser")) << c.line;
    }
    // Checked over all records at the end, so one line of another level in any of the cases fails
    // the test.
    for (const LogRecord& r : log.Records()) EXPECT_EQ(r.level, 2);
}

// A file too large for the memory the host may use is refused, for reading and for writing,
// not thrown at the host.
TEST_F(Ini, AFileTooLargeForMemoryIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
    WriteIni("large.ini", kMark + Utf16(L"[s]\nk=v\n"));
    ASSERT_EQ(truncate(drive.PosixPath("large.ini").c_str(), 300LL << 20), 0);  // 300 MB, sparse
    const std::wstring path = Path("large.ini");
    const auto open = [&path] {
        const rlimit limit{1LL << 30, 1LL << 30};  // 1 GB of address space
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(1);
        CIniParser ini;
        const bool opened = ini.Open(path);
        _exit(opened || ini.SetValue(L"s", L"k", L"w") ? 2 : 0);
    };
    EXPECT_EXIT(open(), ::testing::ExitedWithCode(0), "");
}

// The second file only adds what the first did not have: "k" keeps its value from a.ini, and
// "only" comes in from b.ini.
TEST_F(Ini, OpenMergesAndCopiesAreIndependent) {
    WriteIni("a.ini", kMark + Utf16(L"[s]\r\nk=from a\r\n"));
    WriteIni("b.ini", kMark + Utf16(L"[s]\r\nk=from b\r\nonly=b\r\n"));
    CIniParser ini;
    ASSERT_TRUE(ini.Open(Path("a.ini")));
    ASSERT_TRUE(ini.Open(Path("b.ini")));
    EXPECT_EQ(ini.GetValue(L"s", L"k", L""), L"from a");
    EXPECT_EQ(ini.GetValue(L"s", L"only", L""), L"b");

    CIniParser copy = ini;
    ASSERT_TRUE(copy.SetValue(L"s", L"k", L"copy"));
    EXPECT_EQ(ini.GetValue(L"s", L"k", L""), L"from a");
    EXPECT_EQ(copy.GetValue(L"s", L"k", L""), L"copy");
}

// A change must replace the existing line even if the case differs. If "HOST" were added as a
// second line below "Host=old", the fresh parser would still answer "old", because the first of
// two equal keys counts.
TEST_F(Ini, SetValueWritesThroughAndAFreshReaderSeesIt) {
    WriteIni("app.ini", kMark + Utf16(L"[Net]\r\nHost=old\r\n[UI]\r\nwidth=1\r\n"));
    CIniParser ini;
    ASSERT_TRUE(ini.Open(Path("app.ini")));
    ASSERT_TRUE(ini.SetValue(L"NET", L"HOST", L"new"));
    ASSERT_TRUE(ini.SetValue(L" Net ", L" Port ", L"81"));
    ASSERT_TRUE(ini.SetValue(L"Log", L"level", L"中文"));
    EXPECT_EQ(ini.GetValue(L"net", L"host", L""), L"new");
    EXPECT_EQ(ini.GetValue(L"net", L"port", L""), L"81") << "names lower-cased, then trimmed";

    CIniParser fresh;
    ASSERT_TRUE(fresh.Open(Path("app.ini")));
    EXPECT_EQ(fresh.GetValue(L"net", L"host", L""), L"new");
    EXPECT_EQ(fresh.GetValue(L"net", L"port", L""), L"81");
    // A section that no call touched has to survive the rewriting of the file.
    EXPECT_EQ(fresh.GetValue(L"ui", L"width", L""), L"1");
    EXPECT_EQ(fresh.GetValue(L"log", L"level", L""), L"中文");
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("app.ini")).substr(0, 2), kMark);
}

// The path is kept although Open fails, so SetValue knows where to create the file. The new file
// starts with the mark and uses CRLF line breaks.
TEST_F(Ini, SetValueCreatesAMissingFileAsUtf16WithMark) {
    CIniParser ini;
    EXPECT_FALSE(ini.Open(Path("new.ini")));
    ASSERT_TRUE(ini.SetValue(L"s", L"k", L"v"));
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("new.ini")), kMark + Utf16(L"[s]\r\nk=v\r\n"));
}

TEST_F(Ini, SetValueFailureLeavesMemoryAlone) {
    WriteIni("locked.ini", kMark + Utf16(L"[s]\r\nk=v\r\n"));
    ASSERT_EQ(chmod(drive.PosixPath("locked.ini").c_str(), 0444), 0);
    struct Case {
        std::wstring path;
        unsigned error;
    };
    // The first path opens but cannot be written, so the value before is "v". The second lies in a
    // folder that does not exist, so the value before is the default. In both cases the failed
    // call must leave that answer as it was.
    for (const Case& c : {Case{Path("locked.ini"), 5}, Case{Path("nofolder\\x.ini"), 3}}) {
        CIniParser ini;
        ini.Open(c.path);
        const std::wstring before = ini.GetValue(L"s", L"k", L"none");
        EXPECT_FALSE(ini.SetValue(L"s", L"k", L"changed"));
        EXPECT_EQ(ini.GetValue(L"s", L"k", L"none"), before);
        EXPECT_TRUE(log.Contains(L"CIniParser::SetValue  Failed, error:" + std::to_wstring(c.error) +
                                     L", section:s, key:k, value:changed, file:" + c.path,
                                 L"IniParser"));
    }
}

// Names are refused if the written line would read back as something else. Key "k=x" with value
// "v" would become "k=x=v" and be split into "k" and "x=v"; a blank key is trimmed to nothing, and
// "#k" would turn into a comment. A refused call leaves the file as it was, byte for byte.
TEST_F(Ini, NamesThatCouldNotBeReadBackAreRefused) {
    const std::string bytes = kMark + Utf16(L"[s]\r\nk=v\r\n");
    WriteIni("app.ini", bytes);
    CIniParser ini;
    ASSERT_TRUE(ini.Open(Path("app.ini")));
    for (const auto& [section, key] :
         {std::make_pair(L"a]b", L"k"), std::make_pair(L"s", L"k=x"), std::make_pair(L"s", L" "),
          std::make_pair(L"s", L"#k"), std::make_pair(L"s", L" ;k"), std::make_pair(L"s", L"[k]")}) {
        EXPECT_FALSE(ini.SetValue(section, key, L"v")) << section << " " << key;
        EXPECT_TRUE(log.Contains(L"CIniParser::SetValue  Failed, error:87, section:" + std::wstring(section) +
                                 L", key:" + key));
    }
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("app.ini")), bytes);
}

// The section is found whatever the case of its name, and the fresh parser shows that it has left
// the file and not just the memory.
TEST_F(Ini, DeleteSectionInOtherCaseRemovesItFromMemoryAndFile) {
    WriteIni("app.ini", kMark + Utf16(L"[Net]\r\nHost=a\r\n[UI]\r\nwidth=1\r\n"));
    CIniParser ini;
    ASSERT_TRUE(ini.Open(Path("app.ini")));
    ASSERT_TRUE(ini.DeleteSection(L"NET"));
    EXPECT_EQ(ini.GetValue(L"net", L"host", L"gone"), L"gone");
    CIniParser fresh;
    ASSERT_TRUE(fresh.Open(Path("app.ini")));
    std::vector<std::wstring> sections;
    fresh.GetAllSection(sections);
    EXPECT_EQ(sections, (std::vector<std::wstring>{L"ui"}));

    ASSERT_EQ(chmod(drive.PosixPath("app.ini").c_str(), 0444), 0);
    // Unlike SetValue, which keeps the old value when writing fails, a failed delete has already
    // dropped the section from memory. The result false therefore means that parser and file now
    // differ. The log line carries the name as the caller wrote it, "Ui".
    EXPECT_FALSE(fresh.DeleteSection(L"Ui"));
    EXPECT_EQ(fresh.GetValue(L"ui", L"width", L"gone"), L"gone") << "the map entry goes either way";
    EXPECT_TRUE(log.Contains(L"CIniParser::DeleteSection  Failed, error:5, section:Ui, file:" + Path("app.ini")));
}

}  // namespace
