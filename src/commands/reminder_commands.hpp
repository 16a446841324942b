#pragma once

// The bodies of the commands that read and change the reminder state. The
// changing ones hold the command service's mutation lock from their first
// read to their last publication.

#include <optional>

#include "commands/command_error.hpp"
#include "commands/service.hpp"
#include "domain/dashboard.hpp"
#include "domain/settings.hpp"
#include "reminder/reminder.hpp"
#include "support/uuid.hpp"

namespace tovarindle::commands {

// Reads, without the lock.
CommandResult<domain::DashboardSnapshot> get_dashboard_snapshot(CommandService& service);
CommandResult<std::optional<reminder::ReminderAnimationCommand>> get_current_reminder_animation_command(
    CommandService& service);

// Each takes the mutation lock at `place` (taken when the call arrived), or at
// a place taken now.
CommandResult<domain::DashboardSnapshot> log_manual_squats(CommandService& service, MutationTicket place = {});
CommandResult<> play_reminder_preview(CommandService& service, MutationTicket place = {});
CommandResult<> respond_to_reminder(CommandService& service, const support::Uuid& reminder_id,
                                    reminder::ReminderResponse response, MutationTicket place = {});
CommandResult<domain::DashboardSnapshot> save_settings(CommandService& service, domain::Settings settings,
                                                       MutationTicket place = {});
CommandResult<domain::DashboardSnapshot> pause_until_tomorrow(CommandService& service, MutationTicket place = {});
CommandResult<domain::DashboardSnapshot> resume_reminders(CommandService& service, MutationTicket place = {});

// Launch at login: the login item first, then the stored flag, undone when
// the flag cannot be stored.
CommandResult<bool> get_launch_at_login(CommandService& service, LaunchAtLoginManager& manager);
CommandResult<domain::DashboardSnapshot> set_launch_at_login(CommandService& service, LaunchAtLoginManager& manager,
                                                             bool enabled, MutationTicket place = {});

}  // namespace tovarindle::commands
