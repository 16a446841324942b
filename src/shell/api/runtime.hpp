#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tovarindle::shell {

// Cancels its timer when cancelled or dropped; never waits for a running job.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};

// Background work. Never runs on the main thread; jobs may block.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual void spawn(std::function<void()> job) = 0;
  // Runs the job after the delay (also 0), never on the caller's stack.
  virtual std::unique_ptr<TimerHandle> spawn_after(std::chrono::milliseconds delay, std::function<void()> job) = 0;
};

}  // namespace tovarindle::shell
