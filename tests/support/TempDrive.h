#pragma once

#include <string>

// A fresh temporary folder mapped as a drive letter; unmapped and removed on destruction (the
// running test fails when that cannot be done).
class TempDrive {
public:
    explicit TempDrive(wchar_t letter = L'T');
    ~TempDrive();
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;

    const std::string& folder() const { return m_folder; }
    // "T:\" + relative (backslashes)
    std::wstring Path(const std::wstring& relative = L"") const;
    std::string PosixPath(const std::string& relative = "") const;
    wchar_t letter() const { return m_letter; }

private:
    wchar_t m_letter;
    std::string m_folder;
};

// Writes / reads a whole file at a POSIX path.
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);

// What may stand where a file is expected: a folder, a FIFO (no writer: opening it to read
// waits), a character device (a link to /dev/zero: reading it never ends).
enum class SpecialFile { kFolder, kFifo, kDevice };
constexpr SpecialFile kSpecialFiles[] = {SpecialFile::kFolder, SpecialFile::kFifo, SpecialFile::kDevice};
const char* SpecialFileName(SpecialFile kind);
// Creates one at a POSIX path, with the folders above it.
void MakeSpecialFile(SpecialFile kind, const std::string& path);

// Enters, below folder, a chain of folders whose path is longer than PATH_MAX (4096 bytes), as
// the working folder; on destruction goes back and removes the chain with what its last folder
// holds (by relative names, as its full path is too long for the system's path calls).
class DeepWorkingFolder {
public:
    explicit DeepWorkingFolder(const std::string& folder);
    ~DeepWorkingFolder();
    DeepWorkingFolder(const DeepWorkingFolder&) = delete;
    DeepWorkingFolder& operator=(const DeepWorkingFolder&) = delete;

    // The chain below folder, "a.../a.../..."
    const std::string& below() const { return m_below; }

private:
    std::string m_previous;
    int m_levels = 0;
    std::string m_below;
};
