/*
 * Carries the effects of commands to the panel, the main window, the scheduler and the dashboard,
 * and holds the steps that several commands share. ShellCommandHooks does the reaching out, while
 * CommandService works only through the CommandHooks interface and the AppState. A change runs
 * from the state through a reconcile, where one is needed, to a publication and a fresh snapshot.
 * No method here takes the mutation lock: a caller that holds it would otherwise wait for its own
 * place to be released.
 */
#include "commands/service.hpp"

#include "platform/controller.hpp"
#include "support/report.hpp"

namespace tovarindle::commands {

namespace {
using scheduler::ReconcileReason;

tl::unexpected<CommandError> storage(std::string context, const support::Error& error) {
  return command_error("storage", context + ": " + error.outermost());
}

// Looked up anew for each hook call rather than kept. The result may be null, which the callers
// answer with kPanelControllerNotManaged.
std::shared_ptr<platform::ReminderPanelController> panel_controller(shell::Application& app) {
  return app.state().try_get<platform::ReminderPanelController>();
}
}  // namespace

// ---------------------------------------------------------------- shell hooks

CommandResult<> ShellCommandHooks::present_reminder(const support::Uuid& reminder_id) {
  auto controller = panel_controller(*app_);
  // An absent controller takes the same path as one that fails, giving "failed to present
  // reminder: reminder panel controller is not managed".
  auto shown = controller ? controller->present_reminder(reminder_id) : shell::fail(kPanelControllerNotManaged);
  if (!shown) return command_error("window", "failed to present reminder: " + shown.error());
  return {};
}

CommandResult<> ShellCommandHooks::replace_reminder(const support::Uuid& previous, const support::Uuid& next) {
  auto controller = panel_controller(*app_);
  auto replaced = controller ? controller->replace_reminder(previous, next) : shell::fail(kPanelControllerNotManaged);
  if (!replaced) return command_error("window", "failed to replace reminder: " + replaced.error());
  return {};
}

CommandResult<> ShellCommandHooks::emit_application_warning(std::string_view text) {
  auto emitted = app_->emit_to(shell::kMainWindowLabel, shell::kApplicationWarningEvent, shell::Json(std::string(text)));
  if (!emitted) return command_error("window", "failed to emit application warning: " + emitted.error());
  return {};
}

void ShellCommandHooks::reconcile(ReconcileReason reason) { scheduler_->reconcile(reason); }

std::vector<std::string> ShellCommandHooks::publish_dashboard() { return publisher_->publish_current(); }

// Passes the error text on without a command error code, since begin_reminder_exit_best_effort
// only builds a warning from it.
shell::Status ShellCommandHooks::begin_reminder_exit(const support::Uuid& reminder_id) {
  auto controller = panel_controller(*app_);
  if (!controller) return shell::fail(kPanelControllerNotManaged);
  return controller->begin_exit(reminder_id);
}

// ---------------------------------------------------------------- service

CommandResult<domain::DashboardSnapshot> CommandService::finish_snapshot_mutation() {
  (void)hooks_->publish_dashboard();
  auto snapshot = state_->snapshot();
  if (!snapshot) return storage("failed to read post-notification dashboard state", snapshot.error());
  return std::move(*snapshot);
}

CommandResult<domain::DashboardSnapshot> CommandService::reconcile_mutation(ReconcileReason reason) {
  // Comes before the publication, so that the dashboard and the returned snapshot are read after
  // the new planning, not before it.
  hooks_->reconcile(reason);
  return finish_snapshot_mutation();
}

CommandResult<domain::DashboardSnapshot> CommandService::resume_reminders_locked() {
  if (auto resumed = state_->resume_reminders(); !resumed) return storage("failed to resume reminders", resumed.error());
  return reconcile_mutation(ReconcileReason::Resumed);
}

CommandResult<domain::DashboardSnapshot> CommandService::pause_until_tomorrow_locked() {
  if (auto paused = state_->pause_until_tomorrow(); !paused) return storage("failed to pause reminders", paused.error());
  auto active = state_->active_reminder_id();
  if (!active) return storage("failed to inspect active reminder", active.error());
  // The first star opens the result and the second the optional id; with no active reminder the
  // exit is skipped. The exit is begun before the reconcile, so the scheduler plans after the
  // panel has been told.
  if (*active) begin_reminder_exit_best_effort(**active);
  return reconcile_mutation(ReconcileReason::Paused);
}

// A failure is recorded in the state but not emitted as an event. respond_to_reminder and
// pause_until_tomorrow_locked both publish after this call, so the warning is already recorded by
// then.
void CommandService::begin_reminder_exit_best_effort(const support::Uuid& reminder_id) {
  auto begun = hooks_->begin_reminder_exit(reminder_id);
  if (begun) return;
  const std::string warning =
      "post-commit application update warning: reminder exit failed: failed to begin reminder exit: " + begun.error();
  if (auto recorded = state_->record_application_warning(warning); !recorded) {
    support::report("failed to record reminder exit warning: ", recorded.error());
  }
}

// Recording and emitting are tried independently: a warning that cannot be stored is still sent to
// the main window. A failed emit is recorded as a second warning but not emitted in turn, as that
// would take the path that has just failed.
void CommandService::record_and_emit_application_warning_best_effort(std::string_view text) {
  if (auto recorded = state_->record_application_warning(text); !recorded) {
    support::report("failed to record application warning: ", recorded.error());
  }
  auto emitted = hooks_->emit_application_warning(text);
  if (emitted) return;
  if (auto recorded = state_->record_application_warning(emitted.error().message); !recorded) {
    support::report("failed to record application warning event failure: ", recorded.error());
  }
}

// Asks the manager and does not compare the answer with the stored flag, so the two can differ.
CommandResult<bool> CommandService::get_launch_at_login(LaunchAtLoginManager& manager) {
  auto enabled = manager.is_enabled();
  if (!enabled) return command_error("launch_at_login", "failed to read Launch at Login state: " + enabled.error());
  return *enabled;
}

// Reads the settings, changes one field and writes them all back. Without the caller's lock, a
// save_settings landing between the read and the write would be overwritten with the older values.
CommandResult<> CommandService::persist_launch_at_login(bool value) {
  auto snapshot = state_->snapshot();
  if (!snapshot) return storage("failed to read Launch at Login setting", snapshot.error());
  domain::Settings settings = snapshot->settings;
  settings.launch_at_login = value;
  if (auto saved = state_->save_settings(settings); !saved) {
    return storage("failed to save Launch at Login setting", saved.error());
  }
  return {};
}

}  // namespace tovarindle::commands
