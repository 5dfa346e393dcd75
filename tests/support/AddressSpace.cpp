#include "support/AddressSpace.h"

#include <sys/resource.h>

#include <fstream>
#include <string>

bool LimitAddressSpaceToHeadroom(size_t headroom) {
    std::ifstream status("/proc/self/status");
    const std::string field = "VmSize:";
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) != 0) continue;
        rlimit limit{};
        if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
        limit.rlim_cur = std::stoull(line.substr(field.size())) * 1024 + headroom;
        return setrlimit(RLIMIT_AS, &limit) == 0;
    }
    return false;
}
