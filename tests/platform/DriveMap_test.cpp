#include "platform/DriveMap.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

using namespace platform;

TEST(DriveMap, WindowsPathsMapToPosixAndBack) {
    // The lower-case letter and the trailing slash are deliberate: lookups with D: must find this
    // entry, and "d:" must give "/srv/game" without the slash.
    MapDrive(L'd', "/srv/game/");
    MapDrive(L'E', "/srv/game/data");
    struct Case {
        std::wstring windows;
        std::string posix;
    } toPosix[] = {
        {L"C:\\home\\me\\db.sqlite", "/home/me/db.sqlite"},
        {L"C:/home/me/db.sqlite", "/home/me/db.sqlite"},
        {L"c:\\", "/"},
        {L"D:\\a\\b", "/srv/game/a/b"},
        {L"d:", "/srv/game"},
        {L"relative\\file.txt", "relative/file.txt"},
        {L"C:\\\u4E2D", "/\xE4\xB8\xAD"},
    };
    for (const Case& c : toPosix) EXPECT_EQ(ToPosixPath(c.windows), c.posix);

    // Back from the system: the longest mapped folder wins.
    EXPECT_EQ(FromPosixPath("/srv/game/data/x.db"), L"E:\\x.db");
    EXPECT_EQ(FromPosixPath("/srv/game/a"), L"D:\\a");
    // A folder matches only at a whole path component: "/srv/gamer" merely begins with the text
    // "/srv/game", so it falls back to C:.
    EXPECT_EQ(FromPosixPath("/srv/gamer/a"), L"C:\\srv\\gamer\\a");
    EXPECT_EQ(FromPosixPath("/srv/game"), L"D:\\");
    EXPECT_EQ(FromPosixPath("/"), L"C:\\");
    MapDrive(L'D', "");
    MapDrive(L'E', "");
}

TEST(DriveMap, ParentStepsStayInsideTheDrive) {
    MapDrive(L'D', "/srv/game");
    struct Case {
        std::wstring windows;
        std::string posix;
    } cases[] = {
        {L"D:\\..\\..\\etc\\passwd", "/srv/game/etc/passwd"},
        {L"D:\\a\\..\\..\\b", "/srv/game/b"},
        {L"D:\\a\\b\\..\\c", "/srv/game/a/c"},
        {L"D:\\a\\.\\..", "/srv/game"},
        {L"C:\\..\\etc", "/etc"},
        {L"D:\\a..\\...\\b", "/srv/game/a../.../b"},
    };
    // A parent step with nothing left to remove is dropped at the drive's root. For
    // "D:\\a\\..\\..\\b" the first step removes "a", the second has no effect, and "b" lands in
    // "/srv/game/b". Names such as "a.." and "..." are ordinary components.
    for (const Case& c : cases) EXPECT_EQ(ToPosixPath(c.windows), c.posix);
    MapDrive(L'D', "");
}

TEST(DriveMap, RootedPathsBelongToTheCurrentDriveAndNetworkPathsFail) {
    TempDrive outside(L'O');
    WriteFileBytes(outside.PosixPath("keep.txt"), "kept");
    const std::wstring rooted = CodeConversion::utf82w(outside.folder()) + L"/keep.txt";
    {
        TempDrive sandbox(L'C');
        EXPECT_EQ(ToPosixPath(rooted), sandbox.folder() + outside.folder() + "/keep.txt");
        EXPECT_FALSE(DeleteFile(rooted));
        for (const wchar_t* path : {L"\\tmp\\x", L"/tmp/x", L"\\tmp\\y\\..\\x", L"\\..\\tmp\\x"})
            EXPECT_EQ(ToPosixPath(path), sandbox.folder() + "/tmp/x") << path;
        EXPECT_EQ(ToPosixPath(L"\\"), sandbox.folder());

        // The current drive is the one that holds the working folder.
        char previous[4096];
        ASSERT_TRUE(getcwd(previous, sizeof previous));
        ASSERT_EQ(chdir(outside.folder().c_str()), 0);
        EXPECT_EQ(ToPosixPath(L"\\x"), outside.folder() + "/x");
        ASSERT_EQ(chdir(previous), 0);

        for (const wchar_t* network : {L"\\\\host\\share\\y", L"//host/share/y", L"\\/host\\y", L"\\\\?\\C:\\x"}) {
            SetLastError(0);
            EXPECT_EQ(ToPosixPath(network), "") << network;
            EXPECT_EQ(GetLastError(), kErrorBadNetPath) << network;
        }
    }
    MapDrive(L'C', "/");
    EXPECT_EQ(ReadFileBytes(outside.PosixPath("keep.txt")), "kept");
}

// A working folder whose path is longer than PATH_MAX is still known: rooted paths belong to
// its drive, not to C:.
TEST(DriveMap, AWorkingFolderPastPathMaxStillNamesItsDrive) {
    TempDrive drive(L'D');
    const DeepWorkingFolder deep(drive.folder());
    std::wstring below = CodeConversion::utf82w(deep.below());
    for (wchar_t& c : below)
        if (c == L'/') c = L'\\';
    EXPECT_EQ(GetCurrentFolder(), L"D:\\" + below);
    EXPECT_EQ(ToPosixPath(L"\\x"), drive.folder() + "/x");
}

TEST(DriveMap, UnmappedDriveFailsWithInvalidDrive) {
    // Cleared first so that the code read below must come from the failed translation.
    SetLastError(0);
    EXPECT_EQ(ToPosixPath(L"Q:\\x"), "");
    EXPECT_EQ(GetLastError(), kErrorInvalidDrive);
}

TEST(LastError, ErrnoMapsToWin32CodesPerThread) {
    struct Case {
        int err;
        uint32_t code;
    } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EEXIST, 183}, {ENOTEMPTY, 145},
                 {EXDEV, 17}, {ENOSPC, 112}, {ENAMETOOLONG, 206}};
    for (const Case& c : cases) EXPECT_EQ(Win32ErrorFromErrno(c.err), c.code) << c.err;
    SetLastError(5);
    // Starts at 1, so the expected 0 proves that the new thread read its own fresh value and not
    // the 5 set here.
    uint32_t other = 1;
    std::thread([&other] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}
