#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Moves the calling process into a private mount namespace of its own (needs root); fails the
// test when that fails.
void EnterPrivateMountNamespace();

// A test in a private mount namespace of its own (needs root; skipped otherwise): mounts made
// with Mount are unmounted at tear-down, the latest first.
class MountNamespaceTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { UnmountAll(); }

    // Creates target (a POSIX path) and mounts there; fails the test when that fails.
    void Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags = 0,
               const char* options = nullptr);
    void UnmountAll();

private:
    std::vector<std::string> m_mounts;
};

// Writes a filler file at path (a POSIX path) until not one more page is free; fails the test
// when the disk does not fill.
void FillDisk(const std::string& path);
