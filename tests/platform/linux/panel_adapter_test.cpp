/*
 * Checks the reminder panel in a real GTK shell under X, and the source of system change events
 * without the screen. The first test follows one panel from the errors before it exists, through
 * two sizes, to hiding, and reads back its geometry and properties from X. With a window manager
 * it also checks that the focus stays on the main window. The second test calls the adapter from
 * worker threads, first with the main loop running and then after the app has closed.
 */
#include "platform/panel_adapter.hpp"
#include "platform/linux/system_observers.hpp"

#include <thread>

#include "shell/gtk/shell_fixture.hpp"
#include "shell/gtk/x_probe.hpp"

using namespace tovarindle;
using namespace tovarindle::testing_desktop;
using domain::CharacterSize;
using platform::panel_frame;
using platform::ShellPanelAdapter;
using shell::Rect;

class PanelAdapterTest : public ShellTest {};

TEST_F(PanelAdapterTest, PlacesAndShowsThePanelWithoutTakingTheFocus) {
  TV_REQUIRE_DISPLAY();
  start_shell();
  shell::AppHandle handle = app;
  ShellPanelAdapter adapter;

  // The braces run all three calls before the loop looks at a result, and before ensure_created,
  // so each one must report the missing panel.
  for (auto st : {adapter.show_without_activation(handle), adapter.hide(handle),
                  adapter.resize_and_reposition(handle, CharacterSize::Small)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "reminder panel has not been created");
  }

  auto main = window("main");
  const bool wm = have_window_manager();
  if (wm) {
    // The main window has to be active first, so that the check after the panel is shown has a
    // known owner of the focus to compare with.
    ASSERT_TRUE(main->focus());
    ASSERT_TRUE(spin_until([&] { return main->is_visible() && active_window() == xid_of(main->widget()); }))
        << "the main window never became active";
  }

  ASSERT_TRUE(adapter.ensure_created(handle));
  auto panel = window("reminder");
  ASSERT_TRUE(panel);
  ASSERT_TRUE(wait_ready(*panel));
  ASSERT_TRUE(adapter.ensure_created(handle)) << "a second call changes nothing";
  EXPECT_EQ(window("reminder"), panel);
  EXPECT_FALSE(panel->is_visible());

  auto area = app->primary_work_area();
  ASSERT_TRUE(area) << area.error();
  // Big is placed while the panel is hidden and Small while it is already on screen, so the second
  // pass covers resizing a visible window.
  for (auto size : {CharacterSize::Big, CharacterSize::Small}) {
    ASSERT_TRUE(adapter.resize_and_reposition(handle, size));
    ASSERT_TRUE(adapter.show_without_activation(handle));
    const Rect want = panel_frame(*area, size, app->page_zoom());
    // Each poll overwrites x, so the failure text and the depth check below use the last reading.
    std::map<std::string, std::string> x;
    const bool placed = spin_until([&] {
      x = xwininfo(xid_of(panel->widget()));
      return x["Map State"] == "IsViewable" && x["Absolute upper-left X"] == std::to_string(want.x) &&
             x["Absolute upper-left Y"] == std::to_string(want.y) && x["Width"] == std::to_string(want.width) &&
             x["Height"] == std::to_string(want.height);
    });
    EXPECT_TRUE(placed) << "at " << x["Absolute upper-left X"] << "," << x["Absolute upper-left Y"] << " " << x["Width"]
                        << "x" << x["Height"] << " (" << x["Map State"] << "), want " << want.x << "," << want.y
                        << " " << want.width << "x" << want.height;
    // The page lays out at the panel's size (in page pixels, at any zoom).
    EXPECT_TRUE(spin_until([&] { return run_js(panel->view(), "return innerHeight;") == platform::panel_height(size); }))
        << "the page never saw a viewport of height " << platform::panel_height(size);
    const bool composited = gdk_screen_is_composited(gdk_screen_get_default());
    EXPECT_EQ(x["Depth"], composited ? "32" : "24") << "an alpha channel exactly where a compositor blends it";
  }

  const auto props = command_output("xprop -id " + std::to_string(xid_of(panel->widget())) + " _NET_WM_STATE WM_HINTS _NET_WM_WINDOW_TYPE _NET_WM_DESKTOP _NET_WM_USER_TIME");
  // On every workspace: a sticky state, or the desktop "all" (window managers differ).
  const bool sticky = props.find("_NET_WM_STATE_STICKY") != std::string::npos ||
                      props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
  if (wm) {
    EXPECT_TRUE(sticky) << props;
  }
  // Without a window manager three of these four are skipped, as their names contain STATE; the
  // UTILITY type is still checked.
  for (const char* want : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                           "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_WINDOW_TYPE_UTILITY"}) {
    if (!wm && std::string(want).find("STATE") != std::string::npos) continue;  // the WM sets the state
    EXPECT_NE(props.find(want), std::string::npos) << want << " missing in\n" << props;
  }
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  // A user time of 0 asks the window manager not to focus the window when it maps.
  EXPECT_NE(props.find("_NET_WM_USER_TIME(CARDINAL) = 0"), std::string::npos) << props;

  if (wm) {
    // Let the window manager act on the map; the focus must stay where it was.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // The condition is just the deadline, so the main loop keeps running for 300 ms and a late
    // focus change can arrive; a plain sleep would leave events unhandled.
    spin_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(active_window(), xid_of(main->widget())) << "showing the panel moved the focus";
    EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(panel->widget())));
  }

  ASSERT_TRUE(adapter.hide(handle));
  EXPECT_TRUE(spin_until([&] { return xwininfo(xid_of(panel->widget()))["Map State"] != "IsViewable"; }));
}

TEST_F(PanelAdapterTest, OffTheMainThreadItWaitsForTheMainThreadAndReportsADroppedJob) {
  TV_REQUIRE_DISPLAY();
  start_shell();
  shell::AppHandle handle = app;
  ShellPanelAdapter adapter;

  std::optional<shell::Status> created;
  std::thread worker([&] { created = adapter.ensure_created(handle); });
  // Joining before this wait would deadlock: the worker sits in ensure_created until the main
  // thread, which is this one, runs its job.
  ASSERT_TRUE(spin_until([&] { return created.has_value(); }));
  worker.join();
  ASSERT_TRUE(*created) << created->error();
  EXPECT_TRUE(window("reminder"));

  app->close();  // the main loop takes no more jobs
  std::optional<shell::Status> after;
  std::thread late([&] { after = adapter.hide(handle); });
  // This join needs no spinning, since the closed app makes hide return an error instead of
  // waiting for the main loop.
  late.join();
  ASSERT_TRUE(after && !*after);
  EXPECT_EQ(after->error(), "GTK main-thread operation was cancelled");
}

TEST_F(PanelAdapterTest, TheSystemChangeSourceStartsOnce) {
  platform::linux::SystemObserverOptions opts;
  opts.watch_screen = false;
  platform::linux::GtkSystemChangeSource source(opts);
  testing::internal::CaptureStderr();  // no system bus here: one line
  auto first = source.start({});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(source.observers());
  EXPECT_FALSE(source.start({}));
}
