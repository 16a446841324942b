/*
 * Runs the reminder, settings and launch-at-login commands as short transactions over the
 * CommandService. A changing body first turns its place into the mutation guard, then works on the
 * stored state, and only after that reaches through the hooks to windows, scheduler and dashboard.
 * The guard is a local, released after the return expression has been evaluated, so the last
 * publication and the snapshot read still happen under the lock. The two snapshot and animation
 * getters take no place and do not wait for a running change.
 */
#include "commands/reminder_commands.hpp"

#include "support/report.hpp"

namespace tovarindle::commands {

namespace {
using scheduler::ReconcileReason;

// Only the outermost text of the error reaches the page, behind the context: "failed to log
// squats: " and then that text.
tl::unexpected<CommandError> storage(std::string context, const support::Error& error) {
  return command_error("storage", context + ": " + error.outermost());
}
}  // namespace

CommandResult<domain::DashboardSnapshot> get_dashboard_snapshot(CommandService& service) {
  auto snapshot = service.state().snapshot();
  if (!snapshot) return storage("failed to read dashboard state", snapshot.error());
  return std::move(*snapshot);
}

CommandResult<std::optional<reminder::ReminderAnimationCommand>> get_current_reminder_animation_command(
    CommandService& service) {
  auto command = service.state().current_reminder_animation_command();
  if (!command) return storage("failed to read current reminder animation command", command.error());
  return std::move(*command);
}

CommandResult<domain::DashboardSnapshot> log_manual_squats(CommandService& service, MutationTicket place) {
  auto lock = service.lock_mutation(std::move(place));
  if (auto logged = service.state().log_squats(domain::SquatLogSource::Manual); !logged) {
    return storage("failed to log squats", logged.error());
  }
  return service.finish_snapshot_mutation();
}

CommandResult<> play_reminder_preview(CommandService& service, MutationTicket place) {
  auto lock = service.lock_mutation(std::move(place));
  // The state swaps in the preview before any window does, because the hooks need the new id and,
  // where there is one, the id it replaces. That previous id also decides between replacing a
  // shown reminder and presenting a new one.
  auto replacement = service.state().replace_with_preview();
  if (!replacement) {
    return command_error("window", "failed to create reminder preview: " + replacement.error().outermost());
  }
  auto shown = replacement->previous_id
                   ? service.hooks().replace_reminder(*replacement->previous_id, replacement->new_id)
                   : service.hooks().present_reminder(replacement->new_id);
  if (shown) return {};
  // Leave no preview behind that nothing shows.
  (void)service.state().cancel_reminder(replacement->new_id);
  // Runs after the cancel, so that the scheduler plans from the state as the cancel left it.
  service.hooks().reconcile(ReconcileReason::ReminderExit);
  return tl::unexpected(std::move(shown.error()));
}

CommandResult<> respond_to_reminder(CommandService& service, const support::Uuid& reminder_id,
                                    reminder::ReminderResponse response, MutationTicket place) {
  auto lock = service.lock_mutation(std::move(place));
  auto answered = service.state().respond_to_reminder(reminder_id, response);
  if (!answered) return tl::unexpected(map_reminder_error(answered.error()));
  // A second answer to the same reminder ends here, before the exit and the publication, so
  // neither is started again for it.
  if (answered->outcome == state::ReminderResponseOutcome::AlreadyResponded) {
    return command_error("duplicate_action", "the active reminder already accepted a terminal action");
  }
  // The answer is already accepted at this point, so a panel that cannot begin its exit leaves a
  // warning and the command still succeeds.
  service.begin_reminder_exit_best_effort(reminder_id);
  (void)service.hooks().publish_dashboard();
  return {};
}

CommandResult<domain::DashboardSnapshot> save_settings(CommandService& service, domain::Settings settings,
                                                       MutationTicket place) {
  auto lock = service.lock_mutation(std::move(place));
  // Read only for the stored launch-at-login flag; the other fields come from the caller. If the
  // page sends true while false is stored, false is saved.
  auto snapshot = service.state().snapshot();
  if (!snapshot) return storage("failed to read Launch at Login setting", snapshot.error());
  // Only set_launch_at_login changes the flag, together with the login item.
  settings.launch_at_login = snapshot->settings.launch_at_login;
  // Checked after the flag is put back, so the settings validated are exactly the settings saved,
  // and a rejection returns before anything is written.
  if (auto valid = domain::Settings::validate(settings); !valid) return command_error("validation", valid.error());
  if (auto saved = service.state().save_settings(settings); !saved) {
    return storage("failed to save settings", saved.error());
  }
  return service.reconcile_mutation(ReconcileReason::SettingsSaved);
}

CommandResult<domain::DashboardSnapshot> pause_until_tomorrow(CommandService& service, MutationTicket place) {
  auto lock = service.lock_mutation(std::move(place));
  return service.pause_until_tomorrow_locked();
}

CommandResult<domain::DashboardSnapshot> resume_reminders(CommandService& service, MutationTicket place) {
  auto lock = service.lock_mutation(std::move(place));
  return service.resume_reminders_locked();
}

CommandResult<bool> get_launch_at_login(CommandService& service, LaunchAtLoginManager& manager) {
  return service.get_launch_at_login(manager);
}

CommandResult<domain::DashboardSnapshot> set_launch_at_login(CommandService& service, LaunchAtLoginManager& manager,
                                                             bool enabled, MutationTicket place) {
  // Held across the login item and the stored flag together, so another command under this lock
  // cannot change the settings between the two steps.
  auto lock = service.lock_mutation(std::move(place));
  // Shared ending for a failed lookup and a failed change. The bare message becomes the
  // application warning, while the report and the rejection carry it behind a prefix. Callers
  // append the failures of their fallback steps first, so one message tells the whole story.
  auto fail_change = [&](std::string message) -> CommandResult<domain::DashboardSnapshot> {
    service.record_and_emit_application_warning_best_effort(message);
    (void)service.hooks().publish_dashboard();
    // The login item is a file of the user's too: its failure is told like a store's.
    support::report("failed to update Launch at Login: ", message);
    return command_error("launch_at_login", "failed to update Launch at Login: " + message);
  };

  // Has to be read before the change, because the rollback further down is chosen by it.
  auto prior = manager.is_enabled();
  // Without a prior state no rollback could be chosen, so the requested change is not tried, even
  // when `enabled` is true. The login item and the stored flag are both sent to off instead, and a
  // failure of the first step does not keep the second from running.
  if (!prior) {
    std::string message = "failed to read prior Launch at Login state: " + prior.error();
    if (auto disabled = manager.disable(); !disabled) {
      message += "; failed to disable Launch at Login after lookup failure: " + disabled.error();
    }
    if (auto stored = service.persist_launch_at_login(false); !stored) {
      message += "; failed to persist Launch at Login as disabled: " + stored.error().message;
    }
    return fail_change(std::move(message));
  }

  if (auto changed = enabled ? manager.enable() : manager.disable(); !changed) {
    std::string message =
        std::string("failed to ") + (enabled ? "enable" : "disable") + " Launch at Login: " + changed.error();
    if (auto stored = service.persist_launch_at_login(false); !stored) {
      message += "; failed to persist Launch at Login as disabled: " + stored.error().message;
    }
    return fail_change(std::move(message));
  }

  auto stored = service.persist_launch_at_login(enabled);
  if (stored) return service.finish_snapshot_mutation();

  // Refers into `stored`, which lives until the function ends. The return copies it, so the caller
  // gets the storage error even if the rollback fails too; the rollback failure is told only as a
  // warning.
  const CommandError& persisted = stored.error();
  // Chosen by the prior state, not by `enabled`: with prior true and `enabled` false, the item was
  // just disabled and is enabled again. When both were equal, the same call is simply repeated.
  if (auto rolled_back = *prior ? manager.enable() : manager.disable(); !rolled_back) {
    service.record_and_emit_application_warning_best_effort(
        "failed to roll back Launch at Login after settings persistence failure (" + persisted.message +
        "): " + rolled_back.error());
  }
  (void)service.hooks().publish_dashboard();
  return tl::unexpected(persisted);
}

}  // namespace tovarindle::commands
