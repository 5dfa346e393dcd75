#pragma once

#include <string>

// A fresh temporary folder mapped as a drive letter; unmapped and removed on destruction.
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
