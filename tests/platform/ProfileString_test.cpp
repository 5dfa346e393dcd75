#include "platform/ProfileString.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

using namespace platform;

namespace {

// The byte order mark of little-endian UTF-16, the form in which new files are created.
const std::string kUtf16Mark = "\xFF\xFE";

std::string Utf16(const std::wstring& text) { return kUtf16Mark + CodeConversion::w2utf16le(text); }

class ProfileString : public testing::Test {
protected:
    // The buffer has one element more than the size passed and is filled with '#', so a terminator
    // at index n must have been written by the call. The result is built from the returned count
    // instead of up to the first NUL, because name lists contain NULs between their entries.
    std::wstring Read(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"dflt", uint32_t size = 256) {
        std::vector<wchar_t> buffer(size + 1, L'#');
        const uint32_t n = ReadProfileString(section, key, def, buffer.data(), size, path);
        EXPECT_EQ(buffer[n], L'\0');
        return std::wstring(buffer.data(), n);
    }
    void Write(const std::wstring& text) { WriteFileBytes(posix, Utf16(text)); }
    // Insists on the mark, then drops its two bytes before decoding, so expected texts can be
    // written without it.
    std::wstring Content() const {
        const std::string bytes = ReadFileBytes(posix);
        EXPECT_EQ(bytes.substr(0, 2), kUtf16Mark);
        return CodeConversion::utf16le2w(bytes.substr(2));
    }

    // Must stay the first member: path and posix are initialised from it, and members are
    // initialised in the order of declaration.
    TempDrive drive;
    std::wstring path = drive.Path(L"app.ini");
    std::string posix = drive.PosixPath("app.ini");
};

TEST_F(ProfileString, ReadsValuesWithoutCaseQuotesOrBlanks) {
    Write(L"loose=before any section\r\n"
          L"[Net]\r\n"
          L"  Host  =  example.localhost  \r\n"
          L"quoted=\"a b \"\r\n"
          L"single='x'\r\n"
          L"half=\"open\r\n"
          L";hidden=comment\r\n"
          L"host=second wins nothing\r\n"
          L"[ UI ]\r\n"
          L"width=800\r\n"
          L"[net]\r\n"
          L"extra=from the second header\r\n");
    // Section and key match without regard to case, the blanks around the value go, and the first
    // of two equal keys wins over the later "host".
    EXPECT_EQ(Read(L"NET", L"HOST"), L"example.localhost");
    EXPECT_EQ(Read(L"net", L"quoted"), L"a b ");
    EXPECT_EQ(Read(L"net", L"single"), L"x");
    // Quotes are removed only as a matching pair, so a value with just an opening quote keeps it.
    EXPECT_EQ(Read(L"net", L"half"), L"\"open");
    EXPECT_EQ(Read(L"net", L";hidden"), L"dflt");
    EXPECT_EQ(Read(L"ui", L"width"), L"800");
    // A lookup does not stop at the first section of that name: "extra" stands under the second
    // [net] header.
    EXPECT_EQ(Read(L"net", L"extra"), L"from the second header");
    // A key above the first header belongs to no section and cannot be reached through one.
    EXPECT_EQ(Read(L"net", L"loose"), L"dflt");
    EXPECT_EQ(Read(L"net", L"missing", L"def  "), L"def") << "trailing blanks of the default go";
    EXPECT_EQ(Read(L"net", L"missing", nullptr), L"");
    // A size of 5 holds four characters and the terminator, so "example.localhost" is cut to
    // "exam".
    EXPECT_EQ(Read(L"net", L"host", L"", 5), L"exam") << "cut to size - 1";
}

TEST_F(ProfileString, ListsSectionAndKeyNamesAndCutsThem) {
    Write(L"[Net]\r\nHost=a\r\nport=1\r\n[ui]\r\n[]\r\nnameless=1\r\n[NET]\r\nhost=b\r\nmore=c\r\n");
    // The count of 7 is "Net" and "ui" with one NUL each, 4 + 3; the extra NUL that closes the
    // list is not counted. The repeated [NET] and the empty [] are left out.
    EXPECT_EQ(Read(nullptr, nullptr), std::wstring(L"Net\0ui\0", 7));
    // Keys are gathered from both Net sections, and the second "host" is dropped as a duplicate.
    // Three names of four letters, each with its NUL, make 15.
    EXPECT_EQ(Read(L"net", nullptr), std::wstring(L"Host\0port\0more\0", 15));
    EXPECT_EQ(Read(L"ui", nullptr), L"");

    std::vector<wchar_t> buffer(8, L'#');
    // The whole list needs 8 characters. With 6 the last two are kept for the closing NULs, which
    // leaves "Net" and its NUL: 4 is returned and "ui" is lost.
    EXPECT_EQ(ReadProfileSectionNames(buffer.data(), 6, path), 4u) << "size - 2";
    EXPECT_EQ(std::wstring(buffer.data(), 6), std::wstring(L"Net\0\0\0", 6)) << "the last name cut";
    // One element has room for a terminator and no name; with size 0, tested next, there is not
    // even that.
    EXPECT_EQ(ReadProfileSectionNames(buffer.data(), 1, path), 0u);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(ReadProfileSectionNames(buffer.data(), 0, path), 0u);

    std::vector<wchar_t> missing(4, L'#');
    EXPECT_EQ(ReadProfileSectionNames(missing.data(), 4, drive.Path(L"none.ini")), 0u);
    // A missing file gives an empty list, and both closing NULs are written so that a caller
    // walking the names stops at once.
    EXPECT_EQ(missing[0], L'\0');
    EXPECT_EQ(missing[1], L'\0');
}

TEST_F(ProfileString, NewFileIsUtf16WithMarkAndCrLf) {
    ASSERT_TRUE(WriteProfileString(L"Net", L"Host", L"中文 😀", path));
    ASSERT_TRUE(WriteProfileString(L"Net", L"port", L"80", path));
    // The first write creates the file with its mark and the section header; the second finds that
    // section and adds a line to it. The emoji lies outside the 16-bit range, so it also checks
    // surrogate pairs.
    EXPECT_EQ(ReadFileBytes(posix), Utf16(L"[Net]\r\nHost=中文 😀\r\nport=80\r\n"));
    EXPECT_EQ(Read(L"net", L"host"), L"中文 😀");
}

TEST_F(ProfileString, WritesTouchOnlyTheirLines) {
    Write(L"; header comment\r\n"
          L"[Net]\r\n"
          L"HOST = old\r\n"
          L"\r\n"
          L"[UI]\r\n"
          L"width=1\r\n"
          L"\r\n");
    ASSERT_TRUE(WriteProfileString(L"net", L"host", L"new", path));
    ASSERT_TRUE(WriteProfileString(L"NET", L"port", L"81", path));
    ASSERT_TRUE(WriteProfileString(L"ui", L"height", L"2", path));
    ASSERT_TRUE(WriteProfileString(L"Log", L"level", L"3", path));
    // A replaced line keeps the key's spelling from the file, but the blanks around "=" go: "HOST
    // = old" becomes "HOST=new". A new key goes after the section's last filled line, ahead of the
    // blank lines that separate it from the next section. An unknown section is added at the end.
    EXPECT_EQ(Content(), L"; header comment\r\n"
                         L"[Net]\r\n"
                         L"HOST=new\r\n"
                         L"port=81\r\n"
                         L"\r\n"
                         L"[UI]\r\n"
                         L"width=1\r\n"
                         L"height=2\r\n"
                         L"\r\n"
                         L"[Log]\r\n"
                         L"level=3\r\n");
}

TEST_F(ProfileString, DeletesKeysAndEverySectionOfTheName) {
    Write(L"[a]\r\nk=1\r\nK=2\r\nother=3\r\n[b]\r\nk=4\r\n[A]\r\nk=5\r\n");
    ASSERT_TRUE(WriteProfileString(L"A", L"k", nullptr, path));
    // A null value removes the key in whatever case, from both sections named "a", while [b] keeps
    // its own "k". The emptied [A] header stays.
    EXPECT_EQ(Content(), L"[a]\r\nother=3\r\n[b]\r\nk=4\r\n[A]\r\n");
    // With the key null as well, whole sections go, header and lines, for every section of that
    // name.
    ASSERT_TRUE(WriteProfileString(L"a", nullptr, nullptr, path));
    EXPECT_EQ(Content(), L"[b]\r\nk=4\r\n");

    // Nothing to delete: success, and the file (or its absence) stays as it is.
    ASSERT_TRUE(WriteProfileString(L"zz", nullptr, nullptr, path));
    ASSERT_TRUE(WriteProfileString(L"b", L"none", nullptr, path));
    EXPECT_EQ(Content(), L"[b]\r\nk=4\r\n");
    const std::wstring missing = drive.Path(L"missing.ini");
    ASSERT_TRUE(WriteProfileString(L"b", nullptr, nullptr, missing));
    struct stat st {};
    // Deleting from a file that does not exist must not create it as a side effect.
    EXPECT_NE(stat(drive.PosixPath("missing.ini").c_str(), &st), 0);
}

struct EncodingCase {
    const char* name;
    std::string prefix;
    bool utf16;
    const wchar_t* newline;
    bool bigEndian = false;
};

std::string Utf16be(const std::wstring& text) {
    std::string bytes = CodeConversion::w2utf16le(text);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

TEST_F(ProfileString, KeepsTheEncodingAndLineEndsOfAnExistingFile) {
    const EncodingCase cases[] = {
        {"utf-16 with mark", kUtf16Mark, true, L"\r\n"},
        {"utf-16 without mark", "", true, L"\r\n"},
        {"utf-8 with mark", "\xEF\xBB\xBF", false, L"\n"},
        {"utf-8", "", false, L"\n"},
        {"utf-16 big-endian", "\xFE\xFF", true, L"\r\n", true},
        {"utf-8, CR line ends", "", false, L"\r"},
        {"utf-16, CR line ends", kUtf16Mark, true, L"\r"},
    };
    for (const EncodingCase& c : cases) {
        const auto encode = [&c](const std::wstring& text) {
            if (c.bigEndian) return c.prefix + Utf16be(text);
            return c.prefix + (c.utf16 ? CodeConversion::w2utf16le(text) : CodeConversion::w2utf8(text));
        };
        const std::wstring nl = c.newline;
        WriteFileBytes(posix, encode(L"[s]" + nl + L"k=ä" + nl));
        EXPECT_EQ(Read(L"s", L"k"), L"ä") << c.name;
        ASSERT_TRUE(WriteProfileString(L"s", L"n", L"ü", path)) << c.name;
        EXPECT_EQ(ReadFileBytes(posix), encode(L"[s]" + nl + L"k=ä" + nl + L"n=ü" + nl)) << c.name;
    }
}

TEST_F(ProfileString, LinesAWriteDoesNotChangeKeepTheirBytes) {
    // The length is given because the first byte is NUL, which would end a plain C string. Read as
    // little-endian the pair is U+D800, half of a surrogate pair, which has no valid conversion to
    // UTF-8.
    const std::string loneSurrogate("\x00\xD8", 2);
    const std::string nul(1, '\0');
    const struct {
        const char* what;
        std::string before;
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;
        std::string after;
    } cases[] = {
        {"utf-16, a lone surrogate", Utf16(L"[a]\r\nk=") + loneSurrogate + CodeConversion::w2utf16le(L"\r\n[b]\r\nn=1\r\n"),
         L"b", L"n", L"2", Utf16(L"[a]\r\nk=") + loneSurrogate + CodeConversion::w2utf16le(L"\r\n[b]\r\nn=2\r\n")},
        {"utf-16, an odd last byte", Utf16(L"[a]\r\nk=1\r\n") + "x", L"a", L"n", L"2",
         Utf16(L"[a]\r\nk=1\r\nn=2\r\n") + "x"},
        {"utf-8, an invalid byte", "[a]\n; caf\xE9\nk=1\n", L"a", L"k", L"2", "[a]\n; caf\xE9\nk=2\n"},
        {"utf-8, a stray NUL", "[a]\nk=1\n[b]\n; x" + nul + "y\nn=1\n", L"a", L"m", L"\u00FC",
         "[a]\nk=1\nm=\xC3\xBC\n[b]\n; x" + nul + "y\nn=1\n"},
        {"utf-16 without mark", CodeConversion::w2utf16le(L"[a]\nk=1\n"), L"a", L"k", L"2",
         CodeConversion::w2utf16le(L"[a]\nk=2\n")},
    };
    // Decoding the whole file and encoding it again would alter these bytes, so untouched lines
    // have to be carried over raw. The odd last byte stays at the very end, after the inserted
    // line, since anything placed behind it would be shifted by half a unit. The stray NUL must
    // not make the UTF-8 file pass for UTF-16: "ü" has to be written as C3 BC.
    for (const auto& c : cases) {
        WriteFileBytes(posix, c.before);
        ASSERT_TRUE(WriteProfileString(c.section, c.key, c.value, path)) << c.what;
        EXPECT_EQ(ReadFileBytes(posix), c.after) << c.what;
    }
}

TEST_F(ProfileString, LastLineWithoutNewlineGetsOneBeforeAnAppendedLine) {
    WriteFileBytes(posix, Utf16(L"[s]\r\nk=1"));
    // Without the added line break the new entry would run into the old one and read back as
    // "k=1n=2".
    ASSERT_TRUE(WriteProfileString(L"s", L"n", L"2", path));
    EXPECT_EQ(Content(), L"[s]\r\nk=1\r\nn=2\r\n");
}

// Writes keys <prefix><thread>_<n> = n from threads threads, count keys each; the number of
// writes that failed.
int WriteKeysConcurrently(const std::wstring& path, const std::wstring& prefix, int threads, int count) {
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < count; ++n) {
                const std::wstring key = prefix + std::to_wstring(t) + L"_" + std::to_wstring(n);
                if (!WriteProfileString(L"s", key.c_str(), std::to_wstring(n).c_str(), path)) ++failed;
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    return failed;
}

TEST_F(ProfileString, ConcurrentWritersOfThreadsAndProcessesLoseNothing) {
    Write(L"[s]\r\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(WriteKeysConcurrently(path, L"p", 2, 50) == 0 ? 0 : 1);
    EXPECT_EQ(WriteKeysConcurrently(path, L"t", 4, 50), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's writes failed";
    int missing = 0;
    for (const auto& [prefix, threads] : {std::pair<const wchar_t*, int>{L"t", 4}, {L"p", 2}}) {
        for (int t = 0; t < threads; ++t) {
            for (int n = 0; n < 50; ++n) {
                const std::wstring key = prefix + std::to_wstring(t) + L"_" + std::to_wstring(n);
                if (Read(L"s", key.c_str()) != std::to_wstring(n)) ++missing;
            }
        }
    }
    EXPECT_EQ(missing, 0);
}

TEST_F(ProfileString, FailuresSetWin32Codes) {
    struct Case {
        const char* what;
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;
        std::wstring path;
        uint32_t error;
    };
    Write(L"[s]\r\nk=1\r\n");
    WriteFileBytes(drive.PosixPath("locked.ini"), Utf16(L"[s]\r\nk=1\r\n"));
    ASSERT_EQ(chmod(drive.PosixPath("locked.ini").c_str(), 0444), 0);
    MakeSpecialFile(SpecialFile::kFifo, drive.PosixPath("fifo.ini"));
    MakeSpecialFile(SpecialFile::kDevice, drive.PosixPath("device.ini"));
    // The rejected names and values are those that would not read back as written. A line break in
    // a value could start a section of its own, "]" would end the header early, "k=x" would be
    // read as key "k", and a key starting with ";" or "[" after its blanks would turn into a
    // comment or a header.
    const Case cases[] = {
        {"missing folder", L"s", L"k", L"v", drive.Path(L"nofolder\\app.ini"), kErrorPathNotFound},
        {"read-only file", L"s", L"k", L"v", drive.Path(L"locked.ini"), kErrorAccessDenied},
        {"read-only file, delete", L"s", nullptr, nullptr, drive.Path(L"locked.ini"), kErrorAccessDenied},
        {"a folder", L"s", L"k", L"v", drive.Path(L""), kErrorAccessDenied},
        {"a FIFO", L"s", L"k", L"v", drive.Path(L"fifo.ini"), kErrorAccessDenied},
        {"a device", L"s", L"k", L"v", drive.Path(L"device.ini"), kErrorAccessDenied},
        {"null section", nullptr, L"k", L"v", path, kErrorInvalidParameter},
        {"line break in a value", L"s", L"k", L"v\r\n[evil]", path, kErrorInvalidParameter},
        {"line break in a key", L"s", L"k\nx", L"v", path, kErrorInvalidParameter},
        {"] in a section", L"s]x", L"k", L"v", path, kErrorInvalidParameter},
        {"] in a section, delete", L"s]", nullptr, nullptr, path, kErrorInvalidParameter},
        {"= in a key", L"s", L"k=x", L"v", path, kErrorInvalidParameter},
        {"blank key", L"s", L" ", L"v", path, kErrorInvalidParameter},
        {"key read as a comment", L"s", L" ;k", L"v", path, kErrorInvalidParameter},
        {"key read as a section", L"s", L"[k]", L"v", path, kErrorInvalidParameter},
        {"unmapped drive", L"s", L"k", L"v", L"Q:\\app.ini", kErrorInvalidDrive},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(WriteProfileString(c.section, c.key, c.value, c.path)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("locked.ini")), Utf16(L"[s]\r\nk=1\r\n"));
    // A refused write leaves the file as it was, so no part of a rejected value may have reached
    // it.
    EXPECT_EQ(Content(), L"[s]\r\nk=1\r\n");
    // Opening a FIFO for reading normally blocks until a writer appears, so the reader must not
    // treat it as a plain file. Here both kinds yield the default: four characters, "dflt".
    for (const wchar_t* special : {L"fifo.ini", L"device.ini"}) {
        wchar_t buffer[8];
        EXPECT_EQ(ReadProfileString(L"s", L"k", L"dflt", buffer, 8, drive.Path(special)), 4u) << "read as missing";
        EXPECT_EQ(std::wstring(buffer), L"dflt");
    }
}

}  // namespace
