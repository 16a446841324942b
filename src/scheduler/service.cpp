/*
 * Runs a cycle of planning a wake-up, waiting for it and acting on it. Both reconcile() and
 * handle_wake() take reconcile_lock_, have AppState process a due reminder where one applies,
 * replace the timer and only then call the sink and the publisher. Each replacement raises
 * generation_, so a wake-up carrying an older number does nothing. Where locks nest, the order is
 * reconcile_lock_, gate_, armed_mutex_. The ports are called with reconcile_lock_ still held, so
 * one that waited for a reconciliation would deadlock.
 */
#include "scheduler/service.hpp"

#include <exception>
#include <string>

#include "support/report.hpp"

namespace tovarindle::scheduler {

using state::SchedulePlanKind;
using support::LocalDateTime;

namespace {

// Runs a call into a port; a port that throws is reported in one line and
// never unwinds through the scheduler's locks or the runtime's threads.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    support::report(std::string(what) + " failed unexpectedly: ", e.what());
  } catch (...) {
    support::report(std::string(what) + " failed unexpectedly");
  }
}

}  // namespace

std::shared_ptr<SchedulerService> SchedulerService::create(std::shared_ptr<state::AppState> app_state,
                                                           std::shared_ptr<support::Runtime> runtime) {
  // The driver gets its own copy of the pointer here, before the next line moves the parameter
  // away.
  auto driver = std::make_shared<AsyncTimerDriver>(runtime);
  return create(std::move(app_state), std::move(driver), std::move(runtime));
}

std::shared_ptr<SchedulerService> SchedulerService::create(std::shared_ptr<state::AppState> app_state,
                                                           std::shared_ptr<TimerDriver> timer_driver,
                                                           std::shared_ptr<support::Runtime> runtime) {
  // The constructor is private, so make_shared cannot reach it. Weak and shared references to the
  // service exist only once this pointer owns it, so the constructor must not start timers.
  return std::shared_ptr<SchedulerService>(
      new SchedulerService(std::move(app_state), std::move(timer_driver), std::move(runtime)));
}

// The no-op sink and publisher give the scheduler something to call until the setters install real
// ones.
SchedulerService::SchedulerService(std::shared_ptr<state::AppState> app_state,
                                   std::shared_ptr<TimerDriver> timer_driver,
                                   std::shared_ptr<support::Runtime> runtime)
    : app_state_(std::move(app_state)),
      timer_driver_(std::move(timer_driver)),
      runtime_(std::move(runtime)),
      sink_(std::make_shared<NoopReminderPresentationSink>()),
      publisher_(std::make_shared<dashboard::NoopDashboardPublisher>()) {}

void SchedulerService::set_presentation_sink(std::shared_ptr<ReminderPresentationSink> sink) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the old
  // sink's destructor runs with sink_mutex_ free.
  std::shared_ptr<ReminderPresentationSink> previous;
  std::lock_guard lock(sink_mutex_);
  previous = std::exchange(sink_, std::move(sink));
}

void SchedulerService::set_dashboard_publisher(std::shared_ptr<dashboard::DashboardPublisher> publisher) {
  std::shared_ptr<dashboard::DashboardPublisher> previous;
  std::lock_guard lock(publisher_mutex_);
  previous = std::exchange(publisher_, std::move(publisher));
}

std::shared_ptr<ReminderPresentationSink> SchedulerService::presentation_sink() const {
  // The caller gets a copy, so it calls the sink without holding this mutex, and a sink replaced
  // meanwhile lives until that call ends.
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

std::shared_ptr<dashboard::DashboardPublisher> SchedulerService::dashboard_publisher() const {
  std::lock_guard lock(publisher_mutex_);
  return publisher_;
}

bool SchedulerService::start_watchdog() {
  bool expected = false;
  if (!watchdog_started_.compare_exchange_strong(expected, true)) return false;
  // Without a runtime the watchdog still counts as started, but no tick is ever scheduled.
  if (!runtime_) return true;
  watchdog_tick(std::chrono::steady_clock::now());
  return true;
}

// Schedules the tick due at `when`; each tick reconciles to its end before the
// next is scheduled, and ticks that fell due meanwhile come at once.
void SchedulerService::watchdog_tick(support::SteadyTime when) {
  std::weak_ptr<SchedulerService> weak = weak_from_this();
  auto timer = runtime_->schedule_at(when, [weak, when] {
    auto self = weak.lock();
    if (!self) return;
    self->reconcile(ReconcileReason::Watchdog);
    // Counted from the due time, not from the end of the work, so delays do not add up. A tick due
    // at second 100 that takes 20 seconds is followed by one due at 115, which runs at once, and
    // then by one due at 130.
    self->watchdog_tick(when + kWatchdogPeriod);
  });
  // The tick holds only a weak reference, so the timer may outlive its owner.
  timer.detach();
}

void SchedulerService::reconcile(ReconcileReason reason) {
  std::lock_guard reconcile(reconcile_lock_);
  std::optional<support::Uuid> due;
  // This must come before the re-planning, which clears the armed timer and raises the generation
  // that the check relies on.
  if (reason == ReconcileReason::Watchdog) due = process_armed_due_reminder();
  replace_schedule_locked();
  present_if_due(due);
  if (reason == ReconcileReason::SettingsSaved) {
    guarded("reminder refresh", [&] { presentation_sink()->refresh_if_visible(); });
  }
  if (reason == ReconcileReason::Watchdog) {
    guarded("reminder reposition", [&] { presentation_sink()->reposition_if_visible(); });
  }
  switch (reason) {
    case ReconcileReason::Startup:
    case ReconcileReason::ReminderExit:
    case ReconcileReason::Watchdog: publish_dashboard(); break;
    case ReconcileReason::TimeChanged: force_publish_dashboard(); break;
    case ReconcileReason::SettingsSaved:
    case ReconcileReason::Paused:
    case ReconcileReason::Resumed: break;
  }
}

void SchedulerService::spawn_reconcile(ReconcileReason reason) {
  if (!runtime_) {
    reconcile(reason);
    return;
  }
  // The job holds a strong reference, so the service lives at least until this reconciliation has
  // run.
  runtime_->spawn([self = shared_from_this(), reason] { self->reconcile(reason); });
}

void SchedulerService::invalidate_delivery() {
  // Waits for a wake-up that is already past its generation check to finish processing its
  // reminder. After this returns, no older wake-up can pass the check.
  std::lock_guard gate(gate_);
  generation_.fetch_add(1);
}

std::optional<state::SchedulePlan> SchedulerService::armed_plan() const {
  std::lock_guard lock(armed_mutex_);
  // The generation is not compared, so a plan made stale by invalidate_delivery() is still
  // reported until the next re-planning.
  if (!armed_) return std::nullopt;
  return state::SchedulePlan{armed_->deadline, armed_->kind};
}

void SchedulerService::replace_active_timer(std::optional<ArmedTimer> timer) {
  std::lock_guard lock(armed_mutex_);
  // The old handle is dropped here, which cancels its timer if it has not fired.
  armed_ = std::move(timer);
}

void SchedulerService::replace_schedule_locked() {
  // fetch_add returns the old value, hence the 1 added. From 4, the new timer carries 5; a later
  // invalidation makes the counter 6, and the wake-up carrying 5 is dropped.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  replace_active_timer(std::nullopt);
  auto plan = app_state_->scheduler_reconcile_plan();
  // The old timer is already gone, so after a failed plan nothing is armed until a later
  // reconciliation succeeds.
  if (!plan) {
    support::report("scheduler reconciliation failed: ", plan.error());
    return;
  }
  if (!*plan) return;
  const LocalDateTime deadline = (*plan)->deadline;
  const SchedulePlanKind kind = (*plan)->kind;
  std::weak_ptr<SchedulerService> weak = weak_from_this();
  WakeCallback callback = [weak, deadline, generation, kind]() -> WakeJob {
    return [weak, deadline, generation, kind] { handle_wake(weak, deadline, generation, kind); };
  };
  // A deadline already past may fire before the handle is stored below. The wake-up then waits for
  // reconcile_lock_, which the caller of this method holds, so it cannot overtake the assignment.
  auto handle = timer_driver_->arm(deadline, std::move(callback));
  replace_active_timer(ArmedTimer{std::move(handle), generation, deadline, kind});
}

void SchedulerService::handle_wake(const std::weak_ptr<SchedulerService>& service, LocalDateTime deadline,
                                   std::uint64_t generation, SchedulePlanKind kind) {
  auto self = service.lock();
  if (!self) return;
  std::lock_guard reconcile(self->reconcile_lock_);
  std::optional<support::Uuid> due;
  {
    // The gate covers both the check and the processing, so an invalidation cannot slip in between
    // them. It is released before the sink is called.
    std::lock_guard gate(self->gate_);
    if (self->generation_.load() != generation) return;  // stale: another plan or an invalidation came first
    // Other kinds, such as the end of a pause, need no processing of their own: the re-planning
    // below is their whole effect.
    if (kind == SchedulePlanKind::Reminder) due = self->process_due_reminder(deadline);
  }
  self->replace_schedule_locked();
  self->present_if_due(due);
  self->publish_dashboard();
}

std::optional<support::Uuid> SchedulerService::process_armed_due_reminder() {
  std::lock_guard gate(gate_);
  std::optional<LocalDateTime> deadline;
  {
    std::lock_guard lock(armed_mutex_);
    if (armed_ && armed_->generation == generation_.load() && armed_->kind == SchedulePlanKind::Reminder) {
      deadline = armed_->deadline;
    }
  }
  // Nothing is processed when no timer is armed, when it waits for something other than a
  // reminder, or when its generation is stale.
  if (!deadline) return std::nullopt;
  return process_due_reminder(*deadline);
}

std::optional<support::Uuid> SchedulerService::process_due_reminder(const LocalDateTime& deadline) {
  auto outcome = app_state_->scheduler_process_due_reminder(deadline);
  if (!outcome) {
    support::report("scheduler failed to process a due reminder: ", outcome.error());
    // A failure counts as nothing to present, so the caller still goes on to re-plan.
    return std::nullopt;
  }
  if (outcome->kind == state::DueReminderOutcome::Kind::Present) return outcome->reminder_id;
  return std::nullopt;
}

void SchedulerService::present_if_due(const std::optional<support::Uuid>& id) {
  if (id) guarded("reminder presentation", [&] { presentation_sink()->present_reminder(*id); });
}

void SchedulerService::publish_dashboard() {
  guarded("dashboard publication", [&] { (void)dashboard_publisher()->publish_current(); });
}

void SchedulerService::force_publish_dashboard() {
  guarded("dashboard publication", [&] { (void)dashboard_publisher()->force_publish_current(); });
}

}  // namespace tovarindle::scheduler
