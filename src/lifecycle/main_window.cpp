/*
 * Decides when the main window is visible and whether a close request really closes it. Each entry
 * point looks the window up and hands the possibly null result to a helper that turns null into a
 * failure text. The two event callbacks return nothing, so they report that text instead. Quitting
 * and closing meet only in the managed quit flag: quit_explicitly sets it before asking for the
 * exit, and handle_window_event reads it to let the close through.
 */
#include "lifecycle/main_window.hpp"

#include <algorithm>

#include "support/report.hpp"

namespace tovarindle::lifecycle {

std::unique_ptr<MainWindowOperations> find_main_window(shell::Application& app) {
  auto window = app.get_window(shell::kMainWindowLabel);
  if (!window) return nullptr;
  return std::make_unique<ShellMainWindow>(std::move(window));
}

shell::Status show_main_window_with(MainWindowOperations* window) {
  if (!window) return shell::fail(kMainWindowUnavailable);
  if (auto shown = window->show(); !shown) return shell::fail("failed to show main window: " + shown.error());
  if (auto focused = window->focus(); !focused) return shell::fail("failed to focus main window: " + focused.error());
  return {};
}

shell::Status hide_main_window_with(MainWindowOperations* window) {
  if (!window) return shell::fail(kMainWindowUnavailable);
  if (auto hidden = window->hide(); !hidden) return shell::fail("failed to hide main window: " + hidden.error());
  return {};
}

bool launched_at_login(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kAutostartArgument) != args.end();
}

shell::Status apply_launch_mode(shell::Application& app, bool at_login) {
  auto window = find_main_window(app);
  return at_login ? hide_main_window_with(window.get()) : show_main_window_with(window.get());
}

void handle_window_event(const shell::AppHandle& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested || event.label != shell::kMainWindowLabel) return;
  auto flag = app->state().try_get<ExplicitQuitFlag>();
  if (flag && flag->quitting.load()) return;
  // Prevented before the hide is tried, so a failed hide leaves the window open instead of closing
  // it.
  event.prevent_close();
  auto window = find_main_window(*app);
  if (auto hidden = hide_main_window_with(window.get()); !hidden) support::report(hidden.error());
}

shell::Status handle_secondary_launch(shell::Application& app, const std::vector<std::string>& args) {
  // A second launch by autostart counts as success and leaves the window as it is, neither shown
  // nor hidden.
  if (launched_at_login(args)) return {};
  auto window = find_main_window(app);
  return show_main_window_with(window.get());
}

void single_instance_callback(const shell::AppHandle& app, std::vector<std::string> args, std::string) {
  if (auto shown = handle_secondary_launch(*app, args); !shown) {
    support::report("failed to handle second launch: ", shown.error());
  }
}

bool quit_explicitly(shell::Application& app) {
  auto flag = app.state().try_get<ExplicitQuitFlag>();
  if (!flag) return false;
  flag->quitting.exchange(true);
  app.exit(0);
  return true;
}

}  // namespace tovarindle::lifecycle
