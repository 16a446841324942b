#pragma once

// The single owner of the reminder core's run-time state. Every operation takes
// one lock for its whole duration (file writes included), reads the clock at
// most once and works with that instant throughout. Headless: no window, event
// or timer is touched here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "domain/dashboard.hpp"
#include "domain/logs.hpp"
#include "domain/settings.hpp"
#include "reminder/reminder.hpp"
#include "repository/guarded.hpp"
#include "repository/local_repository.hpp"
#include "scheduler/clock.hpp"
#include "support/result.hpp"
#include "support/uuid.hpp"

namespace tovarindle::state {

using support::Error;
using support::Result;

inline constexpr const char* kStatePoisoned = "application state lock is poisoned";

enum class ReminderResponseOutcome { Logged, Dismissed, PreviewLogged, AlreadyResponded };

struct StatePoisoned {
  friend bool operator==(const StatePoisoned&, const StatePoisoned&) = default;
};

// Reminder(ReminderError) | Repository(RepositoryError) | StatePoisoned.
class ReminderResponseError {
 public:
  using Variant = std::variant<reminder::ReminderError, repository::RepositoryError, StatePoisoned>;
  ReminderResponseError(Variant v) : value_(std::move(v)) {}

  const Variant& value() const { return value_; }
  const reminder::ReminderError* reminder() const { return std::get_if<reminder::ReminderError>(&value_); }
  const repository::RepositoryError* repository() const { return std::get_if<repository::RepositoryError>(&value_); }
  bool state_poisoned() const { return std::holds_alternative<StatePoisoned>(value_); }

  // The inner error's text ("application state lock is poisoned" for StatePoisoned).
  std::string text() const;
  Error to_error() const;

  friend bool operator==(const ReminderResponseError&, const ReminderResponseError&) = default;

 private:
  Variant value_;
};

struct DueReminderOutcome {
  enum class Kind { Present, AlreadyActive, NotPlanned, NotYetDue, Missed };
  Kind kind = Kind::NotPlanned;
  std::optional<support::Uuid> reminder_id;  // Present only

  friend bool operator==(const DueReminderOutcome&, const DueReminderOutcome&) = default;
};

enum class SchedulePlanKind { PauseEnd, Reminder };

struct SchedulePlan {
  support::LocalDateTime deadline;
  SchedulePlanKind kind = SchedulePlanKind::Reminder;

  friend bool operator==(const SchedulePlan&, const SchedulePlan&) = default;
};

struct ActiveReminder {
  support::Uuid id;
  reminder::ReminderPhase phase = reminder::ReminderPhase::WalkingIn;
  bool preview = false;
  bool responded = false;

  friend bool operator==(const ActiveReminder&, const ActiveReminder&) = default;
};

struct RuntimeState {
  domain::SchedulerPersistence persistence;
  std::optional<std::int64_t> next_reminder_ms;
  domain::Settings settings;
  domain::LogsStore logs;
  std::optional<std::string> warning;
  std::optional<ActiveReminder> active_reminder;
};

struct PreviewReplacement {
  std::optional<support::Uuid> previous_id;
  support::Uuid new_id;
};

struct ReminderResponseResult {
  domain::DashboardSnapshot snapshot;
  ReminderResponseOutcome outcome;
};

struct DashboardPublication {
  domain::DashboardSnapshot snapshot;
  std::string local_date;  // now's local date, "%Y-%m-%d"
};

class AppState {
 public:
  // Loads the three files; a failure is "failed to load application state".
  static Result<std::shared_ptr<AppState>> create(std::string version,
                                                  std::unique_ptr<repository::LocalRepository> repository,
                                                  std::shared_ptr<const scheduler::Clock> clock);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::string& version() const { return version_; }

  Result<domain::DashboardSnapshot> snapshot();
  Result<domain::DashboardSnapshot> log_squats(domain::SquatLogSource source);
  Result<domain::DashboardSnapshot> save_settings(const domain::Settings& settings);
  Result<domain::DashboardSnapshot> pause_until_tomorrow();
  Result<domain::DashboardSnapshot> resume_reminders();

  Result<std::optional<support::Uuid>> active_reminder_id();
  Result<PreviewReplacement> replace_with_preview();
  tl::expected<ReminderResponseResult, ReminderResponseError> respond_to_reminder(const support::Uuid& id,
                                                                                  reminder::ReminderResponse response);
  Result<reminder::ReminderAnimationCommand> reminder_animation_command(const support::Uuid& id);
  Result<std::optional<reminder::ReminderAnimationCommand>> current_reminder_animation_command();
  Result<reminder::ReminderAnimationCommand> advance_reminder_from(const support::Uuid& id,
                                                                   reminder::ReminderPhase from);
  Result<void> validate_panel_hidden(const support::Uuid& id);
  Result<domain::DashboardSnapshot> complete_panel_hidden(const support::Uuid& id);
  Result<domain::DashboardSnapshot> cancel_reminder(const support::Uuid& id);
  Result<void> record_application_warning(std::string_view text);
  // Takes each line of `text` out of the warning again (a condition that has ended);
  // true when the warning changed.
  Result<bool> withdraw_application_warning(std::string_view text);

  Result<std::optional<SchedulePlan>> scheduler_reconcile_plan();
  Result<DueReminderOutcome> scheduler_process_due_reminder(const support::LocalDateTime& deadline);
  Result<DashboardPublication> current_dashboard_publication();

 private:
  using Lock = repository::Guarded<RuntimeState>::Lock;

  AppState(std::string version, std::unique_ptr<repository::LocalRepository> repository,
           std::shared_ptr<const scheduler::Clock> clock, RuntimeState state);

  // Runs `body(state)` under the lock; a broken lock fails at once, and an
  // exception escaping `body` breaks the lock and is returned as that failure.
  template <class R, class F>
  R with_lock(F&& body, R poisoned);

  void normalize_expired_pause(RuntimeState& state, const support::LocalDateTime& now);
  domain::DashboardSnapshot snapshot_from(const RuntimeState& state, const support::LocalDateTime& now) const;

  std::string version_;
  std::unique_ptr<repository::LocalRepository> repository_;
  std::shared_ptr<const scheduler::Clock> clock_;
  repository::Guarded<RuntimeState> inner_;
};

// The next reminder in milliseconds: none while `now` lies before the pause.
std::optional<std::int64_t> calculate_next_reminder(const support::LocalDateTime& now,
                                                    const domain::Settings& settings,
                                                    const domain::SchedulerPersistence& persistence,
                                                    const support::TimeZone& zone);

// Merges `text` into the warning line by line, skipping empty and known lines.
void append_warning(std::optional<std::string>& warning, std::string_view text);
// Drops every line of the warning that equals a line of `text`; an emptied warning
// becomes none. True when something was dropped.
bool remove_warning(std::optional<std::string>& warning, std::string_view text);

}  // namespace tovarindle::state
