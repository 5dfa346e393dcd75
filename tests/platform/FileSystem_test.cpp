// The Win32-shaped file layer: listings, share modes, the read-only attribute and error codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Shell.h"
#include "support/FileHolder.h"
#include "support/TempDrive.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Gives each test its own temporary folder mapped to F:. Files are prepared and inspected through
// POSIX calls, while the operations under test get the drive-letter form of the same path, so a
// mistake in the layer cannot hide itself in the setup.
class FileSystemTest : public ::testing::Test {
protected:
    std::wstring Path(const std::wstring& relative) const { return drive.Path(relative); }
    std::string Posix(const std::string& relative) const { return drive.PosixPath(relative); }
    // Creates missing parent folders first, so a test can write "dir/in.txt" directly. The default
    // content is one byte, which the listing test relies on when it expects a size of 1.
    void Write(const std::string& relative, const std::string& bytes = "x") {
        fs::create_directories(fs::path(Posix(relative)).parent_path());
        WriteFileBytes(Posix(relative), bytes);
    }
    // Clears the write bits for owner, group and others; the layer reports such a file as
    // kAttrReadOnly.
    void MakeReadOnly(const std::string& relative) { chmod(Posix(relative).c_str(), 0444); }
    // Reports only whether the open succeeded. The handle is a temporary that ends with the return
    // statement, so one table entry does not hold the file open against the next.
    bool Open(const std::wstring& relative, uint32_t access, Disposition disposition) const {
        return OpenFile(Path(relative), access, kShareRead, disposition).IsValid();
    }
    static std::vector<std::wstring> Names(const std::vector<FindData>& entries) {
        std::vector<std::wstring> names;
        for (const FindData& e : entries) names.push_back(e.name);
        return names;
    }

    TempDrive drive{L'F'};
};

TEST_F(FileSystemTest, ListingsMatchWindowsWildcardsInOrder) {
    // Created out of order and in mixed case, so the expected lists show sorting that ignores
    // case: "b.TXT" comes before "C.log".
    for (const char* name : {"b.TXT", "a.txt", "C.log", "noext", "a.txt.bak"}) Write(name);
    fs::create_directories(Posix("sub"));
    // The link's name sorts last, which lets the attribute checks below find it with back().
    fs::create_symlink(Posix("sub"), Posix("zlink"));

    struct Case {
        const wchar_t* pattern;
        std::vector<std::wstring> names;
    } const cases[] = {
        {L"*.*", {L".", L"..", L"a.txt", L"a.txt.bak", L"b.TXT", L"C.log", L"noext", L"sub", L"zlink"}},
        {L"*", {L".", L"..", L"a.txt", L"a.txt.bak", L"b.TXT", L"C.log", L"noext", L"sub", L"zlink"}},
        {L"*.txt", {L"a.txt", L"b.TXT"}},
        {L"?.LOG", {L"C.log"}},
        {L"noext.*", {L"noext"}},
        {L"a*", {L"a.txt", L"a.txt.bak"}},
        {L"sub", {L"sub"}},
    };
    // The patterns follow the Windows rules: "*.*" also matches names without a dot, "noext.*"
    // matches "noext", and "*.txt" does not match "a.txt.bak". The "." and ".." entries are
    // filtered like the others, so "a*" leaves them out, and "sub" returns the folder's own entry
    // instead of its contents.
    for (const Case& c : cases) {
        std::vector<FindData> entries;
        EXPECT_TRUE(FindFiles(Path(c.pattern), entries)) << c.pattern;
        EXPECT_EQ(Names(entries), c.names) << c.pattern;
    }

    std::vector<FindData> entries;
    ASSERT_TRUE(FindFiles(Path(L"*.*"), entries));
    // A link to a folder carries both flags: it is marked as a link and still counts as a
    // directory.
    EXPECT_EQ(entries.back().attributes, uint32_t{kAttrReparsePoint | kAttrDirectory});
    EXPECT_EQ(entries[entries.size() - 2].attributes, uint32_t{kAttrDirectory});
    // Index 2 is "a.txt", the first entry after "." and "..".
    EXPECT_EQ(entries[2].attributes, uint32_t{kAttrArchive});
    EXPECT_EQ(entries[2].size, 1u);

    // Two kinds of empty result are told apart: a folder that exists but has no match gives
    // kErrorFileNotFound, a folder that does not exist gives kErrorPathNotFound.
    EXPECT_FALSE(FindFiles(Path(L"*.none"), entries));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    EXPECT_FALSE(FindFiles(Path(L"missing\\*.*"), entries));
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);
    EXPECT_FALSE(FindFiles(Path(L"sub\\"), entries));
}

TEST_F(FileSystemTest, ShareModesConflictWithinAndAcrossProcesses) {
    Write("f.txt");
    const std::wstring path = Path(L"f.txt");
    {
        FileHandle reader = OpenFile(path, kAccessRead, kShareRead, Disposition::kOpenExisting);
        ASSERT_TRUE(reader.IsValid());
        // Two opens can coexist when each one's access is allowed by the other's share mode. Both
        // read and both share reading, so this one passes.
        EXPECT_TRUE(OpenFile(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting).IsValid());
        // Fails on both counts: the reader does not share writing, and this open does not tolerate
        // the reader.
        EXPECT_FALSE(OpenFile(path, kAccessWrite, kShareNone, Disposition::kOpenExisting).IsValid());
        EXPECT_EQ(GetLastError(), kErrorSharingViolation);
        // Deleting counts as a conflicting use too, because the open reader did not agree to it.
        EXPECT_FALSE(DeleteFile(path));
        EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    }
    {
        // The holder shares nothing, so even an open that asks for reading and shares both modes
        // is refused while it lives.
        FileHolder holder(path, kAccessRead | kAccessWrite, kShareNone);
        ASSERT_TRUE(holder.ok());
        EXPECT_FALSE(OpenFile(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting).IsValid());
        EXPECT_EQ(GetLastError(), kErrorSharingViolation);
        // The copy has to read its source, so the holder blocks it before a target matters.
        EXPECT_FALSE(CopyFile(path, Path(L"copy.txt"), true));
        EXPECT_EQ(GetLastError(), kErrorSharingViolation);
        Write("other.txt");
        // Here the held file is the target: replacing it is refused just as opening it would be.
        EXPECT_FALSE(MoveFile(Path(L"other.txt"), path, true));
        EXPECT_EQ(GetLastError(), kErrorSharingViolation);
        // The conflict is seen from the holder's side as well, and its code comes from error()
        // instead of this thread's last error.
        FileHolder second(path, kAccessRead, kShareRead);
        EXPECT_FALSE(second.ok());
        EXPECT_EQ(second.error(), kErrorSharingViolation);
    }
    // Leaving the block released the holder. An exclusive open for writing succeeds only if no
    // earlier share is left behind, including those of the failed attempts.
    EXPECT_TRUE(OpenFile(path, kAccessWrite, kShareNone, Disposition::kOpenExisting).IsValid());
    EXPECT_TRUE(DeleteFile(path));
}

// Root passes the kernel's permission checks whatever the mode bits say, so the layer has to test
// the read-only attribute itself. Otherwise these refusals would vanish when the tests run as
// root.
TEST_F(FileSystemTest, ReadOnlyHoldsEvenForRoot) {
    Write("ro.txt", "keep");
    Write("src.txt", "new");
    MakeReadOnly("ro.txt");
    const std::wstring ro = Path(L"ro.txt");
    EXPECT_EQ(GetAttributes(ro), uint32_t{kAttrReadOnly | kAttrArchive});

    EXPECT_FALSE(OpenFile(ro, kAccessWrite, kShareNone, Disposition::kOpenExisting).IsValid());
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    // Asks only for read access, but kCreateAlways would empty the file, so the disposition alone
    // must be enough for a refusal.
    EXPECT_FALSE(OpenFile(ro, kAccessRead, kShareNone, Disposition::kCreateAlways).IsValid());
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_FALSE(DeleteFile(ro));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_FALSE(CopyFile(Path(L"src.txt"), ro, true));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    // Both files must survive the refusal: "src.txt" is moved for real at the end, once the
    // attribute is cleared.
    EXPECT_FALSE(MoveFile(Path(L"src.txt"), ro, true));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_EQ(ReadFileBytes(Posix("ro.txt")), "keep");
    EXPECT_TRUE(OpenFile(ro, kAccessRead, kShareRead, Disposition::kOpenExisting).IsValid());

    EXPECT_TRUE(SetAttributes(ro, kAttrNormal));
    // Clearing read-only leaves kAttrArchive, which an ordinary file reports even though
    // kAttrNormal was the value set.
    EXPECT_EQ(GetAttributes(ro), uint32_t{kAttrArchive});
    EXPECT_TRUE(SetAttributes(ro, kAttrReadOnly));
    // Setting read-only must remove the write bit of group and others too, and leave reading in
    // place: mode 0444.
    EXPECT_EQ(fs::status(Posix("ro.txt")).permissions() & fs::perms::all, fs::perms::owner_read |
              fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(SetAttributes(ro, 0));
    EXPECT_TRUE(MoveFile(Path(L"src.txt"), ro, true));
    EXPECT_EQ(ReadFileBytes(Posix("ro.txt")), "new");
}

// Each name a listing gives, joined to its folder, names that entry and no other (Python's
// os.listdir and os.remove on str paths behave so): bytes that are not UTF-8 keep their value,
// a backslash in a name is no separator, so "..\x" stays inside, and "*" and "?" are no
// wildcards, so "w*" finds itself, not "w". Decoys wait where the
// names would lead if they were parsed as paths.
TEST_F(FileSystemTest, NamesAListingGivesNameTheirOwnEntry) {
    const std::string dir = "d\xFE\\q";
    const std::vector<std::string> raw = {"n\xFF", "n\xEF\xBF\xBD", "n\xC3", "n\xED\xA0\x80",
                                          "a\\b",  "..\\x",          "\\",    "c\\",
                                          "w",     "w*",              "w?"};
    for (const std::string& name : raw) Write(dir + "/" + name, name);
    Write("x", "decoy");
    Write(dir + "/a/b", "decoy");
    const auto remaining = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Posix(dir))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<FindData> folders;
    ASSERT_TRUE(FindFiles(Path(L"d*"), folders));
    ASSERT_EQ(folders.size(), 1u);
    const std::wstring folder = Path(folders[0].name);
    ASSERT_EQ(ToPosixPath(folder), Posix(dir));
    std::vector<FindData> entries;
    ASSERT_TRUE(FindFiles(folder + L"\\*", entries));
    for (const FindData& entry : entries) {
        std::vector<FindData> found;
        EXPECT_TRUE(FindFiles(folder + L"\\" + entry.name, found) && found.size() == 1 && found[0].name == entry.name)
            << ToPosixPath(folder + L"\\" + entry.name);
    }
    int files = 0;
    for (const FindData& entry : entries) {
        if (entry.attributes & kAttrDirectory) continue;  // ".", ".." and the decoy's folder
        ++files;
        const std::wstring path = folder + L"\\" + entry.name;
        const std::string bytes = ToPosixPath(path).substr(Posix(dir + "/").size());
        FileHandle file = OpenFile(path, kAccessRead, kShareRead, Disposition::kOpenExisting);
        char content[16] = {};
        ASSERT_TRUE(file.IsValid()) << bytes;
        EXPECT_EQ(std::string(content, file.ReadAt(0, content, sizeof content)), bytes);
        file.Close();
        std::vector<std::string> expected = remaining();
        expected.erase(std::find(expected.begin(), expected.end(), bytes));
        EXPECT_TRUE(DeleteFile(path)) << bytes;
        EXPECT_EQ(remaining(), expected) << bytes;
    }
    EXPECT_EQ(files, static_cast<int>(raw.size()));
    EXPECT_EQ(ReadFileBytes(Posix("x")), "decoy");
    EXPECT_EQ(ReadFileBytes(Posix(dir + "/a/b")), "decoy");

    // The working folder too comes back as the folder it is.
    const std::string before = fs::current_path();
    fs::current_path(Posix(dir));
    const std::wstring current = GetCurrentFolder();
    fs::current_path(before);
    EXPECT_EQ(ToPosixPath(current), Posix(dir));
}

TEST_F(FileSystemTest, ErrorCodesOfTheCommonFailures) {
    Write("f.txt");
    Write("g.txt");
    fs::create_directories(Posix("dir/inner"));

    struct Case {
        const char* what;
        std::function<bool()> call;
        uint32_t error;
    };
    const Case cases[] = {
        {"open missing", [&] { return Open(L"none.txt", kAccessRead, Disposition::kOpenExisting); }, kErrorFileNotFound},
        {"open in missing folder", [&] { return Open(L"none\\x.txt", kAccessRead, Disposition::kOpenExisting); },
         kErrorPathNotFound},
        {"create new over a file", [&] { return Open(L"f.txt", kAccessWrite, Disposition::kCreateNew); },
         kErrorFileExists},
        {"open a folder", [&] { return Open(L"dir", kAccessRead, Disposition::kOpenExisting); }, kErrorAccessDenied},
        {"create existing folder", [&] { return CreateDirectory(Path(L"dir")); }, kErrorAlreadyExists},
        {"create in missing folder", [&] { return CreateDirectory(Path(L"none\\x")); }, kErrorPathNotFound},
        {"remove non-empty folder", [&] { return RemoveDirectory(Path(L"dir")); }, kErrorDirNotEmpty},
        {"remove a file as folder", [&] { return RemoveDirectory(Path(L"f.txt")); }, kErrorDirectory},
        {"delete a folder", [&] { return DeleteFile(Path(L"dir")); }, kErrorAccessDenied},
        {"delete a missing file", [&] { return DeleteFile(Path(L"none.txt")); }, kErrorFileNotFound},
        {"copy without overwrite", [&] { return CopyFile(Path(L"f.txt"), Path(L"g.txt"), false); }, kErrorFileExists},
        {"copy onto itself", [&] { return CopyFile(Path(L"f.txt"), L"f:/f.txt", true); }, kErrorSharingViolation},
        {"copy a folder", [&] { return CopyFile(Path(L"dir"), Path(L"x"), true); }, kErrorAccessDenied},
        {"move without replace", [&] { return MoveFile(Path(L"f.txt"), Path(L"g.txt"), false); }, kErrorAlreadyExists},
        {"move onto a folder", [&] { return MoveFile(Path(L"f.txt"), Path(L"dir"), true); }, kErrorAccessDenied},
        {"unmapped drive", [&] { return PathExists(L"Q:\\x"); }, kErrorInvalidDrive},
        {"no drive letter", [&] { return PathExists(L"1:\\x"); }, kErrorInvalidName},
        {"empty path", [&] { return PathExists(L""); }, kErrorPathNotFound},
        // The system would read only the text before the NUL: g.txt.
        {"a NUL in the path", [&] { return DeleteFile(Path(std::wstring(L"g.txt\0.bak", 10))); }, kErrorInvalidName},
        {"a NUL in the target", [&] { return CopyFile(Path(L"f.txt"), Path(std::wstring(L"g.txt\0.bak", 10)), true); },
         kErrorInvalidName},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(ReadFileBytes(Posix("g.txt")), "x");
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsIsRefused) {
    struct stat here{}, shm{};
    // A refused move can only be provoked with two devices, so the test is skipped where the
    // temporary folder and /dev/shm share one.
    if (stat(Posix("").c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system";
    // Must be a writable array: mkdtemp replaces the X characters in place, and the result is then
    // used as the folder's name.
    char folder[] = "/dev/shm/qxtest-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    MapDrive(L'G', folder);
    Write("f.txt", "data");
    EXPECT_FALSE(MoveFile(Path(L"f.txt"), L"G:\\f.txt", true));
    EXPECT_EQ(GetLastError(), kErrorNotSameDevice);
    // The same pair of paths works as a copy, so the refusal above comes from the move and not
    // from the mapping.
    EXPECT_TRUE(CopyFile(Path(L"f.txt"), L"G:\\f.txt", true));
    // The shell's move copies and deletes instead.
    const wchar_t from[] = L"F:\\f.txt\0";
    // The shell call takes lists of names closed by an empty one. The written NUL ends the name
    // and the literal's own NUL ends the list.
    const wchar_t to[] = L"G:\\moved.txt\0";
    // Unlike the file calls, which return true on success, this one returns 0.
    EXPECT_EQ(ShellFileOperation(ShellOperation::kMove, from, to, kShellSilent), 0);
    EXPECT_EQ(ReadFileBytes(std::string(folder) + "/moved.txt"), "data");
    EXPECT_FALSE(PathExists(Path(L"f.txt")));

    // The trash on the other file system: the item is copied there and deleted.
    setenv("XDG_DATA_HOME", folder, 1);
    Write("dir/in.txt", "in");
    // XDG_DATA_HOME now points at the other device, so a rename into the trash cannot work. A
    // folder with a file inside makes the fallback copy recurse.
    EXPECT_TRUE(MoveToTrash(Path(L"dir")));
    EXPECT_FALSE(PathExists(Path(L"dir")));
    EXPECT_EQ(ReadFileBytes(std::string(folder) + "/Trash/files/dir/in.txt"), "in");
    // The trash keeps a pair for each item: the data under "files" and a record of the same name
    // plus ".trashinfo" under "info".
    EXPECT_TRUE(fs::exists(std::string(folder) + "/Trash/info/dir.trashinfo"));
    // The letter is unmapped before its folder is deleted, so G: does not go on pointing at a path
    // that is gone.
    MapDrive(L'G', "");
    fs::remove_all(folder);
}

TEST(SplitCommandLine, WindowsRules) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } const cases[] = {
        {L"", {}},
        {L"  a   b\tc ", {L"a", L"b", L"c"}},
        {L"\"two words\" x", {L"two words", L"x"}},
        {L"a\\\"b", {L"a\"b"}},
        {L"a\\\\\"b c\"", {L"a\\b c"}},
        {L"c:\\dir\\file", {L"c:\\dir\\file"}},
        {L"\"\" x", {L"", L"x"}},
        {L"\"say \"\"hi\"\"\"", {L"say \"hi\""}},
        {L"/select, \"D:\\a b\\c.txt\"", {L"/select,", L"D:\\a b\\c.txt"}},
        {L"a\"b c\"d", {L"ab cd"}},
        {L"trailing\\\\", {L"trailing\\\\"}},
    };
    // Backslashes are special only directly before a quote: a pair yields one backslash, and an
    // odd one left over makes the quote literal. So a\\"b c" gives a\b c, while the two trailing
    // backslashes stay two because no quote follows. Quotes group blanks without splitting, so a"b
    // c"d is one argument, a doubled quote inside quotes yields one quote, and "" alone is an
    // empty argument.
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

}  // namespace
