#include "shell/gtk/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "shell/api/zoom.hpp"
#include "shell/gtk/start_dialog.hpp"
#include "shell/gtk/system_bus_env.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/services/folder_lock.hpp"
#include "shell/services/login_item.hpp"
#include "shell/services/single_instance.hpp"
#include "shell/services/updater.hpp"
#include "shell/services/url_opener.hpp"
#include "support/guard.hpp"
#include "support/report.hpp"

namespace tovarindle::shell::gtk {
namespace {

constexpr double kMemoryCheckSeconds = 600;
// Start-up has read the stores and served the pages by then.
constexpr guint kSettleSeconds = 10;

std::filesystem::path current_executable(const std::vector<std::string>& args) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe;
  if (!args.empty()) return std::filesystem::weakly_canonical(args.front(), ec);
  return {};
}

// Stands in when no login item can be placed (no home folder): every call says why.
class UnavailableLaunchAtLogin final : public LaunchAtLogin {
 public:
  explicit UnavailableLaunchAtLogin(std::string why) : why_(std::move(why)) {}
  Result<bool> is_enabled() override { return fail(why_); }
  Status enable() override { return fail(why_); }
  Status disable() override { return fail(why_); }

 private:
  std::string why_;
};

// The addresses any window's opener grant admits; the opener refuses everything else too.
std::vector<std::string> opener_allow_list(const GrantTable& grants) {
  std::vector<std::string> allow;
  auto it = grants.entries().find(kOpenUrlCommand);
  if (it == grants.entries().end()) return allow;
  for (const auto& entry : it->second)
    if (entry.scope) allow.insert(allow.end(), entry.scope->allow.begin(), entry.scope->allow.end());
  return allow;
}

// Taken by run() before anything else.
std::optional<SystemBusEnvironment>& system_bus() {
  static std::optional<SystemBusEnvironment> taken;
  return taken;
}

Status launch_default_browser(const std::string& url) {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (system_bus()) system_bus()->give_back(context);
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("failed to open " + url + ": " + text);
  }
  return {};
}

Result<std::filesystem::path> data_dir_for(const std::string& identifier) {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (data && *data == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return fail("no home folder is set, so there is no data directory");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  if (identifier.empty()) return fail("the application has no identifier");
  return base / identifier;
}

bool launched_with_any(const std::vector<std::string>& args, const std::vector<std::string>& wanted) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (std::find(wanted.begin(), wanted.end(), args[i]) != wanted.end()) return true;
  return false;
}

// The one writer of the data folder is the process that holds its lock. A launch that
// finds it held may only hand over: it opens no store and never listens for launches
// itself, whatever the runtime folder says. A holder that takes no launch may be ending, so
// the lock is tried again for a while. Returns the status to end with, or nothing when this
// process goes on to start.
Result<std::optional<int>> take_data_folder(const std::filesystem::path& dir, const std::filesystem::path& runtime_dir,
                                            const services::LaunchMessage& message, bool at_login,
                                            std::optional<services::FolderLock>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + services::kHandOverPatience;
  for (;;) {
    auto taken = services::FolderLock::acquire(dir);
    if (!taken) return fail(taken.error());
    lock = std::move(*taken);
    if (lock->state() == services::FolderLock::State::Unsupported)
      support::report("the data folder cannot be locked, starting anyway: ", lock->reason());
    if (lock->state() != services::FolderLock::State::HeldElsewhere) return std::optional<int>();
    lock.reset();

    auto handed = services::offer_launch(runtime_dir, message);
    if (handed && *handed) return std::optional<int>(0);
    if (handed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const std::string reason =
        handed ? "no running instance answers on " + (runtime_dir / "instance.sock").string() : handed.error();
    const std::string why = "Tovarindle is already running (another process holds the data folder " + dir.string() +
                            "), but it did not take this launch: " + reason;
    support::report(why);
    if (!at_login) show_start_dialog(StartDialog::AlreadyRunning, why);
    return std::optional<int>(kAlreadyRunningStatus);
  }
}

// SIGTERM and SIGINT end the application as Quit does, with status 0.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(DesktopShell& shell)
      : term_(g_unix_signal_add(SIGTERM, &quit, &shell)), interrupt_(g_unix_signal_add(SIGINT, &quit, &shell)) {}
  ~QuitOnSignals() {
    g_source_remove(term_);
    g_source_remove(interrupt_);
  }
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  static gboolean quit(gpointer shell) {
    static_cast<DesktopShell*>(shell)->exit(0);
    return G_SOURCE_CONTINUE;
  }
  guint term_;
  guint interrupt_;
};

// The session bus ends with the desktop session, and so does the application, the way Quit
// ends it. GLib's shared session connection, which the indicator, the engine and the tray
// take, would raise SIGTERM instead; held here with that switched off, it is the one they get.
class QuitOnSessionEnd {
 public:
  explicit QuitOnSessionEnd(DesktopShell& shell) : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (!bus_) return;
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    closed_ = g_signal_connect(bus_, "closed", G_CALLBACK((support::guarded_callback<"the session bus's end", &quit>)),
                               &shell);
  }
  ~QuitOnSessionEnd() {
    if (!bus_) return;
    g_signal_handler_disconnect(bus_, closed_);
    g_object_unref(bus_);
  }
  QuitOnSessionEnd(const QuitOnSessionEnd&) = delete;
  QuitOnSessionEnd& operator=(const QuitOnSessionEnd&) = delete;

 private:
  static void quit(GDBusConnection*, gboolean, GError*, gpointer shell) {
    support::report("the session bus has gone, so Tovarindle quits as at the end of the desktop session");
    static_cast<DesktopShell*>(shell)->exit(0);
  }
  GDBusConnection* bus_;
  gulong closed_ = 0;
};

}  // namespace

std::string DesktopShell::system_bus_address() { return system_bus() ? system_bus()->address() : std::string(); }

void DesktopShell::prepare_environment() {
  // The process's own memory monitor wakes every few seconds to read its memory map.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  // Pages paint on the CPU into the compositor's tiles: far less memory than painting
  // through a software GL, with the same pixels.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // Two small local pages run well in the interpreter; the JIT's code and profiles cost the
  // web process about 7 MiB for the whole session.
  ::setenv("JSC_useJIT", "false", 0);
}

DesktopShell::DesktopShell(AppContext context, ShellOptions options, std::vector<std::string> args,
                           DesktopOptions desktop)
    : context_(std::move(context)),
      options_(std::move(options)),
      args_(std::move(args)),
      desktop_(desktop),
      executable_(current_executable(args_)),
      runtime_(support::Runtime::create()) {}

Result<std::shared_ptr<DesktopShell>> DesktopShell::create(AppContext context, ShellOptions options,
                                                           std::vector<std::string> args, DesktopOptions desktop) {
  auto origin = parse_page_origin(context.asset_origin);
  if (!origin) return fail(origin.error());
  std::shared_ptr<DesktopShell> shell(new DesktopShell(std::move(context), std::move(options), std::move(args), desktop));
  shell->origin_ = *origin;

  // One context for every view: a private (ephemeral) store, since pages keep no data, and
  // no cache of what no page holds, except while a reminder draws (WebWindow::show_panel()).
  // The web and network processes check their memory rarely: two small local pages never
  // come near a limit, and each check reads the process's whole memory map (most of the idle
  // application's CPU).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  shell->web_context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(shell->web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(shell->web_context_, shell->origin_, shell->context_.assets);
#if TOVARINDLE_TEST_AUTOMATION
  // Test builds only: a WebDriver session (which sets this variable) may drive our views.
  if (std::getenv("WEBKIT_INSPECTOR_SERVER")) {
    shell->automation_ = true;
    webkit_web_context_set_automation_allowed(shell->web_context_, TRUE);
    g_signal_connect(shell->web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<DesktopShell*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->context_.package.name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          WebKitWebView* view = nullptr;
                                          support::guarded("a WebDriver session's view", [&] {
                                            auto w = static_cast<DesktopShell*>(d)->find_window(kMainWindowLabel);
                                            view = w ? w->view() : nullptr;
                                          });
                                          return view;
                                        }),
                                        data);
                     }),
                     shell.get());
  }
#endif

  const auto& icon = shell->context_.default_window_icon_rgba;
  if (icon.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  shell->tray_ = std::make_unique<GtkTray>(*shell, shell->desktop_.force_null_tray);
  auto login_item = services::create_login_item(
      shell->context_.package.name.empty() ? std::string("tovarindle") : shell->context_.package.name,
      shell->executable_, shell->options_.autostart_args);
  if (login_item) {
    shell->launch_at_login_ = std::move(*login_item);
  } else {
    shell->launch_at_login_ = std::make_unique<UnavailableLaunchAtLogin>(login_item.error());
  }
  shell->updater_ = services::create_release_updater(shell->context_.updater, shell->context_.package.version,
                                                     shell->executable_);
  services::remove_stale_staged_files(shell->executable_);
  shell->url_opener_ =
      std::make_unique<services::AllowListUrlOpener>(opener_allow_list(shell->context_.grants), &launch_default_browser);
  return shell;
}

DesktopShell::~DesktopShell() {
  close();
  if (web_context_) g_object_unref(web_context_);
}

Status DesktopShell::start() {
  if (!main_.is_main_thread()) return fail("the shell must start on its main thread");
  for (const auto& config : context_.windows) {
    auto w = build_window(config);
    if (!w) return fail(w.error());
  }
  if (options_.setup) {
    auto self = shared_from_this();
    if (auto st = options_.setup(self); !st) return st;
  }
  // The allocator keeps the pages start-up freed; give them back once, when it has settled.
  g_timeout_add_seconds(kSettleSeconds, +[](gpointer) -> gboolean {
    ::malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
  return {};
}

void DesktopShell::close() {
  if (closed_) return;
  closed_ = true;
  exited_ = true;
  // Released before the data folder's lock, which run() drops last.
  if (instance_) instance_->close();
  std::vector<std::shared_ptr<WebWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, w] : windows_) windows.push_back(w);
  }
  if (main_.is_main_thread()) {
    for (auto& w : windows) w->destroy();
    tray_.reset();
  }
  main_.shutdown();
  runtime_->shutdown();
}

Result<std::shared_ptr<WebWindow>> DesktopShell::add_window(const WebWindowSpec& spec) {
  WebKitWebView* related = nullptr;
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(spec.label)) return fail("a window labelled " + spec.label + " already exists");
    // Sharing the first view's web process saves a whole process's memory.
    if (!window_order_.empty()) related = windows_.at(window_order_.front())->view();
  }
  auto w = WebWindow::create(*this, spec, web_context_, related, automation_);
  std::lock_guard lock(windows_mutex_);
  windows_[spec.label] = w;
  window_order_.push_back(spec.label);
  return w;
}

Result<std::shared_ptr<WebWindow>> DesktopShell::build_window(const WindowConfig& config) {
  WebWindowSpec spec;
  spec.label = config.label;
  spec.url = origin_.page_url(config.page);
  spec.title = config.title;
  // The page keeps its layout at the desktop's text size: the window grows by the engine's zoom,
  // within the work area, and so does its minimum.
  const double zoom = page_zoom();
  Size bound{};
  if (auto area = primary_work_area()) bound = Size{area->width, area->height};
  const ZoomedWindow zoomed = zoomed_window(config.inner_size, config.min_inner_size, zoom, bound);
  spec.width = zoomed.size.width;
  spec.height = zoomed.size.height;
  spec.min_width = zoomed.min.width;
  spec.min_height = zoomed.min.height;
  spec.centered = config.centered;
  spec.skip_taskbar = config.skip_taskbar;
  spec.resizable = config.resizable;
  auto w = add_window(spec);
  if (w && config.visible) (*w)->show();
  return w;
}

Result<std::shared_ptr<Window>> DesktopShell::create_panel(const PanelSpec& spec) {
  if (!main_.is_main_thread()) return fail("the reminder panel must be created on the main thread");
  WebWindowSpec ws;
  ws.label = spec.label;
  ws.url = origin_.page_url(spec.page);
  ws.title = spec.title;
  ws.width = spec.frame.width;
  ws.height = spec.frame.height;
  ws.panel = true;
  ws.centered = false;
  ws.position = spec.frame;
  auto w = add_window(ws);
  if (!w) return fail(w.error());
  return std::shared_ptr<Window>(*w);
}

std::shared_ptr<WebWindow> DesktopShell::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> DesktopShell::get_window(std::string_view label) { return find_window(label); }

double DesktopShell::page_zoom() {
  // The engine's own source: the screen's font resolution (the desktop's text scaling).
  GdkScreen* screen = gdk_screen_get_default();
  return page_zoom_for_font_dpi(screen ? gdk_screen_get_resolution(screen) : -1);
}

Result<Rect> DesktopShell::primary_work_area() {
  if (!main_.is_main_thread()) return fail("the work area must be read on the main thread");
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display is open");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail("no monitor is connected");
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

Result<std::filesystem::path> DesktopShell::app_data_dir() const { return data_dir_for(context_.identifier); }

// ---- events

Status DesktopShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto w = find_window(label);
  if (!w) return fail("no window is labelled " + std::string(label));
  if (exited_) return fail("the application has ended");
  auto deliveries = page_listeners_.deliveries(label, event, payload);
  if (deliveries.empty()) return {};
  const auto generation = w->page_generation();
  main_.post([weak = std::weak_ptr<WebWindow>(w), generation, deliveries = std::move(deliveries)] {
    if (auto win = weak.lock())
      for (const auto& d : deliveries) win->deliver(generation, d.handler, d.record);
  });
  return {};
}

Status DesktopShell::emit_all(std::string_view event, const Json& payload) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(windows_mutex_);
    labels = window_order_;
  }
  for (const auto& label : labels)
    if (find_window(label)) emit_to(label, event, payload);
  return {};
}

ListenerId DesktopShell::listen(std::string_view label, std::string_view event, PageEventHandler handler) {
  std::lock_guard lock(native_mutex_);
  const ListenerId id = next_native_id_++;
  native_listeners_[id] = {std::string(label), std::string(event),
                           std::make_shared<PageEventHandler>(std::move(handler))};
  return id;
}

void DesktopShell::unlisten(ListenerId id) {
  std::lock_guard lock(native_mutex_);
  native_listeners_.erase(id);
}

void DesktopShell::deliver_page_emit(const std::string& source_label, const std::string& event, const Json& payload) {
  emit_all(event, payload);
  std::vector<std::shared_ptr<PageEventHandler>> handlers;
  {
    std::lock_guard lock(native_mutex_);
    for (const auto& [id, l] : native_listeners_)
      if (l.label == source_label && l.event == event) handlers.push_back(l.handler);
  }
  for (auto& h : handlers)
    runtime_->spawn([h, ev = PageEvent{event, payload, source_label}] { (*h)(ev); });
}

void DesktopShell::page_navigating(WebWindow& window) { page_listeners_.clear(window.label()); }

// ---- commands

void DesktopShell::handle_script_message(WebWindow& window, std::string text, Reply reply) {
  auto inv = parse_invocation(std::move(text));
  if (!inv) {
    reply.reject_text(inv.error());
    return;
  }
  const gchar* uri = webkit_web_view_get_uri(window.view());
  const PageOrigin origin = uri && is_own_uri(uri, origin_) ? PageOrigin::Embedded : PageOrigin::Other;
  auto grants = context_.grants.check(inv->command, window.label(), origin);
  if (!grants) {
    reply.reject_text(grants.error());
    return;
  }
  if (inv->command.rfind("plugin:", 0) == 0) {
    dispatch_shell_command(window, inv->command, inv->args, *grants, reply);
    return;
  }
  Call call{std::move(inv->command), window.label(), std::move(inv->args), std::move(*grants),
            std::move(inv->args_text)};
  const std::string name = call.name;
  if (!options_.command_handler || !options_.command_handler(call, reply)) reply.reject_text(not_found_text(name));
}

void DesktopShell::dispatch_shell_command(WebWindow& window, const std::string& command, const Json& args,
                                          const std::vector<GrantEntry>& grants, const Reply& reply) {
  if (command == kEventListenCommand) {
    auto id = page_listeners_.listen(window.label(), args);
    if (id) reply.resolve(*id);
    else reply.reject_text(id.error());
  } else if (command == kEventUnlistenCommand) {
    auto st = page_listeners_.unlisten(window.label(), args);
    if (st) reply.resolve(nullptr);
    else reply.reject_text(st.error());
  } else if (command == kEventEmitCommand) {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      reply.reject_text("invalid args `event` for command `" + command + "`: expected a string");
      return;
    }
    auto payload_it = args.find("payload");
    const Json payload = payload_it == args.end() ? Json(nullptr) : *payload_it;
    const std::string name = event->get<std::string>();
    if (auto st = check_page_emit(window.label(), name, payload); !st) {
      reply.reject_text(st.error());
      return;
    }
    deliver_page_emit(window.label(), name, payload);
    reply.resolve(nullptr);
  } else if (command == kOpenUrlCommand) {
    if (auto st = check_open_url(grants, args); !st) {
      reply.reject_text(st.error());
      return;
    }
    auto st = url_opener_->open_url(args.at("url").get<std::string>());
    if (st) reply.resolve(nullptr);
    else reply.reject_text(st.error());
  } else {
    reply.reject_text(not_found_text(command));
  }
}

void DesktopShell::open_external(const std::string& uri) {
  if (auto st = url_opener_->open_url(uri); !st) support::report("link not opened: ", st.error());
}

// ---- window lifecycle

bool DesktopShell::close_requested(WebWindow& window) {
  if (exited_) return false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  event.label = window.label();
  if (options_.on_window_event) options_.on_window_event(shared_from_this(), event);
  return event.close_prevented;
}

void DesktopShell::window_destroyed(WebWindow& window) {
  page_listeners_.clear(window.label());
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window.label());
  if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
  std::erase(window_order_, window.label());
}

// ---- application

void DesktopShell::quit_loop() {
  exited_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

void DesktopShell::exit(int status) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_status_) exit_status_ = status;
  }
  // From now on a later launch is refused, not taken and lost: it waits for the data folder.
  if (instance_) instance_->close();
  main_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->quit_loop();
  });
}

void DesktopShell::request_restart() {
  {
    // After a quit, an install that finished meanwhile restarts nothing.
    std::lock_guard lock(exit_mutex_);
    if (exit_status_) return;
    restart_ = true;
  }
  exit(0);
}

std::optional<int> DesktopShell::exit_status() const {
  std::lock_guard lock(exit_mutex_);
  return exit_status_;
}

Tray& DesktopShell::tray() { return *tray_; }
LaunchAtLogin& DesktopShell::launch_at_login() { return *launch_at_login_; }
Updater& DesktopShell::updater() { return *updater_; }
UrlOpener& DesktopShell::url_opener() { return *url_opener_; }

Result<int> DesktopShell::run(AppContext context, ShellOptions options, int argc, char** argv, DesktopOptions desktop) {
  if (!system_bus()) system_bus() = SystemBusEnvironment::take();
  std::vector<std::string> args(argv, argv + argc);

  auto data_dir = data_dir_for(context.identifier);
  if (!data_dir) return fail(data_dir.error());
  const auto runtime_dir = services::runtime_dir_for(context.identifier, *data_dir);
  std::error_code cwd_error;
  const services::LaunchMessage launch{std::filesystem::current_path(cwd_error).string(), args};

  // Held until this function returns, and dropped before a restart replaces the program.
  std::optional<services::FolderLock> data_lock;
  auto ended = take_data_folder(*data_dir, runtime_dir, launch, launched_with_any(args, options.autostart_args),
                                data_lock);
  if (!ended) return fail(ended.error());
  if (*ended) return **ended;

  // A later launch hands over and leaves before GTK starts. Launches that come while this
  // one starts are held by the listener until the windows exist.
  std::unique_ptr<services::InstanceListener> instance;
  if (desktop.single_instance) {
    auto claim = services::claim_single_instance(runtime_dir, launch);
    if (!claim) {
      support::report("single-instance check failed, starting anyway: ", claim.error());
    } else if (!claim->primary) {
      return 0;
    } else {
      instance = std::move(claim->primary);
      instance->start();
    }
  }

  prepare_environment();
  // X11 first (XWayland under Wayland): only there can the panel be placed.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(&argc, &argv)) return fail("failed to open a display for GTK");
  auto created = create(std::move(context), std::move(options), std::move(args), desktop);
  if (!created) return fail(created.error());
  auto shell = *created;
  shell->loop_ = g_main_loop_new(nullptr, FALSE);

  shell->instance_ = std::move(instance);

  // Setup runs once the loop turns, so work it posts to the main thread can run.
  std::optional<std::string> setup_error;
  struct Start {
    DesktopShell* shell;
    std::optional<std::string>* error;
  } start{shell.get(), &setup_error};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        Status st = fail("the start-up failed unexpectedly");
        support::guarded("the start-up", [&] { st = s->shell->start(); });
        if (!st) {
          *s->error = st.error();
          s->shell->quit_loop();
        } else if (s->shell->instance_) {
          // The launch mode is applied: held launches now come after it.
          s->shell->instance_->deliver_to([weak = s->shell->weak_from_this()](services::LaunchMessage message) {
            auto self = weak.lock();
            if (!self || !self->options_.on_second_launch) return;
            self->runtime_->spawn([self, message = std::move(message)]() mutable {
              self->options_.on_second_launch(self, std::move(message.args), std::move(message.cwd));
            });
          });
        }
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  const QuitOnSessionEnd quit_on_session_end(*shell);
  const QuitOnSignals quit_on_signals(*shell);
  g_main_loop_run(shell->loop_);
  g_main_loop_unref(shell->loop_);
  shell->loop_ = nullptr;

  const bool restart = shell->restart_.load();
  const int status = shell->exit_status().value_or(0);
  const std::filesystem::path exe = shell->executable_;
  const std::vector<std::string> original = shell->args_;
  shell->close();
  shell.reset();
  data_lock.reset();
  if (setup_error) return fail(*setup_error);

  if (restart) {
    std::vector<char*> exec_args;
    for (const auto& a : original) exec_args.push_back(const_cast<char*>(a.c_str()));
    exec_args.push_back(nullptr);
    system_bus()->give_back(nullptr);
    ::execv(exe.c_str(), exec_args.data());
    return fail("failed to restart " + exe.string() + ": " + std::strerror(errno));
  }
  return status;
}

}  // namespace tovarindle::shell::gtk
