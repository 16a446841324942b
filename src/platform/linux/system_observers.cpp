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

#include "support/guard.hpp"
#include "support/report.hpp"

namespace tovarindle::platform::linux {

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

tl::expected<std::unique_ptr<SystemObserverSet>, std::string> SystemObserverSet::start(SystemChangeHandlers handlers,
                                                                                       SystemObserverOptions options) {
  std::unique_ptr<SystemObserverSet> set(new SystemObserverSet());
  set->handlers_ = std::move(handlers);
  if (auto r = set->start_clock(); !r) return tl::unexpected(r.error());
  if (auto r = set->start_timezone(options.timezone_files); !r) return tl::unexpected(r.error());
  set->start_sleep(options.sleep_bus);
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

void SystemObserverSet::start_sleep(GDBusConnection* bus) {
  if (bus) {
    sleep_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  } else {
    GError* error = nullptr;
    sleep_bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!sleep_bus_) {
      support::report("no system bus, so wake-ups from sleep are not observed: ",
                      error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return;
    }
  }
  // Only logind itself can own this name on the system bus, so nobody else can fake a wake.
  sleep_subscription_ = g_dbus_connection_signal_subscribe(
      sleep_bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_prepare_for_sleep, this, nullptr);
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
  if (sleep_subscription_) g_dbus_connection_signal_unsubscribe(sleep_bus_, sleep_subscription_);
  if (sleep_bus_) g_object_unref(sleep_bus_);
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
