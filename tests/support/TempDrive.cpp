#include "support/TempDrive.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/DriveMap.h"

TempDrive::TempDrive(wchar_t letter) : m_letter(letter) {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the string must be
    // writable.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxtest-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_folder = pattern;
    if (m_folder == "/" || m_folder.empty()) throw std::runtime_error("refusing to map /");
    platform::MapDrive(letter, m_folder);
}

TempDrive::~TempDrive() {
    platform::MapDrive(m_letter, "");
    std::error_code ec;
    // Make read-only entries removable again before removing the tree.
    for (auto it = std::filesystem::recursive_directory_iterator(m_folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_folder, ec);
    // A test that leaves something it cannot remove (a mount on or from the folder) fails.
    if (ec) ADD_FAILURE() << "cannot remove " << m_folder << ": " << ec.message();
}

std::wstring TempDrive::Path(const std::wstring& relative) const {
    // "a/b" on drive T becomes T:\a\b.
    std::wstring path = std::wstring(1, m_letter) + L":\\" + relative;
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

std::string TempDrive::PosixPath(const std::string& relative) const {
    return relative.empty() ? m_folder : m_folder + "/" + relative;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::string& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* SpecialFileName(SpecialFile kind) {
    switch (kind) {
    case SpecialFile::kFolder: return "folder";
    case SpecialFile::kFifo: return "fifo";
    case SpecialFile::kDevice: return "device";
    }
    return "";
}

void MakeSpecialFile(SpecialFile kind, const std::string& path) {
    // Only the parents are made, because mkdir, mkfifo and symlink each fail if the path itself
    // exists.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A link to the existing device needs no root, unlike creating a device node.
    const bool made = kind == SpecialFile::kFolder ? mkdir(path.c_str(), 0755) == 0
                      : kind == SpecialFile::kFifo ? mkfifo(path.c_str(), 0644) == 0
                                                   : symlink("/dev/zero", path.c_str()) == 0;
    if (!made) throw std::runtime_error("cannot make " + path);
}

namespace {
const std::string kDeepStep(200, 'a');
}

DeepWorkingFolder::DeepWorkingFolder(const std::string& folder) : m_previous(std::filesystem::current_path()) {
    if (chdir(folder.c_str()) != 0) throw std::runtime_error("cannot enter " + folder);
    for (size_t length = folder.size(); length <= 4096 + kDeepStep.size(); length += kDeepStep.size() + 1, ++m_levels) {
        if (mkdir(kDeepStep.c_str(), 0755) != 0 || chdir(kDeepStep.c_str()) != 0)
            throw std::runtime_error("cannot make a deep folder");
        m_below += (m_below.empty() ? "" : "/") + kDeepStep;
    }
}

DeepWorkingFolder::~DeepWorkingFolder() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(".", ec))
        std::filesystem::remove_all(entry.path().filename(), ec);
    for (; m_levels > 0; --m_levels)
        if (chdir("..") != 0 || rmdir(kDeepStep.c_str()) != 0) ADD_FAILURE() << "cannot remove a deep folder";
    if (chdir(m_previous.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << m_previous;
}
