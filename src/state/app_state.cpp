/*
 * Keeps the settings, squat log, pause and active reminder behind one lock and in step with the
 * repository. Operations do their work inside with_lock, and a stored change reaches memory only
 * once its write has succeeded; the exception is an expired pause, which ends in memory even if
 * the write fails. A reminder starts in WalkingIn, from a preview or a due slot, moves on through
 * advance_reminder_from, is answered by respond_to_reminder or by a pause, and goes away through
 * complete_panel_hidden or cancel_reminder. The scheduler asks for a plan first and then hands its
 * time back when it is due.
 */
#include "state/app_state.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "scheduler/calculator.hpp"
#include "support/report.hpp"

namespace tovarindle::state {

using domain::DashboardSnapshot;
using domain::SchedulerPersistence;
using reminder::ReminderError;
using reminder::ReminderPhase;
using support::LocalDateTime;
using support::Uuid;

namespace {

// Instants in nanoseconds reach about 292 years either side of 1970; keep
// wall-clock arithmetic well inside that.
constexpr std::int64_t kMaxWallSeconds = 9'000'000'000;  // about 285 years
// The same limit in milliseconds, for stored pause ends.
constexpr std::int64_t kMaxUnixMs = 9'000'000'000'000;

std::int64_t ms_of(const LocalDateTime& t) { return support::to_unix_ms(t.instant); }

std::string local_date_of(const LocalDateTime& t) { return support::format_local_date(t.date()); }

// The end is exclusive: with paused_until_ms at 5000, 4999 is paused and 5000 is not. Without a
// stored end nothing is paused.
bool paused_at(const SchedulerPersistence& p, std::int64_t now_ms) {
  return p.paused_until_ms && now_ms < *p.paused_until_ms;
}

tl::unexpected<Error> poisoned_error() { return support::fail(kStatePoisoned); }

// A store write that failed, told once on standard error with its whole
// chain; callers show only the outermost message, which names no cause.
Error failed_write(std::string context, const repository::RepositoryError& cause) {
  Error error(std::move(context), cause.to_error());
  support::report(error.chain());
  return error;
}

// The warning that an expired pause could not be cleared, also told on
// standard error with its cause.
std::string failed_pause_clearing(const repository::RepositoryError& cause) {
  (void)failed_write("failed to clear expired pause from scheduler.json", cause);
  // Here the cause is part of the text, because this string becomes a dashboard warning and not an
  // error with a chain.
  return "failed to clear expired pause from scheduler.json: " + cause.text();
}

// Tells a missing reminder from one that another has replaced. The returned error counts only when
// `ok` comes back false; on success the last line returns a mere filler that callers must ignore.
ReminderError check_reminder(const std::optional<ActiveReminder>& active, const Uuid& id, bool& ok) {
  ok = false;
  if (!active) return ReminderError::no_active_reminder();
  if (active->id != id) return ReminderError::stale_reminder_id();
  ok = true;
  return ReminderError::no_active_reminder();
}

// The count is 10 only in Squatting and 0 in other phases, so a command has to be built after a
// phase change, not before it.
reminder::ReminderAnimationCommand command_of(const ActiveReminder& r, const domain::Settings& settings) {
  return reminder::ReminderAnimationCommand{
      r.id, r.phase, r.preview, settings.character_size,
      static_cast<std::uint8_t>(r.phase == ReminderPhase::Squatting ? 10 : 0)};
}

// The timestamp and the date come from the same `now`, so an entry made around midnight cannot
// carry the instant of one day and the date of the next.
domain::SquatLog new_entry(const LocalDateTime& now, domain::SquatLogSource source) {
  domain::SquatLog entry;
  entry.id = Uuid::random_v4();
  entry.timestamp_ms = ms_of(now);
  entry.local_date = local_date_of(now);
  entry.quantity = 10;
  entry.source = source;
  return entry;
}

// Calls f(line) for each line of `text`: a line ends at "\n" or "\r\n" (both
// removed); a final line ending does not start another line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // For "a\n\nb\r\n" f gets "a", "" and "b": blank lines are passed on, so callers drop them where
  // they do not want them. Empty text gives no call.
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < text.size()) f(text.substr(pos));
      return;
    }
    std::string_view line = text.substr(pos, nl - pos);
    // One "\r" is removed, and only right before "\n"; a "\r" that ends the text without a "\n"
    // stays in its line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    pos = nl + 1;
  }
}

}  // namespace

// When neither a reminder nor a repository error is held, the remaining case is the poisoned
// state.
std::string ReminderResponseError::text() const {
  if (const auto* r = reminder()) return r->text();
  if (const auto* r = repository()) return r->text();
  return kStatePoisoned;
}

Error ReminderResponseError::to_error() const {
  if (const auto* r = reminder()) return r->to_error();
  if (const auto* r = repository()) return r->to_error();
  return Error(kStatePoisoned);
}

// Nothing while paused or when the settings yield no slot. It takes the persistence separately, so
// callers can pass the copy they are about to install instead of the one still in the state.
std::optional<std::int64_t> calculate_next_reminder(const LocalDateTime& now, const domain::Settings& settings,
                                                    const SchedulerPersistence& persistence,
                                                    const support::TimeZone& zone) {
  if (paused_at(persistence, ms_of(now))) return std::nullopt;
  auto slot = scheduler::next_slot_after(now, settings, zone);
  if (!slot) return std::nullopt;
  return ms_of(*slot);
}

// Adds each line only once, so a failure that repeats does not pile up: "b\nc" appended to "a\nb"
// gives "a\nb\nc".
void append_warning(std::optional<std::string>& warning, std::string_view text) {
  for_each_line(text, [&](std::string_view line) {
    if (line.empty()) return;
    if (!warning) {
      warning = std::string(line);
      return;
    }
    bool known = false;
    // `existing` is a view into *warning, so this scan has to be over before the appends below,
    // which may move the string's buffer.
    for_each_line(*warning, [&](std::string_view existing) { known = known || existing == line; });
    if (known) return;
    *warning += '\n';
    *warning += line;
  });
}

// Matches whole lines, not substrings: removing "b" from "a\nb\nc" leaves "a\nc", while removing
// "a b" from it changes nothing. The result tells whether a line went away.
bool remove_warning(std::optional<std::string>& warning, std::string_view text) {
  if (!warning) return false;
  std::vector<std::string_view> gone;
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty()) gone.push_back(line);
  });
  std::string kept;
  bool removed = false;
  for_each_line(*warning, [&](std::string_view line) {
    if (std::find(gone.begin(), gone.end(), line) != gone.end()) {
      removed = true;
      return;
    }
    if (!kept.empty()) kept += '\n';
    kept += line;
  });
  // Without a match the old text stays exactly as it was, not the rebuilt copy, whose line endings
  // are all "\n".
  if (!removed) return false;
  // An emptied warning becomes no warning at all, so that a snapshot does not carry an empty
  // string.
  if (kept.empty()) warning.reset();
  else *warning = std::move(kept);
  return true;
}

AppState::AppState(std::string version, std::unique_ptr<repository::LocalRepository> repository,
                   std::shared_ptr<const scheduler::Clock> clock, RuntimeState state)
    : version_(std::move(version)),
      repository_(std::move(repository)),
      clock_(std::move(clock)),
      inner_(std::move(state)) {}

// Brings the loaded state up to date before anyone shares it, which is why no lock is taken. A
// failed load yields no AppState, whereas a failed clearing of an expired pause only adds a
// warning.
Result<std::shared_ptr<AppState>> AppState::create(std::string version,
                                                   std::unique_ptr<repository::LocalRepository> repository,
                                                   std::shared_ptr<const scheduler::Clock> clock) {
  auto loaded = repository->load();
  if (!loaded) return support::fail(Error("failed to load application state", loaded.error().to_error()));
  const LocalDateTime now = clock->now();
  std::vector<std::string> warnings = std::move(loaded->warnings);

  RuntimeState state;
  state.settings = std::move(loaded->settings);
  state.logs = std::move(loaded->logs);
  state.persistence = loaded->scheduler;
  // The exact end already counts as expired, matching paused_at.
  if (state.persistence.paused_until_ms && ms_of(now) >= *state.persistence.paused_until_ms) {
    state.persistence.paused_until_ms.reset();
    if (auto saved = repository->save_scheduler(state.persistence); !saved) {
      warnings.push_back(failed_pause_clearing(saved.error()));
    }
  }
  // Has to run before the return below, which moves `clock` away.
  state.next_reminder_ms = calculate_next_reminder(now, state.settings, state.persistence, *clock->zone());
  if (!warnings.empty()) {
    std::string joined;
    // One warning per line is the form that append_warning and remove_warning work on later.
    for (const std::string& w : warnings) {
      if (!joined.empty()) joined += '\n';
      joined += w;
    }
    state.warning = std::move(joined);
  }
  return std::shared_ptr<AppState>(new AppState(std::move(version), std::move(repository), std::move(clock),
                                                std::move(state)));
}

// Runs `body` on the locked state. An exception may leave that state half changed, so it poisons
// the lock, and from then on calls return `poisoned` without running their body. An error that
// `body` returns does not poison anything, so a body has to return it before making changes that
// would need undoing.
template <class R, class F>
R AppState::with_lock(F&& body, R poisoned) {
  auto lock = inner_.lock();
  if (lock.poisoned()) return poisoned;
  try {
    return body(*lock);
  } catch (const std::exception& e) {
    lock.poison();
    support::report("application state operation failed unexpectedly: ", e.what());
  } catch (...) {
    lock.poison();
    support::report("application state operation failed unexpectedly");
  }
  return poisoned;
}

// Call it with the lock held and before using the pause or next_reminder_ms, because it may change
// both. Without a pause, or with one still running, it does nothing.
void AppState::normalize_expired_pause(RuntimeState& state, const LocalDateTime& now) {
  if (!state.persistence.paused_until_ms || ms_of(now) < *state.persistence.paused_until_ms) return;
  SchedulerPersistence next = state.persistence;
  next.paused_until_ms.reset();
  if (auto saved = repository_->save_scheduler(next); !saved) {
    // The pause still ends in memory. Later calls then find no pause and do not retry the write;
    // the old end left on disk is seen as expired by create at the next start and cleared there.
    append_warning(state.warning, failed_pause_clearing(saved.error()));
  }
  state.next_reminder_ms = calculate_next_reminder(now, state.settings, next, *clock_->zone());
  state.persistence = next;
}

// Copies everything out, so the snapshot stays valid after the lock is released. Today's entries
// are found by their stored local date, not their timestamp, so an entry keeps its day if the time
// zone changes later. The day's figure counts entries and the lifetime figure adds quantities:
// three entries of 10 made today give 3 and 30.
DashboardSnapshot AppState::snapshot_from(const RuntimeState& state, const LocalDateTime& now) const {
  DashboardSnapshot s;
  s.app_version = version_;
  s.settings = state.settings;
  s.logs = state.logs.logs;
  const std::string today = local_date_of(now);
  for (const domain::SquatLog& e : state.logs.logs) {
    if (e.local_date == today) ++s.today_snack_count;
    s.lifetime_squat_total += e.quantity;
  }
  s.next_reminder_ms = state.next_reminder_ms;
  // Hides an end that has passed even for callers that skip normalize_expired_pause, such as
  // current_dashboard_publication.
  if (paused_at(state.persistence, ms_of(now))) s.paused_until_ms = state.persistence.paused_until_ms;
  s.reminder_visible = state.active_reminder.has_value();
  s.warning = state.warning;
  return s;
}

// Not a pure read: it may end an expired pause, which writes the scheduler state and recalculates
// the next reminder.
Result<DashboardSnapshot> AppState::snapshot() {
  return with_lock<Result<DashboardSnapshot>>(
      [&](RuntimeState& st) -> Result<DashboardSnapshot> {
        const LocalDateTime now = clock_->now();
        normalize_expired_pause(st, now);
        return snapshot_from(st, now);
      },
      poisoned_error());
}

Result<DashboardSnapshot> AppState::log_squats(domain::SquatLogSource source) {
  return with_lock<Result<DashboardSnapshot>>(
      [&](RuntimeState& st) -> Result<DashboardSnapshot> {
        const LocalDateTime now = clock_->now();
        normalize_expired_pause(st, now);
        auto logs = repository_->append_log(new_entry(now, source));
        if (!logs) return support::fail(failed_write("failed to append squat log", logs.error()));
        // Memory takes over the log that append_log returns instead of adding the entry itself;
        // after a failed append the old log stays.
        st.logs = std::move(*logs);
        return snapshot_from(st, now);
      },
      poisoned_error());
}

Result<DashboardSnapshot> AppState::save_settings(const domain::Settings& settings) {
  // Checked before the lock is taken, so rejected settings cause no write and leave even an
  // expired pause alone.
  if (auto v = domain::Settings::validate(settings); !v) return support::fail(v.error());
  return with_lock<Result<DashboardSnapshot>>(
      [&](RuntimeState& st) -> Result<DashboardSnapshot> {
        const LocalDateTime now = clock_->now();
        normalize_expired_pause(st, now);
        if (auto saved = repository_->save_settings(settings); !saved) {
          return support::fail(failed_write("failed to save settings", saved.error()));
        }
        // Calculated from the new settings, which st does not hold yet. During a pause the result
        // is nothing, and resuming recalculates it.
        st.next_reminder_ms = calculate_next_reminder(now, settings, st.persistence, *clock_->zone());
        st.settings = settings;
        return snapshot_from(st, now);
      },
      poisoned_error());
}

// Pauses until the first minute that exists on the next local day and counts an unanswered
// reminder as dismissed. Calling it again on the same day arrives at the same end.
Result<DashboardSnapshot> AppState::pause_until_tomorrow() {
  return with_lock<Result<DashboardSnapshot>>(
      [&](RuntimeState& st) -> Result<DashboardSnapshot> {
        const LocalDateTime now = clock_->now();
        const auto zone = clock_->zone();
        // Days since 1970-01-01 plus one: on 1970-01-02 the count is 1, so next_day is 2 and its
        // midnight is 172800 wall-clock seconds.
        const std::int64_t next_day = date::sys_days(now.date()).time_since_epoch().count() + 1;
        if (next_day * 86400 > kMaxWallSeconds) return support::fail("local date has no following day");

        std::int64_t t = next_day * 86400;  // wall-clock seconds of the next day's 00:00
        std::optional<LocalDateTime> end;
        // Midnight may not exist where clocks jump forward at that time. If they go from 00:00 to
        // 01:00, the 60 attempts from 00:00 to 00:59 find nothing and the 61st gives 01:00. Where
        // a wall time occurs twice, the earlier instant is taken.
        for (int attempt = 1; attempt <= 1440; ++attempt) {
          end = zone->resolve(support::LocalTime(std::chrono::seconds(t))).earliest();
          if (end) break;
          // Attempt 1440 tries 23:59, the last minute of that day, so the search never runs into
          // the day after.
          if (attempt == 1440) return support::fail("next local date has no valid local instant");
          if (t + 60 > kMaxWallSeconds) return support::fail("next local date iteration overflowed");
          t += 60;
        }

        SchedulerPersistence next = st.persistence;
        next.paused_until_ms = ms_of(*end);
        // Checked before the write so that disk and memory never disagree; by the
        // invariant an unanswered reminder is always in a phase that takes an answer.
        const bool dismiss = st.active_reminder && !st.active_reminder->responded;
        if (dismiss && !reminder::phase_accepts_response(st.active_reminder->phase)) {
          return support::fail(Error("failed to dismiss active reminder after pausing",
                                     ReminderError::invalid_response(st.active_reminder->phase).to_error()));
        }
        if (auto saved = repository_->save_scheduler(next); !saved) {
          return support::fail(failed_write("failed to save pause state", saved.error()));
        }
        // A reminder answered earlier is left in its phase; setting HidingHud again could send it
        // back from WalkingOut.
        if (dismiss) {
          st.active_reminder->responded = true;
          st.active_reminder->phase = ReminderPhase::HidingHud;
        }
        st.persistence = next;
        // With no planned time, scheduler_process_due_reminder answers NotPlanned for a deadline
        // handed out before the pause.
        st.next_reminder_ms.reset();
        return snapshot_from(st, now);
      },
      poisoned_error());
}

// Needs no normalize_expired_pause, since it clears the pause whether or not it is over. If the
// write fails, the pause stays in force both on disk and in memory.
Result<DashboardSnapshot> AppState::resume_reminders() {
  return with_lock<Result<DashboardSnapshot>>(
      [&](RuntimeState& st) -> Result<DashboardSnapshot> {
        const LocalDateTime now = clock_->now();
        SchedulerPersistence next = st.persistence;
        next.paused_until_ms.reset();
        if (auto saved = repository_->save_scheduler(next); !saved) {
          return support::fail(failed_write("failed to clear pause state", saved.error()));
        }
        st.next_reminder_ms = calculate_next_reminder(now, st.settings, next, *clock_->zone());
        st.persistence = next;
        return snapshot_from(st, now);
      },
      poisoned_error());
}

// No active reminder is a success with an empty optional; an error here means the poisoned state.
Result<std::optional<Uuid>> AppState::active_reminder_id() {
  return with_lock<Result<std::optional<Uuid>>>(
      [&](RuntimeState& st) -> Result<std::optional<Uuid>> {
        if (!st.active_reminder) return std::optional<Uuid>();
        return std::optional<Uuid>(st.active_reminder->id);
      },
      poisoned_error());
}

// Replaces the active reminder in whatever phase it is, answered or not. Calls that still use the
// previous id then fail as stale, and previous_id lets the caller tell which one that was.
Result<PreviewReplacement> AppState::replace_with_preview() {
  return with_lock<Result<PreviewReplacement>>(
      [&](RuntimeState& st) -> Result<PreviewReplacement> {
        PreviewReplacement r;
        // Read before the assignment below overwrites it.
        if (st.active_reminder) r.previous_id = st.active_reminder->id;
        r.new_id = Uuid::random_v4();
        st.active_reminder = ActiveReminder{r.new_id, ReminderPhase::WalkingIn, true, false};
        return r;
      },
      poisoned_error());
}

// Takes the first answer to the reminder and sends it to HidingHud. Only an accepted answer to a
// real reminder adds a log entry; dismissals and previews store nothing.
tl::expected<ReminderResponseResult, ReminderResponseError> AppState::respond_to_reminder(
    const Uuid& id, reminder::ReminderResponse response) {
  using R = tl::expected<ReminderResponseResult, ReminderResponseError>;
  return with_lock<R>(
      [&](RuntimeState& st) -> R {
        bool ok = false;
        ReminderError missing = check_reminder(st.active_reminder, id, ok);
        if (!ok) return tl::unexpected(ReminderResponseError(missing));
        ActiveReminder& active = *st.active_reminder;
        // Tested before the phase, so a repeated answer gets AlreadyResponded whatever phase the
        // reminder has reached, and no second entry is logged.
        if (active.responded) {
          return ReminderResponseResult{snapshot_from(st, clock_->now()), ReminderResponseOutcome::AlreadyResponded};
        }
        if (!reminder::phase_accepts_response(active.phase)) {
          return tl::unexpected(ReminderResponseError(ReminderError::invalid_response(active.phase)));
        }
        // Dismiss is decided first, so a dismissed preview reports Dismissed and not
        // PreviewLogged.
        const ReminderResponseOutcome outcome =
            response == reminder::ReminderResponse::Dismiss
                ? ReminderResponseOutcome::Dismissed
                : (active.preview ? ReminderResponseOutcome::PreviewLogged : ReminderResponseOutcome::Logged);
        const LocalDateTime now = clock_->now();
        if (outcome == ReminderResponseOutcome::Logged) {
          auto logs = repository_->append_log(new_entry(now, domain::SquatLogSource::Reminder));
          if (!logs) {
            (void)failed_write("failed to append squat log", logs.error());
            return tl::unexpected(ReminderResponseError(logs.error()));
          }
          st.logs = std::move(*logs);
        }
        // Reached only once a needed append has succeeded. After a failed one the reminder is
        // still unanswered in its old phase, so the same answer can be given again.
        active.responded = true;
        active.phase = ReminderPhase::HidingHud;
        return ReminderResponseResult{snapshot_from(st, now), outcome};
      },
      R(tl::unexpected(ReminderResponseError(StatePoisoned{}))));
}

// Reads the command without changing the phase; a stale id is an error, so a replaced reminder
// cannot receive its successor's command.
Result<reminder::ReminderAnimationCommand> AppState::reminder_animation_command(const Uuid& id) {
  return with_lock<Result<reminder::ReminderAnimationCommand>>(
      [&](RuntimeState& st) -> Result<reminder::ReminderAnimationCommand> {
        bool ok = false;
        ReminderError missing = check_reminder(st.active_reminder, id, ok);
        if (!ok) return support::fail(missing.to_error());
        return command_of(*st.active_reminder, st.settings);
      },
      poisoned_error());
}

// Asks for no id, so it suits a caller that does not know which reminder is active, and no
// reminder is not an error.
Result<std::optional<reminder::ReminderAnimationCommand>> AppState::current_reminder_animation_command() {
  using R = Result<std::optional<reminder::ReminderAnimationCommand>>;
  return with_lock<R>(
      [&](RuntimeState& st) -> R {
        if (!st.active_reminder) return std::optional<reminder::ReminderAnimationCommand>();
        return std::optional<reminder::ReminderAnimationCommand>(command_of(*st.active_reminder, st.settings));
      },
      poisoned_error());
}

// `from` is the phase the caller believes it has finished, which makes a repeated call harmless:
// after WalkingIn has moved to RevealingHud, a second call with WalkingIn fails with a phase
// mismatch and skips nothing.
Result<reminder::ReminderAnimationCommand> AppState::advance_reminder_from(const Uuid& id, ReminderPhase from) {
  return with_lock<Result<reminder::ReminderAnimationCommand>>(
      [&](RuntimeState& st) -> Result<reminder::ReminderAnimationCommand> {
        bool ok = false;
        ReminderError missing = check_reminder(st.active_reminder, id, ok);
        if (!ok) return support::fail(missing.to_error());
        ActiveReminder& active = *st.active_reminder;
        if (active.phase != from) return support::fail(ReminderError::phase_mismatch(from, active.phase).to_error());
        switch (from) {
          case ReminderPhase::WalkingIn: active.phase = ReminderPhase::RevealingHud; break;
          case ReminderPhase::RevealingHud: active.phase = ReminderPhase::Squatting; break;
          // Idle has no step of its own: the reminder waits there until an answer or a pause moves
          // it to HidingHud.
          case ReminderPhase::Squatting: active.phase = ReminderPhase::Idle; break;
          case ReminderPhase::HidingHud: active.phase = ReminderPhase::WalkingOut; break;
          // Idle and WalkingOut end up here; the latter is finished by complete_panel_hidden.
          default: return support::fail(ReminderError::invalid_advance(from).to_error());
        }
        return command_of(active, st.settings);
      },
      poisoned_error());
}

namespace {

// Shared by the two calls below so that both apply the same rule: the id has to be current and the
// phase WalkingOut. Nothing means the check passed.
std::optional<ReminderError> hidden_check(const std::optional<ActiveReminder>& active, const Uuid& id) {
  bool ok = false;
  ReminderError missing = check_reminder(active, id, ok);
  if (!ok) return missing;
  if (active->phase != ReminderPhase::WalkingOut) return ReminderError::invalid_panel_hidden(active->phase);
  return std::nullopt;
}

}  // namespace

// Only checks and changes nothing. The lock is released on return and the state may change before
// complete_panel_hidden runs, which is why that call checks again.
Result<void> AppState::validate_panel_hidden(const Uuid& id) {
  return with_lock<Result<void>>(
      [&](RuntimeState& st) -> Result<void> {
        if (auto e = hidden_check(st.active_reminder, id)) return support::fail(e->to_error());
        return {};
      },
      poisoned_error());
}

Result<DashboardSnapshot> AppState::complete_panel_hidden(const Uuid& id) {
  return with_lock<Result<DashboardSnapshot>>(
      [&](RuntimeState& st) -> Result<DashboardSnapshot> {
        if (auto e = hidden_check(st.active_reminder, id)) return support::fail(e->to_error());
        // From here on the id is no longer valid; a second completion with it reports that no
        // reminder is active.
        st.active_reminder.reset();
        return snapshot_from(st, clock_->now());
      },
      poisoned_error());
}

// Drops the reminder in any phase, without the WalkingOut rule of complete_panel_hidden, and logs
// nothing. Only the id has to match.
Result<DashboardSnapshot> AppState::cancel_reminder(const Uuid& id) {
  return with_lock<Result<DashboardSnapshot>>(
      [&](RuntimeState& st) -> Result<DashboardSnapshot> {
        bool ok = false;
        ReminderError missing = check_reminder(st.active_reminder, id, ok);
        if (!ok) return support::fail(missing.to_error());
        st.active_reminder.reset();
        return snapshot_from(st, clock_->now());
      },
      poisoned_error());
}

// The text may hold several lines, each added unless already present. It lives in memory only and
// is not written to the repository here.
Result<void> AppState::record_application_warning(std::string_view text) {
  return with_lock<Result<void>>(
      [&](RuntimeState& st) -> Result<void> {
        append_warning(st.warning, text);
        return {};
      },
      poisoned_error());
}

// Takes the text that was recorded and removes its lines, leaving other warnings in place; false
// means none of them was there.
Result<bool> AppState::withdraw_application_warning(std::string_view text) {
  return with_lock<Result<bool>>([&](RuntimeState& st) -> Result<bool> { return remove_warning(st.warning, text); },
                                 poisoned_error());
}

// Gives the next time to wake up: the end of a running pause, else the next slot, else nothing. It
// also sets next_reminder_ms to match, and scheduler_process_due_reminder later compares its
// deadline with that value.
Result<std::optional<SchedulePlan>> AppState::scheduler_reconcile_plan() {
  using R = Result<std::optional<SchedulePlan>>;
  return with_lock<R>(
      [&](RuntimeState& st) -> R {
        const LocalDateTime now = clock_->now();
        normalize_expired_pause(st, now);
        const auto zone = clock_->zone();
        if (paused_at(st.persistence, ms_of(now))) {
          st.next_reminder_ms.reset();
          const std::int64_t until = *st.persistence.paused_until_ms;
          // Beyond this range the conversion to a nanosecond instant could overflow, so the pause
          // stays in force without a planned end.
          if (until > kMaxUnixMs || until < -kMaxUnixMs) return std::optional<SchedulePlan>();
          return std::optional<SchedulePlan>(
              SchedulePlan{zone->at(support::from_unix_ms(until)), SchedulePlanKind::PauseEnd});
        }
        auto slot = scheduler::next_slot_after(now, st.settings, *zone);
        if (!slot) {
          st.next_reminder_ms.reset();
          return std::optional<SchedulePlan>();
        }
        st.next_reminder_ms = ms_of(*slot);
        return std::optional<SchedulePlan>(SchedulePlan{*slot, SchedulePlanKind::Reminder});
      },
      poisoned_error());
}

// Decides what becomes of a planned time. The checks run in a fixed order, so a late deadline is
// Missed even while another reminder is active, and only Present creates a reminder.
Result<DueReminderOutcome> AppState::scheduler_process_due_reminder(const LocalDateTime& deadline) {
  using Kind = DueReminderOutcome::Kind;
  return with_lock<Result<DueReminderOutcome>>(
      [&](RuntimeState& st) -> Result<DueReminderOutcome> {
        const LocalDateTime now = clock_->now();
        normalize_expired_pause(st, now);
        const domain::Settings& s = st.settings;
        // A deadline handed out before a change of settings or a pause no longer equals the
        // planned time and is dropped here. The comparison is in milliseconds, the precision in
        // which the plan is kept.
        if (!st.next_reminder_ms || *st.next_reminder_ms != ms_of(deadline) || !s.onboarding_completed ||
            s.active_days.empty() || s.interval_minutes == 0) {
          return DueReminderOutcome{Kind::NotPlanned, std::nullopt};
        }
        if (paused_at(st.persistence, ms_of(now))) return DueReminderOutcome{Kind::NotPlanned, std::nullopt};
        if (now.instant < deadline.instant) return DueReminderOutcome{Kind::NotYetDue, std::nullopt};
        // Exactly 5 s late is still presented and anything beyond is Missed, so a wake-up long
        // after the slot, say after the computer slept, shows no outdated reminder.
        if (now.instant - deadline.instant > std::chrono::seconds(5)) {
          return DueReminderOutcome{Kind::Missed, std::nullopt};
        }
        if (st.active_reminder) return DueReminderOutcome{Kind::AlreadyActive, std::nullopt};
        const Uuid id = Uuid::random_v4();
        // Not a preview and not yet answered, so logging it will add an entry.
        st.active_reminder = ActiveReminder{id, ReminderPhase::WalkingIn, false, false};
        return DueReminderOutcome{Kind::Present, id};
      },
      poisoned_error());
}

// The snapshot and the date use the same `now`, so today's count and the published day agree even
// around midnight. Unlike snapshot(), it leaves an expired pause in the state and writes nothing.
Result<DashboardPublication> AppState::current_dashboard_publication() {
  return with_lock<Result<DashboardPublication>>(
      [&](RuntimeState& st) -> Result<DashboardPublication> {
        const LocalDateTime now = clock_->now();
        return DashboardPublication{snapshot_from(st, now), local_date_of(now)};
      },
      poisoned_error());
}

}  // namespace tovarindle::state
