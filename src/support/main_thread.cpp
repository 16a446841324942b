/*
 * Runs posted jobs one at a time, in order, on a dedicated thread. One mutex guards the queue and
 * the stopped and busy flags; wake_ signals new work or a stop, idle_ signals waiters in drain.
 */
#include "support/main_thread.hpp"

namespace tovarindle::support {

HeadlessMainLoop::HeadlessMainLoop() {
  // Held until id_ is stored, so the new thread cannot run a job before is_main_thread can
  // recognise it.
  std::unique_lock lock(mutex_);
  thread_ = std::thread([this] { loop(); });
  id_ = thread_.get_id();
}

HeadlessMainLoop::~HeadlessMainLoop() {
  stop();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == id_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool HeadlessMainLoop::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == id_;
}

void HeadlessMainLoop::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    job = nullptr;  // dropped: destroyed outside the lock
    return;
  }
  queue_.push_back(std::move(job));
  wake_.notify_one();
}

void HeadlessMainLoop::stop() {
  // Outlives the lock scope, so job destructors that call back into the loop do not deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    idle_.notify_all();
  }
  // Destroying the jobs reports them cancelled to their waiters.
  dropped.clear();
}

void HeadlessMainLoop::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return stopped_ || (queue_.empty() && !busy_); });
}

std::size_t HeadlessMainLoop::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void HeadlessMainLoop::loop() {
  {
    // Wait until the constructor has recorded the id.
    std::lock_guard lock(mutex_);
  }
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    // Covers the job that has left the queue, so drain does not return while it runs.
    busy_ = true;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace tovarindle::support
