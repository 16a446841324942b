// A window of a page shows once its page has its own background (its stylesheet applies, or
// its document is ready without one), on that background, within a bounded wait.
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
  }
  // A page whose parsing a script holds up for that long (it keeps the web process busy),
  // before its stylesheet gives it its colours.
  void held_page(int ms) {
    assets->files["/hold.js"] = {"const until = Date.now() + " + std::to_string(ms) + "; while (Date.now() < until) {}",
                                 "text/javascript; charset=utf-8", ""};
    assets->files["/index.html"] =
        page("<script src=\"/hold.js\"></script><link rel=\"stylesheet\" href=\"/first.css\"><div id=\"page\"></div>");
  }

  bool mapped(shell::gtk::WebWindow& w) { return xwininfo(xid_of(w.widget()))["Map State"] == "IsViewable"; }
  // Lets the main loop run a while; the window must not come up meanwhile.
  bool stays_hidden(shell::gtk::WebWindow& w, int ms = 700) {
    spin_until([&] { return w.is_visible(); }, std::chrono::milliseconds(ms));
    return !w.is_visible();
  }
  static bool near(Rgb got, Rgb want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 2) return false;
    return true;
  }
};

}  // namespace

TEST_F(FirstShowTest, AWindowAskedToShowWaitsForItsPagesBackgroundAndTakesIt) {
  TV_REQUIRE_DISPLAY();
  held_page(2500);
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(main->focus());  // what the launch mode asks at once: show, then focus
  EXPECT_TRUE(stays_hidden(*main)) << "shown before the page had its background";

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
  held_page(1000);
  start_shell();
  auto main = window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->hide());  // launched at login after all
  ASSERT_TRUE(wait_ready(*main));
  EXPECT_TRUE(stays_hidden(*main)) << "a cancelled show still came";

  ASSERT_TRUE(main->show());  // a second launch, once the hidden page is ready
  EXPECT_TRUE(spin_until([&] { return main->is_visible(); }, std::chrono::milliseconds(2000)));
}

TEST_F(FirstShowTest, APageThatIsNotReadyInTimeIsShownAfterABoundedWait) {
  TV_REQUIRE_DISPLAY();
  held_page(9000);
  start_shell();
  auto main = window("main");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(main->show());
  const bool shown = spin_until([&] { return main->is_visible(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown) << "a page that was not ready kept its window hidden";
  EXPECT_NE(err.find("the page of window main is not ready yet; showing the window"), std::string::npos) << err;
}
