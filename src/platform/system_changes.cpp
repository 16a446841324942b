/*
 * Turns notifications about the screen, the clock, the time zone and resume from sleep into work
 * on the reminder panel and the scheduler. A screen change goes straight to the controller on the
 * thread that delivers it. The other three share one lambda, which invalidates delivery at once
 * and leaves the reconciliation to a spawned task.
 */
#include "platform/system_changes.hpp"

#include "support/report.hpp"

namespace tovarindle::platform {

void on_screen_parameters_changed(const ReminderPanelController& controller) {
  if (auto placed = controller.reposition_if_visible(); !placed) {
    support::report("screen-change reminder reposition failed: ", placed.error());
  }
}

void reconcile_time_change(const std::shared_ptr<scheduler::SchedulerService>& scheduler) {
  scheduler->reconcile(scheduler::ReconcileReason::TimeChanged);
}

void on_clock_or_wake_changed(const std::shared_ptr<scheduler::SchedulerService>& scheduler,
                              support::Runtime& runtime) {
  // Runs before the spawn, so delivery is already invalidated when the task starts to reconcile.
  scheduler->invalidate_delivery();
  runtime.spawn([scheduler] { reconcile_time_change(scheduler); });
}

Status register_system_observers(const shell::AppHandle& app, const ReminderPanelController& controller,
                                 std::shared_ptr<scheduler::SchedulerService> scheduler, SystemChangeSource& source,
                                 std::shared_ptr<const scheduler::SystemClock> clock) {
  if (!app->is_main_thread()) return shell::fail(kObserversOffMain);
  // The handlers keep the controller and the scheduler for the life of the process.
  std::weak_ptr<shell::Application> weak_app = app;
  // Holds the application weakly, so that the callbacks do not keep it alive. Once it is gone
  // there is no runtime to spawn on, and the lambda leaves the scheduler alone.
  auto time_changed = [weak_app, scheduler] {
    if (auto a = weak_app.lock()) on_clock_or_wake_changed(scheduler, a->runtime());
  };
  SystemChangeCallbacks callbacks;
  callbacks.on_screen_change = [controller] { on_screen_parameters_changed(controller); };
  callbacks.on_clock_change = time_changed;
  callbacks.on_timezone_change = [time_changed, clock] {
    if (clock) clock->refresh_zone();
    time_changed();
  };
  callbacks.on_wake = time_changed;
  return source.start(std::move(callbacks));
}

}  // namespace tovarindle::platform
