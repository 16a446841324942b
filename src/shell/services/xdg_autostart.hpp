#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/api/services.hpp"

namespace tovarindle::shell::services {

// "$XDG_CONFIG_HOME/autostart", else "~/.config/autostart".
Result<std::filesystem::path> default_autostart_dir();

// The desktop entry's Exec value: each argument quoted and escaped as desktop entries
// require, so a path with blanks, quotes or "%" starts the same program.
std::string desktop_exec_line(const std::vector<std::string>& argv);

}  // namespace tovarindle::shell::services
