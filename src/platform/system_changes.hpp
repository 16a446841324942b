#pragma once

// What the application does when the machine's situation changes: a screen
// change re-places a visible panel; a clock, time-zone or wake change makes
// the scheduler's armed wake-up stale and re-plans.

#include <functional>
#include <memory>

#include "platform/controller.hpp"
#include "scheduler/clock.hpp"
#include "scheduler/service.hpp"
#include "shell/api/application.hpp"

namespace tovarindle::platform {

inline constexpr const char* kObserversOffMain = "GTK observers must be registered on the main thread";

// What a source of system notifications calls; each may run on any thread and
// never blocks for long.
struct SystemChangeCallbacks {
  std::function<void()> on_screen_change;    // monitors, screen size or work area changed
  std::function<void()> on_clock_change;     // the realtime clock was set
  std::function<void()> on_timezone_change;  // the local time zone may have changed
  std::function<void()> on_wake;             // the machine resumed from sleep
};

// The platform's notifications. start() subscribes for the life of the
// process; it runs on the main thread.
class SystemChangeSource {
 public:
  virtual ~SystemChangeSource() = default;
  virtual Status start(SystemChangeCallbacks callbacks) = 0;
};

// Re-places a visible panel (no presentation lock, so fine on the main thread).
void on_screen_parameters_changed(const ReminderPanelController& controller);
// Invalidates the scheduler's delivery, then spawns one TimeChanged
// reconciliation on the runtime without waiting for it.
void on_clock_or_wake_changed(const std::shared_ptr<scheduler::SchedulerService>& scheduler,
                              support::Runtime& runtime);
// The spawned task.
void reconcile_time_change(const std::shared_ptr<scheduler::SchedulerService>& scheduler);

// Connects the source's four notifications to the handlers above. Must run on
// the main thread; elsewhere it fails and nothing is registered. With a clock,
// a zone change re-reads the zone before re-planning.
Status register_system_observers(const shell::AppHandle& app, const ReminderPanelController& controller,
                                 std::shared_ptr<scheduler::SchedulerService> scheduler, SystemChangeSource& source,
                                 std::shared_ptr<const scheduler::SystemClock> clock = nullptr);

}  // namespace tovarindle::platform
