/*
 * Tests the pieces that connect the reminder controller to the shell: the event sink, the phase
 * timer and task queue, the exit reconciler, and the listener for the page's hidden event. That
 * event takes the longest path: its payload is read strictly, its source window and the reminder's
 * phase are checked, and only then is the reminder finished and the scheduler reconciled. Work
 * that moves to the shell's runtime is awaited with eventually, and a final count is read after
 * the runtime has shut down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/shell_fixture.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::platform {
namespace {

using shell::Json;
using testpanel::eventually;
using testpanel::ShellFixture;

TEST(ShellReminderEventSink, SendsEachEventToItsOwnWindowOnly) {
  ShellFixture f;
  // The fixture's shell opens with the main window alone, so the panel's window is added here.
  f.shell->add_window("reminder");
  ShellReminderEventSink sink(f.shell.handle());
  reminder::ReminderAnimationCommand command{support::Uuid::random_v4(), reminder::ReminderPhase::Squatting, true,
                                             domain::CharacterSize::Big, 10};
  ASSERT_TRUE(sink.emit_animation(command));
  ASSERT_TRUE(sink.emit_application_warning("careful"));

  const auto to_panel = f.shell->emitted("reminder");
  ASSERT_EQ(to_panel.size(), 1u);
  EXPECT_EQ(to_panel[0].event, "reminder-animation-command");
  // Comparing the dumped text fixes the key order and the spelling of the enum values as well as
  // the fields.
  EXPECT_EQ(to_panel[0].payload.dump(),
            "{\"reminderId\":\"" + command.reminder_id.to_string() +
                "\",\"phase\":\"squatting\",\"preview\":true,\"characterSize\":\"big\",\"squatCycles\":10}");
  const auto to_main = f.shell->emitted("main");
  ASSERT_EQ(to_main.size(), 1u);
  EXPECT_EQ(to_main[0].event, "application-warning");
  EXPECT_EQ(to_main[0].payload, Json("careful"));

  // The failure is tied to the panel's label, and the sink must hand the shell's error on
  // unchanged.
  f.shell->inject_failure(shell::fake::FakeOp::EmitTo, "page gone", {.label = "reminder"});
  auto failed = sink.emit_animation(command);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "page gone");
}

TEST(ShellBoundController, RefusesLockingOperationsOnTheShellsMainThread) {
  ShellFixture f;
  // An active reminder is needed so that both calls below have something to present or place.
  const support::Uuid id = f.state->replace_with_preview().value().new_id;
  auto refused = f.shell->on_main([&] { return f.controller.present_reminder(id); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kControllerOnMainThread);
  EXPECT_TRUE(f.notifier->calls.empty());
  // Re-placing takes no lock, so the screen observer may call it there.
  auto placed = f.shell->on_main([&] { return f.controller.reposition_if_visible(); });
  // Reaching the missing panel proves that the main-thread check did not stop this call.
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), kPanelNotCreated);
}

TEST(AsyncPorts, JobsRunOnTheRuntimeNeverOnTheCallersStack) {
  ShellFixture f;
  AsyncPhaseTimer timer(f.shell.handle());
  ShellBackgroundTaskQueue queue(f.shell.handle());
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> inline_run{false};
  // The thread check comes before the increment, so once ran is 3 all three checks are complete.
  // The job refers to locals of this test, which is one more reason to wait for it.
  auto job = [&] {
    if (std::this_thread::get_id() == caller) inline_run = true;
    ++ran;
  };
  // A delay of zero is the tempting case for a direct call, and it too must go through the
  // runtime.
  timer.schedule(0, job);
  timer.schedule(5, job);
  queue.enqueue(job);
  EXPECT_TRUE(eventually([&] { return ran == 3; }));
  EXPECT_FALSE(inline_run);
}

TEST(ShellReminderExitReconciler, ReachesTheManagedSchedulerOrSaysItIsMissing) {
  {
    // A missing scheduler is no hard failure: both calls return, and each leaves its own report
    // line.
    ShellFixture f(/*manage=*/false);
    testkit::ReportCapture report;
    ShellReminderExitReconciler reconciler(f.shell.handle());
    reconciler.invalidate_before_hide();
    reconciler.reconcile_reminder_exit();
    EXPECT_EQ(report.lines(), (std::vector<std::string>{
                                  "failed to invalidate reminder delivery: scheduler service is not managed",
                                  "failed to reconcile reminder exit: scheduler service is not managed"}));
  }
  ShellFixture f;
  ShellReminderExitReconciler reconciler(f.shell.handle());
  // Invalidating takes effect before the call returns, so the generation is compared at once. The
  // reconciliation runs later and is recognised by its publication.
  const auto generation = f.scheduler->delivery_generation();
  reconciler.invalidate_before_hide();
  EXPECT_EQ(f.scheduler->delivery_generation(), generation + 1);
  reconciler.reconcile_reminder_exit();
  EXPECT_TRUE(eventually([&] { return f.scheduler_publisher->count() == 1; }));
}

TEST(OncePanelHiddenListenerInstaller, RetriesUntilInstalledAndThenInstallsNoMore) {
  ShellFixture f(/*manage=*/false);
  OncePanelHiddenListenerInstaller installer(std::make_shared<ShellPanelHiddenListenerRegistration>(f.shell.handle()));
  // The assertion inside leaves just this lambda when it fails, so the test itself goes on to the
  // next step.
  auto expect_refused = [&](const std::string& text) {
    auto r = installer.ensure_installed();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  };
  // Each refusal is cured in turn, which shows the order of the checks: controller, scheduler,
  // then window. A refused attempt must not use up the single installation.
  expect_refused("reminder panel controller is not managed");
  f.shell->state().manage(std::make_shared<ReminderPanelController>(f.controller));
  expect_refused("scheduler service is not managed");
  f.shell->state().manage(f.scheduler);
  expect_refused("reminder webview was not created");
  f.shell->add_window("reminder");

  // Eight threads race for the one installation. All must be told that it succeeded, while the
  // event below must reach one listener and not eight.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (installer.ensure_installed()) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  testkit::ReportCapture report;
  EXPECT_EQ(f.shell->deliver_page_event("reminder", "reminder-panel-hidden", Json::object()), 1u);
  EXPECT_EQ(f.shell->deliver_page_event("main", "reminder-panel-hidden", Json::object()), 0u);
}

TEST(ReminderPanelHiddenPayload, ReadsTheIdStrictly) {
  const std::string id = support::Uuid::random_v4().to_string();
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Besides an object with unknown extra keys, an array holding just the id is accepted. A second
  // element makes its length wrong, and a bare string is the wrong type.
  const std::vector<Case> cases{
      {"{\"reminderId\":\"" + id + "\"}", ""},
      {"{\"reminderId\":\"" + id + "\",\"extra\":[1]}", ""},
      {"[\"" + id + "\"]", ""},
      {"{}", "missing field `reminderId`"},
      {"{\"reminderId\":\"nope\"}", "invalid value: string \"nope\", expected a UUID string"},
      {"{\"reminderId\":7}", "invalid type: integer `7`, expected a UUID string"},
      {"[\"" + id + "\",1]", "invalid length 2, expected struct ReminderPanelHiddenPayload with 1 element"},
      {"\"" + id + "\"", "invalid type"},
  };
  for (const Case& c : cases) {
    auto read = read_panel_hidden_payload(Json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(read->reminder_id.to_string(), id);
    } else {
      ASSERT_FALSE(read) << c.text;
      // Only the beginning is compared, so an expected text may stop early: "invalid type" checks
      // the first 12 characters and leaves the rest open.
      EXPECT_EQ(read.error().substr(0, c.error.size()), c.error) << read.error();
    }
  }
  // Only the text form still sees a repeated key.
  auto repeated = read_panel_hidden_payload(std::string_view("{\"reminderId\":\"" + id + "\",\"reminderId\":\"" + id + "\"}"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().substr(0, 28), "duplicate field `reminderId`");
}

// Brings a reminder to the point where the page would report the panel hidden. The window has to
// exist before the listener can be installed, and the report capture is in place before either
// step runs.
struct HiddenEventFixture : ShellFixture {
  support::Uuid id;
  testkit::ReportCapture report;
  HiddenEventFixture() {
    shell->add_window("reminder");
    EXPECT_TRUE(controller.hidden_listener_installer()->ensure_installed());
    id = walking_out();
  }
  // The extra sentAt key must be ignored by the payload reader.
  Json payload() const { return Json{{"reminderId", id.to_string()}, {"sentAt", 12}}; }
};

TEST(PanelHiddenHandler, AnAcceptedReportFinishesTheReminderAndReconcilesOnce) {
  for (bool on_main_thread : {false, true}) {
    HiddenEventFixture f;
    // Shown first, so that the later visibility check proves the handler hid it.
    f.shell->window("reminder")->show();
    if (on_main_thread) {
      // As the desktop shell delivers page messages: the handler must move off it.
      f.shell->on_main([&] { f.shell->deliver_page_event("reminder", "reminder-panel-hidden", f.payload()); });
    } else {
      f.shell->deliver_page_event("reminder", "reminder-panel-hidden", f.payload());
    }
    ASSERT_TRUE(eventually([&] { return !f.active(); })) << on_main_thread;
    EXPECT_FALSE(f.shell->window("reminder")->is_visible());
    EXPECT_TRUE(eventually([&] { return f.scheduler_publisher->count() == 1; }));
    EXPECT_TRUE(eventually([&] { return f.controller_publisher->count() == 1; }));
    EXPECT_EQ(f.notifier->calls, (std::vector<std::string>{"hidden " + f.id.to_string()}));
    EXPECT_TRUE(f.report.lines().empty());
    // A late repeat is stale and asks for no reconciliation.
    f.shell->deliver_page_event("reminder", "reminder-panel-hidden", f.payload());
    // The repeat is refused because no reminder is active any more. Its report line shows that it
    // has been handled, so the count below is not read too early.
    ASSERT_TRUE(eventually([&] { return f.report.lines().size() == 1; }));
    EXPECT_EQ(f.report.lines()[0],
              "ignored stale reminder-panel-hidden event: invalid reminder-panel-hidden event: no active reminder");
    // With the runtime stopped, no late job can raise the count after it is read.
    f.shell->runtime().shutdown();
    EXPECT_EQ(f.scheduler_publisher->count(), 1);
  }
}

TEST(PanelHiddenHandler, RefusedReportsChangeNothing) {
  struct Case {
    std::string source;
    std::function<Json(const HiddenEventFixture&)> payload;
    bool walked_out;
    std::string line;
  };
  const std::vector<Case> cases{
      {"reminder", [](const HiddenEventFixture&) { return Json{{"reminderId", "nope"}}; }, true,
       "ignored invalid reminder-panel-hidden payload: invalid value: string \"nope\", expected a UUID string"},
      {"reminder", [](const HiddenEventFixture& f) { return f.payload(); }, false,
       "ignored stale reminder-panel-hidden event: invalid reminder-panel-hidden event: cannot hide reminder panel "
       "from phase HidingHud"},
      {"main", [](const HiddenEventFixture& f) { return f.payload(); }, true,
       "ignored reminder-panel-hidden event from window main"},
  };
  for (const Case& c : cases) {
    HiddenEventFixture f;
    // The fixture leaves its reminder walking out. For the phase case a new preview replaces it
    // and is answered, which stops at HidingHud, too early for a hidden report.
    if (!c.walked_out) {
      f.id = f.state->replace_with_preview().value().new_id;
      ASSERT_TRUE(f.state->respond_to_reminder(f.id, reminder::ReminderResponse::Log));
    }
    const auto phase = f.state->current_reminder_animation_command().value()->phase;
    auto reconciler = SchedulerReminderExitReconciler(f.scheduler);
    const auto generation = f.scheduler->delivery_generation();
    // Called directly instead of through the shell, since the listener is not reached by events
    // from the main window and the source check would go untested.
    panel_hidden_handler(shell::PageEvent{"reminder-panel-hidden", c.payload(f), c.source}, f.controller, reconciler);
    EXPECT_EQ(f.report.lines(), (std::vector<std::string>{c.line}));
    EXPECT_EQ(f.active(), f.id);
    EXPECT_EQ(f.state->current_reminder_animation_command().value()->phase, phase);
    // An unchanged generation shows that a refused report does not invalidate the planned delivery
    // either.
    EXPECT_EQ(f.scheduler->delivery_generation(), generation);
    // The window was added by the fixture and never shown or placed, so any call recorded here
    // would come from the handler.
    EXPECT_TRUE(f.shell->window("reminder")->calls().empty());
    f.shell->runtime().shutdown();
    EXPECT_EQ(f.scheduler_publisher->count(), 0);
  }
}

}  // namespace
}  // namespace tovarindle::platform
