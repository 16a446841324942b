/*
 * Serves lock holders in ticket order. reserve hands out rising numbers, lock waits until serving_
 * reaches its number, and dropping the guard or an unused ticket calls back into the lock, which
 * must therefore outlive both. mutex_ covers the counters, held_ and the set of given-up numbers.
 */
#include "support/ticket_lock.hpp"

#include <utility>

namespace tovarindle::support {

LockTicket& LockTicket::operator=(LockTicket&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->give_up(number_);
    lock_ = std::exchange(other.lock_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

LockTicket::~LockTicket() {
  if (lock_) lock_->give_up(number_);
}

TicketGuard::~TicketGuard() {
  if (lock_) lock_->unlock();
}

LockTicket TicketLock::reserve() {
  std::lock_guard lock(mutex_);
  return LockTicket(this, next_++);
}

TicketGuard TicketLock::lock(LockTicket ticket) {
  if (ticket.empty()) ticket = reserve();
  const std::uint64_t number = ticket.number_;
  ticket.lock_ = nullptr;  // the place is used, not given up
  std::unique_lock lock(mutex_);
  turn_.wait(lock, [&] { return serving_ == number && !held_; });
  held_ = true;
  return TicketGuard(this);
}

void TicketLock::give_up(std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    given_up_.insert(number);
    if (!held_) advance_locked();
  }
  turn_.notify_all();
}

void TicketLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    ++serving_;
    advance_locked();
  }
  // Waiters share one condition variable but wait for different numbers, so waking just one could
  // pick the wrong thread.
  turn_.notify_all();
}

// The caller must hold mutex_. With serving_ at 3, and 3 and 4 given up, it ends at 5.
void TicketLock::advance_locked() {
  while (given_up_.erase(serving_) > 0) ++serving_;
}

}  // namespace tovarindle::support
