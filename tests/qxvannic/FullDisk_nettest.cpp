// Rewrites on a full disk: a small tmpfs in a private mount namespace, filled to its last page.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "platform/SettingsFolder.h"
#include "platform/ShellLink.h"
#include "qxvannic/CommonUtilsPaths.h"
#include "qxvannic/IniParser.h"
#include "support/MountNamespace.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileLogger.h"

namespace fs = std::filesystem;

namespace {

// The registry case writes its value under this key. Its values file lies in the settings folder,
// under the same path in lower case.
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class FullDisk : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        fs::create_directories(m_disk);
        ASSERT_EQ(mount("tmpfs", m_disk.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
        m_mounted = true;
        platform::SetSettingsFolder(m_disk + "/settings");
        ASSERT_EQ(platform::kOk, platform::InitializeCom(platform::Apartment::kSingleThreaded));
    }
    void TearDown() override {
        platform::UninitializeCom();
        platform::SetSettingsFolder("");
        if (m_mounted) umount2(m_disk.c_str(), MNT_DETACH);
    }
    void Fill() const { FillDisk(m_disk + "/filler"); }
    // Entries the writes left in a folder besides the expected one.
    static size_t OtherEntries(const std::string& file) {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path()))
            if (entry.path() != file) ++count;
        return count;
    }

    TempDrive m_drive{L'F'};
    // The initialiser uses m_drive, so m_drive has to be declared first.
    std::string m_disk = m_drive.PosixPath("disk");
    bool m_mounted = false;
};

TEST_F(FullDisk, AFailedRewriteLeavesTheOldFileIntact) {
    const std::wstring big(20000, L'x');  // more pages than the old file frees
    // Both pinned as game.exe.lnk: the second pin replaces the first.
    const std::wstring shortItem = m_drive.Path(L"disk\\game\\game.exe");
    const std::wstring longItem =
        m_drive.Path(L"disk\\" + std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b') + L"\\game.exe");
    platform::RegistryKey run;
    ASSERT_EQ(0u, run.Open(platform::RegistryRoot::kCurrentUser, kRunKey, platform::kKeyAllAccess));
    const std::string utf16Big = CodeConversion::w2utf16le(big);
    struct Case {
        const char* what;
        std::string file;
        std::function<bool()> write;     // the first, while there is room
        std::function<bool()> rewrite;   // on the full disk
    };
    const Case cases[] = {
        {"INI value", m_disk + "/ini/app.ini",
         [&] {
             fs::create_directories(m_disk + "/ini");
             return CommonUtils::WritePrivateProfileStringW(L"s", L"k", L"old", m_drive.Path(L"disk\\ini\\app.ini").c_str());
         },
         [&] {
             CIniParser ini;
             ini.Open(m_drive.Path(L"disk\\ini\\app.ini"));
             return ini.SetValue(L"s", L"k", big);
         }},
        {"shortcut", m_disk + "/links/Game.lnk",
         [&] { return !CommonUtils::CreateShortCut(m_drive.Path(L"disk\\links"), L"Game", L"D:\\old.exe").empty(); },
         [&] { return !CommonUtils::CreateShortCut(m_drive.Path(L"disk\\links"), L"Game", big).empty(); }},
        {"taskbar pin", m_disk + "/settings/shell/Taskbar/game.exe.lnk",
         [&] {
             for (const std::wstring& item : {shortItem, longItem}) {
                 fs::create_directories(fs::path(platform::ToPosixPath(item)).parent_path());
                 WriteFileBytes(platform::ToPosixPath(item), "x");
             }
             return CommonUtils::CreateTaskbarPin(shortItem);
         },
         [&] { return CommonUtils::CreateTaskbarPin(longItem); }},
        {"registry value", m_disk + "/settings/registry/HKEY_CURRENT_USER/software/microsoft/windows/currentversion/run/.values",
         [&] { return run.SetValue(L"QX", platform::kRegSz, "o\0", 2) == 0; },
         [&] {
             const uint32_t error = run.SetValue(L"QX", platform::kRegSz, utf16Big.data(), static_cast<uint32_t>(utf16Big.size()));
             EXPECT_EQ(error, platform::kErrorDiskFull);
             return error == 0;
         }},
        {"start-up entry", m_disk + "/settings/registry/HKEY_CURRENT_USER/software/microsoft/windows/currentversion/run/.values",
         [&] { return CommonUtils::SetStartWithOS(L"QXStart", L"old", true); },
         [&] { return CommonUtils::SetStartWithOS(L"QXStart", big, true); }},
        {"start-up entry removed", m_disk + "/settings/registry/HKEY_CURRENT_USER/software/microsoft/windows/currentversion/run/.values",
         [&] { return CommonUtils::SetStartWithOS(L"QXGone", L"old", true); },
         [&] { return CommonUtils::SetStartWithOS(L"QXGone", L"", false); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.write()) << c.what;
        const std::string before = ReadFileBytes(c.file);
        const size_t others = OtherEntries(c.file);
        Fill();
        EXPECT_FALSE(c.rewrite()) << c.what;
        EXPECT_EQ(ReadFileBytes(c.file), before) << c.what;
        EXPECT_EQ(OtherEntries(c.file), others) << c.what << ": no temporary file is left";
        fs::remove(m_disk + "/filler");
    }
}

// An item the trash has no room for stays where it was, the trash keeps nothing of it, and the
// error is the full disk: a file of another file system whose copy does not fit, and one whose
// trash record does not.
TEST_F(FullDisk, TrashWithoutRoomLeavesTheItemAndSaysTheDiskIsFull) {
    setenv("XDG_DATA_HOME", (m_disk + "/xdg").c_str(), 1);
    const struct {
        std::wstring item;
        std::string bytes;
        bool fill;
    } cases[] = {
        {m_drive.Path(L"big.bin"), std::string(300 * 1024, 'b'), false},
        {m_drive.Path(L"disk\\small.txt"), "small", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CodeConversion::w2utf8(c.item));
        const std::string file = platform::ToPosixPath(c.item);
        WriteFileBytes(file, c.bytes);
        if (c.fill) Fill();
        EXPECT_FALSE(platform::MoveToTrash(c.item));
        EXPECT_EQ(platform::GetLastError(), platform::kErrorDiskFull);
        EXPECT_EQ(ReadFileBytes(file), c.bytes);
        for (const char* folder : {"/xdg/Trash/files", "/xdg/Trash/info"})
            EXPECT_TRUE(fs::is_empty(m_disk + folder)) << folder;
        fs::remove(m_disk + "/filler");
    }
    unsetenv("XDG_DATA_HOME");
}

// Log lines that the full disk cuts short: once there is room again, the next line starts a
// line of its own.
TEST_F(FullDisk, LogLinesAfterACutOneStandOnTheirOwn) {
    const std::string log = m_disk + "/logs/qx.log";
    Logger::SetLogFile(CodeConversion::utf82w(log));
    const std::wstring padding(60, L'x');
    QXLOG(2, L"test", L"qxline first %s", padding);  // the file has a page with room left
    Fill();
    for (int i = 0; i < 100; ++i) QXLOG(2, L"test", L"qxline %d %s", i, padding);
    fs::remove(m_disk + "/filler");
    QXLOG(2, L"test", L"qxline after the disk had room");
    Logger::SetLogFile(L"");
    const std::string text = ReadFileBytes(log);
    ASSERT_NE(text.find("qxline 0 "), std::string::npos);
    std::vector<std::string> lines;
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    for (const std::string& line : lines) EXPECT_EQ(line.find("qxline"), line.rfind("qxline")) << line;
    ASSERT_FALSE(lines.empty());
    const std::string last = "qxline after the disk had room";
    EXPECT_EQ(lines.back().substr(lines.back().size() - std::min(lines.back().size(), last.size())), last);
}

}  // namespace
