#include "platform/linux/system_observers.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would hide ours
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "support/guard.hpp"
#include "support/report.hpp"

namespace tovarindle::platform::linux {

using support::guarded_callback;

namespace {
constexpr auto kBusFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
}  // namespace

struct SystemObserverSet::Impl {
  static void fire(const std::function<void()>& f) {
    if (f) support::guarded("a system change's handler", f);
  }

  // Arms an absolute realtime timer far in the future; setting the clock cancels it.
  static bool arm(int fd) {
    itimerspec spec{};
    spec.it_value.tv_sec = std::time(nullptr) + 10L * 365 * 24 * 3600;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
  }

  static gboolean on_timer(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SystemObserverSet*>(data);
    std::uint64_t expirations = 0;
    ssize_t n = ::read(fd, &expirations, sizeof expirations);
    if (n < 0 && errno == ECANCELED) {
      arm(fd);
      fire(self->handlers_.on_clock_change);
    } else if (n == sizeof expirations) {
      arm(fd);  // the far-future expiry passed; keep watching
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_inotify(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SystemObserverSet*>(data);
    alignas(inotify_event) char buf[4096];
    bool relevant = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_Q_OVERFLOW) relevant = true;
        if (ev->len > 0)
          for (const auto& name : self->timezone_names_)
            if (name == ev->name) relevant = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    // One batch of file events (a rename plus an attribute change, say) is one change.
    if (relevant) {
      ::tzset();
      fire(self->handlers_.on_timezone_change);
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
    auto* self = static_cast<SystemObserverSet*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = TRUE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (!going_to_sleep) fire(self->handlers_.on_wake);
  }

  static void on_screen(GdkScreen*, gpointer data) { fire(static_cast<SystemObserverSet*>(data)->handlers_.on_screen_change); }

  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<SystemObserverSet*>(data);
    auto* xev = static_cast<XEvent*>(xevent);
    if (xev->type == PropertyNotify && self->root_window_) {
      GdkDisplay* display = gdk_window_get_display(static_cast<GdkWindow*>(self->root_window_));
      if (xev->xproperty.atom == gdk_x11_get_xatom_by_name_for_display(display, "_NET_WORKAREA"))
        fire(self->handlers_.on_screen_change);
    }
    return GDK_FILTER_CONTINUE;
  }
};

// The subscription to logind's PrepareForSleep, on a connection of the observers' own: no other
// holder can close it or make its end the process's end, and once it is closed a new one can be
// made (GLib hands out its shared connection, closed or not, for as long as anyone holds it).
struct SystemObserverSet::SleepWatch {
  SleepWatch(SystemObserverSet& owner, std::string address, std::chrono::milliseconds retry)
      : owner(owner), address(std::move(address)), retry(retry) {}
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;
  ~SleepWatch() {
    if (attempt) {
      g_cancellable_cancel(attempt);
      g_object_unref(attempt);
    }
    if (retry_source) g_source_remove(retry_source);
    detach();
    if (shared) g_object_unref(shared);
  }

  // Libraries in the process take GLib's shared system-bus connection too (the JavaScript
  // engine asks RealtimeKit through it), which raises SIGTERM when the bus goes. Held with
  // that switched off, it is the one they all get; kept once closed, so that no new one
  // takes its place and ends the process at the bus's next end.
  void hold_shared_bus() {
    shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (shared) g_dbus_connection_set_exit_on_close(shared, FALSE);
  }

  void attach(GDBusConnection* connection) {
    // Its end is the observers' to handle: said, then tried again.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    bus = connection;
    closed_handler =
        g_signal_connect(bus, "closed", G_CALLBACK((guarded_callback<"the system bus's end", &on_closed>)), this);
    // Only logind itself can own this name on the system bus, so nobody else can fake a wake.
    subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_prepare_for_sleep, &owner, nullptr);
  }

  void detach() {
    if (!bus) return;
    g_dbus_connection_signal_unsubscribe(bus, std::exchange(subscription, 0));
    g_signal_handler_disconnect(bus, std::exchange(closed_handler, 0));
    g_object_unref(std::exchange(bus, nullptr));
  }

  void try_later() {
    retry_source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(retry.count()),
                                      guarded_callback<"a look for the system bus", &on_retry>, this, nullptr);
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto& self = *static_cast<SleepWatch*>(data);
    self.detach();
    support::report(
        "the system bus has gone, so wake-ups from sleep are not observed until it is back; the scheduler's "
        "watchdog re-plans within a quarter of a minute");
    self.try_later();
  }

  struct Attempt {
    SleepWatch* watch;
    GCancellable* cancel;
  };

  // Asynchronous, so that a bus that never answers cannot hold up the main thread.
  static gboolean on_retry(gpointer data) {
    auto& self = *static_cast<SleepWatch*>(data);
    self.retry_source = 0;
    self.attempt = g_cancellable_new();
    g_dbus_connection_new_for_address(self.address.c_str(), kBusFlags, nullptr, self.attempt,
                                      guarded_callback<"a connection to the system bus", &on_connected>,
                                      new Attempt{&self, G_CANCELLABLE(g_object_ref(self.attempt))});
    return G_SOURCE_REMOVE;
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    // Cancelled only as the watch ends, so it is not touched then.
    const bool ended = g_cancellable_is_cancelled(attempt->cancel);
    g_object_unref(attempt->cancel);
    if (ended) {
      if (connection) g_object_unref(connection);
      return;
    }
    auto& self = *attempt->watch;
    g_clear_object(&self.attempt);
    if (!connection) return self.try_later();
    self.attach(connection);
    support::report("the system bus is back, so wake-ups from sleep are observed again");
  }

  SystemObserverSet& owner;
  const std::string address;
  const std::chrono::milliseconds retry;
  GDBusConnection* bus = nullptr;
  unsigned subscription = 0;
  unsigned long closed_handler = 0;
  unsigned retry_source = 0;
  GCancellable* attempt = nullptr;    // a connection under way
  GDBusConnection* shared = nullptr;  // GLib's shared one, made harmless
};

SystemObserverSet::SystemObserverSet() = default;

bool SystemObserverSet::watching_sleep() const { return sleep_ && sleep_->subscription != 0; }

tl::expected<std::unique_ptr<SystemObserverSet>, std::string> SystemObserverSet::start(SystemChangeHandlers handlers,
                                                                                       SystemObserverOptions options) {
  std::unique_ptr<SystemObserverSet> set(new SystemObserverSet());
  set->handlers_ = std::move(handlers);
  if (auto r = set->start_clock(); !r) return tl::unexpected(r.error());
  if (auto r = set->start_timezone(options.timezone_files); !r) return tl::unexpected(r.error());
  set->start_sleep(options);
  if (options.watch_screen) set->start_screen();
  return set;
}

tl::expected<void, std::string> SystemObserverSet::start_clock() {
  timer_fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd_ < 0 || !Impl::arm(timer_fd_))
    return tl::unexpected(std::string("failed to watch the system clock: ") + std::strerror(errno));
  timer_source_ = g_unix_fd_add(timer_fd_, G_IO_IN, &Impl::on_timer, this);
  return {};
}

tl::expected<void, std::string> SystemObserverSet::start_timezone(const std::vector<std::filesystem::path>& files) {
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return tl::unexpected(std::string("failed to watch the time zone: ") + std::strerror(errno));
  // Watch the folders: the files are usually replaced by a rename, which a watch on the
  // file itself would not survive.
  std::set<std::string> dirs;
  for (const auto& f : files) {
    timezone_names_.push_back(f.filename().string());
    dirs.insert(f.parent_path().string());
  }
  const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ATTRIB;
  for (const auto& d : dirs) {
    if (::inotify_add_watch(inotify_fd_, d.c_str(), mask) < 0) {
      const char* cause = std::strerror(errno);
      support::report("failed to watch " + d + " for time-zone changes: ", cause);
    }
  }
  inotify_source_ = g_unix_fd_add(inotify_fd_, G_IO_IN, &Impl::on_inotify, this);
  return {};
}

void SystemObserverSet::start_sleep(const SystemObserverOptions& options) {
  GError* error = nullptr;
  std::string address = options.sleep_bus_address;
  if (address.empty()) {
    if (gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)) {
      address = system;
      g_free(system);
    }
  }
  GDBusConnection* bus = nullptr;
  if (!address.empty())
    bus = g_dbus_connection_new_for_address_sync(address.c_str(), kBusFlags, nullptr, nullptr, &error);
  if (!bus) {
    // Not looked for again: a machine without one at start has none, and stays idle.
    support::report("no system bus, so wake-ups from sleep are not observed: ",
                    error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return;
  }
  sleep_ = std::make_unique<SleepWatch>(*this, std::move(address), options.sleep_bus_retry);
  if (options.sleep_bus_address.empty()) sleep_->hold_shared_bus();
  sleep_->attach(bus);
}

void SystemObserverSet::start_screen() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  for (const char* sig : {"monitors-changed", "size-changed"})
    signal_handlers_.emplace_back(screen, g_signal_connect(screen, sig, G_CALLBACK(&Impl::on_screen), this));
  GdkWindow* root = gdk_screen_get_root_window(screen);
  if (root && GDK_IS_X11_DISPLAY(gdk_screen_get_display(screen))) {
    root_window_ = g_object_ref(root);
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, &Impl::on_root_event, this);
  }
}

SystemObserverSet::~SystemObserverSet() {
  for (auto& [instance, id] : signal_handlers_) g_signal_handler_disconnect(instance, id);
  if (root_window_) {
    gdk_window_remove_filter(static_cast<GdkWindow*>(root_window_), &Impl::on_root_event, this);
    g_object_unref(root_window_);
  }
  sleep_.reset();
  if (timer_source_) g_source_remove(timer_source_);
  if (inotify_source_) g_source_remove(inotify_source_);
  if (timer_fd_ >= 0) ::close(timer_fd_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

shell::Status GtkSystemChangeSource::start(platform::SystemChangeCallbacks callbacks) {
  if (observers_) return shell::fail("the system observers are already running");
  auto set = SystemObserverSet::start(std::move(callbacks), options_);
  if (!set) return shell::fail(set.error());
  observers_ = std::move(*set);
  return {};
}

}  // namespace tovarindle::platform::linux
