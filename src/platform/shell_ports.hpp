#pragma once

// The controller's ports bound to the shell and its runtime, and the native
// side of the reminder page's "reminder-panel-hidden" event.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/controller.hpp"
#include "platform/ports.hpp"
#include "scheduler/service.hpp"
#include "shell/api/application.hpp"

namespace tovarindle::platform {

inline constexpr std::string_view kReminderAnimationCommandEvent = "reminder-animation-command";

// Each operation calls the adapter's operation of the same name with the app handle.
class BoundPanelOperations final : public PanelOperations {
 public:
  BoundPanelOperations(shell::AppHandle app, std::shared_ptr<PanelAdapter> adapter)
      : app_(std::move(app)), adapter_(std::move(adapter)) {}
  Status ensure_created() override { return adapter_->ensure_created(app_); }
  Status show_without_activation() override { return adapter_->show_without_activation(app_); }
  Status hide() override { return adapter_->hide(app_); }
  Status resize_and_reposition(domain::CharacterSize size) override {
    return adapter_->resize_and_reposition(app_, size);
  }

 private:
  shell::AppHandle app_;
  std::shared_ptr<PanelAdapter> adapter_;
};

// Sleeps on the shell's runtime, then runs the job on its pool. Even a delay of
// 0 goes through the runtime.
class AsyncPhaseTimer final : public PhaseTimer {
 public:
  explicit AsyncPhaseTimer(shell::AppHandle app) : app_(std::move(app)) {}
  void schedule(std::uint64_t delay_ms, OneShotJob job) override;

 private:
  shell::AppHandle app_;
};

class ShellReminderEventSink final : public ReminderEventSink {
 public:
  explicit ShellReminderEventSink(shell::AppHandle app) : app_(std::move(app)) {}
  Status emit_animation(const reminder::ReminderAnimationCommand& command) override;
  Status emit_application_warning(std::string_view text) override;

 private:
  shell::AppHandle app_;
};

// Looks the scheduler up in the shell's managed state at every call.
class ShellReminderExitReconciler final : public ReminderExitReconciler {
 public:
  explicit ShellReminderExitReconciler(shell::AppHandle app) : app_(std::move(app)) {}
  void invalidate_before_hide() override;
  void reconcile_reminder_exit() override;

 private:
  shell::AppHandle app_;
};

class SchedulerReminderExitReconciler final : public ReminderExitReconciler {
 public:
  explicit SchedulerReminderExitReconciler(std::shared_ptr<scheduler::SchedulerService> scheduler)
      : scheduler_(std::move(scheduler)) {}
  void invalidate_before_hide() override;
  void reconcile_reminder_exit() override;

 private:
  std::shared_ptr<scheduler::SchedulerService> scheduler_;
};

// Spawns a ReminderExit reconciliation on the runtime; nobody waits for it.
void spawn_reminder_exit_reconcile(const std::shared_ptr<scheduler::SchedulerService>& scheduler);

// Installs through the registration until it succeeds once; concurrent callers
// install at most once.
class OncePanelHiddenListenerInstaller final : public PanelHiddenListenerInstaller {
 public:
  explicit OncePanelHiddenListenerInstaller(std::shared_ptr<PanelHiddenListenerRegistration> registration)
      : registration_(std::move(registration)) {}
  Status ensure_installed() override;

 private:
  std::shared_ptr<PanelHiddenListenerRegistration> registration_;
  std::mutex mutex_;
  bool installed_ = false;
};

// Registers the listener on the window "reminder" with the managed controller
// and scheduler. A pure registry operation: it never needs the main thread.
// Start-up manages the controller as std::shared_ptr<ReminderPanelController>
// and the scheduler as std::shared_ptr<scheduler::SchedulerService>.
class ShellPanelHiddenListenerRegistration final : public PanelHiddenListenerRegistration {
 public:
  explicit ShellPanelHiddenListenerRegistration(shell::AppHandle app) : app_(std::move(app)) {}
  Status install() override;

 private:
  shell::AppHandle app_;
};

class ShellBackgroundTaskQueue final : public BackgroundTaskQueue {
 public:
  explicit ShellBackgroundTaskQueue(shell::AppHandle app) : app_(std::move(app)) {}
  void enqueue(OneShotJob job) override;

 private:
  shell::AppHandle app_;
};

struct ReminderPanelHiddenPayload {
  support::Uuid reminder_id;
};

// An object with `reminderId` (other keys ignored) or an array holding only
// the id; a missing, repeated or malformed id is an error.
tl::expected<ReminderPanelHiddenPayload, std::string> read_panel_hidden_payload(const shell::Json& payload);
// The same from JSON text (sees repeated keys that a parsed value has lost).
tl::expected<ReminderPanelHiddenPayload, std::string> read_panel_hidden_payload(std::string_view json_text);

// Handles one "reminder-panel-hidden" event: only from the window "reminder",
// with a valid payload, and accepted by the controller; then one ReminderExit
// reconciliation. Anything else is one line on standard error.
void panel_hidden_handler(const shell::PageEvent& event, const ReminderPanelController& controller,
                          SchedulerReminderExitReconciler& reconciler);

}  // namespace tovarindle::platform
