#pragma once

#include <string>
#include <vector>

// The built sample host, run as a child process with its output captured.
struct QxhostRun {
    int status = -1;  // exit status, -1 when it did not exit by itself
    std::string out;  // standard output, unless it went elsewhere
    std::string err;  // standard error
};

// Where the build put qxhost, beside the test programs.
std::string QxhostPath();
// Runs qxhost with args; its output is captured through files in folder, or standard output
// goes to stdoutPath when one is given.
QxhostRun RunQxhost(const std::vector<std::string>& args, const std::string& folder,
                    const std::string& stdoutPath = "");
