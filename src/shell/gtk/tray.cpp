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
};

bool status_notifier_host_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  bool ok = bus_call_bool(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), false) &&
            bus_call_bool(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                          "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                          true);
  g_object_unref(bus);
  return ok;
}

GtkTray::GtkTray(DesktopShell& shell, bool force_null) : shell_(shell), force_null_(force_null) {
  const char* env = std::getenv("TOVARINDLE_TRAY");
  if (env && std::string(env) == "none") force_null_ = true;
}

GtkTray::~GtkTray() {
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
    return {};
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
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), secondary);
  g_signal_connect(secondary, "activate", G_CALLBACK(&Signals::on_secondary), this);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator_, secondary);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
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
