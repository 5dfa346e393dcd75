// Module paths, special folders, start-up registration, shortcuts, taskbar pins, deleting by
// name and free disk space, over the platform's registry, link and folder emulations.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/FileSystem.h"
#include "platform/Modules.h"
#include "platform/Registry.h"
#include "platform/SettingsFolder.h"
#include "platform/Shell.h"
#include "platform/ShellLink.h"
#include "qxvannic/CommonUtilsPaths.h"
#include "qxvannic/FileUtils.h"
#include "support/LogCapture.h"
#include "support/FileHolder.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace fs = std::filesystem;
using namespace CommonUtils;

namespace {

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(drive.PosixPath("home"));
        // HOME lies on the drive, so folder look-ups give P:\home paths that the tests can spell
        // out.
        setenv("HOME", drive.PosixPath("home").c_str(), 1);
        platform::SetSettingsFolder(drive.PosixPath("settings"));
    }
    // The settings folder, the executable override and the COM state belong to the process and
    // outlive the fixture object. The loop also covers a test that initialized COM and then left
    // early through a failed ASSERT.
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
    std::string RunKeyFolder() const {
        return drive.PosixPath("settings/registry/HKEY_CURRENT_USER/software/microsoft/windows/currentversion/run");
    }
    // A shortcut written directly through the link object.
    void WriteShortcut(const std::string& posixPath, const std::wstring& target) {
        fs::create_directories(fs::path(posixPath).parent_path());
        platform::ShellLink link;
        link.SetPath(target);
        ASSERT_EQ(platform::kOk, link.Save(platform::FromPosixPath(posixPath), false));
    }
    // The same under a raw name that a drive path cannot spell ("..\x.lnk").
    void WriteShortcutNamed(const std::string& folder, const std::string& rawName, const std::wstring& target) {
        WriteShortcut(folder + "/plain.lnk", target);
        fs::rename(folder + "/plain.lnk", folder + "/" + rawName);
    }
    static void StoreRunValue(const std::wstring& name, uint32_t type, const std::string& data) {
        platform::RegistryKey key;
        ASSERT_EQ(0u, key.Open(platform::RegistryRoot::kCurrentUser,
                               L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", platform::kKeyAllAccess));
        ASSERT_EQ(0u, key.SetValue(name, type, data.data(), static_cast<uint32_t>(data.size())));
    }

    // The letter is fixed so that expected paths can be written as literals such as P:\Client.
    TempDrive drive{L'P'};
    LogCapture log;
};

TEST_F(PathsTest, ProgramAndMainFolderFollowTheExecutable) {
    // The doubled slash must collapse: it does not show up in the results as an empty folder or a
    // second backslash. The program folder is the path without the file name, and the main folder
    // is one level above it.
    platform::detail::OverrideExecutablePath(drive.PosixPath("Client//bin/app.exe"));
    EXPECT_EQ(L"P:\\Client\\bin", GetAppPath());
    EXPECT_EQ(L"P:\\Client", GetQXMainPath());
    EXPECT_EQ(L"P:\\Client\\bin\\app.exe", GetAppFullPath());
    EXPECT_EQ(L"app.exe", GetAppName(nullptr));
    // Cached: a later change of the executable's path is not seen.
    const std::wstring* cached = &GetAppPath();
    platform::detail::OverrideExecutablePath(drive.PosixPath("Other/bin/app.exe"));
    // Comparing addresses shows that the call returns a reference to one stored string.
    // GetAppFullPath below does follow the new override, so the two can disagree after a change.
    EXPECT_EQ(cached, &GetAppPath());
    EXPECT_EQ(L"P:\\Client\\bin", GetAppPath());
    EXPECT_EQ(L"P:\\Other\\bin\\app.exe", GetAppFullPath());
}

TEST_F(PathsTest, FirstCallsFromManyThreadsShareOneCache) {
    platform::detail::OverrideExecutablePath(drive.PosixPath("Client/bin/app.exe"));
    // Sized before the threads start, so each thread writes its own slot and the vector needs no
    // lock.
    std::vector<const std::wstring*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &GetQXMainPath(); });
    // Joining comes before any slot is read, which makes the threads' writes visible here.
    for (std::thread& t : threads) t.join();
    for (const std::wstring* main : seen) {
        // One shared address means that no thread was given a string of its own, even when several
        // of them made the first call at once.
        EXPECT_EQ(&GetQXMainPath(), main);
        EXPECT_EQ(L"P:\\Client", *main);
    }
}

TEST_F(PathsTest, ExecutableInADriveRootHasNoMainFolder) {
    platform::detail::OverrideExecutablePath(drive.PosixPath("app.exe"));
    // Removing the file name from P:\app.exe leaves "P:", which has no further backslash to cut
    // at, so the main folder is empty.
    EXPECT_EQ(L"P:", GetAppPath());
    EXPECT_EQ(L"", GetQXMainPath());
    // Asked a second time because an empty result is easily mistaken for a cache that has not been
    // filled yet.
    EXPECT_EQ(L"", GetQXMainPath());
}

TEST_F(PathsTest, RealExecutableAndLibraryModuleNames) {
    char self[4096] = {};
    // readlink adds no ending zero. Reading one byte less than the zeroed buffer holds keeps the
    // last byte as the terminator.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::wstring name = CodeConversion::utf82w(fs::path(self).filename().string());
    EXPECT_EQ(name, GetAppName(nullptr));
    EXPECT_EQ(FileUtils::FormatDirPath(platform::FromPosixPath(self)), GetAppFullPath());
    // A non-null argument is an address, and the result names the module that contains it: getpid
    // lives in the C library. The stack variable below belongs to no module, so its name is empty,
    // while nullptr stands for the executable.
    EXPECT_EQ(L"libc.so.6", GetAppName(reinterpret_cast<const void*>(&::getpid)));
    int onTheStack = 0;
    EXPECT_EQ(L"", GetAppName(&onTheStack));
}

// Runs a copy of the path probe (tests/helpers/AppPathProbe.cpp) at program, replacing the file
// while the probe runs when asked; what it reports.
std::string RunPathProbe(const std::string& program, bool replace) {
    // The probe runs from a copy because it reports the path of its own file, and the caller picks
    // that path and may have the file replaced.
    fs::copy_file(QX_APP_PATH_PROBE, program);
    int toProbe[2], fromProbe[2];
    if (pipe(toProbe) != 0 || pipe(fromProbe) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The probe reads its standard input from toProbe and writes its standard output to fromProbe.
    // The two pipes form a handshake: it says "ready", then waits for "go" before reporting.
    posix_spawn_file_actions_adddup2(&actions, toProbe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromProbe[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t probe = -1;
    const int spawned = posix_spawn(&probe, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the ends that the probe uses. If it kept its own copy of the writing end
    // of fromProbe, the reading loop would wait forever, since end of output comes only when all
    // writers have closed.
    close(toProbe[0]);
    close(fromProbe[1]);
    FILE* output = fdopen(fromProbe[0], "r");
    char line[4096];
    std::string reported;
    // Waiting for "ready" ensures that the probe is running from the old file before that file is
    // replaced.
    if (spawned == 0 && fgets(line, sizeof line, output) && std::string(line) == "ready\n") {
        if (replace) {
            // Linux refuses to write into a program that is running, so the new file is built
            // under another name and renamed over the old one. The running program's own file then
            // has no name left, which is what makes the system add its suffix.
            fs::copy_file(QX_APP_PATH_PROBE, program + ".new");
            fs::rename(program + ".new", program);
        }
        (void)!write(toProbe[1], "go\n", 3);
        while (fgets(line, sizeof line, output)) reported += line;
    }
    close(toProbe[1]);
    fclose(output);
    // Reaps the probe. Without a successful spawn the id is still -1, and waitpid would then wait
    // for any child of the test process.
    if (spawned == 0) waitpid(probe, nullptr, 0);
    return reported;
}

// A program replaced on disk while it runs (a self-update) still reports its own path and name,
// without the " (deleted)" the system adds; a name that really ends so keeps it.
TEST(ProgramOnDisk, ReportsItsPathWithoutTheSystemsSuffix) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char folderTemplate[] = "/tmp/qxapp.XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const struct {
        const char* name;
        bool replace;
    } cases[] = {{"game", true}, {"tool (deleted)", false}};
    for (const auto& c : cases) {
        // The probe is a separate process that knows nothing of this process's test drives, so its
        // path appears under C:, which stands for the root of the file system.
        std::wstring expected = L"C:" + CodeConversion::utf82w(folder + "/" + c.name);
        std::replace(expected.begin(), expected.end(), L'/', L'\\');
        // The probe prints two lines, the full path and then the file name, and both have to be
        // free of an added suffix.
        EXPECT_EQ(CodeConversion::w2utf8(expected) + "\n" + c.name + "\n", RunPathProbe(folder + "/" + c.name, c.replace));
    }
    fs::remove_all(folder);
}

TEST_F(PathsTest, SpecialFoldersAndKnownFolders) {
    EXPECT_EQ(platform::FromPosixPath(ProgramsFolder()), GetSpecialFolder(platform::kFolderPrograms));
    EXPECT_EQ(L"P:\\home\\Desktop", GetSpecialFolder(platform::kFolderDesktopDirectory));
    EXPECT_EQ(L"P:\\home\\Downloads", GetKnownFolderPath(platform::kKnownFolderDownloads));
    // Asking for the path alone must not create the folder. The same request with the create flag
    // returns the same path and makes it.
    EXPECT_FALSE(fs::exists(ProgramsFolder()));
    EXPECT_EQ(platform::FromPosixPath(ProgramsFolder()),
              GetSpecialFolder(platform::kFolderPrograms | platform::kFolderFlagCreate));
    EXPECT_TRUE(fs::is_directory(ProgramsFolder()));
    // The look-ups must leave COM as they found it, which here is uninitialized.
    EXPECT_FALSE(platform::IsComInitialized());

    // No folder has this number. The result is an empty string, and the log line carries the
    // number in hex and error 87, the platform's code for an invalid parameter.
    EXPECT_EQ(L"", GetSpecialFolder(0x7e));
    EXPECT_TRUE(log.Contains(L"Can't Get Special Folder:0x7e, lastError:87", L"CommonUtils"));
    const platform::Guid unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(L"", GetKnownFolderPath(unknown));
}

TEST_F(PathsTest, EveryCommonFolderHasItsLinuxCounterpart) {
    using namespace platform;
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    Write("home/.config/user-dirs.dirs", "# user directories\nXDG_DESKTOP_DIR=\"$HOME/\xE6\xA1\x8C\xE9\x9D\xA2\"\n"
                                         "XDG_MUSIC_DIR=\"" + drive.PosixPath("media/music") + "/\"\n"
                                         "XDG_PICTURES_DIR=\"$HOME/say \\\"hi\\\" \\\\ \\$HOME\"\n");
    const struct {
        int csidl;  // -1: known folder only
        const Guid* id;
        std::string posix;
    } cases[] = {
        {kFolderDesktop, &kKnownFolderDesktop, drive.PosixPath("home/\xE6\xA1\x8C\xE9\x9D\xA2")},
        {kFolderDesktopDirectory, nullptr, drive.PosixPath("home/\xE6\xA1\x8C\xE9\x9D\xA2")},
        {kFolderPersonal, &kKnownFolderDocuments, drive.PosixPath("home/Documents")},
        {kFolderMyDocuments, nullptr, drive.PosixPath("home/Documents")},
        {-1, &kKnownFolderDownloads, drive.PosixPath("home/Downloads")},
        {kFolderMyMusic, &kKnownFolderMusic, drive.PosixPath("media/music")},
        {kFolderMyPictures, &kKnownFolderPictures, drive.PosixPath("home/say \"hi\" \\ $HOME")},
        {kFolderMyVideo, &kKnownFolderVideos, drive.PosixPath("home/Videos")},
        {kFolderTemplates, &kKnownFolderTemplates, drive.PosixPath("home/Templates")},
        {kFolderProfile, &kKnownFolderProfile, drive.PosixPath("home")},
        {kFolderAppData, &kKnownFolderRoamingAppData, drive.PosixPath("home/.config")},
        {kFolderLocalAppData, &kKnownFolderLocalAppData, drive.PosixPath("home/.local/share")},
        {kFolderInternetCache, &kKnownFolderInternetCache, drive.PosixPath("home/.cache")},
        {kFolderFonts, &kKnownFolderFonts, "/usr/share/fonts"},
        {kFolderStartMenu, &kKnownFolderStartMenu, drive.PosixPath("settings/shell/Start Menu")},
        {kFolderPrograms, &kKnownFolderPrograms, ProgramsFolder()},
        {kFolderStartup, &kKnownFolderStartup, ProgramsFolder() + "/Startup"},
        {kFolderCommonStartMenu, &kKnownFolderCommonStartMenu, drive.PosixPath("settings/shell/Common Start Menu")},
        {kFolderCommonPrograms, &kKnownFolderCommonPrograms,
         drive.PosixPath("settings/shell/Common Start Menu/Programs")},
        {kFolderCommonStartup, &kKnownFolderCommonStartup,
         drive.PosixPath("settings/shell/Common Start Menu/Programs/Startup")},
        {kFolderCommonDesktopDirectory, &kKnownFolderPublicDesktop, drive.PosixPath("settings/shell/Public Desktop")},
        {-1, &kKnownFolderPublic, drive.PosixPath("settings/shell/Public")},
        {kFolderCommonDocuments, &kKnownFolderPublicDocuments, drive.PosixPath("settings/shell/Public/Documents")},
        {kFolderCommonMusic, &kKnownFolderPublicMusic, drive.PosixPath("settings/shell/Public/Music")},
        {kFolderCommonPictures, &kKnownFolderPublicPictures, drive.PosixPath("settings/shell/Public/Pictures")},
        {kFolderCommonVideo, &kKnownFolderPublicVideos, drive.PosixPath("settings/shell/Public/Videos")},
        {kFolderCommonTemplates, &kKnownFolderCommonTemplates, drive.PosixPath("settings/shell/Public/Templates")},
        {kFolderCommonAppData, &kKnownFolderProgramData, drive.PosixPath("settings/shell/ProgramData")},
        {kFolderProgramFiles, &kKnownFolderProgramFiles, drive.PosixPath("settings/shell/Program Files")},
        {kFolderProgramFilesX86, &kKnownFolderProgramFilesX86, drive.PosixPath("settings/shell/Program Files")},
        {kFolderProgramFilesCommon, &kKnownFolderProgramFilesCommon,
         drive.PosixPath("settings/shell/Program Files/Common Files")},
        {kFolderProgramFilesCommonX86, &kKnownFolderProgramFilesCommonX86,
         drive.PosixPath("settings/shell/Program Files/Common Files")},
        {kFolderWindows, &kKnownFolderWindows, drive.PosixPath("settings/shell/Windows")},
        {kFolderSystem, &kKnownFolderSystem, drive.PosixPath("settings/shell/Windows/System32")},
        {kFolderSystemX86, &kKnownFolderSystemX86, drive.PosixPath("settings/shell/Windows/System32")},
    };
    for (const auto& c : cases) {
        const std::wstring expected = FromPosixPath(c.posix);
        if (c.csidl >= 0) {
            EXPECT_EQ(expected, GetSpecialFolder(c.csidl)) << std::hex << c.csidl;
            EXPECT_EQ(expected, GetSpecialFolder(c.csidl | kFolderFlagDontVerify)) << std::hex << c.csidl;
        }
        if (c.id) {
            EXPECT_EQ(expected, CommonUtils::GetKnownFolderPath(*c.id)) << c.posix;
        }
    }
    EXPECT_FALSE(log.Contains(L"Can't Get Special Folder"));
    EXPECT_FALSE(fs::exists(drive.PosixPath("settings/shell/ProgramData")));
    EXPECT_EQ(FromPosixPath(drive.PosixPath("settings/shell/ProgramData")),
              GetSpecialFolder(kFolderCommonAppData | kFolderFlagCreate | kFolderFlagDontVerify));
    EXPECT_TRUE(fs::is_directory(drive.PosixPath("settings/shell/ProgramData")));
}

TEST_F(PathsTest, StartWithOsStoresTheCommandWithoutItsNul) {
    // Removing a value that was never stored counts as success, so callers need not test for it
    // first.
    EXPECT_TRUE(SetStartWithOS(L"QXClient", L"missing", false));
    ASSERT_TRUE(SetStartWithOS(L"QXClient", L"\"D:\\Old\\app.exe\"", true));
    // The name differs from the previous one only in case, so this replaces the old command and
    // does not add a second value.
    ASSERT_TRUE(SetStartWithOS(L"qxclient", L"\"D:\\Games\\App\\app.exe\" -silent", true));

    platform::RegistryKey key;
    ASSERT_EQ(0u, key.Open(platform::RegistryRoot::kCurrentUser,
                           L"software\\microsoft\\windows\\currentversion\\RUN", platform::kKeyRead));
    uint32_t type = 0, size = 0;
    // Passing no data buffer asks for type and size alone.
    ASSERT_EQ(0u, key.QueryValue(L"QXCLIENT", &type, nullptr, &size));
    EXPECT_EQ(platform::kRegSz, type);
    // The size is in bytes: the command has 30 characters, so 60 bytes, and an ending NUL would
    // have made it 62.
    EXPECT_EQ(2u * wcslen(L"\"D:\\Games\\App\\app.exe\" -silent"), size);
    EXPECT_TRUE(IsStartWithOS(L"QXClient", L"d:\\games\\app\\app.exe", L""));

    EXPECT_TRUE(SetStartWithOS(L"QXClient", L"", false));
    EXPECT_FALSE(IsStartWithOS(L"QXClient", L"d:\\games\\app\\app.exe", L""));
    // 2 is the platform's code for "not found". The key was opened before the removal, so an open
    // key must see changes made through another one.
    EXPECT_EQ(2u, key.QueryValue(L"QXClient", &type, nullptr, &size));
}

TEST_F(PathsTest, IsStartWithOsComparesTheRegisteredProgram) {
    struct Case {
        const wchar_t* stored;
        const wchar_t* exePath;
        const wchar_t* alternative;
        bool expected;
    };
    // The stored command loses its quotes, is cut at the first blank, and must then be the start
    // of exePath, ignoring case. D:\Program is thus a start of D:\Program Data\other.exe, and a
    // blank command leaves an empty start that fits any path. The last row shows the direction: a
    // stored path longer than exePath does not match. The alternative text is compared with case,
    // so "Games" matches and "games" does not.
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
        // All cases overwrite the same value name, so each one sees its own command and nothing
        // from the case before.
        SetStartWithOS(L"QX", c.stored, true);
        EXPECT_EQ(c.expected, IsStartWithOS(L"QX", c.exePath, c.alternative)) << c.stored << " / " << c.exePath;
    }
}

TEST_F(PathsTest, IsStartWithOsRefusesOtherTypesAndLargeValues) {
    // The path would match if the type were plain text, so the type alone causes the refusal.
    StoreRunValue(L"Expand", platform::kRegExpandSz, CodeConversion::w2utf16le(L"D:\\app.exe"));
    EXPECT_FALSE(IsStartWithOS(L"Expand", L"D:\\app.exe", L""));
    // The limit is 256 characters, or 512 bytes as stored: 257 is refused and 256 accepted. In
    // both cases exePath equals the stored text, so nothing but the length can decide.
    StoreRunValue(L"Large", platform::kRegSz, CodeConversion::w2utf16le(std::wstring(257, L'a')));
    EXPECT_FALSE(IsStartWithOS(L"Large", std::wstring(257, L'a'), L""));
    StoreRunValue(L"Full", platform::kRegSz, CodeConversion::w2utf16le(std::wstring(256, L'a')));
    EXPECT_TRUE(IsStartWithOS(L"Full", std::wstring(256, L'a'), L""));
    EXPECT_FALSE(IsStartWithOS(L"Missing", L"D:\\app.exe", L""));
}

// One line of a key's value file as the registry stores it.
std::string ValueLine(const std::wstring& name, uint32_t type, const std::string& data) {
    // Writing each byte as two hex digits keeps tabs and newlines in names or data from being
    // taken for the separators of the line: "Game" becomes 47616D65.
    const auto hex = [](const std::string& bytes) {
        std::string out;
        // unsigned char keeps the shifted value between 0 and 15. A negative char would index
        // before the start of the digits.
        for (const unsigned char c : bytes) out += "0123456789ABCDEF"[c >> 4], out += "0123456789ABCDEF"[c & 15];
        return out;
    };
    return hex(CodeConversion::w2utf8(name)) + "\t" + std::to_string(type) + "\t" + hex(data) + "\n";
}

TEST_F(PathsTest, RegistryChangesWriteNothingThroughAPlantedLink) {
    Write("outside/victim.txt", "secret");
    fs::create_directories(RunKeyFolder());
    fs::create_symlink(drive.PosixPath("outside/planted"), drive.PosixPath("settings/registry/.lock"));
    fs::create_symlink(drive.PosixPath("outside/victim.txt"), RunKeyFolder() + "/.values");
    ASSERT_TRUE(SetStartWithOS(L"Plain", L"D:\\app.exe", true));
    EXPECT_TRUE(IsStartWithOS(L"Plain", L"D:\\app.exe", L""));
    EXPECT_FALSE(Exists("outside/planted"));
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("outside/victim.txt")), "secret");
}

// Simulates a value file cut off at each possible length. A line counts as whole only with its
// ending newline, so a cut costs the value it falls in, while the lines before it stay readable.
TEST_F(PathsTest, ACutValueFileLosesOnlyTheCutValue) {
    ASSERT_TRUE(SetStartWithOS(L"Game", L"D:\\Games\\app.exe", true));
    ASSERT_TRUE(SetStartWithOS(L"Evil", L"D:\\Temp\\evil.exe", true));
    const std::string values = RunKeyFolder() + "/.values";
    const std::string whole = ReadFileBytes(values);
    const std::string first = ValueLine(L"Game", platform::kRegSz, CodeConversion::w2utf16le(L"D:\\Games\\app.exe"));
    // Checks the format first, because the loop takes the length of the first line as the boundary
    // between the two values.
    ASSERT_EQ(whole, first + ValueLine(L"Evil", platform::kRegSz, CodeConversion::w2utf16le(L"D:\\Temp\\evil.exe")))
        << "the stored format";
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        WriteFileBytes(values, whole.substr(0, cut));
        // Created anew on each pass, so a message from an earlier cut cannot satisfy the check
        // below.
        LogCapture cutLog;
        // Game becomes readable once its entire line is there. At first.size() - 1 just the
        // newline is missing, and the value is still refused.
        EXPECT_EQ(cut >= first.size(), IsStartWithOS(L"Game", L"D:\\Games\\app.exe", L"")) << cut;
        // A shortened path would fit more programs than the full one, so a cut value has to be
        // dropped and not used as far as it goes.
        EXPECT_FALSE(IsStartWithOS(L"Evil", L"D:\\T", L"")) << "a cut path matches less than itself, at " << cut;
        EXPECT_FALSE(IsStartWithOS(L"Evil", L"D:\\Temp\\evil.exe", L"")) << cut;
        // A cut at 0 leaves an empty file and a cut at first.size() leaves one whole line, so
        // neither has anything damaged to report.
        EXPECT_EQ(cut != 0 && cut != first.size(), cutLog.Contains(L"damaged value line", L"Registry")) << cut;
    }
    // The next write keeps the whole values and drops the damaged one.
    WriteFileBytes(values, whole.substr(0, whole.size() - 3));
    ASSERT_TRUE(SetStartWithOS(L"Other", L"D:\\other.exe", true));
    EXPECT_EQ(ReadFileBytes(values),
              first + ValueLine(L"Other", platform::kRegSz, CodeConversion::w2utf16le(L"D:\\other.exe")));
}

TEST_F(PathsTest, RegistryNamesStayInsideTheirKey) {
    // Holds the characters that would matter if the name were used raw: backslashes and dots in a
    // path, tab and newline in the value file.
    const std::wstring name = L"..\\..\\x\t\nname";
    ASSERT_TRUE(SetStartWithOS(name, L"D:\\a b\\app.exe", true));
    ASSERT_TRUE(SetStartWithOS(L"Plain", L"D:\\app.exe", true));
    // The stored command is cut at its blank, leaving D:\a as the registered program.
    EXPECT_TRUE(IsStartWithOS(name, L"D:\\a", L""));
    EXPECT_TRUE(IsStartWithOS(L"Plain", L"D:\\app.exe", L""));
    platform::RegistryKey other;
    // Key paths are split at backslashes. A ".." part and an empty part are both refused as not
    // found, so no key path can climb out of the registry folder.
    EXPECT_EQ(2u, other.Open(platform::RegistryRoot::kCurrentUser, L"Software\\..\\x", platform::kKeyRead));
    EXPECT_EQ(2u, other.Open(platform::RegistryRoot::kCurrentUser, L"Software\\\\Run", platform::kKeyRead));
    for (const auto& entry : fs::recursive_directory_iterator(drive.PosixPath("settings")))
        EXPECT_EQ(0u, entry.path().string().rfind(drive.PosixPath("settings/registry"), 0)) << entry.path();
}

TEST_F(PathsTest, RegistryLockFollowsNoPlantedLink) {
    fs::create_directories(drive.PosixPath("settings/registry"));
    fs::create_symlink(drive.PosixPath("elsewhere"), drive.PosixPath("settings/registry/.lock"));
    SetStartWithOS(L"Plain", L"D:\\app.exe", true);
    EXPECT_FALSE(Exists("elsewhere"));
}

TEST_F(PathsTest, CreateShortCutNeedsTheApartment) {
    Write("game/client.exe");
    // COM is not initialized yet, so no link can be written, and the empty result tells the caller
    // so.
    EXPECT_EQ(L"", CreateShortCut(drive.Path(L"links\\new"), L"Game", drive.Path(L"game\\client.exe")));
    EXPECT_TRUE(fs::is_directory(drive.PosixPath("links/new")));  // the folder is made first
    EXPECT_FALSE(Exists("links/new/Game.lnk"));

    ASSERT_EQ(platform::kOk, platform::InitializeCom(platform::Apartment::kSingleThreaded));
    EXPECT_EQ(drive.Path(L"links\\new\\Game.lnk"),
              CreateShortCut(drive.Path(L"links\\new"), L"Game", drive.Path(L"game\\client.exe")));
    platform::ShellLink link;
    std::wstring target;
    // Loads the link back from disk, so the check covers what was saved and not just the returned
    // path.
    ASSERT_EQ(platform::kOk, link.Load(drive.Path(L"links\\new\\Game.lnk")));
    link.GetPath(target, 260);
    EXPECT_EQ(drive.Path(L"game\\client.exe"), target);

    // Common Linux file systems allow 255 bytes in a file name, so a name of 300 characters cannot
    // be saved and the result is empty.
    EXPECT_EQ(L"", CreateShortCut(drive.Path(L"links"), std::wstring(300, L'n'), L"x"));
    EXPECT_TRUE(DeleteShortCut(drive.Path(L"links\\new"), L"Game"));
    EXPECT_FALSE(Exists("links/new/Game.lnk"));
    // Deleting a shortcut that is already gone also returns true: the result means that it is
    // absent afterwards.
    EXPECT_TRUE(DeleteShortCut(drive.Path(L"links\\new"), L"Game"));
}

TEST_F(PathsTest, ShortcutsAndPinsReplaceALinkPlantedAtTheirName) {
    Write("game/client.exe");
    Write("outside/victim.txt", "secret");
    fs::create_directories(drive.PosixPath("links"));
    fs::create_directories(drive.PosixPath("settings/shell/Taskbar"));
    const std::string planted[] = {drive.PosixPath("links/Game.lnk"),
                                   drive.PosixPath("settings/shell/Taskbar/client.exe.lnk")};
    for (const std::string& link : planted) fs::create_symlink(drive.PosixPath("outside/victim.txt"), link);
    ASSERT_EQ(platform::kOk, platform::InitializeCom(platform::Apartment::kSingleThreaded));

    EXPECT_EQ(drive.Path(L"links\\Game.lnk"), CreateShortCut(drive.Path(L"links"), L"Game", drive.Path(L"game\\client.exe")));
    EXPECT_TRUE(CreateTaskbarPin(drive.Path(L"game\\client.exe")));
    EXPECT_EQ(ReadFileBytes(drive.PosixPath("outside/victim.txt")), "secret");
    for (const std::string& link : planted) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << link;
    EXPECT_EQ(std::vector<std::wstring>{drive.Path(L"game\\client.exe")}, platform::TaskbarPins());
}

TEST_F(PathsTest, GetGamePathGivesTheFolderOfAnExistingTarget) {
    Write("game/bin/client.exe");
    WriteShortcut(ProgramsFolder() + "/QX/Game.lnk", drive.Path(L"game\\bin\\client.exe"));
    // The first argument is a folder below the start menu's Programs folder and the second is the
    // link name without .lnk. The result is the folder of the link's target, not the target
    // itself.
    EXPECT_EQ(drive.Path(L"game\\bin"), GetGamePath(L"QX", L"Game"));
    EXPECT_TRUE(log.Contains(L"获取到开始菜单栏路径:" + platform::FromPosixPath(ProgramsFolder())));
    EXPECT_TRUE(log.Contains(L"快捷方式指向文件存在，返回游戏路径 " + drive.Path(L"game\\bin")));
    EXPECT_FALSE(platform::IsComInitialized());

    // From here the link still resolves but its target is gone. The link is logged as found, yet
    // the result is empty.
    fs::remove(drive.PosixPath("game/bin/client.exe"));
    // A second capture, so the expected line has to come from the next call.
    LogCapture after;
    EXPECT_EQ(L"", GetGamePath(L"QX", L"Game"));
    EXPECT_TRUE(after.Contains(L"检测到有快捷方式:" + platform::FromPosixPath(ProgramsFolder()) +
                               L"\\QX\\Game.lnk->" + drive.Path(L"game\\bin\\client.exe")));
    EXPECT_EQ(L"", GetGamePath(L"QX", L"Missing"));
}

TEST_F(PathsTest, DeleteShortCutBySpecialFolderDeletesTheFirstMatch) {
    const std::wstring target = drive.Path(L"game\\client.exe");
    // The five links separate the rules: a.lnk has another target, b.lnk and c.lnk both match,
    // App.LNK matches but for its extension, and broken.lnk cannot be read.
    WriteShortcut(ProgramsFolder() + "/a.lnk", drive.Path(L"other.exe"));
    WriteShortcut(ProgramsFolder() + "/b.lnk", target);
    WriteShortcut(ProgramsFolder() + "/c.lnk", target);
    WriteShortcut(ProgramsFolder() + "/App.LNK", target);
    WriteFileBytes(ProgramsFolder() + "/broken.lnk", "not a link");

    // The target is passed in lower case to show that case is ignored. One call deletes one link,
    // so c.lnk stays until the next call.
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
    // The link has an empty target, which an empty search text would match. It would be deleted if
    // a folder that could not be found were replaced by the current one.
    WriteShortcut(drive.PosixPath("cwd/x.lnk"), L"");
    ASSERT_EQ(0, chdir(drive.PosixPath("cwd").c_str()));
    EXPECT_FALSE(DeleteShortCut(0x7e, L""));
    EXPECT_FALSE(DeleteShortCut(platform::kFolderPrograms, L""));  // the folder does not exist
    EXPECT_TRUE(Exists("cwd/x.lnk"));
    // Leaves the temporary folder, so that the process does not keep a working directory that is
    // removed with the drive.
    ASSERT_EQ(0, chdir("/"));
}

TEST_F(PathsTest, ShortcutAndPinDeletesActOnlyOnTheListedEntry) {
    // Entries whose names, parsed as paths, climb out of their folder to a shortcut or a
    // folder of the same name beside it.
    const std::wstring target = drive.Path(L"game\\client.exe");
    const std::string menu = drive.PosixPath("settings/shell/Start Menu");
    const std::string taskbar = drive.PosixPath("settings/shell/Taskbar");
    WriteShortcutNamed(ProgramsFolder(), "..\\x.lnk", target);
    WriteShortcut(menu + "/x.lnk", target);
    EXPECT_TRUE(DeleteShortCut(platform::kFolderPrograms, target));
    EXPECT_FALSE(fs::exists(ProgramsFolder() + "/..\\x.lnk"));
    EXPECT_TRUE(fs::exists(menu + "/x.lnk"));

    Write("settings/shell/Start Menu/Programs/..\\folder.lnk", "not a link");
    Write("settings/shell/Start Menu/folder.lnk/kept.txt");
    EXPECT_TRUE(DeleteShortCut(platform::kFolderPrograms, L""));
    EXPECT_FALSE(fs::exists(ProgramsFolder() + "/..\\folder.lnk"));
    EXPECT_TRUE(Exists("settings/shell/Start Menu/folder.lnk/kept.txt"));

    WriteShortcut(drive.PosixPath("links/Game.lnk"), target);
    WriteShortcutNamed(taskbar, "..\\x.lnk", target);
    WriteShortcut(drive.PosixPath("settings/shell/x.lnk"), target);
    EXPECT_EQ(std::vector<std::wstring>{target}, platform::TaskbarPins());
    EXPECT_TRUE(DeleteTaskbarPin(drive.Path(L"links"), L"Game"));
    EXPECT_FALSE(fs::exists(taskbar + "/..\\x.lnk"));
    EXPECT_TRUE(Exists("settings/shell/x.lnk"));
}

TEST_F(PathsTest, SpecialFilesWhereLinksAndValuesAreExpected) {
    for (const SpecialFile kind : kSpecialFiles) {
        const std::string name = SpecialFileName(kind);
        const std::wstring wide(name.begin(), name.end());
        MakeSpecialFile(kind, ProgramsFolder() + "/" + name + "/Game.lnk");
        EXPECT_EQ(L"", GetGamePath(wide, L"Game")) << name;
        MakeSpecialFile(kind, drive.PosixPath("links/" + name + ".lnk"));
        EXPECT_FALSE(CreateTaskbarPin(drive.Path(L"links\\" + wide + L".lnk"))) << name;
        EXPECT_FALSE(DeleteTaskbarPin(drive.Path(L"links"), wide)) << name;

        fs::remove_all(RunKeyFolder() + "/.values");
        MakeSpecialFile(kind, RunKeyFolder() + "/.values");
        EXPECT_FALSE(SetStartWithOS(L"QX", L"D:\\app.exe", true)) << name;  // the value cannot be written
        EXPECT_FALSE(IsStartWithOS(L"QX", L"D:\\app.exe", L"")) << name;
    }
    EXPECT_TRUE(platform::TaskbarPins().empty());
}

TEST_F(PathsTest, TaskbarPins) {
    // Has to exist before the first shell call, because the calls it records are read back at the
    // end.
    const platform::shellspy::Recorder recorder;
    Write("game/client.exe");
    // Creating the shortcut needs an initialized apartment. TearDown releases it.
    ASSERT_EQ(platform::kOk, platform::InitializeCom(platform::Apartment::kSingleThreaded));
    ASSERT_NE(L"", CreateShortCut(drive.Path(L"links"), L"Game", drive.Path(L"game\\client.exe")));

    EXPECT_FALSE(CreateTaskbarPin(drive.Path(L"game\\missing.exe")));
    EXPECT_TRUE(CreateTaskbarPin(drive.Path(L"game\\client.exe")));
    EXPECT_EQ(std::vector<std::wstring>{drive.Path(L"game\\client.exe")}, platform::TaskbarPins());
    EXPECT_FALSE(DeleteTaskbarPin(drive.Path(L"links"), L"Missing"));
    // The program was pinned by its own path but is unpinned through a link. The pin goes away
    // because the link's target is the pinned program.
    EXPECT_TRUE(DeleteTaskbarPin(drive.Path(L"links"), L"Game"));
    EXPECT_TRUE(platform::TaskbarPins().empty());

    std::vector<std::wstring> verbs;
    for (const platform::ShellCall& call : platform::shellspy::Calls()) verbs.push_back(call.kind + L" " + call.path);
    // The shell call names the link and not the program it points to.
    EXPECT_EQ(verbs.back(), L"TaskbarUnPin " + drive.Path(L"links\\Game.lnk"));
}

// A shortcut or pin that another process holds open, sharing only reading, stays, and
// the call says it was not deleted.
TEST_F(PathsTest, HeldShortcutsAndPinsAreNotReportedDeleted) {
    const platform::shellspy::Recorder recorder;
    Write("game/client.exe");
    const std::wstring target = drive.Path(L"game\\client.exe");
    ASSERT_EQ(platform::kOk, platform::InitializeCom(platform::Apartment::kSingleThreaded));
    ASSERT_NE(L"", CreateShortCut(drive.Path(L"links"), L"Game", target));
    ASSERT_TRUE(CreateTaskbarPin(target));
    WriteShortcut(ProgramsFolder() + "/b.lnk", target);
    const std::string shortcut = ProgramsFolder() + "/b.lnk", pin = drive.PosixPath("settings/shell/Taskbar/client.exe.lnk");
    for (const std::string& file : {shortcut, pin}) {
        const FileHolder holder(platform::FromPosixPath(file), platform::kAccessRead, platform::kShareRead);
        ASSERT_TRUE(holder.ok());
        EXPECT_EQ(DeleteShortCut(platform::kFolderPrograms, target), file != shortcut);
        EXPECT_EQ(DeleteTaskbarPin(drive.Path(L"links"), L"Game"), file != pin);
        EXPECT_EQ(fs::exists(file), true);
        WriteShortcut(file == shortcut ? pin : shortcut, target);
    }
    platform::UninitializeCom();
}

TEST_F(PathsTest, DeleteFileTypeDeletesMatchingFilesOneLevelDeep) {
    // The text may stand anywhere in the name, so c.log.bak goes as well as a.log. The folder
    // sub.log also fits by name but is kept with its contents, because only files directly in the
    // given folder are deleted.
    for (const char* name : {"d/a.log", "d/b.txt", "d/c.log.bak", "d/sub.log/x.log", "d/sub/y.txt"}) Write(name);
    DeleteFileType(drive.Path(L"d"), L".log");
    EXPECT_FALSE(Exists("d/a.log"));
    EXPECT_FALSE(Exists("d/c.log.bak"));
    EXPECT_TRUE(Exists("d/b.txt"));
    EXPECT_TRUE(Exists("d/sub.log/x.log"));

    // An empty text is contained in every name, so all files left in the folder go while its
    // subfolders stay.
    DeleteFileType(drive.Path(L"d"), L"");
    EXPECT_FALSE(Exists("d/b.txt"));
    EXPECT_TRUE(Exists("d/sub.log/x.log"));
    EXPECT_TRUE(Exists("d/sub/y.txt"));
    // A missing folder is accepted without an error, so callers need not check for it first.
    DeleteFileType(drive.Path(L"missing"), L"");
}

TEST_F(PathsTest, DiskFreeSpaceAsksTheDriveOnly) {
    struct statvfs info{};
    ASSERT_EQ(0, statvfs(drive.folder().c_str(), &info));
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so the product is
    // in bytes and leaves out space reserved for the administrator.
    const uint64_t expected = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    // The folder does not exist, which must not matter, as the drive letter alone selects the file
    // system.
    const uint64_t reported = GetDiskFreeSpaceExW(L"P:\\no\\such\\folder");
    // Other processes may write between the two measurements, so a difference of up to 64 MiB is
    // accepted.
    EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(reported), 64.0 * 1024 * 1024);
    // Without a letter and colon that name a mapped drive the result is 0. Callers cannot tell
    // this from a full disk.
    EXPECT_EQ(0u, GetDiskFreeSpaceExW(L"P"));
    EXPECT_EQ(0u, GetDiskFreeSpaceExW(L"\\\\server\\share"));
    EXPECT_EQ(0u, GetDiskFreeSpaceExW(L"Q:\\unmapped"));
}

TEST_F(PathsTest, ProfileStrings) {
    const std::wstring file = drive.Path(L"conf.ini");
    for (const wchar_t* section : {L"net", L"ui", L"log"})
        ASSERT_TRUE(WritePrivateProfileStringW(section, L"level", L"3", file.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(L"ui", L"theme", L"dark", file.c_str()));
    // Sections are listed in the order they were first written, not sorted. The later write of
    // "theme" joins the existing ui section and adds no second one.
    EXPECT_EQ(L"net|ui|log", GetPrivateProfileSectionNamesW(256, file.c_str()));
    EXPECT_EQ(L"", GetPrivateProfileSectionNamesW(0, file.c_str()));
    EXPECT_EQ(L"dark", GetPrivateProfileStringW(L"ui", L"theme", L"", 64, file.c_str()));
    // The size includes the ending zero, so 3 leaves room for two characters. A size of 0 leaves
    // room for none and gives an empty string.
    EXPECT_EQ(L"da", GetPrivateProfileStringW(L"ui", L"theme", L"", 3, file.c_str()));
    EXPECT_EQ(L"none", GetPrivateProfileStringW(L"ui", L"missing", L"none", 64, file.c_str()));
    EXPECT_EQ(L"", GetPrivateProfileStringW(L"ui", L"theme", L"", 0, file.c_str()));
    // The list forms give their first name only.
    EXPECT_EQ(L"level", GetPrivateProfileStringW(L"ui", nullptr, L"", 64, file.c_str()));
    EXPECT_EQ(L"net", GetPrivateProfileStringW(nullptr, nullptr, L"", 64, file.c_str()));

    // A key outside any section does not create a section, so the list of names is empty.
    WriteFileBytes(drive.PosixPath("plain.ini"), "key=value\n");
    EXPECT_EQ(L"", GetPrivateProfileSectionNamesW(256, drive.Path(L"plain.ini").c_str()));

    const std::wstring missing = drive.Path(L"no\\conf.ini");
    // The folder "no" does not exist and is not created. The write fails with error 3, the
    // platform's code for a path that was not found, and the log line repeats all four arguments.
    EXPECT_FALSE(WritePrivateProfileStringW(L"net", L"k", L"v", missing.c_str()));
    EXPECT_TRUE(log.Contains(L"WritePrivateProfileString Failed, GetLastError:3 parm1:net parm2:k parm3:v parm4:" +
                                 missing,
                             L"CommonUtils"));
}

}  // namespace

// Start-up entries set and removed at once by threads of this process and by another process:
// every call succeeds and every entry is there, or gone, as its last call left it.
TEST_F(PathsTest, StartUpEntriesOfThreadsAndProcessesAreAllKept) {
    constexpr int kEntries = 40;
    const auto writer = [](const std::wstring& who) {
        bool all = true;
        for (int n = 0; n < kEntries; ++n) {
            const std::wstring name = who + std::to_wstring(n);
            all &= SetStartWithOS(name, L"\"D:\\" + name + L".exe\"", true);
            if (n % 4 == 0) all &= SetStartWithOS(name, L"", false);
        }
        return all;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(writer(L"process") ? 0 : 1);
    std::vector<std::thread> threads;
    bool results[4] = {};
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = writer(L"thread" + std::to_wstring(t)); });
    for (auto& thread : threads) thread.join();
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a call of the other process failed";
    for (const bool ok : results) EXPECT_TRUE(ok);
    for (const std::wstring who : {L"process", L"thread0", L"thread1", L"thread2", L"thread3"}) {
        for (int n = 0; n < kEntries; ++n) {
            const std::wstring name = who + std::to_wstring(n);
            EXPECT_EQ(n % 4 != 0, IsStartWithOS(name, L"D:\\" + name + L".exe", L"")) << CodeConversion::w2utf8(name);
        }
    }
}
