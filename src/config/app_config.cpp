/*
 * Turns settings fixed at build time into the structures the shell and the character service are
 * started with. build_app_context gathers the package data, main window, updater, grants, assets
 * and icon into one context, while character_service_config is a separate entry point that the
 * context does not include. The small accessors return views of compiled-in text, and the builders
 * copy those into strings of their own. In a test automation build, environment variables can
 * replace the updater and character service values each time the builders run.
 */
#include "config/app_config.hpp"

#include <spng.h>

#include <cstdlib>
#include <memory>

#include "config/asset_table.hpp"

#ifndef TOVARINDLE_CFG_IDENTIFIER
#error "the settings of config/settings.env are passed in by the build"
#endif

namespace tovarindle::config {

// A const at namespace scope has internal linkage by default; extern lets these two name data
// defined in another translation unit.
extern const std::uint8_t kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

std::string_view version() { return TOVARINDLE_VERSION; }

// Decided by the architecture compiled for, not by the machine the program finds itself on.
std::string_view updater_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::string_view identifier() { return TOVARINDLE_CFG_IDENTIFIER; }
std::string_view update_endpoint() { return TOVARINDLE_CFG_UPDATE_ENDPOINT; }
std::string_view update_pubkey() { return TOVARINDLE_CFG_UPDATE_PUBKEY; }
std::string_view character_service_base_url() { return TOVARINDLE_CFG_CHARACTER_SERVICE_URL; }
std::string_view support_url() { return TOVARINDLE_CFG_SUPPORT_URL; }
std::string_view privacy_url() { return TOVARINDLE_CFG_PRIVACY_URL; }

shell::UpdaterConfig updater_config() {
  // Filled by position: the list of endpoints, here with one entry, then the public key, then the
  // target.
  shell::UpdaterConfig updater{{std::string(update_endpoint())}, std::string(update_pubkey()), std::string(updater_target())};
#if TOVARINDLE_TEST_AUTOMATION
  // An unset variable and an empty one both give null, so setting a variable to nothing keeps the
  // built-in value.
  auto set = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  // Assigns a new list instead of adding to it, so the built-in endpoint does not remain as a
  // second choice.
  if (const char* feed = set("TOVARINDLE_TEST_UPDATE_FEED")) updater.endpoints = {feed};
  if (const char* key = set("TOVARINDLE_TEST_UPDATE_PUBKEY")) updater.pubkey = key;
  if (const char* ca = set("TOVARINDLE_TEST_UPDATE_CA_FILE")) updater.ca_file = ca;
#endif
  return updater;
}

CharacterServiceConfig character_service_config() {
  CharacterServiceConfig config;
  // The only field set without an override; ca_file and package_key_pem otherwise keep the
  // defaults of CharacterServiceConfig.
  config.base_url = std::string(character_service_base_url());
#if TOVARINDLE_TEST_AUTOMATION
  auto set = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
  };
  if (const char* url = set("TOVARINDLE_TEST_CHARACTER_SERVICE_URL")) config.base_url = url;
  if (const char* ca = set("TOVARINDLE_TEST_CHARACTER_CA_FILE")) config.ca_file = ca;
  // The value of the variable is stored as it stands; no file is read here.
  if (const char* key = set("TOVARINDLE_TEST_CHARACTER_PACKAGE_KEY")) config.package_key_pem = key;
#endif
  return config;
}

shell::PackageInfo package_info() {
  // Filled by position from values of one type, so two of them swapped would still compile.
  return {std::string(kDisplayName), std::string(version()), std::string(kAuthors), std::string(kDescription),
          std::string(kPackageName)};
}

shell::WindowConfig main_window_config() {
  shell::WindowConfig window;
  // application_grants and the application warning event address the window by this same label, so
  // they have to stay in step.
  window.label = std::string(shell::kMainWindowLabel);
  window.page = "index.html";
  window.title = std::string(kDisplayName);
  window.inner_size = {440, 680};
  window.min_inner_size = {400, 600};
  window.centered = true;
  // The window starts hidden and, with the next setting, stays off the taskbar, so it has to be
  // shown explicitly before a user sees it.
  window.visible = false;
  window.skip_taskbar = true;
  window.resizable = true;
  return window;
}

shell::GrantTable application_grants() {
  const std::string main(shell::kMainWindowLabel);
  const std::string reminder(shell::kReminderWindowLabel);
  using Windows = std::vector<std::string>;
  // Commands missing here (get_launch_at_login, show_main_window, hide_main_window,
  // quit_app and every other shell command) are granted to no window.
  const std::vector<std::pair<std::string, Windows>> table = {
      {"check_for_updates", {main}},
      {"get_available_update", {main}},
      {"get_character_snapshot", {main}},
      {"get_current_reminder_animation_command", {reminder}},
      {"get_dashboard_snapshot", {main}},
      {"get_installed_character_previews", {main}},
      {"get_selected_character_assets", {main, reminder}},
      {"install_update", {main}},
      {"log_manual_squats", {main}},
      {"pause_until_tomorrow", {main}},
      {"play_reminder_preview", {main}},
      {"refresh_character_status", {main}},
      {"request_character_reroll", {main}},
      {"respond_to_reminder", {reminder}},
      {"resume_reminders", {main}},
      {"save_settings", {main}},
      {"select_character_candidate", {main}},
      {"select_installed_character", {main}},
      {"set_launch_at_login", {main}},
      {"submit_character_inputs", {main}},
#if TOVARINDLE_TEST_AUTOMATION
      {"test_adopt_character_draft", {main}},
#endif
      {std::string(shell::kEventListenCommand), {main, reminder}},
      {std::string(shell::kEventUnlistenCommand), {main, reminder}},
      {std::string(shell::kEventEmitCommand), {reminder}},
  };
  std::map<std::string, std::vector<shell::GrantEntry>, std::less<>> entries;
  // Turns each command and window pair into an entry of its own: get_selected_character_assets
  // gets two, for main and reminder, and save_settings one. The nullopt means that the entry
  // carries no URL scope.
  for (const auto& [command, windows] : table) {
    for (const std::string& window : windows) entries[command].push_back({window, std::nullopt});
  }
  // Added apart from the table because its entry needs a scope, which lists the support and
  // privacy URLs.
  entries[std::string(shell::kOpenUrlCommand)].push_back(
      {main, shell::UrlScope{{std::string(support_url()), std::string(privacy_url())}}});
  return shell::GrantTable(std::move(entries));
}

std::vector<std::uint8_t> default_window_icon() {
  // Decoded from the PNG built in (web/icons/icon-32.png); nothing when it is not a 32 x 32 image.
  constexpr std::size_t kBytes = 32 * 32 * 4;
  std::vector<std::uint8_t> rgba;
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) return rgba;
  spng_ihdr header{};
  std::size_t size = 0;
  // The checks run left to right and stop at the first failure. The buffer must be set before the
  // header can be read, and the decoded size must equal 32 * 32 * 4 = 4096 bytes before room is
  // made for it.
  if (spng_set_png_buffer(ctx, kWindowIconPng, kWindowIconPngSize) == 0 && spng_get_ihdr(ctx, &header) == 0 &&
      header.width == 32 && header.height == 32 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0 &&
      size == kBytes) {
    rgba.resize(kBytes);
    // A decode that fails part way may have written some pixels, so the buffer is emptied and the
    // caller sees either a whole icon or none.
    if (spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0) != 0) rgba.clear();
  }
  // Reached on success and failure alike once the context exists; the pixels belong to rgba and
  // outlast it.
  spng_ctx_free(ctx);
  return rgba;
}

shell::AppContext build_app_context(EmbeddedAssetData assets) {
  shell::AppContext context;
  context.package = package_info();
  context.identifier = std::string(identifier());
  context.windows = {main_window_config()};
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.updater = updater_config();
  context.grants = application_grants();
  // Reads the policy back from the context, so it must come after the assignment above; earlier,
  // the resolver would be built without that policy.
  context.assets = std::make_shared<EmbeddedAssetResolver>(AssetTable(assets), context.content_security_policy);
  context.asset_origin = std::string(kAssetOrigin);
  // An icon that cannot be decoded leaves this empty, and the context is still returned.
  context.default_window_icon_rgba = default_window_icon();
  return context;
}

}  // namespace tovarindle::config
