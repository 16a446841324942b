#pragma once

#include <functional>
#include <memory>

#include "support/runtime.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace tovarindle::scheduler {

// Shows reminders; implemented by the reminder panel controller. None of the
// calls returns anything: the implementation reports its own failures. It must
// never wait for a reconciliation (it may only spawn one).
class ReminderPresentationSink {
 public:
  virtual ~ReminderPresentationSink() = default;
  virtual void present_reminder(const support::Uuid& reminder_id) = 0;
  virtual void reposition_if_visible() = 0;
  virtual void refresh_if_visible() = 0;
};

class NoopReminderPresentationSink final : public ReminderPresentationSink {
 public:
  void present_reminder(const support::Uuid&) override {}
  void reposition_if_visible() override {}
  void refresh_if_visible() override {}
};

// A fired timer's work, run to its end on the timer's thread.
using WakeJob = std::function<void()>;
// Called once when the timer fires; returns the job to run.
using WakeCallback = std::function<WakeJob()>;

// Owns an armed timer: dropping it cancels the timer unless it has fired; a
// job that has already started is left to run.
class TimerDriverHandle {
 public:
  virtual ~TimerDriverHandle() = default;
};

class TimerDriver {
 public:
  virtual ~TimerDriver() = default;
  virtual std::unique_ptr<TimerDriverHandle> arm(const support::LocalDateTime& deadline, WakeCallback callback) = 0;
};

// The timer driver on the async runtime. The delay is measured once, against
// the system's wall clock, when the timer is armed; a negative delay counts as
// zero. The job runs on the runtime's pool.
class AsyncTimerDriver final : public TimerDriver {
 public:
  explicit AsyncTimerDriver(std::shared_ptr<support::Runtime> runtime) : runtime_(std::move(runtime)) {}
  std::unique_ptr<TimerDriverHandle> arm(const support::LocalDateTime& deadline, WakeCallback callback) override;

 private:
  std::shared_ptr<support::Runtime> runtime_;
};

}  // namespace tovarindle::scheduler
