// What reaches the screen: both windows draw their pages, and the panel is transparent
// exactly while a compositor runs (an opaque card otherwise, also after the compositor
// comes or goes).
#include <array>
#include <optional>

#include "shell/gtk/shell_fixture.hpp"
#include "shell/gtk/x_probe.hpp"

using namespace tovarindle;
using namespace tovarindle::testing_desktop;

namespace {

// A page that fills its window with one colour, but for a block of another near its top left.
shell::ServedAsset coloured_page(const std::string& sheet) {
  return page("<link rel=\"stylesheet\" href=\"/" + sheet + "\"><div id=\"block\"></div>");
}

}  // namespace

class RenderTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    assets->files["/main.css"] = {"html, body { background: rgb(40, 90, 200) !important; }"
                                  "#block { width: 40px; height: 40px; background: rgb(220, 30, 60); }",
                                  "text/css; charset=utf-8", ""};
    assets->files["/panel.css"] = {"#block { margin: 20px; width: 60px; height: 60px; background: rgb(30, 160, 70); }",
                                   "text/css; charset=utf-8", ""};
    assets->files["/index.html"] = coloured_page("main.css");
    assets->files["/reminder.html"] = coloured_page("panel.css");
  }

  // Waits until the screen at (x, y) shows the colour.
  static bool shows(int x, int y, Rgb want) {
    Rgb got{};
    const bool ok = spin_until([&] {
      got = screen_pixel(x, y);
      for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 2) return false;
      return true;
    });
    if (!ok) ADD_FAILURE() << "at " << x << "," << y << " the screen shows " << got[0] << "," << got[1] << "," << got[2]
                           << ", want " << want[0] << "," << want[1] << "," << want[2];
    return ok;
  }

  static std::string depth(shell::gtk::WebWindow& w) { return xwininfo(xid_of(w.widget()))["Depth"]; }
};

TEST_F(RenderTest, BothWindowsDrawTheirPagesAndThePanelFollowsTheCompositor) {
  TV_REQUIRE_DISPLAY();
  if (composited()) GTEST_SKIP() << "a compositor already runs on this display";
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(spin_until([&] { return xwininfo(xid_of(main->widget()))["Map State"] == "IsViewable"; }));
  auto m = xwininfo(xid_of(main->widget()));
  const int mx = std::stoi(m["Absolute upper-left X"]), my = std::stoi(m["Absolute upper-left Y"]);
  // The panel lies over the main window's page, so what shows through it is known.
  const int px = mx + 80, py = my + 200;
  auto& panel = make_panel({px, py, 288, 184});
  ASSERT_TRUE(wait_ready(*main));
  ASSERT_TRUE(wait_ready(panel));
  // The main window: its page's background and block, read before the panel covers part of it.
  EXPECT_TRUE(shows(mx + 200, my + 300, {40, 90, 200}));
  EXPECT_TRUE(shows(mx + 20, my + 20, {220, 30, 60}));

  ASSERT_TRUE(panel.set_frame({px, py, 288, 184}));
  ASSERT_TRUE(panel.show_without_activation());
  ASSERT_TRUE(spin_until([&] { return xwininfo(xid_of(panel.widget()))["Map State"] == "IsViewable"; }));

  struct Case {
    const char* name;
    bool with_compositor;
  };
  std::optional<Compositor> compositor;
  for (const Case& c : {Case{"no compositor", false}, Case{"compositor", true}, Case{"compositor gone", false}}) {
    SCOPED_TRACE(c.name);
    if (c.with_compositor) {
      compositor.emplace();
      if (!compositor->started()) GTEST_SKIP() << "xcompmgr is not installed";
    } else {
      compositor.reset();
    }
    ASSERT_TRUE(spin_until([&] { return composited() == c.with_compositor && panel.panel_is_transparent() == c.with_compositor; }))
        << "the panel did not follow the compositor";
    ASSERT_TRUE(spin_until([&] { return xwininfo(xid_of(panel.widget()))["Map State"] == "IsViewable"; }))
        << "the rebuilt panel is not on screen again";
    EXPECT_EQ(depth(panel), c.with_compositor ? "32" : "24");
    // Rebuilt or not, the panel stays above the other windows and on every workspace.
    std::string props;
    EXPECT_TRUE(spin_until([&] {
      props = command_output("xprop -id " + std::to_string(xid_of(panel.widget())) + " _NET_WM_STATE _NET_WM_DESKTOP");
      return props.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
             (props.find("_NET_WM_STATE_STICKY") != std::string::npos ||
              props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos);
    })) << props;
    auto p = xwininfo(xid_of(panel.widget()));
    EXPECT_EQ(p["Absolute upper-left X"], std::to_string(px));
    EXPECT_EQ(p["Absolute upper-left Y"], std::to_string(py));
    EXPECT_TRUE(shows(px + 40, py + 40, {30, 160, 70})) << "the panel's page is drawn";
    // Around the block: the main window's page through the panel, or the panel's own card.
    EXPECT_TRUE(shows(px + 200, py + 150, c.with_compositor ? Rgb{40, 90, 200} : Rgb{255, 255, 255}))
        << "the panel's empty part";
  }
}

// The hidden panel already has its X window (so a reminder's show only maps it); a
// compositor that comes or goes meanwhile rebuilds it with the right visual, still hidden.
TEST_F(RenderTest, TheHiddenPanelIsReadyAndFollowsTheCompositorBeforeItsFirstShow) {
  TV_REQUIRE_DISPLAY();
  if (composited()) GTEST_SKIP() << "a compositor already runs on this display";
  start_shell();
  auto& panel = make_panel({100, 100, 288, 184});
  ASSERT_TRUE(wait_ready(panel));
  ASSERT_NE(xid_of(panel.widget()), 0u) << "the hidden panel has no X window yet";
  EXPECT_EQ(xwininfo(xid_of(panel.widget()))["Map State"], "IsUnMapped");
  EXPECT_EQ(depth(panel), "24");

  Compositor compositor;
  if (!compositor.started()) GTEST_SKIP() << "xcompmgr is not installed";
  ASSERT_TRUE(spin_until([&] { return composited() && panel.panel_is_transparent(); }));
  ASSERT_NE(xid_of(panel.widget()), 0u) << "the rebuilt panel has no X window";
  // The rebuilt panel draws once behind its curtain (mapped fully transparent) and is
  // unmapped again; it is never seen.
  bool seen = false;
  EXPECT_TRUE(spin_until([&] {
    if (xwininfo(xid_of(panel.widget()))["Map State"] == "IsUnMapped") return true;
    const std::string opacity = command_output("xprop -id " + std::to_string(xid_of(panel.widget())) +
                                               " _NET_WM_WINDOW_OPACITY");
    seen = seen || opacity.find("= 0") == std::string::npos;
    return false;
  })) << "the rebuilt hidden panel stayed mapped";
  EXPECT_FALSE(seen) << "the rebuild showed the hidden panel";
  EXPECT_EQ(depth(panel), "32");

  ASSERT_TRUE(panel.set_frame({100, 100, 288, 184}));
  ASSERT_TRUE(panel.show_without_activation());
  ASSERT_TRUE(spin_until([&] { return xwininfo(xid_of(panel.widget()))["Map State"] == "IsViewable"; }));
  auto p = xwininfo(xid_of(panel.widget()));
  EXPECT_EQ(p["Absolute upper-left X"], "100");
  EXPECT_EQ(p["Absolute upper-left Y"], "100");
  EXPECT_TRUE(shows(140, 140, {30, 160, 70})) << "the panel's page is drawn";
}
