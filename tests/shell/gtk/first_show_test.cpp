// A window of a page shows once its page is ready: not while the page says it is busy (the
// main page's loading state), on the page's own background, within a bounded wait.
#include "shell/gtk/shell_fixture.hpp"
#include "shell/gtk/x_probe.hpp"

using namespace tovarindle;
using namespace tovarindle::testing_desktop;

namespace {

constexpr Rgb kCanvas{16, 24, 20};

class FirstShowTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    assets->files["/first.css"] = {"html, body { margin: 0; background: rgb(16, 24, 20); }"
                                   "#page { height: 100vh; background: rgb(200, 60, 40); }",
                                   "text/css; charset=utf-8", ""};
    // Mounted into its root and busy, as the main page is while it loads.
    assets->files["/index.html"] =
        page("<link rel=\"stylesheet\" href=\"/first.css\"><div id=\"root\"><main aria-busy=\"true\">Loading</main></div>");
  }

  bool mapped(shell::gtk::WebWindow& w) {
    return xwininfo(xid_of(w.widget()))["Map State"] == "IsViewable";
  }
  // Lets the main loop run a while; the window must not come up meanwhile.
  bool stays_hidden(shell::gtk::WebWindow& w) {
    spin_until([&] { return w.is_visible(); }, std::chrono::milliseconds(700));
    return !w.is_visible();
  }
  // The page stops being busy and draws its content.
  void draw_page(shell::gtk::WebWindow& w) {
    run_js(w.view(), "document.getElementById('root').innerHTML = '<div id=\"page\"></div>'; return true;");
  }
  static bool near(Rgb got, Rgb want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 2) return false;
    return true;
  }
};

}  // namespace

TEST_F(FirstShowTest, AWindowAskedToShowWaitsUntilItsPageIsNoLongerBusyAndTakesThePagesBackground) {
  TV_REQUIRE_DISPLAY();
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(wait_ready(*main));
  ASSERT_TRUE(main->focus());  // what the launch mode asks: show, then focus
  EXPECT_TRUE(stays_hidden(*main)) << "shown while the page was still busy";

  draw_page(*main);
  ASSERT_TRUE(spin_until([&] { return mapped(*main); })) << "never shown once the page was ready";
  // Under the page, before its first paint, is the page's own background.
  GdkRGBA under{};
  webkit_web_view_get_background_color(main->view(), &under);
  EXPECT_TRUE(near({int(under.red * 255 + .5), int(under.green * 255 + .5), int(under.blue * 255 + .5)}, kCanvas));
  EXPECT_TRUE(gtk_widget_get_app_paintable(main->widget())) << "the toolkit's own background is drawn";
  auto m = xwininfo(xid_of(main->widget()));
  const int x = std::stoi(m["Absolute upper-left X"]) + 200, y = std::stoi(m["Absolute upper-left Y"]) + 300;
  Rgb got{};
  EXPECT_TRUE(spin_until([&] { return near(got = screen_pixel(x, y), {200, 60, 40}); }))
      << "the page is not drawn: " << got[0] << "," << got[1] << "," << got[2];
  if (have_window_manager()) {
    EXPECT_TRUE(spin_until([&] { return active_window() == xid_of(main->widget()); }))
        << "the window that waited did not take the focus";
  }
}

TEST_F(FirstShowTest, AHideWhileWaitingCancelsTheShowAndAReadyPageShowsAtOnce) {
  TV_REQUIRE_DISPLAY();
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(wait_ready(*main));
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->hide());  // launched at login after all
  draw_page(*main);
  EXPECT_TRUE(stays_hidden(*main)) << "a cancelled show still came";

  ASSERT_TRUE(main->show());  // a second launch, once the hidden page is ready
  EXPECT_TRUE(spin_until([&] { return main->is_visible(); }, std::chrono::milliseconds(2000)));
}

TEST_F(FirstShowTest, APageThatStaysBusyIsShownAfterABoundedWait) {
  TV_REQUIRE_DISPLAY();
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(wait_ready(*main));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(main->show());
  const bool shown = spin_until([&] { return main->is_visible(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown) << "a page that never gets ready kept its window hidden";
  EXPECT_NE(err.find("the page of window main is not ready yet; showing the window"), std::string::npos) << err;
}
