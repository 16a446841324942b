#pragma once

// A lock whose holders are served in the order in which they took their
// place, where a place can be taken before the holder runs: the command
// handler takes it on the main thread as a call arrives, so two quick calls
// from one page hold the lock in the order they were sent even when their
// tasks start the other way round.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace tovarindle::support {

class TicketLock;

// A place in the lock's queue. Dropping it without locking gives the place up.
class LockTicket {
 public:
  LockTicket() = default;
  LockTicket(LockTicket&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), number_(other.number_) {}
  LockTicket& operator=(LockTicket&& other) noexcept;
  LockTicket(const LockTicket&) = delete;
  LockTicket& operator=(const LockTicket&) = delete;
  ~LockTicket();

  bool empty() const { return lock_ == nullptr; }

 private:
  friend class TicketLock;
  LockTicket(TicketLock* lock, std::uint64_t number) : lock_(lock), number_(number) {}
  TicketLock* lock_ = nullptr;
  std::uint64_t number_ = 0;
};

// Holds the lock until dropped.
class TicketGuard {
 public:
  TicketGuard(TicketGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  TicketGuard& operator=(TicketGuard&&) = delete;
  TicketGuard(const TicketGuard&) = delete;
  ~TicketGuard();

 private:
  friend class TicketLock;
  explicit TicketGuard(TicketLock* lock) : lock_(lock) {}
  TicketLock* lock_;
};

class TicketLock {
 public:
  // Takes the next place without waiting.
  LockTicket reserve();
  // Waits for the ticket's turn (an empty ticket takes a place now).
  [[nodiscard]] TicketGuard lock(LockTicket ticket);

 private:
  friend class LockTicket;
  friend class TicketGuard;
  void give_up(std::uint64_t number);
  void unlock();
  void advance_locked();

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  bool held_ = false;
  std::set<std::uint64_t> given_up_;
};

}  // namespace tovarindle::support
