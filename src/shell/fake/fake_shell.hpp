#pragma once

// A headless stand-in for the desktop shell. It has a real main thread (one
// thread draining a queue) and a real runtime, records what the application
// asks of it, delivers page events and command calls the way the desktop shell
// does (grants first), and lets a test make any operation fail.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/application.hpp"

namespace tovarindle::shell::fake {

// Operations a test can make fail.
enum class FakeOp {
  AppDataDir,
  EmitTo,  // emit_to and emit_all; where.label = window, where.name = event
  CreatePanel,
  PrimaryWorkArea,
  SetAccessoryPolicy,
  WindowShow,  // where.label = window
  WindowFocus,
  WindowHide,
  WindowShowWithoutActivation,
  WindowSetFrame,
  TrayCreateItem,  // where.name = item id
  TrayCreateSeparator,
  TrayCreateMenu,
  TrayDecodeIcon,
  TrayCreateIcon,
  TraySetText,  // where.name = item id
  LaunchAtLoginIsEnabled,
  LaunchAtLoginEnable,
  LaunchAtLoginDisable,
  UpdaterCheck,
  OpenUrl,
};

// Narrows an injected failure; an empty field matches anything.
struct FailWhere {
  std::string label{};
  std::string name{};
};

// One emit as a window received it.
struct EmitRecord {
  std::string event{};
  Json payload{};
  bool broadcast = false;  // came from emit_all
  friend bool operator==(const EmitRecord&, const EmitRecord&) = default;
};

struct FakeOptions {
  std::vector<std::string> args{"/usr/bin/tovarindle_desktop"};
  std::filesystem::path data_dir = "/tmp/tovarindle-fake-data";
  std::filesystem::path executable = "/usr/bin/tovarindle_desktop";
  Rect work_area{0, 0, 1280, 800};
  double page_zoom = 1.0;
  // Windows that exist from the start (hidden) besides those of the context.
  std::vector<std::string> windows{};
  // How long invoke waits for an answer before giving up.
  std::chrono::milliseconds answer_timeout{10'000};
};

class FakeShell;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeShell& shell, std::string label, Rect frame);

  const std::string& label() const override { return label_; }
  Status show() override;
  Status focus() override;
  Status hide() override;
  bool is_visible() const override;
  Status show_without_activation() override;
  Status set_frame(Rect frame) override;
  Rect frame() const override;

  bool is_focused() const;
  // Every call in order: "show", "focus", "hide", "show_without_activation", "set_frame".
  std::vector<std::string> calls() const;

 private:
  Status record(FakeOp op, const char* name, bool main_thread_only);

  FakeShell& shell_;
  const std::string label_;
  mutable std::mutex mutex_;
  bool visible_ = false;
  bool focused_ = false;
  Rect frame_;
  std::vector<std::string> calls_;
};

class FakeTrayItem final : public TrayMenuItem {
 public:
  FakeTrayItem(FakeShell& shell, std::string id, std::string text, bool enabled);
  const std::string& id() const override { return id_; }
  std::string text() const override;
  bool enabled() const override { return enabled_; }
  Status set_text(std::string text) override;

 private:
  FakeShell& shell_;
  const std::string id_;
  const bool enabled_;
  mutable std::mutex mutex_;
  std::string text_;
};

// A release the fake updater offers.
class FakeRelease final : public InstallableRelease {
 public:
  explicit FakeRelease(ReleaseInfo info, Status install_result = {})
      : info_(std::move(info)), result_(std::move(install_result)) {}
  const ReleaseInfo& info() const override { return info_; }
  Status download_and_install() override;
  int installs() const;
  void set_install_result(Status result);
  // Blocks download_and_install until release() is called (to test overlapping calls).
  void hold();
  void release();

 private:
  ReleaseInfo info_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  Status result_;
  int installs_ = 0;
  bool held_ = false;
};

class FakeShellOwner;

class FakeShell final : public Application, public std::enable_shared_from_this<FakeShell> {
 public:
  // The owner shuts the fake down when it goes out of scope (see shutdown).
  static FakeShellOwner create(AppContext context = {}, FakeOptions options = {});
  ~FakeShell() override;

  // Stops the runtime (waiting for running jobs) and the main loop, then drops the
  // registry, listeners and handlers: objects that hold the handle no longer keep
  // the fake alive. Idempotent.
  void shutdown();

  // --- Application
  const AppContext& context() const override { return context_; }
  std::vector<std::string> process_args() const override { return options_.args; }
  Result<std::filesystem::path> app_data_dir() const override;
  std::filesystem::path executable_path() const override { return options_.executable; }
  StateRegistry& state() override { return registry_; }
  MainThread& main_thread() override;
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  Status emit_all(std::string_view event, const Json& payload) override;
  ListenerId listen(std::string_view label, std::string_view event, PageEventHandler handler) override;
  void unlisten(ListenerId id) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_panel(const PanelSpec& spec) override;
  Result<Rect> primary_work_area() override;
  double page_zoom() override;
  Status set_accessory_policy() override;
  void exit(int status) override;
  void request_restart() override;
  Runtime& runtime() override;
  Tray& tray() override;
  LaunchAtLogin& launch_at_login() override;
  Updater& updater() override;
  UrlOpener& url_opener() override;

  AppHandle handle() { return shared_from_this(); }

  // --- driving the application
  // Installs the options and runs setup on the main thread; returns its status.
  Status start(ShellOptions options);
  void set_command_handler(CommandHandler handler);
  void set_window_event_handler(std::function<void(AppHandle, WindowEvent&)> handler);

  // A page of window `label` invokes a command: grants first, then the shell's own
  // commands or the handler (called on the main thread). Waits for the answer.
  Answer invoke(std::string_view label, std::string_view command, Json args = Json::object(),
                PageOrigin origin = PageOrigin::Embedded);
  // A page of window `label` emits an event: the native listeners of that window
  // run on the calling thread (which must not be the main thread). No page checks;
  // invoke "plugin:event|emit" for the checked path. Returns how many ran.
  std::size_t deliver_page_event(std::string_view label, std::string_view event, const Json& payload);
  // The user asks to close the window. True when the handler prevented the close;
  // otherwise the window is gone.
  bool close_request(std::string_view label);
  // A second launch of the application.
  void second_launch(std::vector<std::string> args, std::string cwd = "/");
  // Status-bar events, delivered on the main thread.
  void tray_menu_click(const std::string& item_id);
  void tray_icon_event(const TrayIconEvent& event);

  // Runs f on the main thread and waits for it (inline when already there).
  template <class F>
  auto on_main(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      (void)main_->run_on_main([&] { f(); });
    } else {
      std::optional<R> out;
      (void)main_->run_on_main([&] { out.emplace(f()); });
      if (!out) main_loop_gone();
      return std::move(*out);
    }
  }
  // Waits until the main thread has run everything posted so far.
  void drain_main();

  // --- windows
  std::shared_ptr<FakeWindow> add_window(std::string label, Rect frame = {});
  void remove_window(std::string_view label);
  std::shared_ptr<FakeWindow> window(std::string_view label);
  std::optional<PanelSpec> panel_spec() const;
  void set_work_area(Rect area);
  void set_page_zoom(double zoom);

  // --- failures
  void inject_failure(FakeOp op, std::string text, FailWhere where = {});
  void clear_failure(FakeOp op);
  void clear_failures();
  // The injected failure text for op at (label, name), if any.
  std::optional<std::string> failure(FakeOp op, std::string_view label = {}, std::string_view name = {}) const;

  // --- records
  std::vector<EmitRecord> emitted(std::string_view label) const;
  // The events (names only) a window received, in order.
  std::vector<std::string> emitted_events(std::string_view label) const;
  void clear_emits();
  // Waits until window `label` has received `count` emits of `event` in all (for work
  // that emits from the runtime). False on timeout.
  bool wait_for_emit(std::string_view label, std::string_view event, std::size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Notable calls in order, e.g. "create_panel reminder", "tray icon tovarindle-tray", "exit 0".
  std::vector<std::string> journal() const;
  std::optional<int> exit_status() const;
  int restart_requests() const;
  int accessory_policy_calls() const;
  std::vector<std::string> opened_urls() const;

  // Status bar. The item is created either way; the spec's on_status_area or
  // on_no_status_area is called then, and again at each change made later.
  void set_status_area(bool present);
  std::optional<TraySpec> tray_spec() const;
  std::shared_ptr<FakeTrayItem> tray_item(std::string_view id) const;
  // Menu as "id=text" lines, "-" for a separator, after the icon was created.
  std::vector<std::string> tray_menu_texts() const;

  // Launch at login.
  void set_launch_at_login_enabled(bool enabled);
  bool launch_at_login_enabled() const;

  // Updater: each check takes the next scripted result; none left means no release.
  void script_update_check(Result<std::shared_ptr<InstallableRelease>> result);
  int update_checks() const;

  // Called by the fake's parts.
  void note(std::string line);

 private:
  FakeShell(AppContext context, FakeOptions options);
  class TrayImpl;
  class LaunchImpl;
  class UpdaterImpl;
  class OpenerImpl;
  struct Listener {
    std::string label;
    std::string event;
    PageEventHandler handler;
  };

  [[noreturn]] static void main_loop_gone();
  Answer run_shell_command(const Call& call);
  Status emit_locked_check(std::string_view label, std::string_view event) const;

  AppContext context_;
  FakeOptions options_;
  StateRegistry registry_;
  std::unique_ptr<support::HeadlessMainLoop> main_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<TrayImpl> tray_;
  std::unique_ptr<LaunchImpl> launch_;
  std::unique_ptr<UpdaterImpl> updater_;
  std::unique_ptr<OpenerImpl> opener_;

  mutable std::mutex mutex_;
  mutable std::condition_variable emitted_;
  ShellOptions shell_options_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::optional<PanelSpec> panel_spec_;
  Rect work_area_;
  double page_zoom_;
  std::multimap<FakeOp, std::pair<FailWhere, std::string>> failures_;
  std::map<std::string, std::vector<EmitRecord>, std::less<>> emits_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_listener_ = 1;
  std::vector<std::string> journal_;
  std::optional<int> exit_status_;
  int restarts_ = 0;
  int accessory_calls_ = 0;
};

// Owns a FakeShell for a test; shuts it down when destroyed.
class FakeShellOwner {
 public:
  explicit FakeShellOwner(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  FakeShellOwner(FakeShellOwner&&) noexcept = default;
  FakeShellOwner& operator=(FakeShellOwner&&) noexcept = default;
  ~FakeShellOwner() {
    if (shell_) shell_->shutdown();
  }
  FakeShell* operator->() const { return shell_.get(); }
  FakeShell& operator*() const { return *shell_; }
  AppHandle handle() const { return shell_; }
  const std::shared_ptr<FakeShell>& get() const { return shell_; }

 private:
  std::shared_ptr<FakeShell> shell_;
};

}  // namespace tovarindle::shell::fake
