#pragma once

// The main window's lifecycle: shown or kept hidden by the launch mode,
// hidden instead of closed, shown again by a second launch. The window
// labelled "main" is looked up anew each time; it may be absent.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/application.hpp"

namespace tovarindle::lifecycle {

inline constexpr std::string_view kAutostartArgument = "--autostart";
inline constexpr const char* kMainWindowUnavailable = "main window is not available";

// Set just before the application exits on the user's request; while it is
// false (or not managed) closing the main window only hides it.
struct ExplicitQuitFlag {
  std::atomic<bool> quitting{false};
};

// The window operations lifecycle needs; each failure is a text.
class MainWindowOperations {
 public:
  virtual ~MainWindowOperations() = default;
  virtual shell::Status show() = 0;
  virtual shell::Status focus() = 0;
  virtual shell::Status hide() = 0;
};

class ShellMainWindow final : public MainWindowOperations {
 public:
  explicit ShellMainWindow(std::shared_ptr<shell::Window> window) : window_(std::move(window)) {}
  shell::Status show() override { return window_->show(); }
  shell::Status focus() override { return window_->focus(); }
  shell::Status hide() override { return window_->hide(); }

 private:
  std::shared_ptr<shell::Window> window_;
};

// The window labelled "main", or null.
std::unique_ptr<MainWindowOperations> find_main_window(shell::Application& app);

// Show then focus; a failed show is not followed by a focus.
shell::Status show_main_window_with(MainWindowOperations* window);
shell::Status hide_main_window_with(MainWindowOperations* window);

// True when an argument, the program path included, is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& args);

// At login the main window stays hidden; otherwise it is shown and focused.
shell::Status apply_launch_mode(shell::Application& app, bool launched_at_login);

// Turns a close request of "main" into a hide unless the application is quitting.
void handle_window_event(const shell::AppHandle& app, shell::WindowEvent& event);

shell::Status handle_secondary_launch(shell::Application& app, const std::vector<std::string>& args);
// The single-instance service's callback; failures go to standard error.
void single_instance_callback(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// Sets the managed quit flag, then asks the application to exit with status 0.
// False (and nothing happens) when the flag is not managed.
bool quit_explicitly(shell::Application& app);

}  // namespace tovarindle::lifecycle
