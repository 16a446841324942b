/*
 * Runs jobs on a pool that grows and shrinks, and timers on a separate io_context thread. An
 * expiring timer only enqueues its job, so job code runs on pool threads. The shared core holds
 * the queue, thread lists and stop flags under one mutex; pool threads keep it alive, while
 * pending timers refer to it weakly. Shutdown sets the flags, drops the queue, then stops and
 * joins the threads.
 */
#include "support/runtime.hpp"

#include <algorithm>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "support/guard.hpp"

namespace tovarindle::support {
namespace detail {

// Shared by the runtime, its threads and its timers, so that a thread that
// outlives the Runtime object (it dropped the last reference) stays valid.
struct RuntimeCore {
  // The guard keeps io.run() from returning while no timer is pending. It is built from io, so io
  // must stay declared before it.
  explicit RuntimeCore(Runtime::Options o) : options(o), guard(asio::make_work_guard(io)) {}

  Runtime::Options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread io_thread;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopped = false;
  // Read by running jobs without the lock.
  std::atomic<bool> cancelled{false};
  std::size_t idle = 0;
  std::vector<std::thread> workers;
  std::vector<std::thread> finished;  // idle workers that exited, joined later

  void enqueue(const std::shared_ptr<RuntimeCore>& self, Job job);
  void worker_loop();
  void reap_locked();
};

struct TimerState {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> handed{false};
  std::weak_ptr<asio::steady_timer> timer;
  std::weak_ptr<RuntimeCore> core;
};

namespace {
thread_local RuntimeCore* current_worker_core = nullptr;
thread_local RuntimeCore* current_io_core = nullptr;
}  // namespace

// Joining under the mutex cannot deadlock: a thread lists itself here while holding the mutex,
// then releases it and never takes it again.
void RuntimeCore::reap_locked() {
  for (std::thread& t : finished) t.join();
  finished.clear();
}

void RuntimeCore::enqueue(const std::shared_ptr<RuntimeCore>& self, Job job) {
  std::unique_lock lock(mutex);
  if (stopped) {
    lock.unlock();
    return;  // dropped
  }
  reap_locked();
  queue.push_back(std::move(job));
  // One idle thread per queued job; otherwise start one so nothing waits.
  if (idle < queue.size() && workers.size() < options.max_threads) {
    workers.emplace_back([self] {
      current_worker_core = self.get();
      self->worker_loop();
    });
  } else {
    wake.notify_one();
  }
}

void RuntimeCore::worker_loop() {
  std::unique_lock lock(mutex);
  const auto work = [this] { return stopped || !queue.empty(); };
  while (true) {
    ++idle;
    // The kept threads wait without a timeout: a timer job every few seconds (the
    // scheduler's watchdog) then finds a thread, and an idle process has no wake-ups.
    bool ready = true;
    if (workers.size() <= options.kept_threads) {
      wake.wait(lock, work);
    } else {
      ready = wake.wait_for(lock, options.idle_timeout, work);
    }
    --idle;
    // Checked before the queue, so a stop wins over work still waiting.
    if (stopped) return;
    if (!ready && workers.size() <= options.kept_threads) continue;  // the others left meanwhile
    if (!ready) {
      // Idle too long: leave, and let a later caller join this thread.
      auto me = std::find_if(workers.begin(), workers.end(),
                             [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      // The thread object moves to another list because a thread cannot join itself.
      if (me != workers.end()) {
        finished.push_back(std::move(*me));
        workers.erase(me);
      }
      return;
    }
    // The wait ended with its condition true and stopped false, so the queue is not empty.
    Job job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    guarded("a job on the runtime", job);
    // Destroys the captures before relocking, since their destructors may spawn jobs and need the
    // mutex.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace detail

bool current_job_cancelled() {
  // The raw pointer stays valid on a worker because its thread function holds a shared reference
  // to the core.
  const detail::RuntimeCore* core = detail::current_worker_core;
  return core != nullptr && core->cancelled.load(std::memory_order_relaxed);
}

// Sets the flag at once, then posts the timer's own cancellation to the io thread, because an asio
// timer must not be used from two threads at the same time. The weak pointer makes this a no-op
// once the timer is gone.
void TimerHandle::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  if (auto core = state_->core.lock()) {
    asio::post(core->io, [weak = state_->timer] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  }
  state_.reset();
}

bool TimerHandle::pending() const { return state_ && !state_->cancelled && !state_->handed; }

std::shared_ptr<Runtime> Runtime::create() { return create(Options{}); }

std::shared_ptr<Runtime> Runtime::create(Options options) {
  return std::shared_ptr<Runtime>(new Runtime(options));
}

Runtime::Runtime(Options options) : core_(std::make_shared<detail::RuntimeCore>(options)) {
  core_->io_thread = std::thread([core = core_] {
    detail::current_io_core = core.get();
    core->io.run();
  });
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return core_->io; }

bool Runtime::is_shut_down() const {
  std::lock_guard lock(core_->mutex);
  return core_->stopped;
}

void Runtime::spawn(Job job) { core_->enqueue(core_, std::move(job)); }

TimerHandle Runtime::schedule_after(std::chrono::nanoseconds delay, Job job) {
  return schedule_at(std::chrono::steady_clock::now() + delay, std::move(job));
}

TimerHandle Runtime::schedule_at(SteadyTime when, Job job) {
  auto state = std::make_shared<detail::TimerState>();
  state->core = core_;
  auto timer = std::make_shared<asio::steady_timer>(core_->io, when);
  state->timer = timer;
  // Weak, because the core owns io and io owns the pending handler; a strong reference would be a
  // cycle.
  std::weak_ptr<detail::RuntimeCore> weak_core = core_;
  // The handler owns the timer and its state, so a detached timer still fires.
  timer->async_wait([timer, state, weak_core, job = std::move(job)](const std::error_code& ec) mutable {
    if (ec || state->cancelled) return;
    auto core = weak_core.lock();
    if (!core) return;
    state->handed = true;
    core->enqueue(core, [state, job = std::move(job)] {
      // Checked again because the handle may be cancelled while the job waits in the queue.
      if (!state->cancelled) job();
    });
  });
  return TimerHandle(std::move(state));
}

void Runtime::shutdown() {
  auto& core = *core_;
  // Both lists are emptied outside the lock: job destructors may call back into the runtime, and
  // exiting workers need the mutex.
  std::deque<Job> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(core.mutex);
    if (!core.stopped) {
      core.stopped = true;
      core.cancelled = true;
      dropped.swap(core.queue);
      core.wake.notify_all();
    }
    workers.swap(core.workers);
    for (std::thread& t : core.finished) workers.push_back(std::move(t));
    core.finished.clear();
  }
  dropped.clear();
  core.guard.reset();
  core.io.stop();
  if (core.io_thread.joinable()) {
    // Shutdown may be running on the io thread itself, which cannot join itself.
    if (detail::current_io_core == &core) {
      core.io_thread.detach();
    } else {
      core.io_thread.join();
    }
  }
  for (std::thread& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the runtime is being dropped from one of its own jobs
    } else {
      t.join();
    }
  }
}

std::size_t Runtime::pool_threads() const {
  std::lock_guard lock(core_->mutex);
  return core_->workers.size();
}

// Takes a number and waits for it. If ticket 0 holds the lock, the next callers get 1 and 2, and
// each unlock admits the next number.
void FairMutex::lock() {
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  std::lock_guard lock(mutex_);
  ++serving_;
  // Waiters share one condition variable, so waking just one could pick the wrong ticket and leave
  // the right one asleep.
  turn_.notify_all();
}

bool FairMutex::try_lock() {
  std::lock_guard lock(mutex_);
  // Equal counters mean that nobody holds the lock or waits for it. Taking a ticket then lets
  // unlock work as usual.
  if (serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
}

}  // namespace tovarindle::support
