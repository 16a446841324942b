/*
 * Drives the reminder panel controller through a fixture whose timers and queued jobs run only
 * when a test runs them, so delays are checked as plain numbers without waiting. A presentation
 * creates, places and shows the panel, then steps by timer from WalkingIn through RevealingHud and
 * Squatting to Idle. An answer moves the state to HidingHud, begin_exit announces that and leads
 * to WalkingOut, and a report that the panel is hidden ends the reminder. Around this path the
 * tests check what a failure cancels, which timers go stale when a reminder is answered or
 * replaced, and which calls are refused.
 */
#include <gtest/gtest.h>

#include "platform/controller.hpp"
#include "platform/panel_fakes.hpp"
#include "testkit/report_capture.hpp"

namespace tovarindle::platform {
namespace {

using reminder::ReminderResponse;
using testpanel::ControllerFixture;
using P = reminder::ReminderPhase;

// Times add up along the chain: RevealingHud at 1400, Squatting at 1400 + 180 = 1580, Idle at 1580
// + 10000 = 11580.
TEST(ReminderPanelController, ADueReminderWalksThroughItsPhasesOnTimeAndThenWaits) {
  ControllerFixture f;
  const support::Uuid id = f.present();
  EXPECT_EQ(f.panel->calls(), (std::vector<std::string>{"ensure_created", "place small", "show"}));
  EXPECT_EQ(f.installer->calls, 1);
  const std::uint64_t generation = f.controller.presentation_generation();

  // Two timers take the chain to Squatting, so the refresh below lands while the 10 s timer is
  // pending.
  f.timer->run_next();
  f.timer->run_next();
  // A refresh in the middle re-sends the current phase and leaves the chain alone.
  ASSERT_TRUE(f.controller.refresh_if_visible());
  EXPECT_EQ(f.controller.presentation_generation(), generation);
  f.timer->run_all();

  std::vector<std::pair<P, std::uint64_t>> seen;
  for (const auto& e : f.events->animations) {
    EXPECT_EQ(e.id, id);
    seen.emplace_back(e.phase, e.at_ms);
  }
  // The second Squatting at 1580 comes from the refresh. Idle still falls at 11580, so the refresh
  // did not restart the wait.
  EXPECT_EQ(seen, (std::vector<std::pair<P, std::uint64_t>>{
                      {P::WalkingIn, 0}, {P::RevealingHud, 1400}, {P::Squatting, 1580}, {P::Squatting, 1580},
                      {P::Idle, 11580}}));
  // Three delays for five emitted commands: the refresh arms no timer, and neither does Idle.
  EXPECT_EQ(f.timer->delays(), (std::vector<std::uint64_t>{1400, 180, 10000}));
  EXPECT_EQ(f.timer->armed(), 0u);
  EXPECT_EQ(f.phase(), P::Idle);
  EXPECT_EQ(f.controller.presentation_generation(), generation);
  EXPECT_EQ(f.notices(), (std::vector<std::string>{"shown " + id.to_string()}));
  EXPECT_TRUE(f.events->warnings.empty());
}

// An answer takes effect at once instead of waiting for the rest of the 10 s, and what is left of
// the old chain must not disturb the exit.
TEST(ReminderPanelController, AnAnswerDuringSquattingWalksOutAndTheOldTimerIsStale) {
  ControllerFixture f;
  const support::Uuid id = f.present();
  f.timer->run_next();
  f.timer->run_next();  // squatting; its 10 s timer is armed
  ASSERT_EQ(f.phase(), P::Squatting);

  // The answer must come first: it puts the state into HidingHud, the phase that begin_exit
  // requires.
  ASSERT_TRUE(f.state->respond_to_reminder(id, ReminderResponse::Dismiss));
  ASSERT_TRUE(f.controller.begin_exit(id));
  EXPECT_EQ(f.events->phases().back(), P::HidingHud);
  EXPECT_EQ(f.events->animations.back().at_ms, 1580u);

  // The 10 s timer armed in Squatting may add no phase here; an Idle in the list below would mean
  // it was still obeyed.
  f.timer->run_all();
  EXPECT_EQ(f.events->phases(), (std::vector<P>{P::WalkingIn, P::RevealingHud, P::Squatting, P::HidingHud,
                                                P::WalkingOut}));
  // WalkingOut follows 160 ms after the answer, at 1740, and arms no timer because its end is
  // reported from outside.
  EXPECT_EQ(f.events->animations.back().at_ms, 1580u + 160u);
  EXPECT_EQ(f.phase(), P::WalkingOut);
  EXPECT_EQ(f.timer->armed(), 0u);
}

// Covers the gap between the answer and begin_exit. A timer that fires in it finds a phase it did
// not expect, and must neither emit, arm a successor nor treat this as a failure.
TEST(ReminderPanelController, ATimerThatFiresAfterTheAnswerEndsQuietlyAndTheExitProceeds) {
  ControllerFixture f;
  const support::Uuid id = f.present();
  ASSERT_TRUE(f.state->respond_to_reminder(id, ReminderResponse::Log));
  f.timer->run_next();  // the walkingIn timer: AppState is already in hidingHud
  // The answer alone emits nothing; HidingHud reaches the page only through begin_exit further
  // down.
  EXPECT_EQ(f.events->phases(), (std::vector<P>{P::WalkingIn}));
  EXPECT_EQ(f.phase(), P::HidingHud);
  EXPECT_EQ(f.timer->armed(), 0u);

  ASSERT_TRUE(f.controller.begin_exit(id));
  f.timer->run_all();
  EXPECT_EQ(f.events->phases(), (std::vector<P>{P::WalkingIn, P::HidingHud, P::WalkingOut}));
  EXPECT_TRUE(f.events->warnings.empty());
}

// The common end of a failed presentation of the active reminder.
void expect_failure_path(ControllerFixture& f, const support::Uuid& id, const std::string& text) {
  EXPECT_EQ(f.active(), std::nullopt) << "the reminder is cancelled";
  // The same text has to arrive in two places: kept as the current warning, and emitted exactly
  // once.
  EXPECT_EQ(f.warning(), text);
  EXPECT_EQ(f.events->warnings, (std::vector<std::string>{text}));
  EXPECT_EQ(f.panel->calls().back(), "hide");
  EXPECT_EQ(f.exit->invalidations, 1);
  EXPECT_EQ(f.exit->reconciles, 1);
  EXPECT_EQ(f.notices().back(), "hidden " + id.to_string());
  // The queue is drained before the publisher is checked; one publish in total is expected,
  // wherever the failure began.
  f.queue->run_all();
  EXPECT_EQ(f.publisher->count(), 1);
}

// An exit asked for without an answer is an error that costs the reminder: it is cancelled, not
// left standing in its old phase.
TEST(ReminderPanelController, BeginExitOutsideHidingHudTakesTheFailurePath) {
  struct Case {
    int timers_run;
    std::string phase;
  };
  // No timer leaves the reminder in WalkingIn; three (1400, 180 and 10000 ms) bring it to Idle.
  for (const Case& c : {Case{0, "WalkingIn"}, Case{3, "Idle"}}) {
    ControllerFixture f;
    const support::Uuid id = f.present();
    for (int i = 0; i < c.timers_run; ++i) f.timer->run_next();
    const std::size_t emits = f.events->animations.size();
    auto r = f.controller.begin_exit(id);
    const std::string text = "reminder panel presentation failed: cannot begin reminder exit from phase " + c.phase;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
    // The refused exit sends no animation command of its own.
    EXPECT_EQ(f.events->animations.size(), emits);
    expect_failure_path(f, id, text);
  }
}

// An id that does not match is turned away before the panel is touched. The error lacks the
// "reminder panel presentation failed" prefix, and none of the cancelling steps of
// expect_failure_path take place.
TEST(ReminderPanelController, PresentingAnIdThatIsNotActiveTouchesNothing) {
  const support::Uuid other = support::Uuid::random_v4();
  struct Case {
    bool with_active;
    std::string cause;
  };
  for (const Case& c : {Case{false, "no active reminder"}, Case{true, "reminder ID does not match the active reminder"}}) {
    ControllerFixture g;
    if (c.with_active) g.activate();
    auto r = g.controller.present_reminder(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to read reminder animation state: " + c.cause);
    // "shown" goes out before the state is read, so the refusal has to balance it with "hidden".
    EXPECT_EQ(g.notices(), (std::vector<std::string>{"shown " + other.to_string(), "hidden " + other.to_string()}));
    EXPECT_TRUE(g.panel->calls().empty());
    EXPECT_EQ(g.warning(), "");
    EXPECT_TRUE(g.events->warnings.empty());
    EXPECT_EQ(g.exit->reconciles, 0);
    // The generation stays at its starting value, since no presentation began.
    EXPECT_EQ(g.controller.presentation_generation(), 0u);
  }
}

// Each row lists the panel calls up to and including the failing step, followed by the "hide" of
// the cleanup. Steps after the failing one must not appear.
TEST(ReminderPanelController, APanelStepThatFailsCancelsTheReminderAndStopsThere) {
  struct Case {
    std::string failing;  // fake panel op, or "install"
    std::string message;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {"ensure_created", "failed to create reminder panel: boom", {"ensure_created", "hide"}},
      {"install", "failed to install reminder panel hidden listener: boom", {"ensure_created", "hide"}},
      {"place small", "failed to reposition reminder panel: boom", {"ensure_created", "place small", "hide"}},
      {"show", "failed to show reminder panel: boom", {"ensure_created", "place small", "show", "hide"}},
  };
  for (const Case& c : cases) {
    ControllerFixture f;
    if (c.failing == "install") {
      f.installer->failure = "boom";
    } else {
      f.panel->fail(c.failing, "boom");
    }
    const support::Uuid id = f.activate();
    auto r = f.controller.present_reminder(id);
    const std::string text = "reminder panel presentation failed: " + c.message;
    ASSERT_FALSE(r) << c.failing;
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(f.panel->calls(), c.calls) << c.failing;
    // The first animation command follows a successful show, so none of these failures reaches the
    // page or arms a timer.
    EXPECT_TRUE(f.events->animations.empty());
    EXPECT_EQ(f.timer->armed(), 0u);
    EXPECT_EQ(f.notices().front(), "shown " + id.to_string());
    expect_failure_path(f, id, text);
  }
}

// With WalkingIn the emit fails inside present_reminder and the caller gets the error. With
// Squatting the call has already returned success and the failure arises in a timer, so only the
// cleanup shows it. Both must end the same way.
TEST(ReminderPanelController, AFailedEmitCancelsTheReminderWhetherFirstOrFromATimer) {
  for (P failing : {P::WalkingIn, P::Squatting}) {
    ControllerFixture f;
    f.events->fail_animation_in_phase = failing;
    const support::Uuid id = f.activate();
    auto r = f.controller.present_reminder(id);
    f.timer->run_all();
    const std::string text = "reminder panel presentation failed: failed to emit reminder animation command: page gone";
    if (failing == P::WalkingIn) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), text);
    } else {
      EXPECT_TRUE(r);
      // Squatting is missing because its emit failed; the two phases before it went out normally.
      EXPECT_EQ(f.events->phases(), (std::vector<P>{P::WalkingIn, P::RevealingHud}));
    }
    expect_failure_path(f, id, text);
  }
}

// The warning is only a side channel: when it cannot be emitted, that becomes a report line, and
// the cancellation and the reconciliation still happen.
TEST(ReminderPanelController, AFailureWhileRecordingOrEmittingTheWarningIsReportedAndTheRestGoesOn) {
  ControllerFixture f;
  testkit::ReportCapture report;
  f.events->fail_warning = true;
  f.panel->fail("show", "boom");
  const support::Uuid id = f.activate();
  ASSERT_FALSE(f.controller.present_reminder(id));
  EXPECT_EQ(f.active(), std::nullopt);
  EXPECT_EQ(report.lines(), (std::vector<std::string>{"failed to emit reminder panel warning: main window gone"}));
  EXPECT_EQ(f.exit->reconciles, 1);
}

// The scheduler's presentation of A waits on the main thread while a preview
// replaces A by B: A's late failure must not strand B.
TEST(ReminderPanelController, AFailureForAReminderThatIsNoLongerActiveLeavesTheNewOneAlone) {
  ControllerFixture f;
  const support::Uuid a = f.activate();
  support::Uuid b;
  // The hook runs inside A's show step and completes the whole replacement there. When A's
  // presentation resumes and reads the animation state, it finds B active and fails on the
  // mismatch.
  f.panel->on_next("show", [&] {
    b = f.activate();
    ASSERT_TRUE(f.controller.replace_reminder(a, b));
  });
  auto r = f.controller.present_reminder(a);
  const std::string text =
      "reminder panel presentation failed: failed to read reminder animation state: reminder ID does not match the "
      "active reminder";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text);

  // The late failure is still recorded and emitted as a warning, but the steps that would hit B
  // are left out: no cancel, no hide, no invalidation.
  EXPECT_EQ(f.active(), b);
  EXPECT_EQ(f.panel->count("hide"), 0);
  EXPECT_EQ(f.exit->invalidations, 0);
  EXPECT_EQ(f.warning(), text);
  EXPECT_EQ(f.events->warnings, (std::vector<std::string>{text}));
  EXPECT_EQ(f.notices().back(), "hidden " + a.to_string());
  // B's chain still runs to idle.
  f.timer->run_all();
  EXPECT_EQ(f.events->phases(), (std::vector<P>{P::WalkingIn, P::RevealingHud, P::Squatting, P::Idle}));
  // A got as far as show but never emitted, so each command belongs to B.
  for (const auto& e : f.events->animations) EXPECT_EQ(e.id, b);

  // A queued placement failure of a reminder that has since been replaced.
  ControllerFixture g;
  const support::Uuid c = g.present();
  g.panel->fail("place small", "gone");
  // The failure is returned at once, while its handling waits in the queue. That leaves time for
  // the replacement below to happen first.
  EXPECT_FALSE(g.controller.reposition_if_visible());
  // Placement has to work again, or presenting the new reminder would fail by itself.
  g.panel->unfail("place small");
  const support::Uuid d = g.activate();
  ASSERT_TRUE(g.controller.replace_reminder(c, d));
  ASSERT_EQ(g.queue->jobs.size(), 1u);
  // The queued job was made for the first reminder. Run now, it may record its warning but must
  // leave the new one active and visible.
  g.queue->run_all();
  EXPECT_EQ(g.active(), d);
  EXPECT_EQ(g.warning(), "reminder panel presentation failed: gone");
  EXPECT_EQ(g.exit->invalidations, 0);
  EXPECT_EQ(g.panel->count("hide"), 0);
  g.timer->run_all();
  EXPECT_EQ(g.events->phases().back(), P::Idle);
  EXPECT_EQ(g.events->animations.back().id, d);
}

// Each command is paired with whether it belongs to B, so a leftover timer of A would show up as a
// further "false" entry or as a B phase out of order.
TEST(ReminderPanelController, ReplacingMakesEveryPendingTimerStale) {
  ControllerFixture f;
  const support::Uuid a = f.present();
  f.timer->run_next();  // revealingHud; the 180 ms timer of A is pending
  const support::Uuid b = f.activate();
  ASSERT_TRUE(f.controller.replace_reminder(a, b));
  // The panel stays up during a replacement; only the notices change hands, "hidden" for A and
  // then "shown" for B.
  EXPECT_EQ(f.panel->count("hide"), 0);
  f.timer->run_all();
  std::vector<std::pair<P, bool>> seen;
  for (const auto& e : f.events->animations) seen.emplace_back(e.phase, e.id == b);
  EXPECT_EQ(seen, (std::vector<std::pair<P, bool>>{{P::WalkingIn, false},
                                                   {P::RevealingHud, false},
                                                   {P::WalkingIn, true},
                                                   {P::RevealingHud, true},
                                                   {P::Squatting, true},
                                                   {P::Idle, true}}));
  EXPECT_EQ(f.notices(), (std::vector<std::string>{"shown " + a.to_string(), "hidden " + a.to_string(),
                                                   "shown " + b.to_string()}));
}

// Walks a presented reminder to walkingOut.
support::Uuid walked_out(ControllerFixture& f) {
  const support::Uuid id = f.present();
  f.timer->run_all();
  // EXPECT is used because the ASSERT macros return without a value, which a function returning a
  // Uuid does not allow.
  EXPECT_TRUE(f.state->respond_to_reminder(id, ReminderResponse::Dismiss));
  EXPECT_TRUE(f.controller.begin_exit(id));
  f.timer->run_all();
  EXPECT_EQ(f.phase(), P::WalkingOut);
  return id;
}

TEST(ReminderPanelController, TheEndOfTheWalkOutFinishesTheReminder) {
  ControllerFixture f;
  const support::Uuid id = walked_out(f);
  // Forgets the calls of the presentation, so that only those caused by the hidden report are
  // compared.
  f.panel->clear();
  const std::uint64_t generation = f.controller.presentation_generation();
  testpanel::FakeReconciler given;
  ASSERT_TRUE(f.controller.panel_hidden_with_reconciler(id, given));
  EXPECT_EQ(f.panel->calls(), (std::vector<std::string>{"hide"}));
  EXPECT_EQ(f.active(), std::nullopt);
  EXPECT_EQ(given.invalidations, 1);
  EXPECT_EQ(f.exit->invalidations, 0) << "the reconciler passed in is used";
  EXPECT_EQ(given.reconciles, 0) << "the caller asks for the reconciliation";
  // Finishing raises the generation by exactly one, whereas a refresh leaves it alone.
  EXPECT_EQ(f.controller.presentation_generation(), generation + 1);
  EXPECT_EQ(f.notices().back(), "hidden " + id.to_string());
  f.queue->run_all();
  EXPECT_EQ(f.publisher->count(), 1);

  // The same report again is refused.
  auto again = f.controller.panel_hidden_with_reconciler(id, given);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "invalid reminder-panel-hidden event: no active reminder");
}

// A report is accepted only for the active reminder and only in a phase that allows hiding. Idle
// with the right id and a random id are both refused, and a refusal cancels nothing, unlike a
// begin_exit in the wrong phase.
TEST(ReminderPanelController, AHiddenReportForTheWrongPhaseOrIdChangesNothing) {
  struct Case {
    bool other_id;
    std::string cause;
  };
  for (const Case& c : {Case{false, "cannot hide reminder panel from phase Idle"},
                        Case{true, "reminder ID does not match the active reminder"}}) {
    ControllerFixture f;
    const support::Uuid id = f.present();
    f.timer->run_all();  // idle
    f.panel->clear();
    testpanel::FakeReconciler given;
    auto r = f.controller.panel_hidden_with_reconciler(c.other_id ? support::Uuid::random_v4() : id, given);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid reminder-panel-hidden event: " + c.cause);
    EXPECT_TRUE(f.panel->calls().empty());
    EXPECT_EQ(f.active(), id);
    EXPECT_EQ(f.phase(), P::Idle);
    EXPECT_EQ(given.invalidations, 0);
    // With no job queued, nothing can be published or cancelled later either.
    EXPECT_TRUE(f.queue->jobs.empty());
  }
}

// The report itself was valid, so the caller sees success although hiding failed; the failure
// shows in the warning and in the cancelled reminder.
TEST(ReminderPanelController, APanelThatCannotBeHiddenAfterTheWalkOutCancelsTheReminderAndReportsSuccess) {
  ControllerFixture f;
  const support::Uuid id = walked_out(f);
  f.panel->fail("hide", "stuck");
  testpanel::FakeReconciler given;
  ASSERT_TRUE(f.controller.panel_hidden_with_reconciler(id, given));
  EXPECT_EQ(f.active(), std::nullopt);
  EXPECT_EQ(f.warning(), "reminder panel presentation failed: failed to hide reminder panel: stuck");
  EXPECT_EQ(f.exit->reconciles, 1);
  // The cleanup goes through the controller's own reconciler. The one passed in is untouched, so
  // it may be invalidated only after the panel has been hidden.
  EXPECT_EQ(given.invalidations, 0);
}

// Having nothing to refresh or place counts as success, so callers need not ask first whether a
// reminder is active.
TEST(ReminderPanelController, RefreshAndRepositionWithoutAReminderDoNothing) {
  ControllerFixture f;
  EXPECT_TRUE(f.controller.refresh_if_visible());
  EXPECT_TRUE(f.controller.reposition_if_visible());
  EXPECT_TRUE(f.panel->calls().empty());
  EXPECT_TRUE(f.events->animations.empty());
  EXPECT_TRUE(f.queue->jobs.empty());
}

TEST(ReminderPanelController, RepositionPlacesOnlyAndRefreshAlsoResendsAtTheCurrentSize) {
  ControllerFixture f;
  f.present();
  f.timer->run_next();
  f.panel->clear();
  domain::Settings big = testcore::active_settings();
  big.character_size = domain::CharacterSize::Big;
  // The size changes after the panel was placed as small; both calls below must pick up the new
  // setting instead of the one from the presentation.
  ASSERT_TRUE(f.state->save_settings(big));

  ASSERT_TRUE(f.controller.reposition_if_visible());
  // Still the two commands from before (WalkingIn and RevealingHud): repositioning emits nothing.
  EXPECT_EQ(f.events->animations.size(), 2u);
  ASSERT_TRUE(f.controller.refresh_if_visible());
  EXPECT_EQ(f.panel->calls(), (std::vector<std::string>{"place big", "place big"}));
  EXPECT_EQ(f.events->phases(), (std::vector<P>{P::WalkingIn, P::RevealingHud, P::RevealingHud}));
  EXPECT_EQ(f.controller.presentation_generation(), 1u);
  // This is the 180 ms timer armed on entering RevealingHud; the refresh neither replaced it nor
  // added another.
  EXPECT_EQ(f.timer->armed(), 1u);
}

// Both calls return the bare panel error at once and queue the cancellation. The usual failure
// prefix appears only in the warning that the queued job records.
TEST(ReminderPanelController, ARefreshBeforeThePanelExistsFailsNowAndCancelsLater) {
  for (bool refresh : {true, false}) {
    ControllerFixture f;
    const support::Uuid id = f.activate();  // active, but never presented
    f.panel->fail("place small", "reminder panel has not been created");
    auto r = refresh ? f.controller.refresh_if_visible() : f.controller.reposition_if_visible();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "reminder panel has not been created");
    EXPECT_EQ(f.active(), id) << "nothing is handled inline";
    EXPECT_EQ(f.queue->jobs.size(), 1u);
    f.queue->run_all();
    EXPECT_EQ(f.active(), std::nullopt);
    EXPECT_EQ(f.warning(), "reminder panel presentation failed: reminder panel has not been created");
    EXPECT_EQ(f.events->warnings.size(), 1u);
    EXPECT_EQ(f.exit->reconciles, 1);
  }
}

TEST(ReminderPanelController, ABrokenStateIsReportedByEveryReadingOperation) {
  ControllerFixture f;
  testkit::ReportCapture report;
  // The clock throws while snapshot() is at work on the state, which leaves the lock poisoned, so
  // later reads fail too. This has to happen before the controller calls below.
  f.clock->throw_once();
  (void)f.state->snapshot();  // breaks the state lock
  EXPECT_EQ(f.controller.refresh_if_visible().error(),
            "failed to inspect reminder visibility: application state lock is poisoned");
  EXPECT_EQ(f.controller.reposition_if_visible().error(),
            "failed to inspect reminder visibility: application state lock is poisoned");
  testpanel::FakeReconciler given;
  EXPECT_EQ(f.controller.panel_hidden_with_reconciler(support::Uuid::random_v4(), given).error(),
            "invalid reminder-panel-hidden event: application state lock is poisoned");
}

// On the main thread five operations are refused with the same error and without side effects.
// Repositioning is the exception and still succeeds there.
TEST(ReminderPanelController, OperationsThatTakeThePresentationLockRefuseTheMainThread) {
  ControllerFixture f;
  const support::Uuid id = f.present();
  f.on_main = true;
  testpanel::FakeReconciler given;
  const std::vector<Status> refused{f.controller.present_reminder(id), f.controller.replace_reminder(id, id),
                                    f.controller.begin_exit(id), f.controller.panel_hidden_with_reconciler(id, given),
                                    f.controller.refresh_if_visible()};
  for (const Status& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kControllerOnMainThread);
  }
  EXPECT_TRUE(f.controller.reposition_if_visible());
  EXPECT_EQ(f.active(), id);
  // The one notice is the "shown" from the presentation before the switch to the main thread.
  EXPECT_EQ(f.notices().size(), 1u);
}

// The sink's callers look at no result, so each failure has to become a report line with a prefix
// naming the operation.
TEST(ReminderPanelController, TheSchedulerSinkReportsFailuresAsOneLineEach) {
  ControllerFixture f;
  testkit::ReportCapture report;
  auto sink = f.controller.presentation_sink();
  const support::Uuid id = support::Uuid::random_v4();
  sink->present_reminder(id);
  f.activate();
  f.panel->fail("place small", "no screen");
  // The cancellation caused by this failure stays in the queue, which is not run here. The
  // reminder is therefore still active for the refresh, which fails on the same placement.
  sink->reposition_if_visible();
  sink->refresh_if_visible();
  EXPECT_EQ(report.lines(), (std::vector<std::string>{
                                "failed to present due reminder: failed to read reminder animation state: no active "
                                "reminder",
                                "failed to reposition visible reminder: no screen",
                                "failed to refresh visible reminder: no screen"}));
}

// The phases without a delay are those that no timer ends: Idle lasts until an answer, WalkingOut
// until the hidden report, and Hidden has nothing to follow.
TEST(ReminderPanelController, PhaseDelays) {
  const std::vector<std::pair<P, std::optional<std::uint64_t>>> table{
      {P::Hidden, std::nullopt},  {P::WalkingIn, 1400}, {P::RevealingHud, 180},       {P::Squatting, 10000},
      {P::Idle, std::nullopt},    {P::HidingHud, 160},  {P::WalkingOut, std::nullopt}};
  for (const auto& [phase, delay] : table) EXPECT_EQ(phase_delay_ms(phase), delay) << static_cast<int>(phase);
}

}  // namespace
}  // namespace tovarindle::platform
