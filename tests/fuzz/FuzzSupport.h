#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Shared set-up of the fuzz targets: no log file, drive Q: and the settings folder in a
// private temporary folder.
namespace fuzz {

// Once per process; later calls do nothing.
void SetUp();
// The POSIX folder behind Q:.
const std::string& Folder();
// Replaces the file (a POSIX path) with the bytes.
void WriteBytes(const std::string& path, const uint8_t* data, size_t size);
// Aborts with the message: a broken invariant is a finding.
[[noreturn]] void Fail(const char* what);

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) ::fuzz::Fail(#condition); \
    } while (0)
