#pragma once

#include <fstream>
#include <string>

// Times the kernel thread tid of this process gave up the processor of its own accord (its
// sleeps and waits, each ended by a wake-up); -1 when the thread is gone.
inline long VoluntarySwitches(int tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}
