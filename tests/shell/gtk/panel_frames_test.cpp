// Every frame of a reminder, read from the X root window while the application's own reminder
// page plays it on the panel, phase by phase as the panel controller sends them: from the
// walk-in's first frame to the walk-out's last the panel shows the character as the page draws
// it (and the HUD in the HUD phases), never a gap, a block of one colour or the previous
// reminder's drawing; from an exit's start the character stays put and then walks out to the
// right, never jumping, also when the answer comes during the walk-in. For a newly built
// panel's first show, both sizes, both built-in characters, light and dark, with and without a
// compositor.
#include <gdk/gdk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>

#include "config/app_config.hpp"
#include "platform/panel_adapter.hpp"
#include "shell/gtk/frame_recorder.hpp"
#include "shell/gtk/shell_fixture.hpp"
#include "shell/gtk/x_probe.hpp"
#include "support/uuid.hpp"

using namespace tovarindle;
using namespace tovarindle::testing_desktop;
using domain::CharacterSize;

namespace {

constexpr const char* kOne = "tovarindle-athlete-one";
constexpr const char* kTwo = "tovarindle-athlete-two";

std::string page_marks_script() {
  std::ifstream in(std::string(TOVARINDLE_SOURCE_DIR) + "/tests/e2e/page_marks.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The screen where the panel will be, as the user sees it now.
Image screen_area(const Area& a) {
  Image image;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), a.x, a.y, a.width, a.height);
  if (!pb) return image;
  image.width = a.width;
  image.height = a.height;
  image.rgb.resize(static_cast<std::size_t>(a.width) * a.height * 3);
  const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c)
        image.rgb[3 * (static_cast<std::size_t>(y) * a.width + x) + c] = px[y * stride + x * n + c];
  g_object_unref(pb);
  return image;
}

// A window of strong stripes below everything, so that any pixel the panel loses, keeps or
// blackens shows.
class Backdrop {
 public:
  explicit Backdrop(const Area& a) {
    pixels_.resize(static_cast<std::size_t>(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const int sx = a.x + x, sy = a.y + y, band = (sx / 12 + sy / 12) % 3, shade = (sx * 3 + sy * 2) % 256;
        const Rgb c = band == 0 ? Rgb{230, 40, shade} : band == 1 ? Rgb{shade, 200, 30} : Rgb{20, shade, 220};
        for (int k = 0; k < 3; ++k) pixels_[3 * (static_cast<std::size_t>(y) * a.width + x) + k] = static_cast<guchar>(c[k]);
      }
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels_.data(), GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height,
                                             a.width * 3, nullptr, nullptr);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "frame test backdrop");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_below(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_default_size(w, a.width, a.height);
    gtk_window_move(w, a.x, a.y);
    gtk_container_add(GTK_CONTAINER(window_), gtk_image_new_from_pixbuf(pb));
    g_object_unref(pb);
    gtk_widget_show_all(window_);
    const Rgb corner{pixels_[0], pixels_[1], pixels_[2]};
    shown_ = spin_until([&] {
      const Image now = screen_area({a.x, a.y, 1, 1});
      return !now.rgb.empty() && now.at(0, 0) == corner;
    });
  }
  ~Backdrop() { gtk_widget_destroy(window_); }
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;
  bool shown() const { return shown_; }

 private:
  std::vector<guchar> pixels_;
  GtkWidget* window_ = nullptr;
  bool shown_ = false;
};

struct Case {
  const char* name;
  CharacterSize size;
  const char* character;
  bool dark;
  bool cut = false;  // hidden while it idles, as a failed or cancelled reminder is: not judged
  guint exit_after_ms = 0;  // answered this far into the walk-in: hidingHud then, walkingOut 160 ms later
};

// In order: the first is the new panel's first show; size, character and colours then change,
// one reminder follows one that was hidden while it still drew the character and its HUD, and
// the last two are answered while the character still walks in.
constexpr Case kCases[] = {
    {"small, first character, light, first show", CharacterSize::Small, kOne, false},
    {"big, second character, light", CharacterSize::Big, kTwo, false},
    {"big, second character, light, hidden while idle", CharacterSize::Big, kTwo, false, true},
    {"big, first character, dark, after a hidden one", CharacterSize::Big, kOne, true},
    {"small, second character, dark", CharacterSize::Small, kTwo, true},
    {"small, first character, light, answered during the walk-in", CharacterSize::Small, kOne, false, false, 500},
    {"big, second character, dark, answered during the walk-in", CharacterSize::Big, kTwo, true, false, 500},
};

}  // namespace

class PanelFramesTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    context = config::build_app_context();
    for (auto& w : context.windows) w.visible = false;
    options.command_handler = [this](const shell::Call& call, shell::Reply reply) {
      if (call.name == "get_current_reminder_animation_command") {
        reply.resolve(nullptr);
      } else if (call.name == "get_selected_character_assets") {
        reply.resolve(Json{{"assets", {{"kind", "builtin"}, {"characterId", character_}}}, {"warning", nullptr}});
        ++asset_answers_;
      } else if (call.name == "respond_to_reminder") {
        reply.resolve(nullptr);
      } else {
        return false;
      }
      return true;
    };
  }

  void TearDown() override {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    ShellTest::TearDown();
  }

  Json page_info(shell::gtk::WebWindow& panel) { return run_js(panel.view(), marks_script_); }

  void choose(shell::gtk::WebWindow& panel, const Case& c) {
    if (character_ != c.character) {
      character_ = c.character;
      const int before = asset_answers_;
      ASSERT_TRUE(app->emit_to("reminder", "character-library-changed", nullptr));
      ASSERT_TRUE(spin_until([&] { return asset_answers_ > before; })) << "the page never asked for the new character";
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.dark ? TRUE : FALSE, nullptr);
    ASSERT_TRUE(spin_until([&] { return page_info(panel)["dark"] == c.dark; })) << "the page never took its colours";
  }

  // Plays one reminder as the controller does (placed, shown, then one command a phase, the
  // HUD's phases shortened), hides the panel on the page's report, and judges every frame.
  void play(shell::gtk::WebWindow& panel, const Case& c, const std::string& dump) {
    auto area = app->primary_work_area();
    ASSERT_TRUE(area) << area.error();
    const shell::Rect frame = platform::panel_frame(*area, c.size, app->page_zoom());
    const Area at{frame.x, frame.y, frame.width, frame.height};
    Backdrop backdrop({at.x - 40, at.y - 40, at.width + 40, at.height + 40});
    ASSERT_TRUE(backdrop.shown()) << "the backdrop never reached the screen";
    // One reader per size, so that it knows the last drawing of the reminder before.
    auto& recorder = recorders_[c.size];
    if (!recorder) recorder = FrameRecorder::open(at);
    ASSERT_TRUE(recorder) << "no X connection for the frame reader";
    recorder->set_desktop(screen_area(at));
    Json info = page_info(panel);
    if (info["card"].is_array()) recorder->set_card(Rgb{info["card"][0].get<int>(), info["card"][1].get<int>(), info["card"][2].get<int>()});

    const std::string id = support::Uuid::random_v4().to_string();
    std::atomic<bool> reported{false};
    const auto listener = app->listen("reminder", "reminder-panel-hidden", [&](const shell::PageEvent& e) {
      if (e.payload.value("reminderId", "") == id) reported = true;
    });
    struct Step {
      const char* phase;
      guint after_ms;  // after the step before
    };
    static constexpr Step kWhole[] = {{"walkingIn", 0},   {"revealingHud", 1400}, {"squatting", 180},
                                      {"idle", 1200},     {"hidingHud", 800},     {"walkingOut", 160}};
    const Step early[] = {{"walkingIn", 0}, {"hidingHud", c.exit_after_ms}, {"walkingOut", 160}};
    const std::span<const Step> sequence = c.exit_after_ms > 0 ? std::span<const Step>(early) : kWhole;
    const std::size_t steps = c.cut ? 4 : sequence.size();
    const std::string size = c.size == CharacterSize::Big ? "big" : "small";
    auto command = [&](const char* phase) {
      return Json{{"reminderId", id}, {"phase", phase}, {"preview", true}, {"characterSize", size},
                  {"squatCycles", std::string(phase) == "squatting" ? 10 : 0}};
    };

    recorder->start();
    ASSERT_TRUE(panel.set_frame(frame));
    ASSERT_TRUE(panel.show_without_activation());
    std::size_t next = 0;
    gint64 due = g_get_monotonic_time();
    std::optional<std::int64_t> answered;  // when the exit was sent, on the page marks' clock
    const bool all_sent = spin_until([&] {
      while (next < steps && g_get_monotonic_time() >= due) {
        if (std::string(sequence[next].phase) == "hidingHud") answered = FrameRecorder::now_us();
        EXPECT_TRUE(app->emit_to("reminder", "reminder-animation-command", command(sequence[next].phase)));
        // A cut reminder is hidden when its hidingHud would have come.
        if (++next < sequence.size()) due += static_cast<gint64>(sequence[next].after_ms) * 1000;
      }
      return next == steps && (!c.cut || g_get_monotonic_time() >= due);
    });
    EXPECT_TRUE(all_sent);
    // Read while the section still draws: a walked-out reminder leaves nothing on the page.
    const Json during = page_info(panel);
    if (!c.cut) {
      EXPECT_TRUE(spin_until([&] { return reported.load(); })) << "the page never reported the walk-out's end";
    }
    app->unlisten(listener);
    ASSERT_TRUE(panel.hide());
    // The panel is gone once the screen shows the desktop again.
    EXPECT_TRUE(spin_until([&] { return screen_area(at).rgb == recorder->desktop().rgb; }))
        << "the desktop did not come back after the hide";
    info = page_info(panel);
    std::optional<Area> hud;
    if (const Json& box = during["hud"].is_array() ? during["hud"] : info["hud"]; box.is_array())
      hud = Area{box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
    auto frames = recorder->stop(hud);
    if (c.cut) return;
    std::vector<PageMark> marks;
    for (const Json* part : {&during, static_cast<const Json*>(&info)})
      for (const auto& m : (*part)["marks"]) marks.push_back({m[0].get<std::string>(), m[1].get<std::int64_t>()});
    if (answered) {
      const auto at = std::find_if(marks.begin(), marks.end(), [&](const PageMark& m) { return m.at_us > *answered; });
      marks.insert(at, {"answered", *answered});
    }

    const Judgement verdict = judge(frames, marks, at.width, hud.has_value());
    std::fprintf(stderr, "[ frames   ] %s: %s\n", c.name, verdict.summary.c_str());
    std::ostringstream faults;
    for (std::size_t i = 0; i < verdict.faults.size() && i < 12; ++i) {
      faults << "\n  " << verdict.faults[i].why;
      if (const auto& image = frames[verdict.faults[i].frame].image) {
        std::filesystem::create_directories(dump);
        write_ppm(*image, dump + "/frame-" + std::to_string(verdict.faults[i].frame) + ".ppm");
      }
    }
    EXPECT_TRUE(verdict.faults.empty()) << c.name << ": " << verdict.faults.size() << " bad frames (" << verdict.summary
                                        << ")" << faults.str() << "\n  frames in " << dump;
  }

  void play_all(const char* mode) {
    start_shell();
    auto& panel = make_panel();
    ASSERT_TRUE(spin_until([&] {
      return run_js(panel.view(), "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__;") == true;
    })) << "the reminder page never loaded";
    marks_script_ = page_marks_script();
    ASSERT_FALSE(marks_script_.empty());
    ASSERT_TRUE(spin_until([&] { return asset_answers_ > 0; }));
    const std::string dump = (std::filesystem::temp_directory_path() / "tovarindle-frames" / mode).string();
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      choose(panel, c);
      play(panel, c, dump + "/" + std::to_string(&c - kCases));
    }
  }

  std::string character_ = kOne;
  int asset_answers_ = 0;
  std::string marks_script_;
  std::map<CharacterSize, std::unique_ptr<FrameRecorder>> recorders_;
};

TEST_F(PanelFramesTest, EveryFrameWithoutACompositorShowsThePage) {
  TV_REQUIRE_DISPLAY();
  if (composited()) GTEST_SKIP() << "a compositor already runs on this display";
  play_all("opaque");
}

TEST_F(PanelFramesTest, EveryFrameWithACompositorShowsThePage) {
  TV_REQUIRE_DISPLAY();
  if (composited()) GTEST_SKIP() << "a compositor already runs on this display";
  Compositor compositor;
  if (!compositor.started()) GTEST_SKIP() << "xcompmgr is not installed";
  ASSERT_TRUE(spin_until([] { return composited(); }));
  play_all("composited");
}
