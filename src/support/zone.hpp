#pragma once

// Time zones over the operating system's time-zone database. Tests load any
// zone by name; production follows the system zone.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/time.hpp"

namespace tovarindle::support {

// How a wall-clock time maps to instants in a zone.
struct LocalResolution {
  enum class Kind {
    Unique,       // exists once: `first`
    Ambiguous,    // exists twice (clocks set back): `first` earlier, `second` later
    Nonexistent,  // skipped (clocks set forward): `first` is the transition instant
  };
  Kind kind = Kind::Unique;
  Instant first{};
  std::chrono::seconds first_offset{0};
  Instant second{};
  std::chrono::seconds second_offset{0};

  // The earlier occurrence, or none for a skipped time.
  std::optional<LocalDateTime> earliest() const;
};

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  virtual std::string name() const = 0;
  virtual std::chrono::seconds offset_at(Instant t) const = 0;
  virtual LocalResolution resolve(LocalTime t) const = 0;

  LocalDateTime at(Instant t) const { return LocalDateTime{t, offset_at(t)}; }
};

// A zone of the database by name ("America/New_York"); an error for unknown names.
Result<std::shared_ptr<const TimeZone>> load_zone(std::string_view name);
std::shared_ptr<const TimeZone> utc_zone();
std::shared_ptr<const TimeZone> fixed_offset_zone(std::chrono::seconds offset);

// The zone TZ gives, read as the C library reads it: a leading ":" dropped, a path to a zone
// file (followed through its links to the zone it names, else read as the file it is), a zone
// name, or a POSIX rule ("JST-9", "CET-1CEST,M3.5.0,M10.5.0/3"); unset, /etc/localtime; empty,
// UTC. `tz` none: unset.
struct ZoneReading {
  std::shared_ptr<const TimeZone> zone;
  // TZ named its zone in a form that only the C library reads (a path, a rule): the zone of
  // the database with the same times, for the web pages' engine, which reads names only.
  // Looked for (through the whole database for a rule) only when asked `for_pages`.
  std::optional<std::string> page_tz;
  // TZ names /etc/localtime, which is what no TZ at all means: without it everything follows
  // that link when it changes.
  bool same_as_unset = false;
  // TZ could not be read at all: why. The zone is then UTC.
  std::optional<std::string> problem;
};
ZoneReading read_zone_setting(std::optional<std::string_view> tz, bool for_pages = false);
ZoneReading read_system_zone(bool for_pages = false);  // from the environment's TZ

// Follows the system zone. `refresh()` re-reads it (call it when the system
// reports a change of time or zone); the other calls use the zone in effect.
class SystemTimeZone final : public TimeZone {
 public:
  SystemTimeZone();
  // Re-reads the system zone; true when it changed.
  bool refresh();
  std::shared_ptr<const TimeZone> current() const;

  std::string name() const override { return current()->name(); }
  std::chrono::seconds offset_at(Instant t) const override { return current()->offset_at(t); }
  LocalResolution resolve(LocalTime t) const override { return current()->resolve(t); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> setting_;  // what the zone was read from
  std::shared_ptr<const TimeZone> zone_;
};

}  // namespace tovarindle::support
