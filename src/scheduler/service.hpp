#pragma once

// Keeps exactly one armed timer for the next thing the application waits for
// (the next reminder slot or the end of the pause), asks AppState whether a
// slot is due when it fires, and re-plans whenever its callers ask and every
// 15 seconds.
//
// reconcile() blocks its caller until the reconciliation is done; call it from
// a runtime pool job (never from the main thread), or use spawn_reconcile().

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "dashboard/ports.hpp"
#include "scheduler/ports.hpp"
#include "state/app_state.hpp"
#include "support/runtime.hpp"

namespace tovarindle::scheduler {

enum class ReconcileReason : std::uint8_t {
  Startup = 0,
  SettingsSaved = 1,
  Paused = 2,
  Resumed = 3,
  ReminderExit = 4,
  Watchdog = 5,
  TimeChanged = 6,
};

inline constexpr std::chrono::seconds kWatchdogPeriod{15};

class SchedulerService : public std::enable_shared_from_this<SchedulerService> {
 public:
  // Timers on the runtime (AsyncTimerDriver); the watchdog and spawned
  // reconciliations run on its pool.
  static std::shared_ptr<SchedulerService> create(std::shared_ptr<state::AppState> app_state,
                                                  std::shared_ptr<support::Runtime> runtime);
  // With another timer driver (tests). Without a runtime there is no watchdog
  // and spawn_reconcile runs inline.
  static std::shared_ptr<SchedulerService> create(std::shared_ptr<state::AppState> app_state,
                                                  std::shared_ptr<TimerDriver> timer_driver,
                                                  std::shared_ptr<support::Runtime> runtime);

  SchedulerService(const SchedulerService&) = delete;
  SchedulerService& operator=(const SchedulerService&) = delete;

  void set_presentation_sink(std::shared_ptr<ReminderPresentationSink> sink);
  void set_dashboard_publisher(std::shared_ptr<dashboard::DashboardPublisher> publisher);

  // Starts the 15-second watchdog (first tick at once); false if already started.
  bool start_watchdog();

  // Re-plans and, by reason: Watchdog first presents an armed slot that is due
  // and repositions a visible reminder; SettingsSaved refreshes it; Startup,
  // ReminderExit and Watchdog publish the dashboard, TimeChanged forces a
  // publication; Paused and Resumed publish nothing. Returns when done.
  void reconcile(ReconcileReason reason);
  // Runs reconcile(reason) as a job of its own on the runtime's pool.
  void spawn_reconcile(ReconcileReason reason);

  // Makes every armed or running wake-up that has not passed its generation
  // check stale.
  void invalidate_delivery();

  // For tests and diagnostics.
  std::uint64_t delivery_generation() const { return generation_.load(); }
  std::optional<state::SchedulePlan> armed_plan() const;

 private:
  struct ArmedTimer {
    std::unique_ptr<TimerDriverHandle> handle;
    std::uint64_t generation = 0;
    support::LocalDateTime deadline;
    state::SchedulePlanKind kind = state::SchedulePlanKind::Reminder;
  };

  SchedulerService(std::shared_ptr<state::AppState> app_state, std::shared_ptr<TimerDriver> timer_driver,
                   std::shared_ptr<support::Runtime> runtime);

  void replace_schedule_locked();
  static void handle_wake(const std::weak_ptr<SchedulerService>& service, support::LocalDateTime deadline,
                          std::uint64_t generation, state::SchedulePlanKind kind);
  std::optional<support::Uuid> process_armed_due_reminder();
  std::optional<support::Uuid> process_due_reminder(const support::LocalDateTime& deadline);
  void present_if_due(const std::optional<support::Uuid>& id);
  std::shared_ptr<ReminderPresentationSink> presentation_sink() const;
  std::shared_ptr<dashboard::DashboardPublisher> dashboard_publisher() const;
  void publish_dashboard();
  void force_publish_dashboard();
  void replace_active_timer(std::optional<ArmedTimer> timer);
  void watchdog_tick(support::SteadyTime when);

  std::shared_ptr<state::AppState> app_state_;
  std::shared_ptr<TimerDriver> timer_driver_;
  std::shared_ptr<support::Runtime> runtime_;
  std::atomic<std::uint64_t> generation_{0};
  // One reconciliation or wake-up at a time, in arrival order.
  support::FairMutex reconcile_lock_;
  std::mutex gate_;
  mutable std::mutex armed_mutex_;
  std::optional<ArmedTimer> armed_;
  mutable std::mutex sink_mutex_;
  std::shared_ptr<ReminderPresentationSink> sink_;
  mutable std::mutex publisher_mutex_;
  std::shared_ptr<dashboard::DashboardPublisher> publisher_;
  std::atomic<bool> watchdog_started_{false};
  std::mutex watchdog_mutex_;
  support::TimerHandle watchdog_timer_;
};

}  // namespace tovarindle::scheduler
