#pragma once

// The command service's mutation lock. Holders are served in the order in
// which they took their place, and a place can be taken before the holder
// runs: the command handler takes it on the main thread as a call arrives,
// so two quick calls from one page hold the lock in the order they were
// sent even when their tasks start the other way round.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace tovarindle::commands {

class MutationLock;

// A place in the lock's queue. Dropping it without locking gives the place up.
class MutationTicket {
 public:
  MutationTicket() = default;
  MutationTicket(MutationTicket&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), number_(other.number_) {}
  MutationTicket& operator=(MutationTicket&& other) noexcept;
  MutationTicket(const MutationTicket&) = delete;
  MutationTicket& operator=(const MutationTicket&) = delete;
  ~MutationTicket();

  bool empty() const { return lock_ == nullptr; }

 private:
  friend class MutationLock;
  MutationTicket(MutationLock* lock, std::uint64_t number) : lock_(lock), number_(number) {}
  MutationLock* lock_ = nullptr;
  std::uint64_t number_ = 0;
};

// Holds the lock until dropped.
class MutationGuard {
 public:
  MutationGuard(MutationGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  MutationGuard& operator=(MutationGuard&&) = delete;
  MutationGuard(const MutationGuard&) = delete;
  ~MutationGuard();

 private:
  friend class MutationLock;
  explicit MutationGuard(MutationLock* lock) : lock_(lock) {}
  MutationLock* lock_;
};

class MutationLock {
 public:
  // Takes the next place without waiting.
  MutationTicket reserve();
  // Waits for the ticket's turn (an empty ticket takes a place now).
  [[nodiscard]] MutationGuard lock(MutationTicket ticket);

 private:
  friend class MutationTicket;
  friend class MutationGuard;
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

}  // namespace tovarindle::commands
