#pragma once

// The ports through which the reminder panel controller reaches the panel,
// time, the pages, the scheduler, background work and the update controller.
// Every operation either succeeds or returns a display text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "domain/settings.hpp"
#include "reminder/reminder.hpp"
#include "shell/api/application.hpp"
#include "support/uuid.hpp"

namespace tovarindle::platform {

using shell::Status;

// A job that runs once and is then discarded; it may run on another thread.
using OneShotJob = std::function<void()>;

// The panel as the controller drives it.
class PanelOperations {
 public:
  virtual ~PanelOperations() = default;
  virtual Status ensure_created() = 0;
  virtual Status show_without_activation() = 0;
  virtual Status hide() = 0;
  virtual Status resize_and_reposition(domain::CharacterSize size) = 0;
};

// The platform's panel operations, given the shell's app handle.
class PanelAdapter {
 public:
  virtual ~PanelAdapter() = default;
  virtual Status ensure_created(const shell::AppHandle& app) = 0;
  virtual Status show_without_activation(const shell::AppHandle& app) = 0;
  virtual Status hide(const shell::AppHandle& app) = 0;
  virtual Status resize_and_reposition(const shell::AppHandle& app, domain::CharacterSize size) = 0;
};

// Runs the job once the delay has passed, never on the caller's stack. A
// scheduled job cannot be cancelled.
class PhaseTimer {
 public:
  virtual ~PhaseTimer() = default;
  virtual void schedule(std::uint64_t delay_ms, OneShotJob job) = 0;
};

// Events towards the pages.
class ReminderEventSink {
 public:
  virtual ~ReminderEventSink() = default;
  // "reminder-animation-command" to the reminder panel only.
  virtual Status emit_animation(const reminder::ReminderAnimationCommand& command) = 0;
  // "application-warning" to the main window only.
  virtual Status emit_application_warning(std::string_view text) = 0;
};

// The scheduler as seen from a reminder that leaves the screen.
class ReminderExitReconciler {
 public:
  virtual ~ReminderExitReconciler() = default;
  // Makes the scheduler's pending wake-ups stale.
  virtual void invalidate_before_hide() = 0;
  // Spawns a reconciliation for the reminder's exit; never waits for it.
  virtual void reconcile_reminder_exit() = 0;
};

// Installs the native listener of "reminder-panel-hidden" (at most once).
class PanelHiddenListenerInstaller {
 public:
  virtual ~PanelHiddenListenerInstaller() = default;
  virtual Status ensure_installed() = 0;
};

class PanelHiddenListenerRegistration {
 public:
  virtual ~PanelHiddenListenerRegistration() = default;
  virtual Status install() = 0;
};

// Runs jobs in the background; nothing waits for them.
class BackgroundTaskQueue {
 public:
  virtual ~BackgroundTaskQueue() = default;
  virtual void enqueue(OneShotJob job) = 0;
};

// Tells the update controller whether a reminder is on screen, so that it can
// defer an install or a restart.
class ReminderUpdateNotifier {
 public:
  virtual ~ReminderUpdateNotifier() = default;
  // A presentation of the reminder begins (before anything is shown).
  virtual void reminder_shown(const support::Uuid& reminder_id) = 0;
  // The reminder was hidden, cancelled, replaced, or its presentation failed.
  virtual void reminder_hidden(const support::Uuid& reminder_id) = 0;
};

class NoopReminderUpdateNotifier final : public ReminderUpdateNotifier {
 public:
  void reminder_shown(const support::Uuid&) override {}
  void reminder_hidden(const support::Uuid&) override {}
};

}  // namespace tovarindle::platform
