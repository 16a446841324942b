#pragma once

// Plays AppState's active reminder on the floating panel: shows, places and
// hides the panel, and walks the reminder page through the phases with timed
// transitions. The reminder and its phase live in AppState; the controller
// keeps only a presentation generation that makes outdated timers stale.
//
// Threads: every operation but reposition_if_visible takes the presentation
// lock and may wait for the main thread, so they refuse to run on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "dashboard/ports.hpp"
#include "platform/ports.hpp"
#include "scheduler/ports.hpp"
#include "state/app_state.hpp"

namespace tovarindle::platform {

// The delay armed after emitting a phase; none for hidden, idle and walkingOut.
std::optional<std::uint64_t> phase_delay_ms(reminder::ReminderPhase phase);

inline constexpr const char* kControllerOnMainThread =
    "the reminder panel controller cannot run on the main thread";

struct ControllerDispatch {
  std::shared_ptr<ReminderExitReconciler> exit_reconciler;
  std::shared_ptr<BackgroundTaskQueue> background;
  std::shared_ptr<ReminderUpdateNotifier> notifier = std::make_shared<NoopReminderUpdateNotifier>();
};

// Everything the controller reaches; create() fills it with the shell-bound ports.
struct ControllerParts {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<PanelOperations> panel;
  std::shared_ptr<PhaseTimer> timer;
  std::shared_ptr<ReminderEventSink> events;
  std::shared_ptr<dashboard::DashboardPublisher> publisher;
  std::shared_ptr<PanelHiddenListenerInstaller> hidden_listener_installer;
  ControllerDispatch dispatch;
  // Answers whether the caller runs on the main thread; null means never.
  std::function<bool()> is_main_thread;
};

// A handle: copies share one controller.
class ReminderPanelController {
 public:
  // Binds the ports to the shell: the adapter's panel, timers on the shell's
  // runtime, emits to its windows, the scheduler from its managed state, the
  // panel-hidden listener on the window "reminder". Creates no panel and
  // installs no listener.
  static ReminderPanelController create(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                        std::shared_ptr<PanelAdapter> adapter,
                                        std::shared_ptr<dashboard::DashboardPublisher> publisher,
                                        std::shared_ptr<ReminderUpdateNotifier> notifier);
  static ReminderPanelController from_parts(ControllerParts parts);

  // Shows the reminder that AppState has just made active in walkingIn.
  Status present_reminder(const support::Uuid& reminder_id) const;
  // The preview replaced `previous` by `next` in AppState.
  Status replace_reminder(const support::Uuid& previous, const support::Uuid& next) const;
  // AppState has moved the reminder into hidingHud (an answer or a pause).
  Status begin_exit(const support::Uuid& reminder_id) const;
  // The page reports that the walk-out has ended; on success the caller asks
  // `reconciler` for the exit reconciliation.
  Status panel_hidden_with_reconciler(const support::Uuid& reminder_id, ReminderExitReconciler& reconciler) const;
  // Re-places the panel and re-sends the current command.
  Status refresh_if_visible() const;
  // Re-places the panel only; takes no lock (the screen observer calls it on
  // the main thread).
  Status reposition_if_visible() const;

  // The ports that start-up uses to create the panel hidden.
  const std::shared_ptr<PanelOperations>& panel_operations() const;
  const std::shared_ptr<PanelHiddenListenerInstaller>& hidden_listener_installer() const;
  // The scheduler's view of this controller (failures become stderr lines).
  std::shared_ptr<scheduler::ReminderPresentationSink> presentation_sink() const;

  // For tests and diagnostics.
  std::uint64_t presentation_generation() const;

  struct Inner;

 private:
  explicit ReminderPanelController(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace tovarindle::platform
