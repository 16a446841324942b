/*
 * Finds the autostart folder from the environment and builds Exec values for desktop entries.
 */
#include "shell/services/xdg_autostart.hpp"


#include <cstdlib>

namespace tovarindle::shell::services {

Result<std::filesystem::path> default_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value counts as unset, so the folder never depends on the working
  // directory.
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail("no home folder is set");
  return std::filesystem::path(home) / ".config" / "autostart";
}

std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    std::string quoted = "\"";
    for (char c : arg) {
      // A backslash in an argument becomes two here and four after the second pass; "%" is doubled
      // because a single one starts a field code.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      if (c == '%') quoted += '%';
      quoted += c;
    }
    quoted += '"';
    // The value itself is a desktop-entry string, in which a backslash is written twice.
    for (char c : quoted) {
      if (c == '\\') line += '\\';
      line += c;
    }
  }
  return line;
}

}  // namespace tovarindle::shell::services
