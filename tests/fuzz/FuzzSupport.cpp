/*
 * Gives the fuzz targets of a process one shared temporary folder, which SetUp creates, maps to Q:
 * and registers for removal at normal exit.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/DriveMap.h"
#include "platform/SettingsFolder.h"
#include "tavrin/FileLogger.h"

namespace fuzz {

namespace {
std::string g_folder;
}

void SetUp() {
    // The folder name doubles as the mark that set-up is done.
    if (!g_folder.empty()) return;
    char pattern[] = "/tmp/qxfuzz-XXXXXX";
    if (!::mkdtemp(pattern)) Fail("mkdtemp");
    g_folder = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_folder, ignored);
    });
    Logger::SetLogFile(L"");
    platform::MapDrive(L'Q', g_folder);
    platform::SetSettingsFolder(g_folder + "/settings");
}

const std::string& Folder() { return g_folder; }

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) Fail("writing the input file");
}

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    // abort does not run atexit handlers, so after a failure the folder stays behind with the last
    // input file.
    std::abort();
}

}  // namespace fuzz
