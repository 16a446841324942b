#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/api/tray.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace tovarindle::shell::gtk {

class DesktopShell;

// Is a status-notifier host registered on the session bus? Without one an indicator
// would never be seen.
bool status_notifier_host_available();

// The status-bar item: an Ayatana AppIndicator where a status-notifier host runs, else a
// null tray that keeps the same menu model, so the application runs on without one, and
// shows the indicator once a host appears on the session bus.
class GtkTray final : public Tray {
 public:
  GtkTray(DesktopShell& shell, bool force_null);
  ~GtkTray() override;

  Result<std::shared_ptr<TrayMenuItem>> create_item(std::string id, std::string text, bool enabled) override;
  Result<TrayMenuEntry> create_separator() override;
  Result<std::shared_ptr<TrayMenu>> create_menu(std::vector<TrayMenuEntry> entries) override;
  Result<TrayIcon> decode_icon(const std::vector<std::uint8_t>& png) override;
  Result<std::shared_ptr<TrayHandle>> create_tray_icon(TraySpec spec) override;

  // For tests and the null tray: what the menu shows, and choosing an item.
  bool has_indicator() const { return indicator_ != nullptr; }
  std::shared_ptr<TrayMenu> menu() const;
  void activate(const std::string& item_id);

  struct Signals;
  struct BusWork;

 private:
  Status build_on_main(TraySpec spec);
  void create_indicator();
  // Follows the status-notifier watcher for the tray's life: until a host is registered
  // with it, then as it goes, comes back or is replaced (main thread).
  void watch_watcher();
  void watcher_appeared(const std::string& owner);
  void watcher_vanished();
  void probe_host();
  // Until the item is registered with the watcher now running, registers it if the
  // indicator's own attempt was lost (main thread).
  void check_registration();
  bool look_at_registration();
  void register_item();
  void item_registered();
  // Tells the application whether the item has a status-bar area, at each change.
  void report_area(bool present);

  DesktopShell& shell_;
  bool force_null_;
  mutable std::mutex mutex_;
  TraySpec spec_;
  bool built_ = false;
  GDBusConnection* bus_ = nullptr;  // the shared session bus (main thread)
  GtkWidget* menu_widget_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Main thread: the watcher's owner while it runs, whether the item is registered with it,
  // and what the application was last told.
  std::string watcher_owner_;
  bool registered_ = false;
  int area_reported_ = -1;  // -1 nothing yet, else 0 or 1
  unsigned title_filter_ = 0;
  std::shared_ptr<BusWork> watcher_watch_;
  std::shared_ptr<BusWork> registration_check_;
};

}  // namespace tovarindle::shell::gtk
