// Module paths, special folders, start-up registration, shortcuts, taskbar pins, deleting by
// name and free disk space, over the platform's registry, link and folder emulations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/Modules.h"
#include "platform/Registry.h"
#include "platform/SettingsFolder.h"
#include "platform/Shell.h"
#include "platform/ShellLink.h"
#include "qxvannic/CommonUtilsPaths.h"
#include "qxvannic/FileUtils.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace fs = std::filesystem;
using namespace CommonUtils;

namespace {

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(drive.PosixPath("home"));
        setenv("HOME", drive.PosixPath("home").c_str(), 1);
        platform::SetSettingsFolder(drive.PosixPath("settings"));
    }
    void TearDown() override {
        platform::SetSettingsFolder("");
        platform::detail::OverrideExecutablePath("");
        while (platform::IsComInitialized()) platform::UninitializeCom();
    }

    void Write(const std::string& relative, const std::string& bytes = "x") {
        fs::create_directories(fs::path(drive.PosixPath(relative)).parent_path());
        WriteFileBytes(drive.PosixPath(relative), bytes);
    }
    bool Exists(const std::string& relative) const { return fs::exists(drive.PosixPath(relative)); }
    std::string ProgramsFolder() const { return drive.PosixPath("settings/shell/Start Menu/Programs"); }
    // A shortcut written directly through the link object.
    void WriteShortcut(const std::string& posixPath, const std::wstring& target) {
        fs::create_directories(fs::path(posixPath).parent_path());
        platform::ShellLink link;
        link.SetPath(target);
        ASSERT_EQ(platform::kOk, link.Save(platform::FromPosixPath(posixPath), false));
    }
    static void StoreRunValue(const std::wstring& name, uint32_t type, const std::string& data) {
        platform::RegistryKey key;
        ASSERT_EQ(0u, key.Open(platform::RegistryRoot::kCurrentUser,
                               L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", platform::kKeyAllAccess));
        ASSERT_EQ(0u, key.SetValue(name, type, data.data(), static_cast<uint32_t>(data.size())));
    }

    TempDrive drive{L'P'};
    LogCapture log;
};

TEST_F(PathsTest, ProgramAndMainFolderFollowTheExecutable) {
    platform::detail::OverrideExecutablePath(drive.PosixPath("Client//bin/app.exe"));
    EXPECT_EQ(L"P:\\Client\\bin", GetAppPath());
    EXPECT_EQ(L"P:\\Client", GetQXMainPath());
    EXPECT_EQ(L"P:\\Client\\bin\\app.exe", GetAppFullPath());
    EXPECT_EQ(L"app.exe", GetAppName(nullptr));
    // Cached: a later change of the executable's path is not seen.
    const std::wstring* cached = &GetAppPath();
    platform::detail::OverrideExecutablePath(drive.PosixPath("Other/bin/app.exe"));
    EXPECT_EQ(cached, &GetAppPath());
    EXPECT_EQ(L"P:\\Client\\bin", GetAppPath());
    EXPECT_EQ(L"P:\\Other\\bin\\app.exe", GetAppFullPath());
}

TEST_F(PathsTest, FirstCallsFromManyThreadsShareOneCache) {
    platform::detail::OverrideExecutablePath(drive.PosixPath("Client/bin/app.exe"));
    std::vector<const std::wstring*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &GetQXMainPath(); });
    for (std::thread& t : threads) t.join();
    for (const std::wstring* main : seen) {
        EXPECT_EQ(&GetQXMainPath(), main);
        EXPECT_EQ(L"P:\\Client", *main);
    }
}

TEST_F(PathsTest, ExecutableInADriveRootHasNoMainFolder) {
    platform::detail::OverrideExecutablePath(drive.PosixPath("app.exe"));
    EXPECT_EQ(L"P:", GetAppPath());
    EXPECT_EQ(L"", GetQXMainPath());
    EXPECT_EQ(L"", GetQXMainPath());
}

TEST_F(PathsTest, RealExecutableAndLibraryModuleNames) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::wstring name = CodeConversion::utf82w(fs::path(self).filename().string());
    EXPECT_EQ(name, GetAppName(nullptr));
    EXPECT_EQ(FileUtils::FormatDirPath(platform::FromPosixPath(self)), GetAppFullPath());
    EXPECT_EQ(L"libc.so.6", GetAppName(reinterpret_cast<const void*>(&::getpid)));
    int onTheStack = 0;
    EXPECT_EQ(L"", GetAppName(&onTheStack));
}

TEST_F(PathsTest, SpecialFoldersAndKnownFolders) {
    EXPECT_EQ(platform::FromPosixPath(ProgramsFolder()), GetSpecialFolder(platform::kFolderPrograms));
    EXPECT_EQ(L"P:\\home\\Desktop", GetSpecialFolder(platform::kFolderDesktopDirectory));
    EXPECT_EQ(L"P:\\home\\Downloads", GetKnownFolderPath(platform::kKnownFolderDownloads));
    EXPECT_FALSE(fs::exists(ProgramsFolder()));
    EXPECT_EQ(platform::FromPosixPath(ProgramsFolder()),
              GetSpecialFolder(platform::kFolderPrograms | platform::kFolderFlagCreate));
    EXPECT_TRUE(fs::is_directory(ProgramsFolder()));
    EXPECT_FALSE(platform::IsComInitialized());

    EXPECT_EQ(L"", GetSpecialFolder(0x7e));
    EXPECT_TRUE(log.Contains(L"Can't Get Special Folder:0x7e, lastError:87", L"CommonUtils"));
    const platform::Guid unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(L"", GetKnownFolderPath(unknown));
}

TEST_F(PathsTest, StartWithOsStoresTheCommandWithoutItsNul) {
    EXPECT_TRUE(SetStartWithOS(L"QXClient", L"missing", false));
    ASSERT_TRUE(SetStartWithOS(L"QXClient", L"\"D:\\Old\\app.exe\"", true));
    ASSERT_TRUE(SetStartWithOS(L"qxclient", L"\"D:\\Games\\App\\app.exe\" -silent", true));

    platform::RegistryKey key;
    ASSERT_EQ(0u, key.Open(platform::RegistryRoot::kCurrentUser,
                           L"software\\microsoft\\windows\\currentversion\\RUN", platform::kKeyRead));
    uint32_t type = 0, size = 0;
    ASSERT_EQ(0u, key.QueryValue(L"QXCLIENT", &type, nullptr, &size));
    EXPECT_EQ(platform::kRegSz, type);
    EXPECT_EQ(2u * wcslen(L"\"D:\\Games\\App\\app.exe\" -silent"), size);
    EXPECT_TRUE(IsStartWithOS(L"QXClient", L"d:\\games\\app\\app.exe", L""));

    EXPECT_TRUE(SetStartWithOS(L"QXClient", L"", false));
    EXPECT_FALSE(IsStartWithOS(L"QXClient", L"d:\\games\\app\\app.exe", L""));
    EXPECT_EQ(2u, key.QueryValue(L"QXClient", &type, nullptr, &size));
}

TEST_F(PathsTest, IsStartWithOsComparesTheRegisteredProgram) {
    struct Case {
        const wchar_t* stored;
        const wchar_t* exePath;
        const wchar_t* alternative;
        bool expected;
    };
    const Case cases[] = {
        {L"\"D:\\Games\\App\\app.exe\" -silent", L"d:\\games\\app\\app.exe", L"", true},
        {L"\"D:\\Games\\App\\app.exe\" -silent", L"E:\\Games\\App\\app.exe", L"", false},
        {L"\"D:\\Games\\App\\app.exe\" -silent", L"E:\\Games\\App\\app.exe", L"Games", true},
        {L"\"D:\\Games\\App\\app.exe\" -silent", L"E:\\Games\\App\\app.exe", L"games", false},
        // A blank inside the quoted path cuts it there.
        {L"\"D:\\Program Files\\App\\app.exe\"", L"D:\\Program Data\\other.exe", L"", true},
        {L"   ", L"C:\\anything.exe", L"", true},
        {L"D:\\Games\\App\\app.exe", L"D:\\Games", L"", false},
    };
    for (const Case& c : cases) {
        SetStartWithOS(L"QX", c.stored, true);
        EXPECT_EQ(c.expected, IsStartWithOS(L"QX", c.exePath, c.alternative)) << c.stored << " / " << c.exePath;
    }
}

TEST_F(PathsTest, IsStartWithOsRefusesOtherTypesAndLargeValues) {
    StoreRunValue(L"Expand", platform::kRegExpandSz, CodeConversion::w2utf16le(L"D:\\app.exe"));
    EXPECT_FALSE(IsStartWithOS(L"Expand", L"D:\\app.exe", L""));
    StoreRunValue(L"Large", platform::kRegSz, CodeConversion::w2utf16le(std::wstring(257, L'a')));
    EXPECT_FALSE(IsStartWithOS(L"Large", std::wstring(257, L'a'), L""));
    StoreRunValue(L"Full", platform::kRegSz, CodeConversion::w2utf16le(std::wstring(256, L'a')));
    EXPECT_TRUE(IsStartWithOS(L"Full", std::wstring(256, L'a'), L""));
    EXPECT_FALSE(IsStartWithOS(L"Missing", L"D:\\app.exe", L""));
}

TEST_F(PathsTest, RegistryNamesStayInsideTheirKey) {
    const std::wstring name = L"..\\..\\x\t\nname";
    ASSERT_TRUE(SetStartWithOS(name, L"D:\\a b\\app.exe", true));
    ASSERT_TRUE(SetStartWithOS(L"Plain", L"D:\\app.exe", true));
    EXPECT_TRUE(IsStartWithOS(name, L"D:\\a", L""));
    EXPECT_TRUE(IsStartWithOS(L"Plain", L"D:\\app.exe", L""));
    platform::RegistryKey other;
    EXPECT_EQ(2u, other.Open(platform::RegistryRoot::kCurrentUser, L"Software\\..\\x", platform::kKeyRead));
    EXPECT_EQ(2u, other.Open(platform::RegistryRoot::kCurrentUser, L"Software\\\\Run", platform::kKeyRead));
    for (const auto& entry : fs::recursive_directory_iterator(drive.PosixPath("settings")))
        EXPECT_EQ(0u, entry.path().string().rfind(drive.PosixPath("settings/registry"), 0)) << entry.path();
}

TEST_F(PathsTest, CreateShortCutNeedsTheApartment) {
    Write("game/client.exe");
    EXPECT_EQ(L"", CreateShortCut(drive.Path(L"links\\new"), L"Game", drive.Path(L"game\\client.exe")));
    EXPECT_TRUE(fs::is_directory(drive.PosixPath("links/new")));  // the folder is made first
    EXPECT_FALSE(Exists("links/new/Game.lnk"));

    ASSERT_EQ(platform::kOk, platform::InitializeCom(platform::Apartment::kSingleThreaded));
    EXPECT_EQ(drive.Path(L"links\\new\\Game.lnk"),
              CreateShortCut(drive.Path(L"links\\new"), L"Game", drive.Path(L"game\\client.exe")));
    platform::ShellLink link;
    std::wstring target;
    ASSERT_EQ(platform::kOk, link.Load(drive.Path(L"links\\new\\Game.lnk")));
    link.GetPath(target, 260);
    EXPECT_EQ(drive.Path(L"game\\client.exe"), target);

    EXPECT_EQ(L"", CreateShortCut(drive.Path(L"links"), std::wstring(300, L'n'), L"x"));
    EXPECT_TRUE(DeleteShortCut(drive.Path(L"links\\new"), L"Game"));
    EXPECT_FALSE(Exists("links/new/Game.lnk"));
    EXPECT_TRUE(DeleteShortCut(drive.Path(L"links\\new"), L"Game"));
}

TEST_F(PathsTest, GetGamePathGivesTheFolderOfAnExistingTarget) {
    Write("game/bin/client.exe");
    WriteShortcut(ProgramsFolder() + "/QX/Game.lnk", drive.Path(L"game\\bin\\client.exe"));
    EXPECT_EQ(drive.Path(L"game\\bin"), GetGamePath(L"QX", L"Game"));
    EXPECT_TRUE(log.Contains(L"获取到开始菜单栏路径:" + platform::FromPosixPath(ProgramsFolder())));
    EXPECT_TRUE(log.Contains(L"快捷方式指向文件存在，返回游戏路径 " + drive.Path(L"game\\bin")));
    EXPECT_FALSE(platform::IsComInitialized());

    fs::remove(drive.PosixPath("game/bin/client.exe"));
    LogCapture after;
    EXPECT_EQ(L"", GetGamePath(L"QX", L"Game"));
    EXPECT_TRUE(after.Contains(L"检测到有快捷方式:" + platform::FromPosixPath(ProgramsFolder()) +
                               L"\\QX\\Game.lnk->" + drive.Path(L"game\\bin\\client.exe")));
    EXPECT_EQ(L"", GetGamePath(L"QX", L"Missing"));
}

TEST_F(PathsTest, DeleteShortCutBySpecialFolderDeletesTheFirstMatch) {
    const std::wstring target = drive.Path(L"game\\client.exe");
    WriteShortcut(ProgramsFolder() + "/a.lnk", drive.Path(L"other.exe"));
    WriteShortcut(ProgramsFolder() + "/b.lnk", target);
    WriteShortcut(ProgramsFolder() + "/c.lnk", target);
    WriteShortcut(ProgramsFolder() + "/App.LNK", target);
    WriteFileBytes(ProgramsFolder() + "/broken.lnk", "not a link");

    EXPECT_TRUE(DeleteShortCut(platform::kFolderPrograms, CodeConversion::_ttolower(target)));
    EXPECT_FALSE(fs::exists(ProgramsFolder() + "/b.lnk"));
    EXPECT_TRUE(fs::exists(ProgramsFolder() + "/c.lnk"));
    EXPECT_TRUE(DeleteShortCut(platform::kFolderPrograms, target));
    EXPECT_FALSE(fs::exists(ProgramsFolder() + "/c.lnk"));
    // Capitals in the extension: never considered.
    EXPECT_FALSE(DeleteShortCut(platform::kFolderPrograms, target));
    EXPECT_TRUE(fs::exists(ProgramsFolder() + "/App.LNK"));
    // An empty target matches a shortcut that cannot be resolved.
    EXPECT_TRUE(DeleteShortCut(platform::kFolderPrograms, L""));
    EXPECT_FALSE(fs::exists(ProgramsFolder() + "/broken.lnk"));
    EXPECT_TRUE(fs::exists(ProgramsFolder() + "/a.lnk"));
    EXPECT_FALSE(platform::IsComInitialized());
}

TEST_F(PathsTest, DeleteShortCutWithoutItsFolderTouchesNothing) {
    WriteShortcut(drive.PosixPath("cwd/x.lnk"), L"");
    ASSERT_EQ(0, chdir(drive.PosixPath("cwd").c_str()));
    EXPECT_FALSE(DeleteShortCut(0x7e, L""));
    EXPECT_FALSE(DeleteShortCut(platform::kFolderPrograms, L""));  // the folder does not exist
    EXPECT_TRUE(Exists("cwd/x.lnk"));
    ASSERT_EQ(0, chdir("/"));
}

TEST_F(PathsTest, TaskbarPins) {
    const platform::shellspy::Recorder recorder;
    Write("game/client.exe");
    ASSERT_EQ(platform::kOk, platform::InitializeCom(platform::Apartment::kSingleThreaded));
    ASSERT_NE(L"", CreateShortCut(drive.Path(L"links"), L"Game", drive.Path(L"game\\client.exe")));

    EXPECT_FALSE(CreateTaskbarPin(drive.Path(L"game\\missing.exe")));
    EXPECT_TRUE(CreateTaskbarPin(drive.Path(L"game\\client.exe")));
    EXPECT_EQ(std::vector<std::wstring>{drive.Path(L"game\\client.exe")}, platform::TaskbarPins());
    EXPECT_FALSE(DeleteTaskbarPin(drive.Path(L"links"), L"Missing"));
    EXPECT_TRUE(DeleteTaskbarPin(drive.Path(L"links"), L"Game"));
    EXPECT_TRUE(platform::TaskbarPins().empty());

    std::vector<std::wstring> verbs;
    for (const platform::ShellCall& call : platform::shellspy::Calls()) verbs.push_back(call.kind + L" " + call.path);
    EXPECT_EQ(verbs.back(), L"TaskbarUnPin " + drive.Path(L"links\\Game.lnk"));
}

TEST_F(PathsTest, DeleteFileTypeDeletesMatchingFilesOneLevelDeep) {
    for (const char* name : {"d/a.log", "d/b.txt", "d/c.log.bak", "d/sub.log/x.log", "d/sub/y.txt"}) Write(name);
    DeleteFileType(drive.Path(L"d"), L".log");
    EXPECT_FALSE(Exists("d/a.log"));
    EXPECT_FALSE(Exists("d/c.log.bak"));
    EXPECT_TRUE(Exists("d/b.txt"));
    EXPECT_TRUE(Exists("d/sub.log/x.log"));

    DeleteFileType(drive.Path(L"d"), L"");
    EXPECT_FALSE(Exists("d/b.txt"));
    EXPECT_TRUE(Exists("d/sub.log/x.log"));
    EXPECT_TRUE(Exists("d/sub/y.txt"));
    DeleteFileType(drive.Path(L"missing"), L"");
}

TEST_F(PathsTest, DiskFreeSpaceAsksTheDriveOnly) {
    struct statvfs info{};
    ASSERT_EQ(0, statvfs(drive.folder().c_str(), &info));
    const uint64_t expected = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    const uint64_t reported = GetDiskFreeSpaceExW(L"P:\\no\\such\\folder");
    EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(reported), 64.0 * 1024 * 1024);
    EXPECT_EQ(0u, GetDiskFreeSpaceExW(L"P"));
    EXPECT_EQ(0u, GetDiskFreeSpaceExW(L"\\\\server\\share"));
    EXPECT_EQ(0u, GetDiskFreeSpaceExW(L"Q:\\unmapped"));
}

TEST_F(PathsTest, ProfileStrings) {
    const std::wstring file = drive.Path(L"conf.ini");
    for (const wchar_t* section : {L"net", L"ui", L"log"})
        ASSERT_TRUE(WritePrivateProfileStringW(section, L"level", L"3", file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(L"ui", L"theme", L"dark", file.c_str()));
    EXPECT_EQ(L"net|ui|log", GetPrivateProfileSectionNamesW(256, file.c_str()));
    EXPECT_EQ(L"", GetPrivateProfileSectionNamesW(0, file.c_str()));
    EXPECT_EQ(L"dark", GetPrivateProfileStringW(L"ui", L"theme", L"", 64, file.c_str()));
    EXPECT_EQ(L"da", GetPrivateProfileStringW(L"ui", L"theme", L"", 3, file.c_str()));
    EXPECT_EQ(L"none", GetPrivateProfileStringW(L"ui", L"missing", L"none", 64, file.c_str()));
    EXPECT_EQ(L"", GetPrivateProfileStringW(L"ui", L"theme", L"", 0, file.c_str()));
    // The list forms give their first name only.
    EXPECT_EQ(L"level", GetPrivateProfileStringW(L"ui", nullptr, L"", 64, file.c_str()));
    EXPECT_EQ(L"net", GetPrivateProfileStringW(nullptr, nullptr, L"", 64, file.c_str()));

    WriteFileBytes(drive.PosixPath("plain.ini"), "key=value\n");
    EXPECT_EQ(L"", GetPrivateProfileSectionNamesW(256, drive.Path(L"plain.ini").c_str()));

    const std::wstring missing = drive.Path(L"no\\conf.ini");
    EXPECT_FALSE(WritePrivateProfileStringW(L"net", L"k", L"v", missing.c_str()));
    EXPECT_TRUE(log.Contains(L"WritePrivateProfileString Failed, GetLastError:3 parm1:net parm2:k parm3:v parm4:" +
                                 missing,
                             L"CommonUtils"));
}

}  // namespace
