/*
 * Tests that the system's login item and the flag stored in the settings stay in step. The set
 * command reads the item, changes it, saves the flag, and on failure either stores false with a
 * warning or rolls the item back, depending on the step that failed. Most tests call the command
 * functions directly with a fake item whose steps can be made to fail; the last one goes through
 * the dispatcher and the shell's own item. The order of item first and flag second is what makes
 * the rollback cases possible.
 */
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "commands/reminder_commands.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::testcommands {
namespace {

struct FakeLoginItem final : commands::LaunchAtLoginManager {
  bool enabled = false;
  std::optional<std::string> read_failure, enable_failure, disable_failure;
  // Fails only from the second enable or disable on (the rollback).
  bool fail_rollback = false;
  int changes = 0;

  shell::Result<bool> is_enabled() override {
    if (read_failure) return shell::fail(*read_failure);
    return enabled;
  }
  shell::Status enable() override { return change(true, enable_failure); }
  shell::Status disable() override { return change(false, disable_failure); }

 private:
  // Counts the attempt before deciding whether it fails, and leaves enabled untouched on a
  // failure. With fail_rollback set, the command's own change is attempt 1 and passes, and the
  // undo is attempt 2 and is refused.
  shell::Status change(bool value, const std::optional<std::string>& failure) {
    ++changes;
    if (fail_rollback && changes > 1) return shell::fail("rollback refused");
    if (failure) return shell::fail(*failure);
    enabled = value;
    return {};
  }
};

struct LoginFixture : CommandFixture {
  FakeLoginItem item;
  // Saves through the state directly, without the service, so this preparation leaves no calls in
  // the hooks.
  void set_stored_flag(bool value) {
    domain::Settings s = snap().settings;
    s.launch_at_login = value;
    ASSERT_TRUE(state->save_settings(s));
  }
  // Puts a folder where the atomic write wants to open its temporary file, so the save fails
  // before settings.json itself is touched.
  void break_settings_file() { dir.write("settings.json.tmp/blocker", ""); }
  bool stored_flag() { return snap().settings.launch_at_login; }
  bool emitted(const std::string& text) {
    auto calls = hooks->calls();
    return std::find(calls.begin(), calls.end(), "emit " + text) != calls.end();
  }
};

TEST(SetLaunchAtLogin, ASuccessLeavesItemAndFlagEqual) {
  struct Case {
    bool item_before, flag_before, wanted;
  };
  // Covers a real change in each direction, requests that change nothing, and an item that is on
  // while the flag is off. In every case the wanted value decides both.
  for (const Case c : {Case{false, false, true}, Case{true, true, true}, Case{false, false, false},
                       Case{true, true, false}, Case{true, false, false}}) {
    LoginFixture f;
    f.item.enabled = c.item_before;
    f.set_stored_flag(c.flag_before);
    auto result = commands::set_launch_at_login(*f.service, f.item, c.wanted);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->settings.launch_at_login, c.wanted);
    EXPECT_EQ(f.item.enabled, c.wanted);
    EXPECT_EQ(f.stored_flag(), c.wanted);
    EXPECT_FALSE(result->warning);
    // Changing the login item doesn't affect the reminder plan, so there is a publication but no
    // reconcile.
    EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{"publish"}));
  }
}

TEST(SetLaunchAtLogin, AFailedChangeStoresFalseWarnsAndNamesEveryStep) {
  struct Case {
    const char* name;
    std::function<void(LoginFixture&)> arrange;
    bool wanted;
    // The same text appears in two forms: bare in the warning and the emitted hook call, and with
    // \"failed to update Launch at Login: \" in front in the returned error and on standard error.
    std::string message;  // without the outer context
  };
  const std::vector<Case> cases = {
      {"lookup fails",
       [](LoginFixture& f) { f.item.read_failure = "cannot stat"; f.item.enabled = true; }, true,
       "failed to read prior Launch at Login state: cannot stat"},
      {"lookup and the disable after it fail",
       [](LoginFixture& f) { f.item.read_failure = "cannot stat"; f.item.disable_failure = "read-only"; }, false,
       "failed to read prior Launch at Login state: cannot stat; failed to disable Launch at Login after lookup "
       "failure: read-only"},
      {"enable fails", [](LoginFixture& f) { f.item.enable_failure = "the executable path cannot be used"; }, true,
       "failed to enable Launch at Login: the executable path cannot be used"},
      {"disable fails", [](LoginFixture& f) { f.item.enabled = true; f.item.disable_failure = "busy"; }, false,
       "failed to disable Launch at Login: busy"},
  };
  for (const auto& c : cases) {
    LoginFixture f;
    // Starts from true, so that finding false afterwards shows the command stored it.
    f.set_stored_flag(true);
    c.arrange(f);
    // Must be alive while the command runs, since it collects what is reported to standard error.
    testkit::ReportCapture stderr_lines;
    auto result = commands::set_launch_at_login(*f.service, f.item, c.wanted);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), (commands::CommandError{"launch_at_login", "failed to update Launch at Login: " + c.message}))
        << c.name;
    EXPECT_EQ(stderr_lines.lines(), std::vector<std::string>{"failed to update Launch at Login: " + c.message}) << c.name;
    EXPECT_FALSE(f.stored_flag()) << c.name;
    EXPECT_EQ(f.warning(), c.message) << c.name;
    EXPECT_TRUE(f.emitted(c.message)) << c.name;
    EXPECT_EQ(f.hooks->calls().back(), "publish") << c.name;
  }
  LoginFixture lookup;
  // The item is on and the caller wants it on, yet a state that can't be read still ends with the
  // item disabled, in line with the stored false.
  lookup.item.enabled = true;
  lookup.item.read_failure = "cannot stat";
  (void)commands::set_launch_at_login(*lookup.service, lookup.item, true);
  EXPECT_FALSE(lookup.item.enabled);  // disabled after the failed lookup
}

TEST(SetLaunchAtLogin, AFailedChangeThatCannotStoreFalseEitherSaysSo) {
  LoginFixture f;
  f.item.enable_failure = "no";
  f.break_settings_file();
  auto result = commands::set_launch_at_login(*f.service, f.item, true);
  ASSERT_FALSE(result);
  // Both failed steps are joined with a semicolon. Only the beginning is compared, because the
  // cause of the failed save follows it.
  EXPECT_TRUE(result.error().message.starts_with(
      "failed to update Launch at Login: failed to enable Launch at Login: no; failed to persist Launch at Login as "
      "disabled: failed to save Launch at Login setting: "))
      << result.error().message;
}

// Here the item has already changed when the save fails. A successful rollback restores the
// earlier value and leaves no warning, as the returned error says enough; a failed one leaves item
// and flag different, and the warning has to say so.
TEST(SetLaunchAtLogin, AFailedSaveRollsTheItemBackAndWarnsOnlyWhenThatFails) {
  {
    LoginFixture f;
    f.break_settings_file();
    auto result = commands::set_launch_at_login(*f.service, f.item, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "storage");
    EXPECT_TRUE(result.error().message.starts_with("failed to save Launch at Login setting: "));
    EXPECT_FALSE(f.item.enabled);
    EXPECT_EQ(f.warning(), "");
    EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{"publish"}));
  }
  {
    LoginFixture f;
    f.break_settings_file();
    f.item.fail_rollback = true;
    auto result = commands::set_launch_at_login(*f.service, f.item, true);
    ASSERT_FALSE(result);
    // The refused rollback leaves the item on while the flag was never saved as true.
    EXPECT_TRUE(f.item.enabled);
    EXPECT_EQ(f.warning(), "failed to roll back Launch at Login after settings persistence failure (" +
                               result.error().message + "): rollback refused");
  }
}

// The item is on and the stored flag is off, so a true answer can only come from the item. A
// failed read is an error, not a false.
TEST(GetLaunchAtLogin, ReadsTheItemAndNeverTheFlag) {
  LoginFixture f;
  f.item.enabled = true;
  EXPECT_EQ(commands::get_launch_at_login(*f.service, f.item), true);
  EXPECT_FALSE(f.stored_flag());
  f.item.read_failure = "cannot stat";
  EXPECT_EQ(commands::get_launch_at_login(*f.service, f.item).error(),
            (commands::CommandError{"launch_at_login", "failed to read Launch at Login state: cannot stat"}));
}

// Uses the item that the dispatcher takes from the shell; the fixture's own fake item plays no
// part here.
TEST(LaunchAtLoginCommands, GoThroughTheShellsLoginItem) {
  LoginFixture f;
  auto set = f.invoke("set_launch_at_login", {{"enabled", true}});
  ASSERT_TRUE(resolved(set));
  EXPECT_EQ(resolved(set)->at("settings").at("launchAtLogin"), true);
  EXPECT_TRUE(f.shell->launch_at_login_enabled());
  EXPECT_EQ(resolved(f.invoke("get_launch_at_login")), shell::Json(true));
  // Makes the shell's own query fail, to show that its reason reaches the page inside the
  // command's message.
  f.shell->inject_failure(shell::fake::FakeOp::LaunchAtLoginIsEnabled, "no session");
  EXPECT_EQ(rejected(f.invoke("get_launch_at_login"))->message, "failed to read Launch at Login state: no session");
}

}  // namespace
}  // namespace tovarindle::testcommands
