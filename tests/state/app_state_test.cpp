/*
 * Drives AppState with a fake clock and a real repository in a temporary folder, and checks its
 * answers, its saved files and its error texts together. Tests set the clock, ask for a plan, and
 * pass the planned deadline back to the due check, which may create a reminder; its id then goes
 * through the phase and answer calls. Write failures are provoked by putting a folder where the
 * repository wants its temporary file. After such a failure the state in memory must be what it
 * was before. One test breaks the lock on purpose, and the last one runs threads against each
 * other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "state/app_state.hpp"
#include "state/core_fakes.hpp"

namespace tovarindle::state {
namespace {

namespace fs = std::filesystem;
using reminder::ReminderPhase;
using reminder::ReminderResponse;
using testcore::StateFixture;
using testcore::wall;

// 2024-05-06 is a Monday.
StateFixture berlin_monday(int h = 10, int m = 30) { return StateFixture(testcore::zone("Europe/Berlin"), wall(2024, 5, 6, h, m)); }

// Turns a wall time in the fixture's zone into Unix milliseconds, so expected values follow the
// zone's rules and need no hard-coded numbers.
std::int64_t ms_at(const StateFixture& f, support::LocalTime t) {
  return support::to_unix_ms(testcore::at(*f.clock->zone(), t).instant);
}

TEST(AppState, ReminderTransitionsFollowThePhaseTable) {
  auto f = berlin_monday();
  auto& s = *f.state;
  EXPECT_EQ(s.advance_reminder_from(support::Uuid::random_v4(), ReminderPhase::WalkingIn).error().message(),
            "no active reminder");
  // A preview needs no planned slot, which makes it the short way to get an active reminder.
  auto preview = s.replace_with_preview().value();
  const support::Uuid id = preview.new_id;
  EXPECT_FALSE(preview.previous_id);
  // With a reminder active the same kind of call fails for another reason: the id is checked, and
  // a stranger's id moves nothing.
  EXPECT_EQ(s.advance_reminder_from(support::Uuid::random_v4(), ReminderPhase::WalkingIn).error().message(),
            "reminder ID does not match the active reminder");

  for (ReminderPhase from : {ReminderPhase::WalkingIn, ReminderPhase::RevealingHud, ReminderPhase::Squatting}) {
    auto cmd = s.advance_reminder_from(id, from);
    ASSERT_TRUE(cmd) << cmd.error().chain();
    // The expected phase is the next enumerator, so the order of ReminderPhase matters here:
    // WalkingIn, RevealingHud, Squatting, Idle.
    EXPECT_EQ(cmd->phase, static_cast<ReminderPhase>(static_cast<int>(from) + 1));
    // The command that enters Squatting carries 10 cycles, the others 0.
    EXPECT_EQ(cmd->squat_cycles, cmd->phase == ReminderPhase::Squatting ? 10 : 0);
    EXPECT_TRUE(cmd->preview);
  }
  // Idle waits for the user: advancing is refused, and the answer below is what moves the reminder
  // on to HidingHud.
  EXPECT_EQ(s.advance_reminder_from(id, ReminderPhase::Idle).error().message(),
            "cannot advance reminder from phase Idle");
  EXPECT_EQ(s.complete_panel_hidden(id).error().message(), "cannot hide reminder panel from phase Idle");

  // Logging a preview has its own outcome and adds no entry. The reminder stays visible because
  // the closing animation still has to run.
  auto answered = s.respond_to_reminder(id, ReminderResponse::Log);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->outcome, ReminderResponseOutcome::PreviewLogged);
  EXPECT_TRUE(answered->snapshot.logs.empty());
  EXPECT_TRUE(answered->snapshot.reminder_visible);
  EXPECT_EQ(s.current_reminder_animation_command().value()->phase, ReminderPhase::HidingHud);
  // A second answer is an ordinary result and not an error, so a double click does no harm.
  EXPECT_EQ(s.respond_to_reminder(id, ReminderResponse::Dismiss)->outcome, ReminderResponseOutcome::AlreadyResponded);

  // The caller names the phase it believes is current. A late signal from an earlier animation is
  // thus refused and does not push the reminder a step too far.
  EXPECT_EQ(s.advance_reminder_from(id, ReminderPhase::Squatting).error().message(),
            "reminder phase mismatch: expected Squatting, found HidingHud");
  EXPECT_EQ(s.validate_panel_hidden(id).error().message(), "cannot hide reminder panel from phase HidingHud");
  EXPECT_EQ(s.complete_panel_hidden(id).error().message(), "cannot hide reminder panel from phase HidingHud");
  EXPECT_TRUE(s.active_reminder_id().value());  // the reminder stays

  ASSERT_TRUE(s.advance_reminder_from(id, ReminderPhase::HidingHud));
  EXPECT_EQ(s.respond_to_reminder(id, ReminderResponse::Log)->outcome, ReminderResponseOutcome::AlreadyResponded);
  // WalkingOut is the last phase; it ends through complete_panel_hidden and not by advancing.
  EXPECT_EQ(s.advance_reminder_from(id, ReminderPhase::WalkingOut).error().message(),
            "cannot advance reminder from phase WalkingOut");
  // Validating leaves the reminder in place, which is why completing still succeeds right after
  // it.
  ASSERT_TRUE(s.validate_panel_hidden(id));
  auto hidden = s.complete_panel_hidden(id);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->reminder_visible);
  EXPECT_EQ(s.active_reminder_id().value(), std::nullopt);
  EXPECT_FALSE(s.current_reminder_animation_command().value());
  EXPECT_EQ(s.respond_to_reminder(id, ReminderResponse::Log).error().text(), "no active reminder");
}

TEST(AppState, AnswersLogDismissAndSurviveAFailedWrite) {
  auto f = berlin_monday();
  auto& s = *f.state;
  const support::Uuid first = s.replace_with_preview()->new_id;
  auto replaced = s.replace_with_preview().value();
  EXPECT_EQ(replaced.previous_id, first);
  ASSERT_TRUE(s.cancel_reminder(replaced.new_id));

  // A real reminder: advance the clock to a slot and let the due check create it.
  f.clock->set_wall(wall(2024, 5, 6, 10, 59));
  auto plan = s.scheduler_reconcile_plan().value();
  ASSERT_TRUE(plan);
  // One second late is inside the five-second tolerance, so the reminder is shown and not counted
  // as missed.
  f.clock->set(plan->deadline.instant + std::chrono::seconds(1));
  auto due = s.scheduler_process_due_reminder(plan->deadline).value();
  ASSERT_EQ(due.kind, DueReminderOutcome::Kind::Present);
  const support::Uuid id = *due.reminder_id;
  EXPECT_TRUE(s.reminder_animation_command(id).value().preview == false);

  // A folder under the temporary file's name makes the write fail with an I/O error. Removing it
  // further down lets the same answer go through.
  fs::create_directory(f.dir / "logs.json.tmp");
  auto failed = s.respond_to_reminder(id, ReminderResponse::Log);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().repository());
  EXPECT_EQ(failed.error().repository()->kind(), repository::RepositoryError::Kind::Io);
  // The failed write must not use up the answer: the phase is unchanged, so the user can try
  // again.
  EXPECT_EQ(s.current_reminder_animation_command().value()->phase, ReminderPhase::WalkingIn);
  fs::remove(f.dir / "logs.json.tmp");

  // The reminder is still in WalkingIn, so an answer does not have to wait for Idle.
  auto logged = s.respond_to_reminder(id, ReminderResponse::Log);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->outcome, ReminderResponseOutcome::Logged);
  ASSERT_EQ(logged->snapshot.logs.size(), 1u);
  EXPECT_EQ(logged->snapshot.logs[0].source, domain::SquatLogSource::Reminder);
  EXPECT_EQ(logged->snapshot.today_snack_count, 1u);
  // Repeating the answer must not add a second entry, as the log count on the next line confirms.
  EXPECT_EQ(s.respond_to_reminder(id, ReminderResponse::Log)->outcome, ReminderResponseOutcome::AlreadyResponded);
  EXPECT_EQ(s.snapshot()->logs.size(), 1u);

  // A preview also replaces a real reminder that is still on its way out; from then on the old id
  // no longer matches.
  const support::Uuid other = s.replace_with_preview()->new_id;
  EXPECT_EQ(s.respond_to_reminder(other, ReminderResponse::Dismiss)->outcome, ReminderResponseOutcome::Dismissed);
  EXPECT_EQ(s.respond_to_reminder(id, ReminderResponse::Dismiss).error().text(),
            "reminder ID does not match the active reminder");
}

TEST(AppState, DueCheckAppliesTheFiveSecondRule) {
  using Kind = DueReminderOutcome::Kind;
  // The offset late is added to the planned deadline to give the time at which the due check runs.
  struct Case {
    std::chrono::nanoseconds late;
    Kind expected;
  };
  // Both ends of the window count as on time: 0 s and exactly 5 s are shown. One nanosecond more
  // is missed, so the delay must not be rounded to seconds or milliseconds before it is compared.
  for (const Case& c : {Case{-std::chrono::milliseconds(1), Kind::NotYetDue}, Case{std::chrono::seconds(0), Kind::Present},
                        Case{std::chrono::seconds(5), Kind::Present},
                        Case{std::chrono::milliseconds(5001), Kind::Missed},
                        Case{std::chrono::seconds(5) + std::chrono::nanoseconds(1), Kind::Missed}}) {
    // Each case needs a fresh state, since a reminder shown in one would make the next report
    // AlreadyActive.
    auto f = berlin_monday();
    auto plan = f.state->scheduler_reconcile_plan().value();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->kind, SchedulePlanKind::Reminder);
    EXPECT_EQ(plan->deadline.local(), wall(2024, 5, 6, 11, 0));
    f.clock->set(plan->deadline.instant + c.late);
    EXPECT_EQ(f.state->scheduler_process_due_reminder(plan->deadline)->kind, c.expected) << c.late.count();
  }

  auto f = berlin_monday();
  auto plan = *f.state->scheduler_reconcile_plan().value();
  f.clock->set(plan.deadline.instant);
  support::LocalDateTime other = plan.deadline;
  // This deadline lies an hour ahead of the clock, yet the result is NotPlanned and not NotYetDue.
  // Whether the slot is the planned one is therefore decided before the time is looked at.
  other.instant += std::chrono::hours(1);
  EXPECT_EQ(f.state->scheduler_process_due_reminder(other)->kind, Kind::NotPlanned);
  // A reminder already on screen, even a preview, is not replaced by a slot that falls due.
  f.state->replace_with_preview();
  EXPECT_EQ(f.state->scheduler_process_due_reminder(plan.deadline)->kind, Kind::AlreadyActive);

  // A pause or settings saved after the plan make the armed slot no longer planned.
  for (bool pause : {true, false}) {
    auto g = berlin_monday();
    auto p = *g.state->scheduler_reconcile_plan().value();
    if (pause) {
      ASSERT_TRUE(g.state->pause_until_tomorrow());
    } else {
      domain::Settings off = testcore::active_settings();
      // Without finished onboarding nothing is scheduled, so saving this drops the planned slot.
      off.onboarding_completed = false;
      ASSERT_TRUE(g.state->save_settings(off));
    }
    g.clock->set(p.deadline.instant);
    EXPECT_EQ(g.state->scheduler_process_due_reminder(p.deadline)->kind, Kind::NotPlanned) << pause;
  }
  EXPECT_EQ(f.state->active_reminder_id().value(), f.state->current_reminder_animation_command().value()->reminder_id);
}

TEST(AppState, PauseUntilTomorrowEndsAtTheFirstMinuteOfTheNextDay) {
  // The zone and the local time of the pause, with the local time at which it has to end.
  struct Case {
    const char* zone;
    support::LocalTime now;
    support::LocalTime end;
  };
  // America/Havana skips midnight on 2024-03-10 and repeats it on 2024-11-03.
  for (const Case& c : {Case{"Europe/Berlin", wall(2024, 5, 6, 23, 30), wall(2024, 5, 7, 0, 0)},
                        Case{"America/Havana", wall(2024, 3, 9, 12, 0), wall(2024, 3, 10, 1, 0)},
                        Case{"America/Havana", wall(2024, 11, 2, 12, 0), wall(2024, 11, 3, 0, 0)}}) {
    StateFixture f(testcore::zone(c.zone), c.now);
    auto paused = f.state->pause_until_tomorrow();
    ASSERT_TRUE(paused) << paused.error().chain();
    EXPECT_EQ(paused->paused_until_ms, ms_at(f, c.end)) << c.zone;
    EXPECT_EQ(paused->next_reminder_ms, std::nullopt);
    // The whole text is compared, so key order, indentation and the missing final newline are part
    // of the file format.
    EXPECT_EQ(f.dir.read("scheduler.json"),
              "{\n  \"schemaVersion\": 1,\n  \"pausedUntilMs\": " + std::to_string(ms_at(f, c.end)) + "\n}");
    auto plan = f.state->scheduler_reconcile_plan().value();
    ASSERT_TRUE(plan);
    // While paused, the plan is a timer for the end of the pause, so the scheduler wakes then and
    // can plan reminders again.
    EXPECT_EQ(plan->kind, SchedulePlanKind::PauseEnd);
    EXPECT_EQ(support::to_unix_ms(plan->deadline.instant), ms_at(f, c.end));
  }
  // At the end of the pause the next operation clears it and plans again.
  StateFixture f(testcore::zone("America/Havana"), wall(2024, 11, 2, 12, 0));
  ASSERT_TRUE(f.state->pause_until_tomorrow());
  // Exactly at its end the pause already counts as over.
  f.clock->set_wall(wall(2024, 11, 3, 0, 0));
  auto snap = f.state->snapshot().value();
  EXPECT_EQ(snap.paused_until_ms, std::nullopt);
  EXPECT_TRUE(snap.next_reminder_ms);
  EXPECT_EQ(f.dir.read("scheduler.json"), "{\n  \"schemaVersion\": 1,\n  \"pausedUntilMs\": null\n}");
}

TEST(AppState, PauseDismissesAnUnansweredReminderAndResumeAlwaysWrites) {
  auto f = berlin_monday();
  auto& s = *f.state;
  // Two advances bring the preview to Squatting, so the pause meets a reminder nobody has
  // answered.
  const support::Uuid id = s.replace_with_preview()->new_id;
  s.advance_reminder_from(id, ReminderPhase::WalkingIn);
  s.advance_reminder_from(id, ReminderPhase::RevealingHud);
  auto paused = s.pause_until_tomorrow().value();
  // The pause answers the reminder as a dismissal: nothing is logged, and the panel stays visible
  // while it moves to HidingHud.
  EXPECT_TRUE(paused.reminder_visible);
  EXPECT_TRUE(paused.logs.empty());
  EXPECT_EQ(s.current_reminder_animation_command().value()->phase, ReminderPhase::HidingHud);
  EXPECT_EQ(s.respond_to_reminder(id, ReminderResponse::Log)->outcome, ReminderResponseOutcome::AlreadyResponded);
  s.advance_reminder_from(id, ReminderPhase::HidingHud);
  // This reminder was already answered, so a second pause leaves its phase alone and does not send
  // it back to HidingHud.
  ASSERT_TRUE(s.pause_until_tomorrow());
  EXPECT_EQ(s.current_reminder_animation_command().value()->phase, ReminderPhase::WalkingOut);

  auto resumed = s.resume_reminders().value();
  EXPECT_EQ(resumed.paused_until_ms, std::nullopt);
  // The clock still shows 10:30, so the slot at 11:00 is planned again.
  EXPECT_EQ(resumed.next_reminder_ms, ms_at(f, wall(2024, 5, 6, 11, 0)));
  // Deleting the file first shows that resume writes even when nothing in memory has changed.
  fs::remove(f.dir / "scheduler.json");
  ASSERT_TRUE(s.resume_reminders());  // not paused: still written
  EXPECT_EQ(f.dir.read("scheduler.json"), "{\n  \"schemaVersion\": 1,\n  \"pausedUntilMs\": null\n}");

  fs::create_directory(f.dir / "scheduler.json.tmp");
  EXPECT_EQ(s.pause_until_tomorrow().error().message(), "failed to save pause state");
  EXPECT_EQ(s.resume_reminders().error().message(), "failed to clear pause state");
  // The failed pause must not stay in memory, or the screen would show a pause that is gone after
  // a restart.
  EXPECT_EQ(s.snapshot()->paused_until_ms, std::nullopt);
}

TEST(AppState, CreationClearsAnExpiredPauseAndCollectsResetWarnings) {
  testkit::TempDir dir;
  auto z = testcore::zone("Europe/Berlin");
  auto clock = std::make_shared<testcore::FakeClock>(z);
  clock->set_wall(wall(2024, 5, 6, 10, 30));
  dir.write("settings.json", testcore::pretty(testcore::active_settings()));
  // A pause until 1000 ms after the Unix epoch is long over by the fake clock, so creation has to
  // clear it, and does so without a warning.
  dir.write("scheduler.json", "{\"schemaVersion\":1,\"pausedUntilMs\":1000}");
  auto created = AppState::create("v", std::make_unique<repository::LocalRepository>(dir.path()), clock);
  ASSERT_TRUE(created);
  auto snap = (*created)->snapshot().value();
  EXPECT_EQ(snap.paused_until_ms, std::nullopt);
  EXPECT_TRUE(snap.next_reminder_ms);
  EXPECT_EQ(snap.warning, std::nullopt);
  EXPECT_EQ(dir.read("scheduler.json"), "{\n  \"schemaVersion\": 1,\n  \"pausedUntilMs\": null\n}");

  // Damaged logs and settings, and a pause whose clearing cannot be written.
  testkit::TempDir bad;
  // Three separate troubles: settings without their fields, logs that are not complete JSON, and a
  // folder that blocks the rewrite of scheduler.json. None of them may stop the creation.
  bad.write("settings.json", "{\"schemaVersion\":2}");
  bad.write("logs.json", "[");
  bad.write("scheduler.json", "{\"schemaVersion\":1,\"pausedUntilMs\":1000}");
  fs::create_directory(bad / "scheduler.json.tmp");
  auto damaged = AppState::create("v", std::make_unique<repository::LocalRepository>(bad.path()), clock);
  ASSERT_TRUE(damaged);
  const std::string warning = *(*damaged)->snapshot()->warning;
  // Splits the warning at its newlines. The last line has none after it, so it is added once the
  // loop is done.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t pos = 0, nl;
    while ((nl = warning.find('\n', pos)) != std::string::npos) out.push_back(warning.substr(pos, nl - pos)), pos = nl + 1;
    out.push_back(warning.substr(pos));
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << warning;
  // rfind with position 0 can match just at the start, so a result of 0 means the line begins with
  // this text. The order of the lines is fixed as well: settings, logs, scheduler.
  EXPECT_EQ(lines[0].rfind("settings.json was invalid and has been reset to defaults: missing field", 0), 0u);
  EXPECT_EQ(lines[1].rfind("logs.json was invalid and has been reset to defaults: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("failed to clear expired pause from scheduler.json: repository I/O failed: ", 0), 0u);
  // The expired pause is gone from memory even though the file could not be rewritten.
  EXPECT_EQ((*damaged)->snapshot()->paused_until_ms, std::nullopt);

  fs::remove_all(bad / "logs.json");
  // A folder in place of the file makes the read itself fail. Invalid content is reset to
  // defaults, but an I/O error stops the creation, so logs that may still be intact are not
  // overwritten.
  fs::create_directory(bad / "logs.json");
  auto failed = AppState::create("v", std::make_unique<repository::LocalRepository>(bad.path()), clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to load application state");
  EXPECT_EQ(failed.error().chain().rfind("failed to load application state: repository I/O failed: ", 0), 0u);
}

TEST(AppState, WarningsMergeLineByLine) {
  std::optional<std::string> w;
  append_warning(w, "");
  // Blank lines are dropped, and a warning with nothing left in it stays nullopt and does not
  // become an empty string.
  append_warning(w, "\n\r\n");
  EXPECT_EQ(w, std::nullopt);
  // Traced: this gives a and b, the next call adds nothing, and of c, c, a just one c is new. A
  // lone carriage return does not end a line, so x\ry goes in as a single one.
  append_warning(w, "a\r\nb\n");
  append_warning(w, "b");
  append_warning(w, "c\nc\na");
  append_warning(w, "x\ry");
  EXPECT_EQ(w, "a\nb\nc\nx\ry");

  auto f = berlin_monday();
  ASSERT_TRUE(f.state->record_application_warning("disk full"));
  ASSERT_TRUE(f.state->record_application_warning("disk full"));
  // Lines are compared one by one, so of this text just the second is added.
  ASSERT_TRUE(f.state->record_application_warning("disk full\nnetwork down"));
  EXPECT_EQ(f.state->snapshot()->warning, "disk full\nnetwork down");
}

TEST(AppState, AWithdrawnWarningLeavesOnlyTheOtherLines) {
  struct Case {
    std::optional<std::string> warning;
    std::string withdrawn;
    std::optional<std::string> left;
    bool changed;
  };
  // Several lines can be withdrawn at once and in another order than they were recorded. When none
  // remain the warning becomes nullopt, and the result tells whether anything was removed.
  const std::vector<Case> cases = {
      {std::nullopt, "a", std::nullopt, false},
      {"a", "a", std::nullopt, true},
      {"a\nb\nc", "b", "a\nc", true},
      {"a\nb", "b\r\na\n", std::nullopt, true},
      {"a\nb", "ab", "a\nb", false},      // whole lines only
      {"a\nb", "", "a\nb", false},
      {"x\ry\nz", "x", "x\ry\nz", false},  // a lone carriage return stays part of its line
  };
  for (const auto& c : cases) {
    // Works on a copy, because remove_warning edits its argument in place and the cases are const.
    auto w = c.warning;
    EXPECT_EQ(remove_warning(w, c.withdrawn), c.changed) << c.withdrawn;
    EXPECT_EQ(w, c.left) << c.withdrawn;
  }

  // Withdrawn, the line can be recorded again; the other warnings stay in their order.
  auto f = berlin_monday();
  ASSERT_TRUE(f.state->record_application_warning("disk full\nno status area\nnetwork down"));
  EXPECT_EQ(f.state->withdraw_application_warning("no status area"), true);
  EXPECT_EQ(f.state->snapshot()->warning, "disk full\nnetwork down");
  // Withdrawing an absent line is not an error; it reports false.
  EXPECT_EQ(f.state->withdraw_application_warning("no status area"), false);
  ASSERT_TRUE(f.state->record_application_warning("no status area"));
  // A line recorded again goes to the end and does not return to its old place.
  EXPECT_EQ(f.state->snapshot()->warning, "disk full\nnetwork down\nno status area");
}

TEST(AppState, SnapshotCountsTheLocalDayAndHidesAPassedPause) {
  // 00:10 in Tokyo is the previous day in UTC; the entry counts for the local day.
  StateFixture f(testcore::zone("Asia/Tokyo"), wall(2024, 5, 7, 0, 10));
  auto logged = f.state->log_squats(domain::SquatLogSource::Manual).value();
  ASSERT_EQ(logged.logs.size(), 1u);
  EXPECT_EQ(logged.logs[0].local_date, "2024-05-07");
  EXPECT_EQ(logged.today_snack_count, 1u);
  EXPECT_EQ(logged.app_version, "1.2.3");
  f.clock->set_wall(wall(2024, 5, 8, 9, 0));
  auto later = f.state->log_squats(domain::SquatLogSource::Manual).value();
  // The count starts again with the new local day, while the lifetime total keeps both entries of
  // ten squats.
  EXPECT_EQ(later.today_snack_count, 1u);
  EXPECT_EQ(later.lifetime_squat_total, 20u);

  ASSERT_TRUE(f.state->pause_until_tomorrow());
  // The pause set on the 8th ends at midnight, one second before this.
  f.clock->set_wall(wall(2024, 5, 9, 0, 0, 1));
  // Publishing for the dashboard hides the ended pause without writing. The file therefore still
  // holds the old number, unlike after a call to snapshot, which clears it on disk.
  auto publication = f.state->current_dashboard_publication().value();
  EXPECT_EQ(publication.snapshot.paused_until_ms, std::nullopt);  // passed, not yet cleared
  EXPECT_EQ(publication.local_date, "2024-05-09");
  EXPECT_EQ(f.dir.read("scheduler.json").find("\"pausedUntilMs\": null"), std::string::npos);

  fs::create_directory(f.dir / "logs.json.tmp");
  auto failed = f.state->log_squats(domain::SquatLogSource::Manual);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to append squat log");
  // Both earlier entries are there and the failed one is not, so an entry joins the list in memory
  // just when it has been saved.
  EXPECT_EQ(f.state->snapshot()->logs.size(), 2u);
}

TEST(AppState, SaveSettingsValidatesFirstAndReplans) {
  auto f = berlin_monday();
  domain::Settings bad = testcore::active_settings();
  bad.interval_minutes = 30;
  auto rejected = f.state->save_settings(bad);
  // The chain is the bare message, without the text used for failed saves: invalid settings are
  // refused before a write is tried.
  EXPECT_EQ(rejected.error().chain(), "intervalMinutes must be 45 or 60");
  domain::Settings off = testcore::active_settings();
  off.onboarding_completed = false;
  auto saved = f.state->save_settings(off).value();
  EXPECT_EQ(saved.settings, off);
  EXPECT_EQ(saved.next_reminder_ms, std::nullopt);
  EXPECT_EQ(f.dir.read("settings.json"), testcore::pretty(off));
  // Saving replans at once: with scheduling off there is neither a next reminder nor a plan.
  EXPECT_EQ(f.state->scheduler_reconcile_plan().value(), std::nullopt);

  fs::create_directory(f.dir / "settings.json.tmp");
  auto failed = f.state->save_settings(testcore::active_settings());
  EXPECT_EQ(failed.error().message(), "failed to save settings");
  // After the failed write the settings in memory are still the ones last saved.
  EXPECT_EQ(f.state->snapshot()->settings, off);
}

TEST(AppState, AnUnexpectedFaultBreaksTheLockForGood) {
  auto f = berlin_monday();
  // The clock throws once, in the middle of an operation. The later calls fail too although the
  // clock works again, because a state that may be half changed is not used any more.
  f.clock->throw_once();
  auto broken = f.state->snapshot();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "application state lock is poisoned");
  EXPECT_EQ(f.state->record_application_warning("x").error().message(), "application state lock is poisoned");
  EXPECT_EQ(f.state->withdraw_application_warning("x").error().message(), "application state lock is poisoned");
  EXPECT_EQ(f.state->active_reminder_id().error().message(), "application state lock is poisoned");
  // Callers can recognise this condition through state_poisoned and need not compare the message.
  EXPECT_TRUE(f.state->respond_to_reminder(support::Uuid::random_v4(), ReminderResponse::Log).error().state_poisoned());
  EXPECT_FALSE(f.state->scheduler_reconcile_plan());
}

TEST(AppState, ConcurrentOperationsKeepMemoryAndFileEqual) {
  auto f = berlin_monday();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on while the threads run. The fixture
    // is shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(f.state->log_squats(domain::SquatLogSource::Manual));
        if (t == 0) {
          // The remainder gives 0, 1, 2, 0, 1, so two of the five lines are repeats. One thread
          // alone records warnings, which fixes their order.
          EXPECT_TRUE(f.state->record_application_warning("line " + std::to_string(i % 3)));
        } else if (t == 1) {
          EXPECT_TRUE(f.state->scheduler_reconcile_plan());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto snap = f.state->snapshot().value();
  // Four threads with five entries each make 20, and at ten squats an entry 200 in total; a lost
  // update would show in either number.
  EXPECT_EQ(snap.logs.size(), 20u);
  EXPECT_EQ(snap.lifetime_squat_total, 200u);
  EXPECT_EQ(snap.warning, "line 0\nline 1\nline 2");
  // The file is parsed again and compared in order, so the saves must have happened in the same
  // sequence as the changes in memory.
  EXPECT_EQ(domain::read_logs_store(f.dir.read("logs.json")).value().logs, snap.logs);
}

}  // namespace
}  // namespace tovarindle::state
