/*
 * Checks how the main window is shown, hidden, closed and quit, using a fake shell that records
 * window calls and can be told to fail an operation. Each test builds the shell it needs, installs
 * handlers where events are involved, and then reads back calls, visibility, errors or reported
 * lines. Functions that return a result are checked by their error text; the event callbacks
 * cannot return one, so their failures are read from a report capture created before the event.
 */
#include <gtest/gtest.h>

#include "lifecycle/main_window.hpp"
#include "shell/fake/fake_shell.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::lifecycle {
namespace {

using shell::fake::FakeOp;
using shell::fake::FakeShell;

// Pass an empty list for a shell with no main window, which the error paths need.
shell::fake::FakeShellOwner make_shell(std::vector<std::string> windows = {"main", "reminder"}) {
  shell::fake::FakeOptions o;
  o.windows = std::move(windows);
  return FakeShell::create({}, o);
}

TEST(LaunchMode, OnlyTheExactArgumentAnywhereMarksALaunchAtLogin) {
  struct Case {
    std::vector<std::string> args;
    bool at_login;
  };
  // The near misses differ by one trailing letter, one capital or one trailing space, so prefix,
  // case-blind or trimmed matching would fail here.
  const std::vector<Case> cases = {
      {{"/usr/bin/tovarindle", "--autostart"}, true},
      {{"--autostart"}, true},  // the program path counts too
      {{"/usr/bin/tovarindle", "-v", "--autostart"}, true},
      {{"/usr/bin/tovarindle", "--autostartx"}, false},
      {{"/usr/bin/tovarindle", "--Autostart"}, false},
      {{"/usr/bin/tovarindle", "--autostart "}, false},
      {{"/usr/bin/tovarindle"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(launched_at_login(c.args), c.at_login) << testing::PrintToString(c.args);
}

TEST(LaunchMode, AtLoginHidesOtherwiseShowsAndFocuses) {
  auto shell = make_shell();
  ASSERT_TRUE(apply_launch_mode(*shell, true));
  // Checked before the second mode is applied, since the list keeps growing: at login the window
  // gets one call, with no show before it.
  EXPECT_EQ(shell->window("main")->calls(), (std::vector<std::string>{"hide"}));
  ASSERT_TRUE(apply_launch_mode(*shell, false));
  EXPECT_TRUE(shell->window("main")->is_visible());
  EXPECT_TRUE(shell->window("main")->is_focused());
  auto none = make_shell({});
  // Both modes fail without a window, so a launch at login does not count a missing window as
  // hidden.
  EXPECT_EQ(apply_launch_mode(*none, false).error(), kMainWindowUnavailable);
  EXPECT_EQ(apply_launch_mode(*none, true).error(), kMainWindowUnavailable);
}

TEST(MainWindow, FailuresNameTheStepAndAFailedShowIsNotFocused) {
  auto shell = make_shell();
  shell->inject_failure(FakeOp::WindowShow, "no display");
  auto window = find_main_window(*shell);
  EXPECT_EQ(show_main_window_with(window.get()).error(), "failed to show main window: no display");
  // An empty list proves that the failed show stopped the sequence before focus.
  EXPECT_TRUE(shell->window("main")->calls().empty());
  // Show has to succeed again, or the focus step would not be reached.
  shell->clear_failures();
  shell->inject_failure(FakeOp::WindowFocus, "denied");
  EXPECT_EQ(show_main_window_with(window.get()).error(), "failed to focus main window: denied");
  shell->inject_failure(FakeOp::WindowHide, "stuck");
  EXPECT_EQ(hide_main_window_with(window.get()).error(), "failed to hide main window: stuck");
}

TEST(CloseRequests, MainIsHiddenUnlessQuittingAndOtherWindowsClose) {
  auto shell = make_shell();
  shell->set_window_event_handler(&handle_window_event);
  // Shown first, so that the visibility check after the close request proves a change.
  ASSERT_TRUE(shell->window("main")->show());
  // A true result means the close was prevented; false lets the window go.
  EXPECT_TRUE(shell->close_request("main"));  // no flag managed: hidden
  EXPECT_FALSE(shell->window("main")->is_visible());

  // The test and the shell's state share one flag object, so the test sees what quitting sets in
  // it.
  auto flag = std::make_shared<ExplicitQuitFlag>();
  shell->state().manage(flag);
  EXPECT_TRUE(shell->close_request("main"));
  EXPECT_FALSE(shell->close_request("reminder"));
  EXPECT_EQ(shell->window("reminder"), nullptr);

  ASSERT_TRUE(quit_explicitly(*shell));
  EXPECT_TRUE(flag->quitting.load());
  EXPECT_EQ(shell->exit_status(), 0);
  // The same request was prevented a few lines above; the flag alone now lets it through.
  EXPECT_FALSE(shell->close_request("main"));
}

TEST(CloseRequests, AFailedHideStaysPreventedAndIsReported) {
  testkit::ReportCapture report;
  auto shell = make_shell();
  shell->set_window_event_handler(&handle_window_event);
  shell->inject_failure(FakeOp::WindowHide, "stuck");
  // The close stays prevented even though the window could not be hidden.
  EXPECT_TRUE(shell->close_request("main"));
  EXPECT_EQ(report.lines(), (std::vector<std::string>{"failed to hide main window: stuck"}));
}

TEST(SecondLaunch, ShowsTheWindowUnlessLaunchedAtLogin) {
  testkit::ReportCapture report;
  auto shell = make_shell();
  shell::ShellOptions options;
  options.on_second_launch = &single_instance_callback;
  ASSERT_TRUE(shell->start(options));
  shell->second_launch({"/usr/bin/tovarindle", "--autostart"});
  EXPECT_TRUE(shell->window("main")->calls().empty());
  // Empty arguments count as an ordinary launch.
  shell->second_launch({});
  shell->second_launch({"/usr/bin/tovarindle"});
  EXPECT_EQ(shell->window("main")->calls(), (std::vector<std::string>{"show", "focus", "show", "focus"}));
  shell->remove_window("main");
  shell->second_launch({"/usr/bin/tovarindle"});
  // The exact list also proves that the earlier launches reported nothing.
  EXPECT_EQ(report.lines(), (std::vector<std::string>{"failed to handle second launch: main window is not available"}));
}

}  // namespace
}  // namespace tovarindle::lifecycle
