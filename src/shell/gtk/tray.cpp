#include "shell/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>

#include "shell/gtk/desktop_shell.hpp"
#include "shell/services/single_instance.hpp"
#include "support/guard.hpp"

namespace tovarindle::shell::gtk {

using support::guarded_callback;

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
constexpr unsigned kRegistrationLookMs = 1000;
constexpr int kRegistrationLooks = 30;

// Where the indicator exports its item: a fixed prefix and the id with every character
// other than a letter or digit made '_'.
std::string indicator_item_path(const std::string& id) {
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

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

bool host_registered(GDBusConnection* bus) {
  return bus_call_bool(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", kWatcher), false) &&
         bus_call_bool(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), true);
}

// The watcher's unique name, or empty while none runs.
std::string watcher_owner(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetNameOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(s)"),
                                            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!r) return {};
  const gchar* owner = nullptr;
  g_variant_get(r, "(&s)", &owner);
  std::string text = owner ? owner : "";
  g_variant_unref(r);
  return text;
}

// The item has no title (hosts show it as the item's tooltip). The indicator library answers
// an unset title with the program's name, so the answers to a host's Get and GetAll of the
// item's properties are rewritten on their way out. Runs on GDBus's worker thread.
class TitleFilter {
 public:
  static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

  static unsigned install(GDBusConnection* bus, std::string item_path) {
    auto* self = new TitleFilter(std::move(item_path));
    return g_dbus_connection_add_filter(bus, &TitleFilter::filter, self, [](gpointer d) {
      delete static_cast<TitleFilter*>(d);
    });
  }

 private:
  explicit TitleFilter(std::string path) : path_(std::move(path)) {}

  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto& self = *static_cast<TitleFilter*>(data);
    // A message this cannot rewrite goes on as it came.
    GDBusMessage* out = message;
    support::guarded("a status-bar title rewrite",
                     [&] { out = incoming ? self.note_question(message) : self.answer(message); });
    return out;
  }

  // A Get of the item's Title or a GetAll of its properties, by the asker and the serial.
  GDBusMessage* note_question(GDBusMessage* message) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), path_.c_str()) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Properties") != 0)
      return message;
    const char* member = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    const gchar *iface = nullptr, *property = nullptr;
    Kind kind = Kind::None;
    if (g_strcmp0(member, "Get") == 0 && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
      g_variant_get(body, "(&s&s)", &iface, &property);
      if (g_strcmp0(iface, kItemInterface) == 0 && g_strcmp0(property, "Title") == 0) kind = Kind::Title;
    } else if (g_strcmp0(member, "GetAll") == 0 && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      g_variant_get(body, "(&s)", &iface);
      if (g_strcmp0(iface, kItemInterface) == 0) kind = Kind::All;
    }
    if (kind != Kind::None) {
      std::lock_guard lock(mutex_);
      questions_[{g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "",
                  g_dbus_message_get_serial(message)}] = kind;
    }
    return message;
  }

  GDBusMessage* answer(GDBusMessage* message) {
    const auto type = g_dbus_message_get_message_type(message);
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
    Kind kind = Kind::None;
    {
      std::lock_guard lock(mutex_);
      if (questions_.empty()) return message;
      auto it = questions_.find({g_dbus_message_get_destination(message) ? g_dbus_message_get_destination(message) : "",
                                 g_dbus_message_get_reply_serial(message)});
      if (it == questions_.end()) return message;
      kind = it->second;
      questions_.erase(it);
    }
    GVariant* body = g_dbus_message_get_body(message);
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN || !body) return message;
    GVariant* rewritten = nullptr;
    if (kind == Kind::Title && g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) {
      rewritten = g_variant_new("(v)", g_variant_new_string(""));
    } else if (kind == Kind::All && g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) {
      GVariant* all = g_variant_get_child_value(body, 0);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a{sv}"));
      GVariantIter iter;
      g_variant_iter_init(&iter, all);
      const gchar* name = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_variant_builder_add(&out, "{sv}", name, g_strcmp0(name, "Title") == 0 ? g_variant_new_string("") : value);
        g_variant_unref(value);
      }
      g_variant_unref(all);
      rewritten = g_variant_new("(a{sv})", &out);
    }
    if (!rewritten) return message;
    GDBusMessage* copy = g_dbus_message_copy(message, nullptr);
    g_object_unref(message);
    if (!copy) {
      g_variant_unref(g_variant_ref_sink(rewritten));
      return nullptr;
    }
    g_dbus_message_set_body(copy, rewritten);
    return copy;
  }

  enum class Kind { None, Title, All };
  const std::string path_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, Kind> questions_;
};

}  // namespace

// What the bus callbacks of a piece of bus work (the wait for a host, the check that the item
// got registered) share with the tray. `tray` is cleared when the work ends, so a callback
// already queued on the main context does nothing.
struct GtkTray::BusWork {
  GtkTray* tray = nullptr;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = nullptr;
  unsigned watch = 0;
  unsigned signal = 0;
  unsigned timer = 0;
  // The registration check: the item, looks taken, one under way, whether the last found it.
  std::string item_id;
  std::string item_path;
  int looks = 0;
  bool looking = false;
  bool item_seen = false;
  ~BusWork() {
    if (cancel) g_object_unref(cancel);
    if (bus) g_object_unref(bus);
  }

  static std::shared_ptr<BusWork> start(GtkTray* tray, GDBusConnection* bus) {
    auto work = std::make_shared<BusWork>();
    work->tray = tray;
    work->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    work->cancel = g_cancellable_new();
    return work;
  }
  static void stop(std::shared_ptr<BusWork>& slot) {
    if (!slot) return;
    auto work = std::move(slot);
    work->tray = nullptr;
    g_cancellable_cancel(work->cancel);
    if (work->watch) g_bus_unwatch_name(work->watch);
    if (work->signal) g_dbus_connection_signal_unsubscribe(work->bus, work->signal);
    if (work->timer) g_source_remove(work->timer);
  }

  // Each callback registration holds one reference of its own.
  static gpointer box(const std::shared_ptr<BusWork>& work) { return new std::shared_ptr<BusWork>(work); }
  static void unbox(gpointer data) { delete static_cast<std::shared_ptr<BusWork>*>(data); }
  static BusWork& of(gpointer data) { return **static_cast<std::shared_ptr<BusWork>*>(data); }
  static GtkTray* tray_of(gpointer data) { return of(data).tray; }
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
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    if (auto* tray = BusWork::tray_of(data)) tray->watcher_appeared(owner ? owner : "");
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    if (auto* tray = BusWork::tray_of(data)) tray->watcher_vanished();
  }
  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                 gpointer data) {
    if (auto* tray = BusWork::tray_of(data)) tray->probe_host();
  }
  // The indicator says so once the watcher has taken its registration.
  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    if (connected) static_cast<GtkTray*>(data)->item_registered();
  }
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto& work = BusWork::of(data);
    auto* tray = work.tray && work.tray->registration_check_.get() == &work ? work.tray : nullptr;
    if (reply) g_variant_unref(reply);
    if (tray && reply) {
      tray->item_registered();
    } else if (tray) {
      std::fprintf(stderr, "the status-notifier watcher refused the status-bar item: %s\n",
                   error ? error->message : "no answer");
      BusWork::stop(tray->registration_check_);
    }
    if (error) g_error_free(error);
    BusWork::unbox(data);
  }
  static void on_probed(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    auto* tray = BusWork::tray_of(data);
    BusWork::unbox(data);
    if (!reply) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (host && tray && !tray->indicator_) tray->create_indicator();
  }
  static gboolean on_registration_tick(gpointer data) {
    auto* tray = BusWork::tray_of(data);
    if (tray && tray->look_at_registration()) return G_SOURCE_CONTINUE;
    BusWork::of(data).timer = 0;
    if (tray && tray->registration_check_.get() == &BusWork::of(data)) BusWork::stop(tray->registration_check_);
    return G_SOURCE_REMOVE;
  }
  static void on_item_looked_at(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    auto& work = BusWork::of(data);
    work.looking = false;
    bool exported = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      exported = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) && work.item_id == g_variant_get_string(value, nullptr);
      g_variant_unref(value);
    }
    if (reply) g_variant_unref(reply);
    // Still unregistered a whole look after the item was first found on the bus: the
    // indicator's own attempt is over (or it never made one with this watcher).
    if (exported && work.item_seen && work.tray && work.tray->registration_check_.get() == &work)
      work.tray->register_item();
    work.item_seen = exported;
    BusWork::unbox(data);
  }
};

bool status_notifier_host_available() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const bool ok = host_registered(bus);
  g_object_unref(bus);
  return ok;
}

GtkTray::GtkTray(DesktopShell& shell, bool force_null) : shell_(shell), force_null_(force_null) {
  const char* env = std::getenv("TOVARINDLE_TRAY");
  if (env && std::string(env) == "none") force_null_ = true;
}

GtkTray::~GtkTray() {
  BusWork::stop(watcher_watch_);
  BusWork::stop(registration_check_);
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_widget_) {
    gtk_widget_destroy(menu_widget_);
    g_object_unref(menu_widget_);
  }
  if (bus_ && title_filter_) g_dbus_connection_remove_filter(bus_, title_filter_);
  if (bus_) g_object_unref(bus_);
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
      g_signal_connect(widget, "activate",
                       G_CALLBACK((guarded_callback<"a status-bar menu item", &Signals::on_item>)), widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  // The indicator takes the process's shared session bus too. Held for the tray's life, that
  // connection is already open when the indicator asks for it; dropped after the probe, the
  // indicator would open a new one while it already looks for the watcher.
  if (!force_null_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (force_null_ || !bus_ || !host_registered(bus_)) {
    std::fputs("no status-notifier host found; Tovarindle runs without a status-bar item\n", stderr);
    report_area(false);
  } else {
    watcher_owner_ = watcher_owner(bus_);
    create_indicator();
  }
  // A later watcher (with a host) gets the item; a watcher that goes takes the area along.
  if (bus_) watch_watcher();
  return {};
}

void GtkTray::create_indicator() {
  TraySpec spec;
  {
    std::lock_guard lock(mutex_);
    spec = spec_;
  }
  // The indicator reads its icon from a file; it goes to our private runtime folder.
  const auto data_dir = shell_.app_data_dir();
  const auto dir = data_dir ? services::runtime_dir_for(shell_.context().identifier, *data_dir) : std::filesystem::path();
  std::string icon_name = "tovarindle";
  if (data_dir && services::ensure_private_dir(dir) && !spec.icon.png.empty()) {
    std::ofstream out(dir / "tray.png", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(spec.icon.png.data()), static_cast<std::streamsize>(spec.icon.png.size()));
    if (out) icon_name = "tray";
  }
  title_filter_ = TitleFilter::install(bus_, indicator_item_path(spec.id));
  indicator_ = app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           dir.c_str());
  // Indicators never report a left click; a middle click activates this hidden item instead.
  GtkWidget* secondary = gtk_menu_item_new_with_label("");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget_), secondary);
  g_signal_connect(secondary, "activate",
                   G_CALLBACK((guarded_callback<"a status-bar click", &Signals::on_secondary>)), this);
  g_signal_connect(indicator_, "connection-changed",
                   G_CALLBACK((guarded_callback<"the item's connection", &Signals::on_connection_changed>)), this);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_widget_));
  app_indicator_set_secondary_activate_target(indicator_, secondary);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  check_registration();
}

void GtkTray::watch_watcher() {
  auto watch = BusWork::start(this, bus_);
  // A host counts once the watcher says one registered: when the watcher appears (or is
  // already there) and whenever it announces a new host.
  watch->watch = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                guarded_callback<"a new watcher", &Signals::on_watcher_appeared>,
                                                guarded_callback<"a watcher's end", &Signals::on_watcher_vanished>,
                                                BusWork::box(watch), &BusWork::unbox);
  watch->signal = g_dbus_connection_signal_subscribe(bus_, nullptr, kWatcher, "StatusNotifierHostRegistered",
                                                     kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     guarded_callback<"a new host", &Signals::on_host_registered>,
                                                     BusWork::box(watch), &BusWork::unbox);
  watcher_watch_ = std::move(watch);
}

void GtkTray::watcher_appeared(const std::string& owner) {
  if (owner == watcher_owner_) return;
  // A watcher that is new (or replaced the last one) knows nothing of the item yet.
  watcher_owner_ = owner;
  registered_ = false;
  if (!indicator_) return probe_host();
  check_registration();
}

void GtkTray::watcher_vanished() {
  const bool had_one = !watcher_owner_.empty();
  watcher_owner_.clear();
  registered_ = false;
  BusWork::stop(registration_check_);
  if (had_one && indicator_) {
    std::fputs("the status-notifier watcher has gone; the status-bar item shows again when it comes back\n", stderr);
    report_area(false);
  }
}

void GtkTray::probe_host() {
  if (indicator_ || !watcher_watch_ || watcher_owner_.empty()) return;
  g_dbus_connection_call(bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 1000, watcher_watch_->cancel,
                         guarded_callback<"a status-notifier host's probe", &Signals::on_probed>,
                         BusWork::box(watcher_watch_));
}

// The indicator registers its item when it first sees the watcher, and again whenever the
// watcher comes back; it says so with "connection-changed". It looks for the watcher while
// its own bus connection is still on the way, though; when the answer comes first, that
// registration is lost, and the item stays unseen for as long as that watcher runs. So until
// the item is registered with the watcher now running, the tray looks for the item on the
// bus and, once it has been there a whole look without a registration, registers it itself.
void GtkTray::check_registration() {
  BusWork::stop(registration_check_);
  if (registered_ || watcher_owner_.empty()) return;
  auto check = BusWork::start(this, bus_);
  {
    std::lock_guard lock(mutex_);
    check->item_id = spec_.id;
  }
  check->item_path = indicator_item_path(check->item_id);
  check->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kRegistrationLookMs,
                                    guarded_callback<"a look for the status-bar item", &Signals::on_registration_tick>,
                                    BusWork::box(check), &BusWork::unbox);
  registration_check_ = std::move(check);
}

bool GtkTray::look_at_registration() {
  auto& check = registration_check_;
  if (registered_ || ++check->looks > kRegistrationLooks) return false;
  if (check->looking) return true;
  check->looking = true;
  g_dbus_connection_call(bus_, g_dbus_connection_get_unique_name(bus_), check->item_path.c_str(),
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, check->cancel,
                         guarded_callback<"a look for the status-bar item", &Signals::on_item_looked_at>,
                         BusWork::box(check));
  return true;
}

void GtkTray::register_item() {
  if (registered_) return BusWork::stop(registration_check_);
  std::fputs("the status-bar item did not register itself; registering it with the watcher\n", stderr);
  // Sent on the connection that exports the item, as the indicator would have sent it.
  g_dbus_connection_call(bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", registration_check_->item_path.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, registration_check_->cancel,
                         guarded_callback<"the status-bar item's registration", &Signals::on_registered>,
                         BusWork::box(registration_check_));
  // No more looks; the check ends with the watcher's answer.
  if (registration_check_->timer) g_source_remove(std::exchange(registration_check_->timer, 0));
}

void GtkTray::item_registered() {
  registered_ = true;
  BusWork::stop(registration_check_);
  report_area(true);
}

void GtkTray::report_area(bool present) {
  if (area_reported_ == (present ? 1 : 0)) return;
  area_reported_ = present ? 1 : 0;
  std::function<void()> report;
  {
    std::lock_guard lock(mutex_);
    report = present ? spec_.on_status_area : spec_.on_no_status_area;
  }
  if (report) report();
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
