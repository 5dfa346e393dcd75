#pragma once

#include <string>

// A helper program of tests/helpers run through the shell: its exit status and what it printed
// on standard output and standard error.
struct ProgramRun {
    int status = -1;
    std::string output;
};
ProgramRun RunProgram(const std::string& commandLine);
