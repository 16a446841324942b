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

// Launch at login as an XDG autostart entry "<dir>/<name>.desktop"; enabled exactly when
// that file exists.
class XdgAutostart final : public LaunchAtLogin {
 public:
  XdgAutostart(std::string name, std::filesystem::path executable, std::vector<std::string> args,
               std::filesystem::path dir)
      : name_(std::move(name)), executable_(std::move(executable)), args_(std::move(args)), dir_(std::move(dir)) {}

  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;
  std::filesystem::path entry_path() const { return dir_ / (name_ + ".desktop"); }

 private:
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::filesystem::path dir_;
};

}  // namespace tovarindle::shell::services
