/*
 * Checks the reminder panel from its geometry up to its start-up. The first tests compute frames
 * with panel_frame alone; the adapter tests then drive a ShellPanelAdapter against the headless
 * shell and read back the fake window's frame, visibility and recorded calls. The last tests run
 * create_hidden_reminder_panel on the shell's main thread and follow a failing step into the
 * returned error, the state's warning and the event for the main window.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/panel_adapter.hpp"
#include "platform/shell_fixture.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::platform {
namespace {

using domain::CharacterSize;
using shell::Rect;
using shell::fake::FakeOp;
using testpanel::ShellFixture;

// The size depends on the character, while the position is counted back from the far corner of the
// work area with a margin of 24. For the second screen x is 1920 + 1280 - 24 - 288 = 2888 and y is
// 40 + 720 - 24 - 312 = 424, so the area's own origin has to be added.
TEST(PanelFrame, SitsInTheBottomRightCornerAndGrowsUpwards) {
  struct Case {
    Rect area;
    CharacterSize size;
    Rect frame;
  };
  const std::vector<Case> cases{
      {{0, 0, 1440, 875}, CharacterSize::Small, {1128, 667, 288, 184}},
      {{0, 0, 1440, 875}, CharacterSize::Big, {1128, 539, 288, 312}},
      {{0, 25, 1440, 875}, CharacterSize::Small, {1128, 692, 288, 184}},        // a top bar
      {{1920, 40, 1280, 720}, CharacterSize::Big, {2888, 424, 288, 312}},       // a second screen
  };
  for (const Case& c : cases) {
    const Rect frame = panel_frame(c.area, c.size);
    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(frame.y + frame.height, c.area.y + c.area.height - 24);
  }
}

// Zoom scales width and height but not the margin: at 1.25 the small panel is 288 * 1.25 = 360
// wide, which gives x = 1280 - 24 - 360 = 896. In the 600 high area the big panel would need 624,
// so its height is cut to 600 - 24 = 576 and y becomes 0.
TEST(PanelFrame, GrowsByThePageZoomAndKeepsItsCorner) {
  struct Case {
    Rect area;
    CharacterSize size;
    double zoom;
    Rect frame;
  };
  const std::vector<Case> cases{
      {{0, 0, 1280, 800}, CharacterSize::Small, 1.25, {896, 546, 360, 230}},
      {{0, 0, 1280, 800}, CharacterSize::Big, 1.5, {824, 308, 432, 468}},
      {{0, 0, 1280, 800}, CharacterSize::Small, 2.0, {680, 408, 576, 368}},
      {{0, 0, 1280, 800}, CharacterSize::Big, 2.0, {680, 152, 576, 624}},
      {{0, 0, 1024, 600}, CharacterSize::Big, 2.0, {424, 0, 576, 576}},  // no taller than the screen
  };
  for (const Case& c : cases) {
    const Rect frame = panel_frame(c.area, c.size, c.zoom);
    EXPECT_EQ(frame, c.frame) << c.zoom;
    EXPECT_EQ(frame.x + frame.width, c.area.x + c.area.width - 24);
    EXPECT_EQ(frame.y + frame.height, c.area.y + c.area.height - 24);
  }
}

TEST(ShellPanelAdapter, CreatesOncePlacesAndShowsWithoutFocusFromAnyThread) {
  ShellFixture f;
  auto app = f.shell.handle();
  ShellPanelAdapter adapter;
  // Before creation these operations are refused with one shared error; none of them creates the
  // panel on demand.
  for (const Status& r : {adapter.show_without_activation(app), adapter.hide(app),
                          adapter.resize_and_reposition(app, CharacterSize::Small)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPanelNotCreated);
  }

  ASSERT_TRUE(adapter.ensure_created(app));
  ASSERT_TRUE(adapter.ensure_created(app));
  const auto journal = f.shell->journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "create_panel reminder"), 1);
  const auto spec = f.shell->panel_spec().value();
  EXPECT_EQ(spec.label, "reminder");
  EXPECT_EQ(spec.page, "reminder.html");
  EXPECT_EQ(spec.title, "Tovarindle Reminder");
  EXPECT_TRUE(spec.transparent);
  auto panel = f.shell->window("reminder");
  EXPECT_FALSE(panel->is_visible());

  f.shell->set_work_area({0, 0, 1440, 875});
  ASSERT_TRUE(adapter.resize_and_reposition(app, CharacterSize::Big));  // from the test thread: run on main
  EXPECT_EQ(panel->frame(), (Rect{1128, 539, 288, 312}));
  // The zoom is read at each placing, so the same call now gives x = 1440 - 24 - 432 = 984 and y =
  // 875 - 24 - 468 = 383.
  f.shell->set_page_zoom(1.5);  // the desktop's larger text
  ASSERT_TRUE(adapter.resize_and_reposition(app, CharacterSize::Big));
  EXPECT_EQ(panel->frame(), (Rect{984, 383, 432, 468}));
  f.shell->set_page_zoom(1.0);
  EXPECT_FALSE(panel->is_visible()) << "placing leaves the visibility alone";
  ASSERT_TRUE(adapter.show_without_activation(app));
  EXPECT_TRUE(panel->is_visible());
  EXPECT_FALSE(panel->is_focused());
  ASSERT_TRUE(adapter.hide(app));
  EXPECT_FALSE(panel->is_visible());
  // A final check of the focus would miss one that was taken and given back, so the recorded calls
  // are searched too.
  for (const auto& call : panel->calls()) EXPECT_NE(call, "focus");
  EXPECT_FALSE(f.shell->window("main")->is_visible());
}

TEST(ShellPanelAdapter, ReportsTheMissingScreenBeforeTheMissingPanelAndPassesShellFailuresOn) {
  ShellFixture f;
  auto app = f.shell.handle();
  ShellPanelAdapter adapter;
  // No panel exists yet either, so this result fixes the order: the work area is looked up before
  // the panel.
  f.shell->inject_failure(FakeOp::PrimaryWorkArea, "no monitor is connected");
  EXPECT_EQ(adapter.resize_and_reposition(app, CharacterSize::Small).error(), kNoPrimaryScreen);

  f.shell->inject_failure(FakeOp::CreatePanel, "no web process");
  EXPECT_EQ(adapter.ensure_created(app).error(), "no web process");
  // A failed creation is not remembered as done: with the failure cleared, the same adapter
  // creates the panel.
  f.shell->clear_failures();
  ASSERT_TRUE(adapter.ensure_created(app));
  f.shell->inject_failure(FakeOp::WindowShowWithoutActivation, "unmapped");
  EXPECT_EQ(adapter.show_without_activation(app).error(), "unmapped");
}

TEST(ShellPanelAdapter, AStepTheStoppedMainLoopDropsIsCancelled) {
  ShellFixture f;
  auto app = f.shell.handle();
  // Hiding from the test thread needs the main loop, so once that has stopped the call must end in
  // cancellation instead of waiting. That error wins although no panel exists.
  f.shell->shutdown();
  auto r = ShellPanelAdapter().hide(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMainThreadCancelled);
}

// Start-up's call: on the main thread, with the controller and the scheduler managed.
Status create_on_main(ShellFixture& f) {
  return f.shell->on_main([&] { return create_hidden_reminder_panel(f.shell.handle(), *f.state, f.controller); });
}

TEST(CreateHiddenReminderPanel, CreatesThePanelHiddenWithItsListener) {
  ShellFixture f;
  testkit::ReportCapture report;
  ASSERT_TRUE(create_on_main(f));
  auto panel = f.shell->window("reminder");
  ASSERT_TRUE(panel);
  EXPECT_FALSE(panel->is_visible());
  // The return value counts the listeners reached, so 1 proves the installation. The empty object
  // has no reminderId and is refused, which must not become an application warning.
  EXPECT_EQ(f.shell->deliver_page_event("reminder", "reminder-panel-hidden", shell::Json::object()), 1u);
  EXPECT_FALSE(f.state->snapshot()->warning);
  EXPECT_TRUE(f.shell->emitted("main").empty());
}

TEST(CreateHiddenReminderPanel, ComposesTheWarningOfTheStepThatFailed) {
  struct Case {
    std::string name;
    std::function<void(ShellFixture&)> arrange;
    std::string inner;
    bool panel_exists;
  };
  const std::vector<Case> cases{
      {"create", [](ShellFixture& f) { f.shell->inject_failure(FakeOp::CreatePanel, "no web process"); },
       "failed to create reminder panel: no web process", false},
      // A shell without the scheduler: the listener cannot be installed, the panel is hidden anyway.
      {"install", [](ShellFixture&) {}, "failed to install reminder panel hidden listener: scheduler service is not managed",
       true},
      {"hide", [](ShellFixture& f) { f.shell->inject_failure(FakeOp::WindowHide, "stuck"); },
       "failed to hide reminder panel: stuck", true},
  };
  for (const Case& c : cases) {
    ShellFixture f(/*manage=*/false);
    // The controller is managed in every case because the listener looks for it before the
    // scheduler; without it the "install" case would report the wrong service.
    f.shell->state().manage(std::make_shared<ReminderPanelController>(f.controller));
    if (c.name != "install") f.shell->state().manage(f.scheduler);
    c.arrange(f);
    auto r = create_on_main(f);
    const std::string text = "reminder panel setup failed: " + c.inner;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(f.state->snapshot()->warning, text);
    const auto to_main = f.shell->emitted("main");
    ASSERT_EQ(to_main.size(), 1u) << c.name;
    EXPECT_EQ(to_main[0].event, "application-warning");
    EXPECT_EQ(to_main[0].payload, shell::Json(text));
    auto panel = f.shell->window("reminder");
    EXPECT_EQ(panel != nullptr, c.panel_exists) << c.name;
    if (panel) {
      EXPECT_FALSE(panel->is_visible());
      if (c.name == "install") {
        EXPECT_EQ(panel->calls(), (std::vector<std::string>{"hide", "hide"}));
      }
    }
  }
}

TEST(CreateHiddenReminderPanel, AWarningThatCannotBeRecordedOrSentIsStillReported) {
  {
    ShellFixture f;
    f.shell->inject_failure(FakeOp::CreatePanel, "no web process");
    testkit::ReportCapture report;
    // Arming has to come before the snapshot: the clock then throws during that call and leaves
    // the lock poisoned, so recording the warning fails later.
    f.clock->throw_once();
    (void)f.state->snapshot();  // breaks the state lock
    auto r = create_on_main(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "reminder panel setup failed: failed to create reminder panel: no web process; failed to record "
              "application warning: application state lock is poisoned");
    EXPECT_TRUE(f.shell->emitted("main").empty());
  }
  // Here the warning is recorded and just the send to the main window fails. The setup error is
  // still returned, and the failed send adds one report line.
  ShellFixture f;
  f.shell->inject_failure(FakeOp::CreatePanel, "no web process");
  f.shell->inject_failure(FakeOp::EmitTo, "main page gone", {.label = "main"});
  testkit::ReportCapture report;
  EXPECT_FALSE(create_on_main(f));
  EXPECT_EQ(report.lines(), (std::vector<std::string>{"failed to emit reminder panel setup warning: main page gone"}));
}

}  // namespace
}  // namespace tovarindle::platform
