/*
 * Tests the tray against a fake shell: the texts it shows, how the menu is built and refreshed,
 * and what clicks on the icon and its items do. Most tests build the tray from a fixture's
 * snapshot, act through the shell, and read back item texts, window calls, emitted events or the
 * recorded warning. Failures are injected by shell operation, and the injected text must turn up
 * in the resulting error. Outcomes that arrive from another thread are awaited before they are
 * compared.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "commands/command_fixture.hpp"
#include "lifecycle/main_window.hpp"
#include "testkit/eventually.hpp"
#include "testkit/report_capture.hpp"
#include "tray/icon.hpp"
#include "tray/menu.hpp"

namespace tovarindle::tray {
namespace {

using shell::fake::FailWhere;
using shell::fake::FakeOp;
using testcore::wall;

using testkit::eventually;

TEST(TrayTexts, CountUsesTheSingularOnlyForOne) {
  for (auto [n, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0 snacks today"}, {1, "1 snack today"}, {2, "2 snacks today"}, {12, "12 snacks today"}}) {
    EXPECT_EQ(count_text(n), text);
  }
}

// The calendar day decides the wording, not the hours between: 23:59 to 00:00 is one minute but
// reads "tomorrow". The same day gives the time alone, and later days give the weekday. 6 May 2024
// is a Monday, so the case of 13 May shows that a full week ahead still names the weekday,
// although it equals today's. Times use the 12-hour clock, where 00:05 is 12:05 AM and 12:00 is
// 12:00 PM.
TEST(TrayTexts, StatusLineAcrossMidnightNoonYearEndAndAWeekAhead) {
  auto berlin = testcore::zone("Europe/Berlin");
  struct Case {
    support::LocalTime now;
    std::optional<support::LocalTime> next;
    bool paused;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {wall(2024, 5, 6, 10, 30), wall(2024, 5, 6, 11, 0), false, "Next reminder at 11:00 AM"},
      {wall(2024, 5, 6, 10, 30), wall(2024, 5, 6, 12, 0), false, "Next reminder at 12:00 PM"},
      {wall(2024, 5, 6, 10, 30), wall(2024, 5, 6, 11, 59), false, "Next reminder at 11:59 AM"},
      {wall(2024, 5, 6, 0, 1), wall(2024, 5, 6, 0, 5), false, "Next reminder at 12:05 AM"},
      {wall(2024, 5, 6, 23, 59), wall(2024, 5, 7, 0, 0), false, "Next reminder tomorrow at 12:00 AM"},
      {wall(2024, 12, 31, 23, 50), wall(2025, 1, 1, 9, 5), false, "Next reminder tomorrow at 9:05 AM"},
      {wall(2024, 5, 6, 10, 30), wall(2024, 5, 8, 13, 30), false, "Next reminder Wednesday at 1:30 PM"},
      {wall(2024, 5, 6, 10, 30), wall(2024, 5, 13, 9, 0), false, "Next reminder Monday at 9:00 AM"},
      {wall(2024, 5, 6, 10, 30), wall(2024, 5, 6, 11, 0), true, "Paused until tomorrow"},
      {wall(2024, 5, 6, 10, 30), std::nullopt, true, "Paused until tomorrow"},
      {wall(2024, 5, 6, 10, 30), std::nullopt, false, "No reminders scheduled"},
  };
  for (const auto& c : cases) {
    domain::DashboardSnapshot s;
    if (c.next) s.next_reminder_ms = support::to_unix_ms(testcore::at(*berlin, *c.next).instant);
    // The paused cases all have 6 May as their present day, so this is their next midnight. One of
    // them also has a reminder at 11:00, which the pause must hide.
    if (c.paused) s.paused_until_ms = support::to_unix_ms(testcore::at(*berlin, wall(2024, 5, 7, 0, 0)).instant);
    EXPECT_EQ(tray_status(s, testcore::at(*berlin, c.now).instant, *berlin), c.expected);
  }
  domain::DashboardSnapshot far;
  // The extremes of the millisecond range cannot be shown as a local time and must read as no
  // reminder, not fail.
  far.next_reminder_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(tray_status(far, support::now(), *berlin), "No reminders scheduled");
  far.next_reminder_ms = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(tray_status(far, support::now(), *berlin), "No reminders scheduled");
}

TEST(TrayIcon, IsTheCommittedStatusBarArt) {
  std::ifstream file(std::string(TOVARINDLE_SOURCE_DIR) + "/web/icons/status-44.png", std::ios::binary);
  std::vector<std::uint8_t> committed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Compares every byte, so new art in web/icons fails here until the tray returns the same image.
  EXPECT_EQ(tray_icon_png(), committed);
}

// Builds from the fixture's own shell and current snapshot, so a test can call it twice to see the
// second build refused.
struct TrayFixture : testcommands::CommandFixture {
  shell::Status build_tray() { return build(shell.handle(), snap()); }
};

TEST(TrayBuild, MakesTheMenuInOrderAndManagesItsItems) {
  TrayFixture f;
  ASSERT_TRUE(f.build_tray());
  // Each entry is an item's id and its text joined by an equals sign; a lone dash is a separator.
  EXPECT_EQ(f.shell->tray_menu_texts(),
            (std::vector<std::string>{"count=0 snacks today", "status=" + tray_status(f.snap()), "-",
                                      "open=Open Tovarindle", "pause-resume=Pause until tomorrow",
                                      "check-updates=Check for Updates", "-", "quit=Quit"}));
  auto spec = f.shell->tray_spec().value();
  EXPECT_EQ(spec.id, "tovarindle-tray");
  EXPECT_TRUE(spec.icon_as_template);
  EXPECT_FALSE(spec.menu_on_left_click);
  EXPECT_EQ(spec.icon.width, 44);
  // The first two items only inform, so they cannot be clicked.
  EXPECT_FALSE(f.shell->tray_item("count")->enabled());
  EXPECT_FALSE(f.shell->tray_item("status")->enabled());
  EXPECT_TRUE(f.shell->tray_item("quit")->enabled());
  // The items are managed once per shell, and a second build must report that instead of replacing
  // them.
  EXPECT_EQ(f.build_tray().error(), "tray menu state is already managed");
}

TEST(TrayBuild, WithoutAStatusBarAreaTheItemStillExistsAndOneWarningSaysHowToOpenTheWindow) {
  for (bool area : {true, false}) {
    TrayFixture f;
    f.shell->set_status_area(area);
    ASSERT_TRUE(f.build_tray());
    // The items are managed in both cases, so a missing area is no build failure.
    EXPECT_TRUE(f.shell->state().contains<TrayMenuItems>()) << area;
    EXPECT_EQ(f.warning(), area ? "" : std::string(kNoStatusAreaWarning));
    // Nothing is emitted: the dashboard carries the warning, so the window shows it once.
    EXPECT_TRUE(f.shell->emitted_events("main").empty()) << area;
  }
}

TEST(TrayBuild, TheNoStatusAreaWarningStandsExactlyWhileTheItemHasNoArea) {
  // Started before the desktop's status-bar area (the login race), with another warning beside it.
  TrayFixture f;
  ASSERT_TRUE(f.state->record_application_warning("disk full"));
  f.shell->set_status_area(false);
  ASSERT_TRUE(f.build_tray());
  // Warnings are joined by a newline in the order they came, and the tray's must come and go
  // without touching the other.
  const std::string both = "disk full\n" + std::string(kNoStatusAreaWarning);
  EXPECT_EQ(f.warning(), both);
  EXPECT_TRUE(f.hooks->calls().empty()) << "start-up's own publication carries it";

  // Each change of the area reaches the views through one publication, off the main thread.
  const std::vector<std::pair<bool, std::string>> steps = {
      {true, "disk full"}, {true, "disk full"}, {false, both}, {true, "disk full"}};
  std::size_t publications = 0;
  // Starts as false because the tray was built without an area. The steps true, true, false, true
  // then hold three changes, so three publications are expected; the repeated true adds none.
  bool last = false;
  for (const auto& [present, warning] : steps) {
    f.shell->set_status_area(present);
    if (present != last) ++publications;
    last = present;
    EXPECT_EQ(f.warning(), warning) << present;
    // Waits for the exact number before the next step, so that each publication is tied to its own
    // change.
    EXPECT_TRUE(eventually([&] { return f.hooks->calls().size() == publications; })) << present;
  }
  EXPECT_EQ(f.hooks->calls(), std::vector<std::string>(publications, "publish"));
  EXPECT_FALSE(f.hooks->ran_on_main());
}

// The item id picks which creation fails, and the text after the colon is the injected one. The
// message words differ from the ids in two places: "pause-resume" is reported as pause and
// "check-updates" as update.
TEST(TrayBuild, EachFailingStepNamesItself) {
  struct Case {
    FakeOp op;
    std::string item;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {FakeOp::TrayCreateItem, "count", "failed to create tray count item: no"},
      {FakeOp::TrayCreateItem, "status", "failed to create tray status item: no"},
      {FakeOp::TrayCreateItem, "open", "failed to create tray open item: no"},
      {FakeOp::TrayCreateItem, "pause-resume", "failed to create tray pause item: no"},
      {FakeOp::TrayCreateItem, "check-updates", "failed to create tray update item: no"},
      {FakeOp::TrayCreateItem, "quit", "failed to create tray quit item: no"},
      {FakeOp::TrayCreateSeparator, "", "failed to create tray separator: no"},
      {FakeOp::TrayCreateMenu, "", "failed to create tray menu: no"},
      {FakeOp::TrayDecodeIcon, "", "failed to decode embedded tray icon: no"},
      {FakeOp::TrayCreateIcon, "", "failed to create tray icon: no"},
  };
  for (const auto& c : cases) {
    TrayFixture f;
    f.shell->inject_failure(c.op, "no", FailWhere{"", c.item});
    EXPECT_EQ(f.build_tray().error(), c.expected);
    // A build that fails partway must leave no items managed, or a later refresh would find a menu
    // that was never finished.
    EXPECT_FALSE(f.shell->state().contains<TrayMenuItems>());
  }
}

TEST(TrayRefresh, RetextsInOrderAndStopsAtTheFirstFailure) {
  TrayFixture f;
  auto berlin = testcore::zone("Europe/Berlin");
  domain::DashboardSnapshot s = f.snap();
  // Before the tray is built there is nothing to set texts on, and that is an error rather than a
  // silent success.
  EXPECT_EQ(refresh(*f.shell, s).error(), "tray menu state is not managed");
  ASSERT_TRUE(f.build_tray());
  s.today_snack_count = 1;
  // A value of 1 ms is enough for the texts below to read as paused; it need not be a plausible
  // end of a pause.
  s.paused_until_ms = 1;
  // The status is the second text set. The count before it keeps its new text, since nothing is
  // rolled back, and the pause item after it keeps the old one.
  f.shell->inject_failure(FakeOp::TraySetText, "gone", FailWhere{"", "status"});
  EXPECT_EQ(refresh(*f.shell, s, f.clock->now().instant, *berlin).error(), "gone");
  EXPECT_EQ(f.shell->tray_item("count")->text(), "1 snack today");
  EXPECT_EQ(f.shell->tray_item("pause-resume")->text(), "Pause until tomorrow");
  f.shell->clear_failures();
  // A full refresh after the failure brings the remaining texts up to date.
  ASSERT_TRUE(refresh(*f.shell, s, f.clock->now().instant, *berlin));
  EXPECT_EQ(f.shell->tray_item("status")->text(), "Paused until tomorrow");
  EXPECT_EQ(f.shell->tray_item("pause-resume")->text(), "Resume reminders");
}

TEST(TrayEvents, OnlyAReleasedLeftClickOpensTheMainWindow) {
  using E = shell::TrayIconEvent;
  TrayFixture f;
  ASSERT_TRUE(f.build_tray());
  // Each of these events differs from a released left click in exactly one field: button, state or
  // kind.
  for (E event : {E{E::Kind::Click, E::Button::Right, E::State::Up}, E{E::Kind::Click, E::Button::Left, E::State::Down},
                  E{E::Kind::DoubleClick, E::Button::Left, E::State::Up}, E{E::Kind::Enter, E::Button::Left, E::State::Up},
                  E{E::Kind::Click, E::Button::Middle, E::State::Up}}) {
    f.shell->tray_icon_event(event);
  }
  EXPECT_TRUE(f.shell->window("main")->calls().empty());
  f.shell->tray_icon_event(E{E::Kind::Click, E::Button::Left, E::State::Up});
  EXPECT_EQ(f.shell->window("main")->calls(), (std::vector<std::string>{"show", "focus"}));
  f.shell->tray_menu_click("open");
  f.shell->tray_menu_click("no-such-item");
  // Two calls came from the icon click and two from the "open" item; the unknown id adds none.
  EXPECT_EQ(f.shell->window("main")->calls().size(), 4u);
}

TEST(TrayEvents, FailedActionsBecomeWarnings) {
  TrayFixture f;
  ASSERT_TRUE(f.build_tray());
  f.shell->inject_failure(FakeOp::WindowShow, "no display");
  f.shell->tray_menu_click("open");
  f.shell->tray_menu_click("quit");  // no quit flag managed
  const std::string open = "failed to open Tovarindle: failed to show main window: no display";
  const std::string quit = "failed to quit Tovarindle: explicit quitting state is not managed";
  // Both failures stay in the recorded warning, while each event below carries just its own text.
  EXPECT_EQ(f.warning(), open + "\n" + quit);
  EXPECT_EQ(f.shell->emitted("main"), (std::vector<shell::fake::EmitRecord>{
                                          {"application-warning", open, false}, {"application-warning", quit, false}}));
  EXPECT_FALSE(f.shell->exit_status());

  testkit::ReportCapture report;
  // Once the main window cannot be reached by events, the failure to emit goes to the report
  // instead. A missing update hook is reported there too.
  f.shell->inject_failure(FakeOp::EmitTo, "closed", FailWhere{"main", ""});
  report_tray_action_error(*f.shell, "ctx", "err");
  f.shell->tray_menu_click("check-updates");
  EXPECT_EQ(report.lines(), (std::vector<std::string>{"failed to emit tray action warning: closed",
                                                      "check for updates hook is not managed"}));
}

TEST(TrayEvents, QuitSetsTheFlagBeforeExiting) {
  TrayFixture f;
  auto flag = std::make_shared<lifecycle::ExplicitQuitFlag>();
  // The quit action looks this up in the shell's state; without it the click ends in a warning, as
  // in the test above.
  f.shell->state().manage(flag);
  f.shell->set_window_event_handler(&lifecycle::handle_window_event);
  ASSERT_TRUE(f.build_tray());
  f.shell->tray_menu_click("quit");
  EXPECT_TRUE(flag->quitting.load());
  EXPECT_EQ(f.shell->exit_status(), 0);
  EXPECT_FALSE(f.shell->close_request("main"));
}

TEST(TrayPause, TwoQuickTogglesRunOneAfterTheOther) {
  TrayFixture f;
  ASSERT_TRUE(f.build_tray());
  f.shell->tray_menu_click("pause-resume");
  f.shell->tray_menu_click("pause-resume");
  // Each toggle makes two calls, a reconcile and a publish, so two toggles are done at four.
  ASSERT_TRUE(eventually([&] { return f.hooks->calls().size() >= 4; }));
  // The second toggle must see the pause made by the first. If both had read the unpaused state,
  // both would pause, and overlapping runs would mix the order.
  EXPECT_EQ(f.hooks->calls(),
            (std::vector<std::string>{testcommands::reconciled(scheduler::ReconcileReason::Paused), "publish",
                                      testcommands::reconciled(scheduler::ReconcileReason::Resumed), "publish"}));
  EXPECT_FALSE(f.snap().paused_until_ms);
}

TEST(TrayPause, WithoutTheServiceOrWithAFailureItWarns) {
  TrayFixture f;
  ASSERT_TRUE(f.build_tray());
  // Makes scheduler.json.tmp a directory with a file in it, which causes the pause to fail.
  f.dir.write("scheduler.json.tmp/blocker", "");
  f.shell->tray_menu_click("pause-resume");
  ASSERT_TRUE(eventually([&] { return !f.warning().empty(); }));
  // Only the start is compared; the full text is printed if it differs.
  EXPECT_TRUE(f.warning().starts_with("failed to toggle reminders: failed to pause reminders: ")) << f.warning();

  testcommands::CommandFixture bare;
  // Drops everything managed and puts back just the application state, so the warning can be
  // recorded but no command service is found.
  bare.shell->state().clear();
  bare.shell->state().manage(bare.state);
  ASSERT_TRUE(build(bare.shell.handle(), bare.snap()));
  bare.shell->tray_menu_click("pause-resume");
  // Read without waiting: the missing service must be noticed within the click itself.
  EXPECT_EQ(bare.warning(), "failed to toggle reminders: command service is not managed");
}

TEST(CheckUpdates, TheHookRunsItsLatestCallbackOutsideItsLock) {
  CheckUpdatesHook hook;
  hook.request();  // the default does nothing
  int first = 0, second = 0;
  hook.install([&] {
    ++first;
    // Installs into the same hook from inside its callback, which would deadlock if the hook held
    // a plain mutex during the call. The hook must also keep the running callback alive while it
    // is replaced. The first request therefore runs the first callback, and the second request the
    // new one.
    hook.install([&] { ++second; });
  });
  hook.request();
  hook.request();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(CheckUpdates, AFailedManualCheckFromTheMenuIsAWarning) {
  TrayFixture f;
  auto controller = updates::UpdateController::create(std::make_shared<testcommands::UnreachableFeed>());
  auto hook = std::make_shared<CheckUpdatesHook>();
  hook->install(check_updates_callback(f.shell.handle(), controller));
  f.shell->state().manage(hook);
  ASSERT_TRUE(f.build_tray());
  f.shell->tray_menu_click("check-updates");
  // The warning is read right after this event, so it has to be recorded before the event is
  // emitted.
  ASSERT_TRUE(f.shell->wait_for_emit("main", "application-warning"));
  EXPECT_EQ(f.warning(), "failed to check for updates: feed unreachable");
}

}  // namespace
}  // namespace tovarindle::tray
