/*
 * Checks that the observers turn real system changes into calls of the right handler: a clock that
 * is set, an edited zone file, logind's sleep signal, a new work area. The tests pass the handlers
 * of a Counts to SystemObserverSet::start, cause a change, wait with spin_until and compare the
 * counters. Four of them use the session bus in place of the system bus and skip when there is
 * none. The last one has a bus daemon of its own, so it can stop and restart it under the running
 * observers.
 */
#include "platform/linux/system_observers.hpp"

#include <gtest/gtest.h>
// After GoogleTest: the X11 macros clash with its names.
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "shell/gtk/desktop_support.hpp"
#include "testkit/private_bus.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/scoped_env.hpp"

namespace fs = std::filesystem;
using tovarindle::platform::linux::SystemChangeHandlers;
using tovarindle::platform::linux::SystemObserverOptions;
using tovarindle::platform::linux::SystemObserverSet;
using tovarindle::testing_desktop::spin_until;

namespace {

// The handlers capture this, so a Counts must stay in place and outlive the observers; the tests
// declare it before the set. The braces fill SystemChangeHandlers by position: screen, clock, tz,
// wake.
struct Counts {
  int screen = 0, clock = 0, tz = 0, wake = 0;
  SystemChangeHandlers handlers() {
    return {[this] { ++screen; }, [this] { ++clock; }, [this] { ++tz; }, [this] { ++wake; }};
  }
};

// The session bus's address; empty without one. Most cases watch for sleep there.
std::string session_address() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string text = address ? address : "";
  g_free(address);
  return text;
}

// A private connection of its own, so it gets its own unique name on the bus.
GDBusConnection* new_connection(const std::string& address) {
  if (address.empty()) return nullptr;
  // Unlike g_bus_get_sync, this makes a new connection at each call, so two callers are two
  // separate peers on the bus. The caller owns the result, which is null when connecting fails.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The connection takes logind's name, as logind does on the system bus.
bool become_logind(GDBusConnection* c) {
  // Flag 4 is the D-Bus do-not-queue flag: the name is asked for now, without waiting in line
  // behind another owner.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

void emit_prepare_for_sleep(GDBusConnection* c, bool sleeping) {
  // No destination means a broadcast. The argument is true just before sleep and false after it.
  g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
  // Flushing sends the signal before the function returns, so a caller can start waiting for its
  // effect at once.
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

// Observers on the session bus (for sleep) without the screen, as most cases need.
auto start_off_screen(Counts& n, const std::string& bus, std::vector<fs::path> zone_files = {}) {
  SystemObserverOptions opts;
  opts.sleep_bus_address = bus;
  opts.watch_screen = false;
  if (!zone_files.empty()) opts.timezone_files = std::move(zone_files);
  return SystemObserverSet::start(n.handlers(), opts);
}

// Logind's end of sleep, said until the observers count a wake (the bus may still be
// relaying their subscription when the first is sent).
bool a_wake_counts(Counts& n, GDBusConnection* logind) {
  // Comparing with the count at entry lets this work after earlier wakes: with n.wake at 3 it
  // waits for 4. It gives up after 50 tries of 200 ms, about 10 seconds. Late signals can add more
  // wakes, so don't check for an exact count after it.
  const int before = n.wake;
  for (int i = 0; i < 50; ++i) {
    emit_prepare_for_sleep(logind, false);
    if (spin_until([&] { return n.wake > before; }, std::chrono::milliseconds(200))) return true;
  }
  return false;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tv-obs-" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(SystemObservers, SettingTheClockIsReported) {
  const std::string bus = session_address();
  if (bus.empty()) GTEST_SKIP() << "no session bus";
  Counts n;
  auto set = start_off_screen(n, bus);
  ASSERT_TRUE(set) << set.error();

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Writing back the time just read hardly moves the clock but still counts as setting it. This
  // needs a privilege, so a refusal skips the test; after one success the second call has to work
  // too.
  if (clock_settime(CLOCK_REALTIME, &now) != 0) GTEST_SKIP() << "may not set the clock here";
  EXPECT_TRUE(spin_until([&] { return n.clock == 1; }));
  // Still armed after the first report.
  clock_gettime(CLOCK_REALTIME, &now);
  ASSERT_EQ(clock_settime(CLOCK_REALTIME, &now), 0);
  EXPECT_TRUE(spin_until([&] { return n.clock == 2; }));
  EXPECT_EQ(n.tz + n.wake + n.screen, 0);
  set->reset();
}

TEST(SystemObservers, ReplacingOrRewritingAZoneFileIsOneChangeEach) {
  const std::string bus = session_address();
  if (bus.empty()) GTEST_SKIP() << "no session bus";
  TempDir t;
  const auto localtime = t.path / "localtime", timezone = t.path / "timezone";
  fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", localtime);
  { std::ofstream(timezone) << "Etc/UTC\n"; }

  Counts n;
  auto set = start_off_screen(n, bus, {localtime, timezone});
  ASSERT_TRUE(set) << set.error();

  struct Step {
    const char* what;
    std::function<void()> act;
  };
  // Each step acts on what the one before left, so the order matters. The first also creates
  // .localtime.tmp in the same folder, which must add nothing to the count.
  const std::vector<Step> steps = {
      {"symlink swapped in by rename", [&] {
         fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", t.path / ".localtime.tmp");
         fs::rename(t.path / ".localtime.tmp", localtime);
       }},
      {"timezone file rewritten", [&] { std::ofstream(timezone) << "Europe/Berlin\n"; }},
      {"localtime removed", [&] { fs::remove(localtime); }},
  };
  int expected = 0;
  for (const auto& step : steps) {
    // An unrelated file in the same folder first: it must not count.
    { std::ofstream(t.path / "hostname") << "x\n"; }
    step.act();
    ++expected;
    // Waiting for at least the expected count shows that the report came; draining and then
    // comparing exactly catches a second report for the same step.
    EXPECT_TRUE(spin_until([&] { return n.tz >= expected; })) << step.what;
    tovarindle::testing_desktop::drain();
    EXPECT_EQ(n.tz, expected) << step.what;
  }
  set->reset();
}

TEST(SystemObservers, OnlyLogindsEndOfSleepCountsAsAWake) {
  const std::string bus = session_address();
  GDBusConnection* logind = new_connection(bus);
  GDBusConnection* impostor = new_connection(bus);
  if (!logind || !impostor) GTEST_SKIP() << "no session bus";
  ASSERT_TRUE(become_logind(logind));

  Counts n;
  auto set = start_off_screen(n, bus);
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE((*set)->watching_sleep());
  tovarindle::testing_desktop::drain();

  // Of the four signals sent in this test two may count. Counting the impostor's as well would
  // give 3, and the one before sleep too would give 4. a_wake_counts does not fit here, since it
  // may send more than once.
  emit_prepare_for_sleep(impostor, false);  // not logind: ignored
  emit_prepare_for_sleep(logind, true);     // going to sleep: not a wake
  emit_prepare_for_sleep(logind, false);
  EXPECT_TRUE(spin_until([&] { return n.wake >= 1; }));
  emit_prepare_for_sleep(logind, false);
  EXPECT_TRUE(spin_until([&] { return n.wake >= 2; }));
  tovarindle::testing_desktop::drain();
  EXPECT_EQ(n.wake, 2);

  set->reset();
  g_object_unref(impostor);
  g_object_unref(logind);
}

TEST(SystemObservers, WithoutASystemBusTheyStartAndSayItOnce) {
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The text is copied because setenv may invalidate what old points to; after that, old only
  // tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  Counts n;
  SystemObserverOptions opts;
  opts.watch_screen = false;
  testing::internal::CaptureStderr();
  auto set = SystemObserverSet::start(n.handlers(), opts);
  std::string err = testing::internal::GetCapturedStderr();
  // The environment goes back before the assertions, since a failed ASSERT leaves the function and
  // later tests would inherit the dead address.
  if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  ASSERT_TRUE(set) << set.error();
  EXPECT_FALSE((*set)->watching_sleep());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("no system bus"), std::string::npos) << err;
}

TEST(SystemObservers, AWorkAreaChangeIsAScreenChange) {
  TV_REQUIRE_DISPLAY();
  const std::string bus = session_address();
  if (bus.empty()) GTEST_SKIP() << "no session bus";
  Counts n;
  // watch_screen keeps its default here, and the test relies on the screen being watched.
  SystemObserverOptions opts;
  opts.sleep_bus_address = bus;
  auto set = SystemObserverSet::start(n.handlers(), opts);
  ASSERT_TRUE(set) << set.error();

  GdkScreen* screen = gdk_screen_get_default();
  GdkDisplay* display = gdk_screen_get_display(screen);
  if (!GDK_IS_X11_DISPLAY(display)) GTEST_SKIP() << "not X11";
  GdkWindow* root = gdk_screen_get_root_window(screen);
  GdkAtom workarea = gdk_atom_intern_static_string("_NET_WORKAREA");
  // Properties of format 32 are passed as arrays of C long, even where a long has 64 bits. The 4
  // in the call counts elements, not bytes.
  const long area[4] = {0, 0, 1280, 760};
  gdk_property_change(root, workarea, gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(area), 4);
  gdk_display_flush(display);
  // At least one, because the screen may also change for other reasons. EXPECT lets the test go on
  // and delete the property after a failure.
  EXPECT_TRUE(spin_until([&] { return n.screen >= 1; }));
  gdk_property_delete(root, workarea);
  gdk_display_flush(display);
  set->reset();
}

TEST(SystemObservers, ASystemBusThatGoesIsSaidOnceEndsNothingAndIsWatchedAgainWhenBack) {
  tovarindle::testkit::PrivateBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
  // This has to come before g_bus_get_sync, as GLib looks up the address when it makes the shared
  // connection.
  tovarindle::testkit::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  tovarindle::testing_desktop::SigtermCount sigterms;
  tovarindle::testkit::ReportCapture reports;
  const auto said = [&](const std::string& what) {
    const auto lines = reports.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  const std::string gone = "the system bus has gone, so wake-ups from sleep are not observed";
  const std::string back = "the system bus is back";

  // A library in the process holds GLib's shared system-bus connection as GLib made it,
  // ready to raise SIGTERM when it closes.
  GDBusConnection* library = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(library, nullptr);
  // GLib shares one system-bus connection in the process while someone holds it. A different guid
  // means it leads to another bus, which this test cannot stop.
  if (bus.guid() != g_dbus_connection_get_guid(library)) {
    g_object_unref(library);
    GTEST_SKIP() << "this process took its system bus before the test";
  }
  Counts n;
  SystemObserverOptions opts;
  opts.watch_screen = false;
  opts.sleep_bus_retry = std::chrono::milliseconds(100);
  auto set = SystemObserverSet::start(n.handlers(), opts);
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE((*set)->watching_sleep());
  GDBusConnection* logind = new_connection(bus.address());
  ASSERT_TRUE(logind && become_logind(logind));
  ASSERT_TRUE(a_wake_counts(n, logind));
  g_object_unref(logind);

  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    // Closed already when the library was handed the connection that went at the last loss.
    bool library_saw_it = g_dbus_connection_is_closed(library);
    const gulong closed = g_signal_connect_swapped(library, "closed", G_CALLBACK(+[](bool* seen) { *seen = true; }),
                                                   &library_saw_it);
    bus.stop();
    // Both sides must notice: the observers with one report per loss, and the library through the
    // closed signal.
    EXPECT_TRUE(spin_until([&] { return said(gone) == loss && library_saw_it; }));
    // The handler holds the address of library_saw_it, which ends with this pass of the loop.
    g_signal_handler_disconnect(library, closed);
    EXPECT_FALSE((*set)->watching_sleep());
    EXPECT_EQ(sigterms.seen(), 0);
    // After the second loss the bus stays down, which makes three reports in all: gone, back,
    // gone.
    if (loss == 2) break;

    // Back at the same address: a wake counts again, with no new start.
    ASSERT_TRUE(bus.start());
    EXPECT_TRUE(spin_until([&] { return (*set)->watching_sleep(); }));
    logind = new_connection(bus.address());
    ASSERT_TRUE(logind && become_logind(logind));
    EXPECT_TRUE(a_wake_counts(n, logind));
    g_object_unref(logind);
    EXPECT_EQ(said(back), 1);

    // The library lets go and asks anew, as a proxy made again would; at the next loss that
    // connection must not end the process either.
    g_object_unref(library);
    library = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(library, nullptr);
  }
  EXPECT_EQ(reports.lines().size(), 3u);
  set->reset();
  g_object_unref(library);
}
