/*
 * Serves the system time in a zone object it holds, re-reading that zone on the way when a second
 * or more has passed since the last re-read.
 */
#include "scheduler/clock.hpp"

#include <chrono>

namespace tovarindle::scheduler {

SystemClock::SystemClock() : zone_(std::make_shared<support::SystemTimeZone>()) {
  last_refresh_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

void SystemClock::maybe_refresh() const {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_refresh_ns_.load();
  if (now - last < 1'000'000'000) return;
  // When several threads read the same old stamp, the exchange lets one of them refresh and the
  // others go on without it.
  if (last_refresh_ns_.compare_exchange_strong(last, now)) zone_->refresh();
}

void SystemClock::refresh_zone() const {
  zone_->refresh();
  last_refresh_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

LocalDateTime SystemClock::now() const {
  maybe_refresh();
  return zone_->at(support::now());
}

std::shared_ptr<const support::TimeZone> SystemClock::zone() const {
  maybe_refresh();
  return zone_->current();
}

}  // namespace tovarindle::scheduler
