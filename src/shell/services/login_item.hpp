#pragma once

// The login item behind launch at login: a file that starts the executable
// with the launch arguments when the user logs in; enabled exactly when the
// file exists. On Linux an XDG autostart entry
// ("$XDG_CONFIG_HOME/autostart/<name>.desktop"), on macOS builds a per-user
// LaunchAgent property list ("~/Library/LaunchAgents/<name>.plist").

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/api/services.hpp"

namespace tovarindle::shell::services {

enum class LoginItemFormat { XdgAutostart, LaunchAgent };

// The format of this build's platform.
LoginItemFormat native_login_item_format();

// The entry's text. Fails for a text with a control character or a line
// break, which the format could not carry without changing what it starts.
Result<std::string> xdg_autostart_entry(const std::string& name, const std::filesystem::path& executable,
                                               const std::vector<std::string>& args);
Result<std::string> launch_agent_plist(const std::string& name, const std::filesystem::path& executable,
                                              const std::vector<std::string>& args);

class LoginItemFile final : public LaunchAtLogin {
 public:
  // `executable` is the path captured at start; it is made canonical here, once,
  // so that a later replacement of the file does not change what the item names.
  LoginItemFile(LoginItemFormat format, std::string name, const std::filesystem::path& executable,
                std::vector<std::string> args, std::filesystem::path file);

  Result<bool> is_enabled() override;
  // Writes the file atomically, creating its folder; fails when the executable
  // path is not absolute or does not exist.
  Status enable() override;
  // Removes the file; a missing file is no error.
  Status disable() override;

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& executable() const { return executable_; }

 private:
  LoginItemFormat format_;
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::filesystem::path file_;
};

// The login item of this platform in its usual per-user place.
Result<std::unique_ptr<LoginItemFile>> create_login_item(std::string name,
                                                                const std::filesystem::path& executable,
                                                                std::vector<std::string> args);

}  // namespace tovarindle::shell::services
