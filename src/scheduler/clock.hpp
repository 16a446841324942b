#pragma once

#include <atomic>
#include <memory>

#include "support/time.hpp"
#include "support/zone.hpp"

namespace tovarindle::scheduler {

using support::LocalDateTime;

// The source of the current time and of the local zone's rules, so that the
// core can run against a fixed or simulated time in any zone.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant with the local zone's offset at it.
  virtual LocalDateTime now() const = 0;
  // The local zone in effect (used to resolve wall-clock times).
  virtual std::shared_ptr<const support::TimeZone> zone() const = 0;
};

// The operating system's clock and zone. A change of the system clock is seen
// at once; a change of the zone within a second, or at once after refresh_zone().
class SystemClock final : public Clock {
 public:
  SystemClock();
  LocalDateTime now() const override;
  std::shared_ptr<const support::TimeZone> zone() const override;
  // Re-reads the system zone now (the observer of zone changes calls it).
  void refresh_zone() const;

 private:
  void maybe_refresh() const;

  std::shared_ptr<support::SystemTimeZone> zone_;
  mutable std::atomic<std::int64_t> last_refresh_ns_{0};
};

}  // namespace tovarindle::scheduler
