#include <chrono>

#include "scheduler/ports.hpp"

namespace tovarindle::scheduler {

namespace {

class AsyncTimerHandle final : public TimerDriverHandle {
 public:
  explicit AsyncTimerHandle(support::TimerHandle timer) : timer_(std::move(timer)) {}

 private:
  // Dropping it cancels the timer while its job has not been handed to the pool.
  support::TimerHandle timer_;
};

}  // namespace

std::unique_ptr<TimerDriverHandle> AsyncTimerDriver::arm(const support::LocalDateTime& deadline,
                                                         WakeCallback callback) {
  // Measured once, against the wall clock: after a clock change or a wake the
  // scheduler arms a new timer anyway.
  auto delay = deadline.instant - support::now();
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  auto timer = runtime_->schedule_after(delay, [callback = std::move(callback)] {
    WakeJob job = callback();
    if (job) job();
  });
  return std::make_unique<AsyncTimerHandle>(std::move(timer));
}

}  // namespace tovarindle::scheduler
