#pragma once

// The application's compiled configuration: identity, the main window, the
// content-security policy, the update feed and key, the grants and the pages.
// Nothing here is read from disk at run time.

#include <string>
#include <string_view>

#include "config/embedded_assets.hpp"
#include "shell/api/context.hpp"
#include "shell/api/grants.hpp"

namespace tovarindle::config {

inline constexpr std::string_view kDisplayName = "Tovarindle";
inline constexpr std::string_view kDescription = "A menu-bar Linux app for scheduled squat reminders";
inline constexpr std::string_view kAuthors = "Tovarindle";
inline constexpr std::string_view kPackageName = "tovarindle-desktop";
// The pages' origin; the shell serves the embedded assets there.
inline constexpr std::string_view kAssetOrigin = "app://localhost";
// The production policy; the shell adds "script-src" per page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:";

// The application's version, from the build ("0.1.5").
std::string_view version();
// The release target the updater asks the feed for, e.g. "linux-x86_64".
std::string_view updater_target();

// Settings of config/settings.env.
std::string_view identifier();
std::string_view update_endpoint();
std::string_view update_pubkey();
std::string_view character_service_base_url();
std::string_view support_url();
std::string_view privacy_url();

// The feed, key and target of this build. A test-automation build takes the
// feed, the key and a CA to trust from TOVARINDLE_TEST_UPDATE_FEED,
// TOVARINDLE_TEST_UPDATE_PUBKEY and TOVARINDLE_TEST_UPDATE_CA_FILE when set;
// any other build has nothing that reads them.
shell::UpdaterConfig updater_config();

// Where the character service is and what its packages are checked
// against. A test-automation build takes a base URL, a CA to trust and one
// more package-signing public key (PEM text, trusted under
// kTestPackageKeyId) from TOVARINDLE_TEST_CHARACTER_SERVICE_URL,
// TOVARINDLE_TEST_CHARACTER_CA_FILE and TOVARINDLE_TEST_CHARACTER_PACKAGE_KEY
// when set; any other build has only the built-in URL and keyring.
struct CharacterServiceConfig {
  std::string base_url;
#if TOVARINDLE_TEST_AUTOMATION
  std::string ca_file;
  std::string package_key_pem;
#endif
};
#if TOVARINDLE_TEST_AUTOMATION
inline constexpr std::string_view kTestPackageKeyId = "vrn-test-automation";
#endif
CharacterServiceConfig character_service_config();

shell::PackageInfo package_info();
shell::WindowConfig main_window_config();
// Which window may invoke which command.
shell::GrantTable application_grants();
// The 32 x 32 RGBA icon for windows that set none.
std::vector<std::uint8_t> default_window_icon();

// The whole context the shell runs with.
shell::AppContext build_app_context(EmbeddedAssetData assets);
inline shell::AppContext build_app_context() { return build_app_context(embedded_asset_data()); }

}  // namespace tovarindle::config
