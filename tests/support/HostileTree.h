#pragma once

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "support/TempDrive.h"

// A folder tree on a temporary drive built to trip walks that parse listed names as paths,
// follow links or hang on special files. Beside the tree lie the folders "victim" and "data",
// which no operation on the tree may change:
//   tree/plain.log               an ordinary file
//   tree/..\victim\x.log         a name that, parsed as a path, is victim/x.log
//   tree/..\data/inner.log       a folder whose name, parsed as a path, is the folder data
//   tree/bad<FF>.log             a name that is not UTF-8
//   tree/sub/deep.log            a real sub-folder
//   tree/dangling -> ../victim/created   a dangling link (a write through it creates outside)
//   tree/out-file -> <abs>/victim/keep.log, tree/out-dir -> ../victim   links out of the tree
//   tree/inner-link -> sub/deep.log      a link inside the tree
//   tree/zz-special/fifo          a FIFO, when asked for (last in listing order)
class HostileTree {
public:
    explicit HostileTree(TempDrive& drive, bool withFifo = true);

    std::wstring Root() const { return m_drive.Path(L"tree"); }  // "T:\tree"
    std::string Posix(const std::string& relative = "") const;   // below the tree
    // "" when victim and data are as built, else what changed.
    std::string OutsideChanges() const;
    // The raw names of the tree's top level.
    std::vector<std::string> TopNames() const;
    // Bytes of the tree's regular files (links and the FIFO count nothing).
    static constexpr uint64_t kFileBytes = 5 + 6 + 7 + 8 + 9;

    static constexpr const char* kClimbingFile = "..\\victim\\x.log";
    static constexpr const char* kClimbingFolder = "..\\data";
    static constexpr const char* kNotUtf8 = "bad\xFF.log";

private:
    TempDrive& m_drive;
};

// Replaces the folder at posix (with its content) by a symbolic link to target.
void SwapFolderForLink(const std::string& posix, const std::string& target);

// Every way the library copies one file (CopyLocalFile, CopyDirFile, ShellCopy), as
// copy(source, target) -> success.
using FileCopyCall = std::function<bool(const std::wstring& source, const std::wstring& target)>;
std::vector<FileCopyCall> FileCopyCalls();

// A chain of levels folders "d/d/.../d" below posix (which must exist), with a file "f" of
// bytes at the bottom; made through descriptors, so no path grows with the depth.
void MakeDeepTree(const std::string& posix, int levels, const std::string& bytes);
// The number of "d" levels below posix and the size of the file "f" at the bottom (-1 when
// missing), read the same way.
std::pair<int, long long> DeepTreeShape(const std::string& posix);
