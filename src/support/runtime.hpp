#pragma once

// The async runtime: one io_context thread for timers (it never runs jobs, so
// it never blocks) and an elastic pool for jobs that may block. The pool starts
// a thread whenever every thread is busy, so no job ever waits for another job
// queued behind it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

namespace tovarindle::support {

using Job = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct TimerState;
struct RuntimeCore;
}  // namespace detail

// Owns one scheduled timer. Dropping or cancelling it stops a job that has not
// started yet; a job already running is not waited for.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  void cancel();
  // True until the job has been handed to the pool or the timer was cancelled.
  bool pending() const;
  // Lets the timer run without an owner.
  void detach() { state_.reset(); }

 private:
  std::shared_ptr<detail::TimerState> state_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    std::size_t max_threads = 256;                    // beyond this, jobs queue
    std::chrono::milliseconds idle_timeout{10'000};   // idle pool threads then exit
    std::size_t kept_threads = 1;                     // ...but for these many
  };

  static std::shared_ptr<Runtime> create();
  static std::shared_ptr<Runtime> create(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the job on the pool (it may block).
  void spawn(Job job);
  // Same as spawn; the name says the job blocks.
  void spawn_blocking(Job job) { spawn(std::move(job)); }

  // Runs the job on the pool once the delay has passed / at the steady time.
  [[nodiscard]] TimerHandle schedule_after(std::chrono::nanoseconds delay, Job job);
  [[nodiscard]] TimerHandle schedule_at(SteadyTime when, Job job);

  // Stops the timers, drops queued jobs, waits for running jobs to end.
  // Called by the destructor; spawning afterwards drops the job. Running jobs
  // see current_job_cancelled() turn true first, so that one waiting on the
  // outside (a transfer) gives up rather than holding the shutdown.
  void shutdown();
  bool is_shut_down() const;

  // The timer context. Its one thread must never block: post only short,
  // non-blocking work here.
  asio::io_context& io();
  // Threads of the pool right now (for tests).
  std::size_t pool_threads() const;

 private:
  explicit Runtime(Options options);

  std::shared_ptr<detail::RuntimeCore> core_;
};

// True on a job of a runtime whose shutdown has begun; false on any other thread.
bool current_job_cancelled();

// A lock granted in arrival order (ticket lock): no caller is overtaken by a
// later one. Satisfies BasicLockable, so std::lock_guard/unique_lock work.
class FairMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace tovarindle::support
