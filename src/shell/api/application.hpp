#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/commands.hpp"
#include "shell/api/context.hpp"
#include "shell/api/events.hpp"
#include "shell/api/runtime.hpp"
#include "shell/api/services.hpp"
#include "shell/api/state_registry.hpp"
#include "shell/api/tray.hpp"
#include "shell/api/types.hpp"
#include "shell/api/window.hpp"

namespace tovarindle::shell {

// The running application as the rest of the system sees it. Thread-safe unless
// a method says "main thread".
class Application {
 public:
  virtual ~Application() = default;

  virtual const AppContext& context() const = 0;
  // The process's arguments, the program path first.
  virtual std::vector<std::string> process_args() const = 0;
  // "$XDG_DATA_HOME/<identifier>" (default "~/.local/share/<identifier>"); not created here.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The executable's path as captured at start (survives the file being replaced).
  virtual std::filesystem::path executable_path() const = 0;

  virtual StateRegistry& state() = 0;

  // --- main thread (run_on_main: inline on the main thread, else post and wait)
  virtual MainThread& main_thread() = 0;
  bool is_main_thread() { return main_thread().is_main_thread(); }

  // --- events
  // Fails when no window has the label. Does not wait for the page.
  virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  virtual Status emit_all(std::string_view event, const Json& payload) = 0;
  // Native listener for events that pages of window `label` emit (only that
  // window's emits reach it). The handler runs off the main thread.
  virtual ListenerId listen(std::string_view label, std::string_view event, PageEventHandler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // --- windows
  // Null when no window has the label.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Main thread. Creates the hidden reminder panel under spec.label; fails when
  // the label is taken.
  virtual Result<std::shared_ptr<Window>> create_panel(const PanelSpec& spec) = 0;
  // Main thread. The visible area of the primary screen (panels and docks left out).
  virtual Result<Rect> primary_work_area() = 0;
  // Main thread. The factor by which the web views zoom their pages for the desktop's text size
  // (1 at the normal size): a window sized for its page grows by it on screen.
  virtual double page_zoom() = 0;

  // --- application
  // No taskbar presence while no window is shown. Posted.
  virtual Status set_accessory_policy() = 0;
  // Ends the event loop and the process with the status. No close request is raised.
  virtual void exit(int status) = 0;
  // Posts a restart (the captured executable with the original arguments) and
  // returns at once. No close request is raised.
  virtual void request_restart() = 0;

  // Never the main thread; jobs may block.
  virtual Runtime& runtime() = 0;
  virtual Tray& tray() = 0;
  virtual LaunchAtLogin& launch_at_login() = 0;
  virtual Updater& updater() = 0;
  virtual UrlOpener& url_opener() = 0;
};

using AppHandle = std::shared_ptr<Application>;

// What the application hands the shell before its event loop runs.
struct ShellOptions {
  // A second launch of the application: its arguments and working directory. Runs
  // off the main thread, possibly before setup has finished.
  std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)> on_second_launch;
  std::vector<std::string> autostart_args{"--autostart"};
  // Called once on the main thread after the configured windows exist (hidden).
  // An error ends the application with a failure status.
  std::function<Status(AppHandle)> setup;
  // Main thread.
  std::function<void(AppHandle, WindowEvent&)> on_window_event;
  CommandHandler command_handler;
};

}  // namespace tovarindle::shell
