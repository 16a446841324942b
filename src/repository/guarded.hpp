#pragma once

// A mutex around a value that remembers when a holder ended abnormally (an
// exception unwound through it). Callers decide what a poisoned lock means.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace tovarindle::repository {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&&) = default;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    bool poisoned() const { return owner_->poisoned_.load(); }
    void unlock() { lock_.unlock(); }
    // Marks the lock broken (a holder met an unexpected failure without unwinding).
    void poison() { owner_->poisoned_ = true; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Lock lock() { return Lock(*this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tovarindle::repository
