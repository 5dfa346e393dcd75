#include "platform/SettingsFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "tavrin/UnloadOrder.h"

namespace platform {
namespace {

struct SettingsState {
    std::mutex lock;
    std::string folder;
};

SettingsState& State() {
    static auto* state = tavrin::FreedLast(new SettingsState());
    return *state;
}

}  // namespace

void SetSettingsFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().folder = folder;
}

std::string SettingsFolder() {
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (!State().folder.empty()) return State().folder;
    }
    const char* config = getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as the XDG base directory rules require.
    if (config && config[0] == '/') return std::string(config) + "/qxvannic";
    return HomeFolder() + "/.config/qxvannic";
}

std::string HomeFolder() {
    const char* home = getenv("HOME");
    if (home && *home) return home;
    const passwd* user = getpwuid(getuid());
    return user && user->pw_dir ? user->pw_dir : "/";
}

}  // namespace platform
