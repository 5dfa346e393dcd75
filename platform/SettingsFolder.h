#pragma once

#include <string>

#include "tavrin/Export.h"

// The folder where the emulated services (registry, start menu, taskbar) keep their data.
// Default: $XDG_CONFIG_HOME/qxvannic, else ~/.config/qxvannic.
namespace platform {

// A POSIX path; "" restores the default.
QXVANNIC_API void SetSettingsFolder(const std::string& folder);
QXVANNIC_API std::string SettingsFolder();
// The user's home folder ($HOME, else the password database's entry).
std::string HomeFolder();

}  // namespace platform
