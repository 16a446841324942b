#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/grants.hpp"
#include "shell/api/types.hpp"

namespace tovarindle::shell {

struct PackageInfo {
  std::string name{};  // display name
  std::string version{};
  std::string authors{};
  std::string description{};
  std::string package_name{};
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A window the shell creates when its event loop starts, before the setup hook.
struct WindowConfig {
  std::string label{};
  std::string page{};  // asset path without the leading "/", e.g. "index.html"
  std::string title{};
  Size inner_size{};
  Size min_inner_size{};
  bool centered = true;
  bool visible = false;
  bool skip_taskbar = true;
  bool resizable = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints{};  // HTTPS
  std::string pubkey{};                  // minisign public key file, base64
  std::string target{};                  // release target of this build
#if TOVARINDLE_TEST_AUTOMATION
  // Test builds only: trust this CA bundle instead of the system's.
  std::string ca_file{};
#endif
};

// What the shell serves for one request path of the embedded assets.
struct ServedAsset {
  std::string body{};  // decoded bytes
  std::string content_type{};
  // For HTML pages: the whole "Content-Security-Policy" header value; empty otherwise.
  std::string content_security_policy{};
};

class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  // Exact path lookup ("/index.html"); null when the path is no key or cannot be decoded.
  virtual std::optional<ServedAsset> resolve(std::string_view path) const = 0;
};

// Everything the shell knows about the application; built once before the event loop.
struct AppContext {
  PackageInfo package{};
  std::string identifier{};  // names the per-user data directory
  std::vector<WindowConfig> windows{};
  std::string content_security_policy{};  // production policy before the per-page additions
  UpdaterConfig updater{};
  GrantTable grants{};
  std::shared_ptr<const AssetResolver> assets{};
  // Origin of the pages served from the embedded assets, e.g. "app://localhost".
  std::string asset_origin{};
  std::vector<std::uint8_t> default_window_icon_rgba{};  // 32 x 32
};

}  // namespace tovarindle::shell
