#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/api/application.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/main_thread.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tovarindle::shell::services {
class InstanceListener;
}

namespace tovarindle::shell::gtk {

class WebWindow;
struct WebWindowSpec;
class GtkTray;

// The status of a launch that found the application running but could not hand over to it.
inline constexpr int kAlreadyRunningStatus = 3;

struct DesktopOptions {
  // Skips the single-instance claim (tests run several shells in one process).
  bool single_instance = true;
  // Seen by tests: the status-bar item is never registered with a host.
  bool force_null_tray = false;
};

// The GTK 3 + WebKitGTK implementation of the application shell. Everything GTK runs on
// the thread that called `run`.
class DesktopShell final : public Application, public std::enable_shared_from_this<DesktopShell> {
 public:
  // Runs the application until it exits: the exit status, or the error that ended it
  // (setup failed, no display, no data folder). A later launch hands its arguments to the
  // running instance and returns 0 before GTK starts; one that cannot hand over to the
  // process holding the data folder says why and returns kAlreadyRunningStatus.
  static Result<int> run(AppContext context, ShellOptions options, int argc, char** argv, DesktopOptions desktop = {});

  // Sets the process-wide choices of rendering and monitoring that GTK and WebKit read from
  // the environment (a value the user set stays). Call before GTK starts and before any
  // other thread runs; `run` does.
  static void prepare_environment();

  // Where the system bus is. `run` takes it out of the process environment before anything
  // else, so that only the system observers, which outlive the bus's end, connect to it.
  // Empty before, or where no address is known.
  static std::string system_bus_address();

  // For tests: a shell on the calling thread whose loop the caller drives (GTK must be
  // initialised). `start` creates the configured windows and runs setup.
  static Result<std::shared_ptr<DesktopShell>> create(AppContext context, ShellOptions options,
                                                      std::vector<std::string> args, DesktopOptions desktop = {});
  Status start();
  // Ends the shell's windows and background work; the caller's loop may keep running.
  void close();

  ~DesktopShell() override;

  // Application
  const AppContext& context() const override { return context_; }
  std::vector<std::string> process_args() const override { return args_; }
  Result<std::filesystem::path> app_data_dir() const override;
  std::filesystem::path executable_path() const override { return executable_; }
  StateRegistry& state() override { return registry_; }
  MainThread& main_thread() override { return main_; }
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  Status emit_all(std::string_view event, const Json& payload) override;
  ListenerId listen(std::string_view label, std::string_view event, PageEventHandler handler) override;
  void unlisten(ListenerId id) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_panel(const PanelSpec& spec) override;
  Result<Rect> primary_work_area() override;
  double page_zoom() override;
  Status set_accessory_policy() override { return {}; }
  void exit(int status) override;
  void request_restart() override;
  Runtime& runtime() override { return *runtime_; }
  Tray& tray() override;
  LaunchAtLogin& launch_at_login() override;
  Updater& updater() override;
  UrlOpener& url_opener() override;

  // --- used by the windows (main thread)
  void handle_script_message(WebWindow& window, std::string text, Reply reply);
  void page_navigating(WebWindow& window);
  bool close_requested(WebWindow& window);  // true: keep the window
  void window_destroyed(WebWindow& window);
  // A link the user followed out of our pages: only allow-listed addresses open.
  void open_external(const std::string& uri);
  const PageOriginSpec& page_origin() const { return origin_; }
  std::shared_ptr<WebWindow> find_window(std::string_view label);
  PageListeners& page_listeners() { return page_listeners_; }
  bool exited() const { return exited_.load(); }
  std::optional<int> exit_status() const;

 private:
  DesktopShell(AppContext context, ShellOptions options, std::vector<std::string> args, DesktopOptions desktop);
  Result<std::shared_ptr<WebWindow>> build_window(const WindowConfig& config);
  Result<std::shared_ptr<WebWindow>> add_window(const WebWindowSpec& spec);
  void deliver_page_emit(const std::string& source_label, const std::string& event, const Json& payload);
  void dispatch_shell_command(WebWindow& window, const std::string& command, const Json& args,
                              const std::vector<GrantEntry>& grants, const Reply& reply);
  void quit_loop();

  AppContext context_;
  ShellOptions options_;
  std::vector<std::string> args_;
  DesktopOptions desktop_;
  std::filesystem::path executable_;
  StateRegistry registry_;
  GlibMainThread main_;
  std::shared_ptr<support::Runtime> runtime_;
  PageOriginSpec origin_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;  // only while `run` runs

  PageListeners page_listeners_;
  struct NativeListener {
    std::string label, event;
    std::shared_ptr<PageEventHandler> handler;
  };
  std::mutex native_mutex_;
  ListenerId next_native_id_ = 1;
  std::map<ListenerId, NativeListener> native_listeners_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::vector<std::string> window_order_;

  std::unique_ptr<GtkTray> tray_;
  std::unique_ptr<LaunchAtLogin> launch_at_login_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<UrlOpener> url_opener_;
  std::unique_ptr<services::InstanceListener> instance_;

  std::atomic<bool> exited_{false};
  std::atomic<bool> restart_{false};
  mutable std::mutex exit_mutex_;
  std::optional<int> exit_status_;
  bool closed_ = false;
  bool automation_ = false;  // views may be driven by WebDriver (test builds)
};

}  // namespace tovarindle::shell::gtk
