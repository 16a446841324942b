/*
 * Checks the application's built-in configuration: which window may call which command, the
 * identity and window settings in the context, and where the update feed and character service
 * point. The grants are tested twice, first by asking the grant table directly and then by sending
 * calls through a fake shell built from the same context. The later tests read the production
 * values from config/settings.env themselves and compare them with what the configuration
 * functions return under various environment variables. What they expect depends on
 * TOVARINDLE_TEST_AUTOMATION, so the same tests hold in both kinds of build.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>

#include "shell/fake/fake_shell.hpp"
#include "support/encoding.hpp"
#include "testkit/scoped_env.hpp"

namespace tovarindle::config {
namespace {

using shell::Json;
using shell::PageOrigin;

// Each row is checked from both windows, so a false is tested as firmly as a true. A new command
// needs a row here as well as its grant, or the count at the end of the test no longer matches.
TEST(AppConfig, GrantsEachWindowExactlyWhatItsPageUses) {
  // command, granted to main, granted to reminder
  const std::vector<std::tuple<std::string, bool, bool>> table = {
      {"check_for_updates", true, false},
      {"get_available_update", true, false},
      {"get_character_snapshot", true, false},
      {"get_current_reminder_animation_command", false, true},
      {"get_dashboard_snapshot", true, false},
      {"get_installed_character_previews", true, false},
      {"get_launch_at_login", false, false},
      {"get_selected_character_assets", true, true},
      {"hide_main_window", false, false},
      {"install_update", true, false},
      {"log_manual_squats", true, false},
      {"pause_until_tomorrow", true, false},
      {"play_reminder_preview", true, false},
      {"quit_app", false, false},
      {"refresh_character_status", true, false},
      {"request_character_reroll", true, false},
      {"respond_to_reminder", false, true},
      {"resume_reminders", true, false},
      {"save_settings", true, false},
      {"select_character_candidate", true, false},
      {"select_installed_character", true, false},
      {"set_launch_at_login", true, false},
      {"show_main_window", false, false},
      {"submit_character_inputs", true, false},
#if TOVARINDLE_TEST_AUTOMATION
      {"test_adopt_character_draft", true, false},
#endif
      {"plugin:event|listen", true, true},
      {"plugin:event|unlisten", true, true},
      {"plugin:event|emit", false, true},
      {"plugin:opener|open_url", true, false},
      {"plugin:event|emit_to", false, false},
      {"plugin:window|show", false, false},
      {"plugin:autostart|enable", false, false},
      {"plugin:updater|check", false, false},
      {"plugin:opener|open_path", false, false},
      {"no_such_command", false, false},
  };
  const shell::GrantTable grants = application_grants();
  for (const auto& [command, main, reminder] : table) {
    for (const auto& [label, granted] : {std::pair{"main", main}, std::pair{"reminder", reminder}}) {
      SCOPED_TRACE(command + " from " + label);
      auto result = grants.check(command, label, PageOrigin::Embedded);
      EXPECT_EQ(result.has_value(), granted);
      if (!result) {
        EXPECT_EQ(result.error(), "Command " + command + " not allowed by ACL");
      }
      // A grant holds for embedded pages alone: the same command and window must be refused from
      // another origin, even in rows marked true.
      EXPECT_FALSE(grants.check(command, label, PageOrigin::Other).has_value());
    }
  }
  // The rows can only test commands they name, so the count catches a grant that no row mentions.
  // The table has 20 application commands granted to at least one window, plus listen, unlisten,
  // emit and open_url, which makes 24. The automation build adds test_adopt_character_draft for
  // 25.
  std::size_t commands = grants.entries().size();
#if TOVARINDLE_TEST_AUTOMATION
  EXPECT_EQ(commands, 25u);  // and the automation's draft seam
#else
  EXPECT_EQ(commands, 24u);  // 20 granted application commands, 4 shell commands
#endif
}

TEST(AppConfig, PagesGoThroughGrantsThenHandlersInTheFakeShell) {
  // The context itself declares the main window, so only the reminder window has to be added for
  // calls to come from both.
  auto shell = shell::fake::FakeShell::create(build_app_context(EmbeddedAssetData{}), {.windows = {"reminder"}});
  int ran = 0;
  // Returning false means the handler does not know the command, which the shell reports as "not
  // found". That differs from the "not allowed by ACL" refusal, which is given before the handler
  // runs.
  shell->set_command_handler([&](const shell::Call& call, shell::Reply reply) {
    if (call.name != "save_settings") return false;
    ++ran;
    reply.resolve(nullptr);
    return true;
  });
  auto text = [](const shell::Answer& a) {
    return std::holds_alternative<shell::RejectedText>(a) ? std::get<shell::RejectedText>(a).text : "resolved";
  };
  EXPECT_EQ(text(shell->invoke("reminder", "save_settings")), "Command save_settings not allowed by ACL");
  EXPECT_EQ(text(shell->invoke("main", "save_settings")), "resolved");
  // Command names are matched with their case. The next call shows the other kind of refusal:
  // log_manual_squats is granted to main, but this handler does not take it.
  EXPECT_EQ(text(shell->invoke("main", "Save_Settings")), "Command Save_Settings not allowed by ACL");
  EXPECT_EQ(text(shell->invoke("main", "log_manual_squats")), "Command log_manual_squats not found");
  // Of the four calls above, just the granted save_settings from main got as far as the counter.
  EXPECT_EQ(ran, 1);

  const std::string support(support_url());
  EXPECT_EQ(text(shell->invoke("main", "plugin:opener|open_url", {{"url", support}})), "resolved");
  EXPECT_EQ(text(shell->invoke("main", "plugin:opener|open_url", {{"url", std::string(privacy_url())}})),
            "resolved");
  // The opener's grant covers whole URLs, not prefixes, so a query, a fragment or even a trailing
  // slash on the support address is refused. Comparing rfind(text, 0) with 0 tests that the answer
  // begins with the given words.
  for (const std::string& other : {support + "?x=1", support + "#top", support + "/", std::string("https://example.com/")}) {
    EXPECT_EQ(text(shell->invoke("main", "plugin:opener|open_url", {{"url", other}})).rfind("Not allowed to open url", 0),
              0u)
        << other;
  }
  EXPECT_EQ(text(shell->invoke("reminder", "plugin:opener|open_url", {{"url", support}})),
            "Command plugin:opener|open_url not allowed by ACL");
  // Refused URLs must leave no trace here, so the list holds the two permitted ones in the order
  // they were opened.
  EXPECT_EQ(shell->opened_urls(), (std::vector<std::string>{support, std::string(privacy_url())}));

  // The same event is sent from both windows, so the differing answers come from the window's
  // grant and not from the payload.
  Json warning = {{"event", "application-warning"}, {"payload", "x"}};
  EXPECT_EQ(text(shell->invoke("main", "plugin:event|emit", warning)), "Command plugin:event|emit not allowed by ACL");
  EXPECT_EQ(text(shell->invoke("reminder", "plugin:event|emit", warning)), "resolved");
  EXPECT_EQ(text(shell->invoke("main", "plugin:event|listen", {{"event", "dashboard-changed"}})), "resolved");
}

TEST(AppConfig, ContextCarriesTheApplicationsIdentityWindowAndFeed) {
  const shell::AppContext context = build_app_context(EmbeddedAssetData{});
  EXPECT_EQ(context.package.name, "Tovarindle");
  EXPECT_EQ(context.package.version, "0.1.5");
  EXPECT_EQ(context.package.package_name, "tovarindle-desktop");
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:");
  EXPECT_EQ(context.asset_origin, "app://localhost");

  ASSERT_EQ(context.windows.size(), 1u);
  const shell::WindowConfig& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Tovarindle");
  EXPECT_EQ(main.inner_size, (shell::Size{440, 680}));
  EXPECT_EQ(main.min_inner_size, (shell::Size{400, 600}));
  EXPECT_TRUE(main.centered);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.skip_taskbar);

  EXPECT_EQ(context.identifier, identifier());
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  // The feed address is checked by its shape, not in full, so it can change in the settings
  // without an edit here.
  EXPECT_TRUE(context.updater.endpoints.front().starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints.front().ends_with("/latest.json"));
  EXPECT_NE(context.updater.endpoints.front().find("/updates/"), std::string::npos);
  EXPECT_TRUE(context.updater.target.starts_with("linux-"));
  EXPECT_TRUE(std::string(character_service_base_url()).starts_with("https://"));

  // The key is a two-line minisign public-key file: a comment, then "Ed" + key id + key.
  ASSERT_EQ(context.updater.pubkey.size(), 152u);
  auto file = support::base64_decode(context.updater.pubkey);
  ASSERT_TRUE(file.has_value());
  const std::size_t newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file->starts_with("untrusted comment: "));
  // The final newline must be known to exist before the next step, which cuts the second line by
  // leaving off the file's last character.
  ASSERT_TRUE(file->ends_with("\n"));
  // From newline + 1 there are size - newline - 1 characters left, and one fewer drops the closing
  // newline. The 42 decoded bytes are 2 for "Ed", 8 for the key id and 32 for the key.
  auto key = support::base64_decode(file->substr(newline + 1, file->size() - newline - 2));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 42u);
  EXPECT_TRUE(key->starts_with("Ed"));

  // The window icon is the committed artwork, the picture the installed theme icons show.
  std::ifstream png_file(std::string(TOVARINDLE_SOURCE_DIR) + "/web/icons/icon-32.png", std::ios::binary);
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(png_file), {}};
  // RGBA8 takes four bytes a pixel, so the 32 by 32 icon needs 4096 bytes. The decoded image must
  // match the context's icon byte for byte.
  std::vector<std::uint8_t> expected(32 * 32 * 4);
  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
  ASSERT_EQ(spng_decode_image(ctx, expected.data(), expected.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(context.default_window_icon_rgba, expected);
  // With empty asset data the context still carries a resolver; it just finds nothing, not even
  // the index page.
  ASSERT_NE(context.assets, nullptr);
  EXPECT_FALSE(context.assets->resolve("/index.html").has_value());
}

// A value of config/settings.env, read here on its own rather than through the build.
std::string setting(const std::string& name) {
  std::ifstream in(std::string(TOVARINDLE_SOURCE_DIR) + "/config/settings.env");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string all = text.str();
  // The name must start a line, so a longer name that merely ends the same way does not match.
  // Group 1 is the line start and group 2 the text between the quotes. A missing file or setting
  // gives an empty string, which is why callers assert on the value before using it.
  if (!std::regex_search(all, m, std::regex("(^|\n)" + name + "=\"([^\"\n]*)\""))) return {};
  return m[2];
}

// True when a config type has a ca_file member. Asking through a template parameter turns a
// missing member into false, where naming it directly on a concrete type would not compile.
template <class Config>
concept NamesACaFile = requires(Config c) { c.ca_file; };

TEST(AppConfig, OnlyATestAutomationBuildLetsTheEnvironmentChooseTheUpdateFeedKeyAndCa) {
  constexpr bool test_build = TOVARINDLE_TEST_AUTOMATION == 1;
  EXPECT_EQ(NamesACaFile<shell::UpdaterConfig>, test_build);

  const std::string production_feed = setting("TOVARINDLE_UPDATE_ENDPOINT");
  const std::string production_key = setting("TOVARINDLE_UPDATE_PUBKEY");
  ASSERT_TRUE(production_feed.starts_with("https://"));
  ASSERT_EQ(production_key.size(), 152u);
  const std::string test_feed = "https://127.0.0.1:4443/updates/e2e/latest.json";
  // Has the same two-line form as the production key. The second line is 3 + 53 = 56 base64
  // characters, which stand for 42 bytes.
  const std::string test_key = support::base64_encode("untrusted comment: test\nRWQ" + std::string(53, 'A') + "\n");
  const std::string test_ca = "/tmp/test-ca.pem";

  struct Case {
    std::optional<std::string> feed, key, ca;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {test_feed, test_key, test_ca},
      {test_feed, std::nullopt, std::nullopt},
      {std::nullopt, test_key, std::nullopt},
      {std::nullopt, std::nullopt, test_ca},
      {"", "", ""},  // empty counts as unset
  };
  for (const Case& c : cases) {
    // The three variables are set before the context is built and stay in scope until the row's
    // checks are done.
    const testkit::ScopedEnv feed("TOVARINDLE_TEST_UPDATE_FEED", c.feed);
    const testkit::ScopedEnv key("TOVARINDLE_TEST_UPDATE_PUBKEY", c.key);
    const testkit::ScopedEnv ca("TOVARINDLE_TEST_UPDATE_CA_FILE", c.ca);
    const shell::UpdaterConfig updater = build_app_context(EmbeddedAssetData{}).updater;
    // The rule under test: a value that is set and not empty wins in an automation build, and
    // otherwise the production value stands. In the row with just test_feed, an automation build
    // expects the test feed with the production key, while an ordinary build expects production
    // for both.
    const auto chosen = [&](const std::optional<std::string>& set, const std::string& otherwise) {
      return test_build && set && !set->empty() ? *set : otherwise;
    };
    const std::string label = c.feed.value_or("-") + " " + c.key.value_or("-").substr(0, 8) + " " + c.ca.value_or("-");
    EXPECT_EQ(updater.endpoints, std::vector<std::string>{chosen(c.feed, production_feed)}) << label;
    EXPECT_EQ(updater.pubkey, chosen(c.key, production_key)) << label;
    EXPECT_EQ(updater.target, updater_target()) << label;
#if TOVARINDLE_TEST_AUTOMATION
    // The member exists in automation builds alone, so this check has to be compiled out
    // elsewhere. There is no production CA file to fall back on, hence the empty string.
    EXPECT_EQ(updater.ca_file, chosen(c.ca, "")) << label;
#endif
  }
}

// The counterpart of NamesACaFile for the package key, so an ordinary build can be shown to have
// no such member at all.
template <class Config>
concept NamesAPackageKey = requires(Config c) { c.package_key_pem; };

// The character service's address, its CA and the packages' keyring: only a
// test-automation build lets the environment add to or change them.
TEST(AppConfig, OnlyATestAutomationBuildLetsTheEnvironmentChooseTheCharacterServiceAndAPackageKey) {
  constexpr bool test_build = TOVARINDLE_TEST_AUTOMATION == 1;
  EXPECT_EQ(NamesACaFile<CharacterServiceConfig>, test_build);
  EXPECT_EQ(NamesAPackageKey<CharacterServiceConfig>, test_build);
  const std::string production_url = setting("TOVARINDLE_CHARACTER_SERVICE_URL");
  ASSERT_TRUE(production_url.starts_with("https://"));
  // Checked before any row sets a variable, so this is the address as built in.
  EXPECT_EQ(character_service_base_url(), production_url);

  struct Case {
    std::optional<std::string> url, ca, key;
  };
  // The third row changes the address alone, which shows that the CA file and the package key are
  // chosen independently of it.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"https://127.0.0.1:4444", "/tmp/test-ca.pem", "-----BEGIN PUBLIC KEY-----"},
      {"https://127.0.0.1:4444", std::nullopt, std::nullopt},
      {"", "", ""},  // empty counts as unset
  };
  for (const Case& c : cases) {
    const testkit::ScopedEnv url("TOVARINDLE_TEST_CHARACTER_SERVICE_URL", c.url);
    const testkit::ScopedEnv ca("TOVARINDLE_TEST_CHARACTER_CA_FILE", c.ca);
    const testkit::ScopedEnv key("TOVARINDLE_TEST_CHARACTER_PACKAGE_KEY", c.key);
    const auto chosen = [&](const std::optional<std::string>& set, const std::string& otherwise) {
      return test_build && set && !set->empty() ? *set : otherwise;
    };
    const CharacterServiceConfig config = character_service_config();
    const std::string label = c.url.value_or("-");
    EXPECT_EQ(config.base_url, chosen(c.url, production_url)) << label;
#if TOVARINDLE_TEST_AUTOMATION
    // Without an override both fields are empty, as there is no production value for either.
    EXPECT_EQ(config.ca_file, chosen(c.ca, "")) << label;
    EXPECT_EQ(config.package_key_pem, chosen(c.key, "")) << label;
#endif
  }
}

}  // namespace
}  // namespace tovarindle::config
