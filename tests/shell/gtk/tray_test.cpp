#include <dlfcn.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "shell/gtk/shell_fixture.hpp"
#include "shell/gtk/tray.hpp"
#include "support/encoding.hpp"

using namespace tovarindle;
using namespace tovarindle::testing_desktop;

namespace {

// While armed, the indicator library gets the session bus it asked for only after it has
// looked for the watcher, which it does through a bus request of its own: the race a busy
// machine loses now and then, made certain.
struct HeldIndicatorBus {
  static inline std::atomic<bool> armed{false};
  static inline GAsyncReadyCallback callback = nullptr;  // main thread, like the rest
  static inline gpointer data = nullptr;
  static inline GAsyncResult* result = nullptr;
  static inline bool handing_over = false;
  static inline bool lookup_lost = false;

  HeldIndicatorBus() {
    lookup_lost = handing_over = false;
    armed = true;
    // The library's lookup without a connection shows as GIO's critical; it is expected here.
    handler_ = g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, &HeldIndicatorBus::on_log, nullptr);
  }
  ~HeldIndicatorBus() {
    armed = false;
    g_log_remove_handler("GLib-GIO", handler_);
    hand_over();
  }
  static void on_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (!std::strstr(message, "g_dbus_proxy_new")) return g_log_default_handler(domain, level, message, nullptr);
    lookup_lost = true;
    g_idle_add([](gpointer) -> gboolean { return hand_over(), G_SOURCE_REMOVE; }, nullptr);
  }
  static void held(GObject*, GAsyncResult* r, gpointer) {
    result = G_ASYNC_RESULT(g_object_ref(r));
    if (handing_over) hand_over();
  }
  // Gives the library its connection now, or as soon as it is there.
  static void hand_over() {
    handing_over = true;
    if (!result || !callback) return;
    GAsyncResult* r = std::exchange(result, nullptr);
    auto* cb = std::exchange(callback, nullptr);
    cb(nullptr, r, data);
    g_object_unref(r);
  }

 private:
  guint handler_ = 0;
};

}  // namespace

// Every caller's g_bus_get comes here first; only the indicator library's, while armed, is held.
extern "C" void g_bus_get(GBusType type, GCancellable* cancel, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  Dl_info caller{};
  const bool from_indicator = HeldIndicatorBus::armed && dladdr(__builtin_return_address(0), &caller) &&
                              caller.dli_fname && std::strstr(caller.dli_fname, "appindicator");
  if (!from_indicator || HeldIndicatorBus::callback) return real(type, cancel, callback, data);
  HeldIndicatorBus::callback = callback;
  HeldIndicatorBus::data = data;
  real(type, cancel, &HeldIndicatorBus::held, nullptr);
}

namespace {

const char* kPng1x1 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

std::vector<std::uint8_t> png_bytes() {
  auto raw = support::base64_decode(kPng1x1);
  return {raw->begin(), raw->end()};
}

// A status-notifier watcher with a registered host, on a thread and connection of its
// own (the shell's host probe waits synchronously on the main thread). It ends with the
// object; a later one takes the name over from one still running, as a restarted panel does.
class FakeWatcher {
 public:
  FakeWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return ready_; });
  }
  ~FakeWatcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return owned_; }
  // "<bus name>" and "<object path>" of each registered item, as a host lists them.
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard l(m_);
    return items_;
  }

 private:
  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* c = address ? g_dbus_connection_new_for_address_sync(
                                       address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                       nullptr, nullptr, nullptr)
                                 : nullptr;
    g_free(address);
    if (c) {
      static const char* xml =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
          "<property name='ProtocolVersion' type='i' access='read'/>"
          "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierHostRegistered'/>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
      g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 1u | 2u | 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard l(m_);
      ready_ = true;
    }
    cv_.notify_all();
    if (c) g_main_loop_run(loop_);
    if (c) g_object_unref(c);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard l(self->m_);
      const std::string s = service ? service : "";
      // Items register either a bus name or an object path on the sender's connection.
      self->items_.emplace_back(s.front() == '/' ? sender : s, s.front() == '/' ? s : "/StatusNotifierItem");
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
    const std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

// Calls a method on the session bus, letting the main loop serve the shell meanwhile.
GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method, GVariant* params) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Out {
    bool done = false;
    GVariant* value = nullptr;
  } out;
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      [](GObject* src, GAsyncResult* r, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), r, nullptr);
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; });
  g_object_unref(bus);
  return out.value;
}

// Labels of the visible top-level items of a dbusmenu, with their ids.
std::vector<std::pair<int, std::string>> menu_labels(const std::string& dest, const std::string& menu_path) {
  std::vector<std::pair<int, std::string>> out;
  const gchar* props[] = {nullptr};
  GVariant* r = call(dest, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, 1, props));
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* attrs = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &attrs, nullptr);
    gboolean visible = TRUE;
    g_variant_lookup(attrs, "visible", "b", &visible);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(attrs, "type", "&s", &type);
    if (visible) {
      if (type && std::string(type) == "separator") out.push_back({id, "---"});
      else if (g_variant_lookup(attrs, "label", "&s", &label)) out.push_back({id, label});
    }
    g_variant_unref(attrs);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// A text property of a status-notifier item ("Id", or "Menu": its dbusmenu's object path).
std::string item_property(const std::string& dest, const std::string& item_path, const char* name) {
  GVariant* prop = call(dest, item_path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!prop) return {};
  GVariant* inner = nullptr;
  g_variant_get(prop, "(v)", &inner);
  std::string text = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(inner, nullptr)
                         : "";
  g_variant_unref(inner);
  g_variant_unref(prop);
  return text;
}

// What a host reads for the item's name and tooltip: Get and GetAll must agree that it has
// no title and no tooltip (an absent ToolTip, or one with empty texts).
void expect_no_title_and_no_tooltip(const std::string& dest, const std::string& item_path) {
  EXPECT_EQ(item_property(dest, item_path, "Title"), "");
  GVariant* all = call(dest, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(all, nullptr);
  GVariant* props = g_variant_get_child_value(all, 0);
  const gchar* title = nullptr;
  EXPECT_TRUE(g_variant_lookup(props, "Title", "&s", &title));
  EXPECT_STREQ(title ? title : "(none)", "");
  // ToolTip is (icon name, icon pixmaps, title, text).
  if (GVariant* tip = g_variant_lookup_value(props, "ToolTip", nullptr)) {
    const gchar *tip_title = nullptr, *tip_text = nullptr;
    g_variant_get(tip, "(&sa(iiay)&s&s)", nullptr, nullptr, &tip_title, &tip_text);
    EXPECT_STREQ(tip_title, "");
    EXPECT_STREQ(tip_text, "");
    g_variant_unref(tip);
  }
  g_variant_unref(props);
  g_variant_unref(all);
}

// The registered item with this id, if any. Earlier trays of this process may have left
// items of their own (an indicator that lost its first registration is never freed).
std::pair<std::string, std::string> registered_item(FakeWatcher& watcher, const std::string& id) {
  for (const auto& [dest, path] : watcher.items())
    if (item_property(dest, path, "Id") == id) return {dest, path};
  return {};
}

class TrayTest : public ShellTest {
 protected:
  // A shell that looks for a status-notifier host, unlike the fixture's.
  void start_shell_with_host_lookup() {
    shell::gtk::DesktopOptions desktop;
    desktop.single_instance = false;
    auto created = shell::gtk::DesktopShell::create(context, options, {"/usr/bin/tovarindle_desktop"}, desktop);
    ASSERT_TRUE(created) << created.error();
    app = *created;
    ASSERT_TRUE(app->start());
  }

  // Builds the menu "count, ---, open, quit" and the item.
  shell::Result<std::shared_ptr<shell::TrayHandle>> build(std::vector<std::string>& chosen) {
    auto& tray = app->tray();
    count = *tray.create_item("count", "0 snacks today", false);
    auto open = *tray.create_item("open", "Open Tovarindle", true);
    auto quit = *tray.create_item("quit", "Quit", true);
    auto menu = tray.create_menu({{count}, *tray.create_separator(), {open}, {quit}});
    EXPECT_TRUE(menu);
    shell::TraySpec spec;
    // An indicator that lost its own registration is never freed, and its bus objects would
    // shadow a later one's of the same id: each tray in this process gets an id of its own,
    // and tests look for their item by it.
    static int trays = 0;
    id = "tovarindle-tray-" + std::to_string(++trays);
    spec.id = id;
    spec.icon = *tray.decode_icon(png_bytes());
    spec.menu = *menu;
    spec.on_menu = [&chosen](const std::string& id) { chosen.push_back(id); };
    spec.on_no_status_area = [this] { areas.push_back(false); };
    spec.on_status_area = [this] { areas.push_back(true); };
    return tray.create_tray_icon(std::move(spec));
  }
  // The item registered with this watcher; empty when it never did.
  std::pair<std::string, std::string> wait_for_item(FakeWatcher& watcher) {
    std::pair<std::string, std::string> item;
    spin_until([&] { return !(item = registered_item(watcher, id)).first.empty(); });
    return item;
  }
  std::string id;
  std::shared_ptr<shell::TrayMenuItem> count;
  // What the application was told of the status-bar area, in order.
  std::vector<bool> areas;
};

// Whether the indicator library's own registration of the item is lost.
class TrayWithAHostTest : public TrayTest, public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_F(TrayTest, IconsDecodeToRgbaAndBadImagesAreRefused) {
  TV_REQUIRE_DISPLAY();
  start_shell();
  auto icon = app->tray().decode_icon(png_bytes());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 1);
  EXPECT_EQ(icon->height, 1);
  EXPECT_EQ(icon->rgba.size(), 4u);
  EXPECT_EQ(icon->png, png_bytes());
  EXPECT_FALSE(app->tray().decode_icon({1, 2, 3}));
}

TEST_F(TrayTest, WithoutAHostTheMenuModelStillWorksAndItSaysSoOnce) {
  TV_REQUIRE_DISPLAY();
  start_shell();  // the fixture's shell never looks for a host
  std::vector<std::string> chosen;
  testing::internal::CaptureStderr();
  auto handle = build(chosen);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ((*handle)->id(), id);
  EXPECT_EQ(err, "no status-notifier host found; Tovarindle runs without a status-bar item\n");
  auto& tray = static_cast<shell::gtk::GtkTray&>(app->tray());
  EXPECT_FALSE(tray.has_indicator());
  EXPECT_EQ(areas, std::vector<bool>{false});

  ASSERT_TRUE(count->set_text("1 snack today"));
  EXPECT_EQ(tray.menu()->entries().front().item->text(), "1 snack today");
  tray.activate("open");
  EXPECT_EQ(chosen, std::vector<std::string>{"open"});
  EXPECT_FALSE(build(chosen)) << "a second status-bar item";
}

TEST_P(TrayWithAHostTest, TheIndicatorPublishesTheMenuAndItsChanges) {
  TV_REQUIRE_DISPLAY();
  FakeWatcher watcher;
  if (!watcher.ready()) GTEST_SKIP() << "no session bus";
  ASSERT_TRUE(shell::gtk::status_notifier_host_available());

  start_shell_with_host_lookup();
  std::optional<HeldIndicatorBus> held;
  if (GetParam()) held.emplace();
  std::vector<std::string> chosen;
  auto handle = build(chosen);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(static_cast<shell::gtk::GtkTray&>(app->tray()).has_indicator());
  EXPECT_TRUE(areas.empty());
  if (held) {
    spin_until([] { return HeldIndicatorBus::lookup_lost; }, std::chrono::milliseconds(5000));
    if (!HeldIndicatorBus::lookup_lost) GTEST_SKIP() << "the indicator no longer loses its first registration";
  }

  const auto [dest, path] = wait_for_item(watcher);
  ASSERT_FALSE(dest.empty()) << "the item never registered";
  EXPECT_TRUE(spin_until([&] { return areas == std::vector<bool>{true}; })) << "told once it has an area";
  const std::string menu_path = item_property(dest, path, "Menu");
  ASSERT_FALSE(menu_path.empty());
  expect_no_title_and_no_tooltip(dest, path);

  std::vector<std::pair<int, std::string>> labels;
  ASSERT_TRUE(spin_until([&] {
    labels = menu_labels(dest, menu_path);
    return labels.size() == 4;
  }));
  std::vector<std::string> texts;
  for (const auto& [id, text] : labels) texts.push_back(text);
  EXPECT_EQ(texts, (std::vector<std::string>{"0 snacks today", "---", "Open Tovarindle", "Quit"}));

  ASSERT_TRUE(count->set_text("2 snacks today"));
  EXPECT_TRUE(spin_until([&] {
    auto now = menu_labels(dest, menu_path);
    return !now.empty() && now.front().second == "2 snacks today";
  }));

  // Choosing "Quit" in the desktop's menu reaches the menu handler with its id.
  GVariant* r = call(dest, menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", labels[3].first, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  EXPECT_TRUE(spin_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

INSTANTIATE_TEST_SUITE_P(, TrayWithAHostTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ItsOwnRegistrationLost" : "ItRegistersItself");
});

TEST_P(TrayWithAHostTest, AHostThatAppearsLaterGetsTheItemWithItsMenu) {
  TV_REQUIRE_DISPLAY();
  if (shell::gtk::status_notifier_host_available()) GTEST_SKIP() << "a status-notifier host is already running";
  start_shell_with_host_lookup();
  std::optional<HeldIndicatorBus> held;
  if (GetParam()) held.emplace();
  std::vector<std::string> chosen;
  testing::internal::CaptureStderr();
  auto handle = build(chosen);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(handle) << handle.error();
  auto& tray = static_cast<shell::gtk::GtkTray&>(app->tray());
  EXPECT_FALSE(tray.has_indicator());
  EXPECT_EQ(areas, std::vector<bool>{false});
  ASSERT_TRUE(count->set_text("3 snacks today"));  // changed while nothing shows it

  FakeWatcher watcher;
  if (!watcher.ready()) GTEST_SKIP() << "no session bus";
  if (held) {
    spin_until([] { return HeldIndicatorBus::lookup_lost; }, std::chrono::milliseconds(5000));
    if (!HeldIndicatorBus::lookup_lost) GTEST_SKIP() << "the indicator no longer loses its first registration";
  }
  std::pair<std::string, std::string> item;
  ASSERT_TRUE(spin_until([&] { return tray.has_indicator() && !(item = registered_item(watcher, id)).first.empty(); }))
      << "the item never came";
  const auto [dest, path] = item;
  const std::string menu_path = item_property(dest, path, "Menu");
  ASSERT_FALSE(menu_path.empty());
  std::vector<std::string> texts;
  ASSERT_TRUE(spin_until([&] {
    texts.clear();
    for (const auto& [id, text] : menu_labels(dest, menu_path)) texts.push_back(text);
    return texts.size() == 4;
  }));
  EXPECT_EQ(texts, (std::vector<std::string>{"3 snacks today", "---", "Open Tovarindle", "Quit"}));
  expect_no_title_and_no_tooltip(dest, path);
  EXPECT_TRUE(spin_until([&] { return areas == (std::vector<bool>{false, true}); }));
}

// The watcher goes and comes back, and then another takes its place while it runs (a
// restarted panel): each time the item registers with the watcher that runs, with its menu,
// also after the indicator lost its own first registration.
TEST_P(TrayWithAHostTest, TheItemRegistersAgainWithAWatcherThatComesBackOrIsReplaced) {
  TV_REQUIRE_DISPLAY();
  auto watcher = std::make_unique<FakeWatcher>();
  if (!watcher->ready()) GTEST_SKIP() << "no session bus";
  start_shell_with_host_lookup();
  std::optional<HeldIndicatorBus> held;
  if (GetParam()) held.emplace();
  std::vector<std::string> chosen;
  ASSERT_TRUE(build(chosen));
  if (held) {
    spin_until([] { return HeldIndicatorBus::lookup_lost; }, std::chrono::milliseconds(5000));
    if (!HeldIndicatorBus::lookup_lost) GTEST_SKIP() << "the indicator no longer loses its first registration";
  }
  ASSERT_FALSE(wait_for_item(*watcher).first.empty()) << "the item never registered";
  ASSERT_TRUE(spin_until([&] { return areas == std::vector<bool>{true}; }));

  watcher.reset();
  EXPECT_TRUE(spin_until([&] { return areas == (std::vector<bool>{true, false}); })) << "the area went with the watcher";

  for (const char* round : {"came back", "was replaced"}) {
    auto previous = std::move(watcher);  // still running while replaced
    watcher = std::make_unique<FakeWatcher>();
    ASSERT_TRUE(watcher->ready()) << round;
    const auto [dest, path] = wait_for_item(*watcher);
    ASSERT_FALSE(dest.empty()) << "the item never registered with the watcher that " << round;
    std::vector<std::string> texts;
    EXPECT_TRUE(spin_until([&] {
      texts.clear();
      for (const auto& [item, text] : menu_labels(dest, item_property(dest, path, "Menu"))) texts.push_back(text);
      return texts.size() == 4;
    })) << round;
    expect_no_title_and_no_tooltip(dest, path);
    EXPECT_TRUE(spin_until([&] { return !areas.empty() && areas.back(); })) << round;
  }
  EXPECT_EQ(std::count(areas.begin(), areas.end(), true), std::count(areas.begin(), areas.end(), false) + 1)
      << "every report of a missing area was followed by one of the area";
}
