#include "support/HostileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "FileUtils.h"

namespace fs = std::filesystem;

namespace {

struct Outside {
    const char* relative;
    const char* bytes;
};
// OutsideChanges expects two entries in victim and one in data, so a new row here needs those
// counts changed too.
const Outside kOutside[] = {
    {"victim/x.log", "victim x"}, {"victim/keep.log", "victim keep"}, {"data/precious.log", "data"}};

}  // namespace

HostileTree::HostileTree(TempDrive& drive, bool withFifo) : m_drive(drive) {
    for (const Outside& file : kOutside) {
        fs::create_directories(fs::path(drive.PosixPath(file.relative)).parent_path());
        WriteFileBytes(drive.PosixPath(file.relative), file.bytes);
    }
    fs::create_directories(Posix("sub"));
    fs::create_directories(Posix(kClimbingFolder));
    // The lengths 5 to 9 add up to kFileBytes, 35, so a changed text needs a changed sum.
    WriteFileBytes(Posix("plain.log"), "plain");                                    // 5
    WriteFileBytes(Posix(kClimbingFile), "climbs");                                 // 6
    WriteFileBytes(Posix(std::string(kClimbingFolder) + "/inner.log"), "inner..");  // 7
    WriteFileBytes(Posix(kNotUtf8), "not utf8");                                    // 8
    WriteFileBytes(Posix("sub/deep.log"), "deep file");                             // 9
    // A relative target is resolved from the folder that holds the link, so this leads from tree
    // to victim, where nothing named created exists yet.
    fs::create_symlink("../victim/created", Posix("dangling"));
    fs::create_symlink(drive.PosixPath("victim/keep.log"), Posix("out-file"));
    fs::create_symlink("../victim", Posix("out-dir"));
    fs::create_symlink("sub/deep.log", Posix("inner-link"));
    if (withFifo) {
        fs::create_directories(Posix("zz-special"));
        if (mkfifo(Posix("zz-special/fifo").c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
    }
}

std::string HostileTree::Posix(const std::string& relative) const {
    return m_drive.PosixPath(relative.empty() ? "tree" : "tree/" + relative);
}

std::string HostileTree::OutsideChanges() const {
    std::string changes;
    for (const Outside& file : kOutside) {
        std::error_code ec;
        const std::string path = m_drive.PosixPath(file.relative);
        // symlink_status does not follow links, so a file replaced by a link counts as changed.
        // The type test comes first, so a FIFO in its place is not opened for reading.
        if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ReadFileBytes(path) != file.bytes)
            changes += std::string(file.relative) + " changed; ";
    }
    for (const char* folder : {"victim", "data"}) {
        size_t count = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(m_drive.PosixPath(folder), ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            ++count;
        // Catches additions that the byte comparison cannot see: a file created through dangling
        // makes three entries in victim.
        if (count != (std::string(folder) == "victim" ? 2u : 1u))
            changes += std::string(folder) + " gained or lost entries; ";
    }
    return changes;
}

std::vector<std::string> HostileTree::TopNames() const {
    std::vector<std::string> names;
    DIR* dir = opendir(Posix().c_str());
    if (!dir) return names;
    while (const dirent* item = readdir(dir))
        if (std::string(item->d_name) != "." && std::string(item->d_name) != "..") names.push_back(item->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void SwapFolderForLink(const std::string& posix, const std::string& target) {
    // The name must be free, since create_symlink fails on an existing entry. remove_all deletes
    // links inside the folder without entering their targets.
    fs::remove_all(posix);
    fs::create_symlink(target, posix);
}

std::vector<FileCopyCall> FileCopyCalls() {
    // The extra arguments are fixed here so that all three calls fit one signature and a test can
    // loop over them.
    return {
        [](const std::wstring& from, const std::wstring& to) { return FileUtils::CopyLocalFile(from, to, 0); },
        [](const std::wstring& from, const std::wstring& to) { return FileUtils::CopyDirFile(from, to); },
        [](const std::wstring& from, const std::wstring& to) { return FileUtils::ShellCopy(from.c_str(), to.c_str(), true); },
    };
}

void MakeDeepTree(const std::string& posix, int levels, const std::string& bytes) {
    int fd = open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        mkdirat(fd, "d", 0755);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0) throw std::runtime_error("cannot build the deep tree");
    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = file >= 0 && write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (file >= 0) close(file);
    close(fd);
    if (!written) throw std::runtime_error("cannot write the deep tree's file");
}

std::pair<int, long long> DeepTreeShape(const std::string& posix) {
    int fd = open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int levels = 0;
    for (int next; fd >= 0 && (next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++levels) {
        close(fd);
        fd = next;
    }
    struct stat st{};
    const long long size = fd >= 0 && fstatat(fd, "f", &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : -1;
    if (fd >= 0) close(fd);
    return {levels, size};
}
