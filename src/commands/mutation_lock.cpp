/*
 * Grants a lock in the order its places were reserved: one number is served at a time, and numbers
 * whose tickets were dropped unused are skipped.
 */
#include "commands/mutation_lock.hpp"

#include <utility>

namespace tovarindle::commands {

MutationTicket& MutationTicket::operator=(MutationTicket&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->give_up(number_);
    lock_ = std::exchange(other.lock_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

MutationTicket::~MutationTicket() {
  if (lock_) lock_->give_up(number_);
}

MutationGuard::~MutationGuard() {
  if (lock_) lock_->unlock();
}

MutationTicket MutationLock::reserve() {
  std::lock_guard lock(mutex_);
  return MutationTicket(this, next_++);
}

MutationGuard MutationLock::lock(MutationTicket ticket) {
  // reserve takes mutex_ itself, so it has to run before this function locks it.
  if (ticket.empty()) ticket = reserve();
  const std::uint64_t number = ticket.number_;
  ticket.lock_ = nullptr;  // the place is used, not given up
  std::unique_lock lock(mutex_);
  turn_.wait(lock, [&] { return serving_ == number && !held_; });
  held_ = true;
  return MutationGuard(this);
}

void MutationLock::give_up(std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    given_up_.insert(number);
    // While the lock is held the number only waits in the set: with 3 served and 4 given up,
    // unlock moves to 4 and advance_locked then to 5.
    if (!held_) advance_locked();
  }
  turn_.notify_all();
}

void MutationLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    ++serving_;
    advance_locked();
  }
  // Waiters wait for different numbers, so waking just one could miss the one whose turn it is.
  turn_.notify_all();
}

void MutationLock::advance_locked() {
  while (given_up_.erase(serving_) > 0) ++serving_;
}

}  // namespace tovarindle::commands
