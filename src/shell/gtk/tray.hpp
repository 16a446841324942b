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
  // Watches for a status-notifier watcher with a registered host (main thread).
  void wait_for_host();
  void probe_host();
  // Registers the item if the indicator's own attempt was lost (main thread).
  void check_registration(const std::string& id);
  bool indicator_connected() const;
  bool look_at_registration();
  void register_item();

  DesktopShell& shell_;
  bool force_null_;
  mutable std::mutex mutex_;
  TraySpec spec_;
  bool built_ = false;
  GDBusConnection* bus_ = nullptr;  // the shared session bus (main thread)
  GtkWidget* menu_widget_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // While waiting for a host, and while the item's registration is unconfirmed (main thread).
  std::shared_ptr<BusWork> host_wait_;
  std::shared_ptr<BusWork> registration_check_;
};

}  // namespace tovarindle::shell::gtk
