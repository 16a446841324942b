#pragma once

// The shared object behind every command that changes the application state:
// the AppState, the hooks through which a command reaches the panel, the main
// window and the scheduler, and the mutation lock that lets one such command
// run at a time. Steps after a committed change never fail the command; they
// become application warnings (and, when even that fails, a line on standard
// error).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "commands/mutation_lock.hpp"
#include "dashboard/ports.hpp"
#include "domain/dashboard.hpp"
#include "scheduler/service.hpp"
#include "shell/api/application.hpp"
#include "state/app_state.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"

namespace tovarindle::commands {

// A command's side effects.
class CommandHooks {
 public:
  virtual ~CommandHooks() = default;
  virtual CommandResult<> present_reminder(const support::Uuid& reminder_id) = 0;
  virtual CommandResult<> replace_reminder(const support::Uuid& previous, const support::Uuid& next) = 0;
  // "application-warning" to the main window.
  virtual CommandResult<> emit_application_warning(std::string_view text) = 0;
  // Returns when the scheduler has planned anew.
  virtual void reconcile(scheduler::ReconcileReason reason) = 0;
  // The dashboard publisher's publish_current; the texts of its failures.
  virtual std::vector<std::string> publish_dashboard() = 0;
  // The panel controller's begin_exit; the panel's error text on failure.
  virtual shell::Status begin_reminder_exit(const support::Uuid& reminder_id) = 0;
};

// The hooks of the application: the panel controller from the shell's
// registry, the scheduler and the dashboard publisher.
class ShellCommandHooks final : public CommandHooks {
 public:
  ShellCommandHooks(shell::AppHandle app, std::shared_ptr<scheduler::SchedulerService> scheduler,
                    std::shared_ptr<dashboard::DashboardPublisher> publisher)
      : app_(std::move(app)), scheduler_(std::move(scheduler)), publisher_(std::move(publisher)) {}

  CommandResult<> present_reminder(const support::Uuid& reminder_id) override;
  CommandResult<> replace_reminder(const support::Uuid& previous, const support::Uuid& next) override;
  CommandResult<> emit_application_warning(std::string_view text) override;
  void reconcile(scheduler::ReconcileReason reason) override;
  std::vector<std::string> publish_dashboard() override;
  shell::Status begin_reminder_exit(const support::Uuid& reminder_id) override;

 private:
  shell::AppHandle app_;
  std::shared_ptr<scheduler::SchedulerService> scheduler_;
  std::shared_ptr<dashboard::DashboardPublisher> publisher_;
};

inline constexpr const char* kPanelControllerNotManaged = "reminder panel controller is not managed";

// The login item, as the launch-at-login commands drive it.
class LaunchAtLoginManager {
 public:
  virtual ~LaunchAtLoginManager() = default;
  virtual shell::Result<bool> is_enabled() = 0;
  virtual shell::Status enable() = 0;
  virtual shell::Status disable() = 0;
};

// Forwards to the shell's launch-at-login service; made anew for each call.
class ShellLaunchAtLoginManager final : public LaunchAtLoginManager {
 public:
  explicit ShellLaunchAtLoginManager(shell::AppHandle app) : app_(std::move(app)) {}
  shell::Result<bool> is_enabled() override { return app_->launch_at_login().is_enabled(); }
  shell::Status enable() override { return app_->launch_at_login().enable(); }
  shell::Status disable() override { return app_->launch_at_login().disable(); }

 private:
  shell::AppHandle app_;
};

class CommandService {
 public:
  CommandService(std::shared_ptr<state::AppState> state, std::shared_ptr<CommandHooks> hooks)
      : state_(std::move(state)), hooks_(std::move(hooks)) {}
  static std::shared_ptr<CommandService> create(std::shared_ptr<state::AppState> state,
                                                std::shared_ptr<CommandHooks> hooks) {
    return std::make_shared<CommandService>(std::move(state), std::move(hooks));
  }

  state::AppState& state() const { return *state_; }
  CommandHooks& hooks() const { return *hooks_; }

  // The mutation lock, granted in the order of the places taken. Hold it from
  // the first read of the state to the last publication. Never wait for it on
  // the main thread; a place may be taken there.
  MutationTicket reserve_mutation() { return mutation_lock_.reserve(); }
  [[nodiscard]] MutationGuard lock_mutation(MutationTicket ticket = {}) { return mutation_lock_.lock(std::move(ticket)); }

  // Publishes, then reads a fresh snapshot (so it carries the publication's warning).
  CommandResult<domain::DashboardSnapshot> finish_snapshot_mutation();
  CommandResult<domain::DashboardSnapshot> reconcile_mutation(scheduler::ReconcileReason reason);
  // The caller holds the mutation lock.
  CommandResult<domain::DashboardSnapshot> pause_until_tomorrow_locked();
  CommandResult<domain::DashboardSnapshot> resume_reminders_locked();
  void begin_reminder_exit_best_effort(const support::Uuid& reminder_id);
  void record_and_emit_application_warning_best_effort(std::string_view text);

  CommandResult<bool> get_launch_at_login(LaunchAtLoginManager& manager);
  // The caller holds the mutation lock.
  CommandResult<> persist_launch_at_login(bool value);

 private:
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<CommandHooks> hooks_;
  MutationLock mutation_lock_;
};

}  // namespace tovarindle::commands
