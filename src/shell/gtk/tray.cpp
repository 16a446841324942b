#include "shell/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "shell/gtk/desktop_shell.hpp"
#include "shell/services/single_instance.hpp"

namespace tovarindle::shell::gtk {
namespace {

// A menu item whose label follows the text; the GTK item exists once the menu is built.
class GtkTrayItem final : public TrayMenuItem, public std::enable_shared_from_this<GtkTrayItem> {
 public:
  GtkTrayItem(DesktopShell& shell, std::string id, std::string text, bool enabled)
      : shell_(shell), id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const override { return id_; }
  std::string text() const override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool enabled() const override { return enabled_; }
  Status set_text(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      text_ = text;
    }
    if (shell_.exited()) return fail("the application has ended");
    shell_.main_thread().post([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->widget_)
        gtk_menu_item_set_label(GTK_MENU_ITEM(self->widget_), self->text().c_str());
    });
    return {};
  }
  GtkWidget* widget_ = nullptr;  // main thread

 private:
  DesktopShell& shell_;
  std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
};

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

bool bus_call_bool(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                   GVariant* params, bool property) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            1000, nullptr, &error);
  if (!r) {
    if (error) g_error_free(error);
    return false;
  }
  bool value = false;
  GVariant* inner = nullptr;
  if (property && g_variant_is_of_type(r, G_VARIANT_TYPE("(v)"))) {
    g_variant_get(r, "(v)", &inner);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) value = g_variant_get_boolean(inner);
    g_variant_unref(inner);
  } else if (!property && g_variant_is_of_type(r, G_VARIANT_TYPE("(b)"))) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    value = b;
  }
  g_variant_unref(r);
  return value;
}

}  // namespace

// What the bus callbacks of a host wait share with the tray. `tray` is cleared when the
// wait ends, so a callback already queued on the main context does nothing.
struct GtkTray::HostWait {
  GtkTray* tray = nullptr;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = nullptr;
  unsigned watch = 0;
  unsigned signal = 0;
  ~HostWait() {
    if (cancel) g_object_unref(cancel);
    if (bus) g_object_unref(bus);
  }

  // Each callback registration holds one reference of its own.
  static gpointer box(const std::shared_ptr<HostWait>& wait) { return new std::shared_ptr<HostWait>(wait); }
  static void unbox(gpointer data) { delete static_cast<std::shared_ptr<HostWait>*>(data); }
  static GtkTray* tray_of(gpointer data) { return (*static_cast<std::shared_ptr<HostWait>*>(data))->tray; }
};

struct GtkTray::Signals {
  static void on_item(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<GtkTray*>(g_object_get_data(G_OBJECT(data), "tovarindle-tray"));
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(data), "tovarindle-item"));
    if (self && id) self->activate(id);
  }
  static void on_secondary(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    std::function<void(const TrayIconEvent&)> on_icon;
    {
      std::lock_guard lock(self->mutex_);
      on_icon = self->spec_.on_icon;
    }
    // A middle click on the indicator stands for the left click that indicators never report.
    if (on_icon) on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up});
  }
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    if (auto* tray = HostWait::tray_of(data)) tray->probe_host();
  }
  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                 gpointer data) {
    if (auto* tray = HostWait::tray_of(data)) tray->probe_host();
  }
  static void on_probed(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    auto* tray = HostWait::tray_of(data);
    HostWait::unbox(data);
    if (!reply) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (host && tray) {
      tray->stop_waiting();
      tray->create_indicator();
    }
  }
};

bool status_notifier_host_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  bool ok = bus_call_bool(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", kWatcher), false) &&
            bus_call_bool(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), true);
  g_object_unref(bus);
  return ok;
}

GtkTray::GtkTray(DesktopShell& shell, bool force_null) : shell_(shell), force_null_(force_null) {
  const char* env = std::getenv("TOVARINDLE_TRAY");
  if (env && std::string(env) == "none") force_null_ = true;
}

GtkTray::~GtkTray() {
  stop_waiting();
  if (indicator_) g_object_unref(indicator_);
  if (menu_widget_) {
    gtk_widget_destroy(menu_widget_);
    g_object_unref(menu_widget_);
  }
}

Result<std::shared_ptr<TrayMenuItem>> GtkTray::create_item(std::string id, std::string text, bool enabled) {
  if (id.empty()) return fail("a menu item needs an id");
  return std::shared_ptr<TrayMenuItem>(std::make_shared<GtkTrayItem>(shell_, std::move(id), std::move(text), enabled));
}

Result<TrayMenuEntry> GtkTray::create_separator() { return TrayMenuEntry{}; }

Result<std::shared_ptr<TrayMenu>> GtkTray::create_menu(std::vector<TrayMenuEntry> entries) {
  for (const auto& e : entries)
    if (e.item && !std::dynamic_pointer_cast<GtkTrayItem>(e.item)) return fail("menu items must come from this tray");
  return std::shared_ptr<TrayMenu>(std::make_shared<EntryListMenu>(std::move(entries)));
}

Result<TrayIcon> GtkTray::decode_icon(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool ok = loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string text = error ? error->message : "not a PNG image";
    if (error) g_error_free(error);
    if (loader) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
    return fail(text);
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf)) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  TrayIcon icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int y = 0; y < icon.height; ++y)
    icon.rgba.insert(icon.rgba.end(), pixels + y * stride, pixels + y * stride + icon.width * 4);
  icon.png = png;
  g_object_unref(rgba);
  g_object_unref(loader);
  return icon;
}

Result<std::shared_ptr<TrayHandle>> GtkTray::create_tray_icon(TraySpec spec) {
  if (!spec.menu) return fail("the status-bar item needs a menu");
  const std::string id = spec.id;
  auto built = shell_.main_thread().run_on_main([this, spec = std::move(spec)]() mutable -> support::Result<> {
    auto st = build_on_main(std::move(spec));
    if (!st) return support::fail(st.error());
    return {};
  });
  if (!built) return fail(built.error().message());
  return std::shared_ptr<TrayHandle>(std::make_shared<IdTrayHandle>(id));
}

Status GtkTray::build_on_main(TraySpec spec) {
  {
    std::lock_guard lock(mutex_);
    if (built_) return fail("the status-bar item already exists");
    built_ = true;
    spec_ = spec;
  }
  GtkWidget* menu = gtk_menu_new();
  menu_widget_ = GTK_WIDGET(g_object_ref_sink(menu));
  for (const auto& entry : spec.menu->entries()) {
    GtkWidget* widget;
    if (entry.is_separator()) {
      widget = gtk_separator_menu_item_new();
    } else {
      auto item = std::static_pointer_cast<GtkTrayItem>(entry.item);
      widget = gtk_menu_item_new_with_label(item->text().c_str());
      gtk_widget_set_sensitive(widget, item->enabled());
      item->widget_ = widget;
      g_object_set_data(G_OBJECT(widget), "tovarindle-tray", this);
      g_object_set_data_full(G_OBJECT(widget), "tovarindle-item", g_strdup(item->id().c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&Signals::on_item), widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  if (force_null_ || !status_notifier_host_available()) {
    std::fputs("no status-notifier host found; Tovarindle runs without a status-bar item\n", stderr);
    if (!force_null_) wait_for_host();
    if (spec.on_no_status_area) spec.on_no_status_area();
    return {};
  }
  create_indicator();
  return {};
}

void GtkTray::create_indicator() {
  TraySpec spec;
  {
    std::lock_guard lock(mutex_);
    spec = spec_;
  }
  // The indicator reads its icon from a file; it goes to our private runtime folder.
  const auto dir = services::runtime_dir_for(shell_.context().identifier);
  std::string icon_name = "tovarindle";
  if (services::ensure_private_dir(dir) && !spec.icon.png.empty()) {
    std::ofstream out(dir / "tray.png", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(spec.icon.png.data()), static_cast<std::streamsize>(spec.icon.png.size()));
    if (out) icon_name = "tray";
  }
  indicator_ = app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           dir.c_str());
  // Indicators never report a left click; a middle click activates this hidden item instead.
  GtkWidget* secondary = gtk_menu_item_new_with_label("");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget_), secondary);
  g_signal_connect(secondary, "activate", G_CALLBACK(&Signals::on_secondary), this);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_widget_));
  app_indicator_set_secondary_activate_target(indicator_, secondary);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkTray::wait_for_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;  // no session bus, so no host can come
  auto wait = std::make_shared<HostWait>();
  wait->tray = this;
  wait->bus = bus;
  wait->cancel = g_cancellable_new();
  // A host counts once the watcher says one registered: when the watcher appears (or is
  // already there) and whenever it announces a new host.
  wait->watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Signals::on_watcher_appeared, nullptr, HostWait::box(wait),
                                               &HostWait::unbox);
  wait->signal = g_dbus_connection_signal_subscribe(bus, nullptr, kWatcher, "StatusNotifierHostRegistered", kWatcherPath,
                                                    nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Signals::on_host_registered,
                                                    HostWait::box(wait), &HostWait::unbox);
  host_wait_ = std::move(wait);
}

void GtkTray::probe_host() {
  if (!host_wait_) return;
  g_dbus_connection_call(host_wait_->bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 1000, host_wait_->cancel, &Signals::on_probed,
                         HostWait::box(host_wait_));
}

void GtkTray::stop_waiting() {
  if (!host_wait_) return;
  auto wait = std::move(host_wait_);
  wait->tray = nullptr;
  g_cancellable_cancel(wait->cancel);
  if (wait->watch) g_bus_unwatch_name(wait->watch);
  if (wait->signal) g_dbus_connection_signal_unsubscribe(wait->bus, wait->signal);
}

std::shared_ptr<TrayMenu> GtkTray::menu() const {
  std::lock_guard lock(mutex_);
  return spec_.menu;
}

void GtkTray::activate(const std::string& item_id) {
  std::function<void(const std::string&)> on_menu;
  {
    std::lock_guard lock(mutex_);
    on_menu = spec_.on_menu;
  }
  if (on_menu) on_menu(item_id);
}

}  // namespace tovarindle::shell::gtk
