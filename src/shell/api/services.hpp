#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/types.hpp"

namespace tovarindle::shell {

// The login item: starts the application with the configured arguments at login.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

struct ReleaseInfo {
  std::string version{};
  std::optional<std::string> body{};
  std::optional<std::string> date{};  // "YYYY-MM-DD H:MM:SS.f ±HH:MM:SS"
  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

// A release that a check found; verified before anything of it is installed.
class InstallableRelease {
 public:
  virtual ~InstallableRelease() = default;
  virtual const ReleaseInfo& info() const = 0;
  // Blocking: downloads, verifies and installs. The caller restarts afterwards.
  virtual Status download_and_install() = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Blocking. Null when no newer release is offered.
  virtual Result<std::shared_ptr<InstallableRelease>> check() = 0;
};

// Opens an address in the default browser.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open_url(std::string_view url) = 0;
};

}  // namespace tovarindle::shell
