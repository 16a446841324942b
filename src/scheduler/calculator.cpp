#include "scheduler/calculator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tovarindle::scheduler {

namespace {

using std::chrono::minutes;
using support::LocalDateTime;

// Wall-clock minutes since the epoch that still resolve to an instant in
// nanoseconds (about 285 years either side of 1970, leaving room for offsets).
constexpr std::int64_t kMaxWallMinutes = 150'000'000;

bool representable(std::int64_t wall_minutes) {
  return wall_minutes >= -kMaxWallMinutes && wall_minutes <= kMaxWallMinutes;
}

bool is_active(const domain::Settings& s, unsigned iso_day) {
  return std::find(s.active_days.begin(), s.active_days.end(), iso_day) != s.active_days.end();
}

}  // namespace

std::optional<LocalDateTime> next_slot_after(const LocalDateTime& now, const domain::Settings& settings,
                                             const support::TimeZone& zone) {
  if (!settings.onboarding_completed || settings.active_days.empty() || settings.interval_minutes == 0) {
    return std::nullopt;
  }
  if (settings.start_minutes > 1439 || settings.end_minutes > 1439) return std::nullopt;

  const std::int64_t today = date::floor<date::days>(now.local()).time_since_epoch().count();
  const std::int64_t step = settings.interval_minutes;
  const bool overnight = settings.end_minutes < settings.start_minutes;

  // Windows come in wall-clock order and resolving a wall-clock time to its
  // earliest occurrence never reverses that order, so the first slot after
  // `now` is the earliest one: the search can stop there.
  for (int d = -1; d <= 8; ++d) {
    const std::int64_t day = today + d;
    const unsigned iso = support::iso_weekday(date::sys_days(date::days(day)));
    if (!is_active(settings, iso)) continue;
    const std::int64_t end_day = overnight ? day + 1 : day;
    const std::int64_t first = day * 1440 + settings.start_minutes;
    const std::int64_t last = end_day * 1440 + settings.end_minutes;
    if (!representable(first) || !representable(last)) continue;
    for (std::int64_t t = first; t <= last; t += step) {
      const support::LocalTime wall{minutes(t)};
      const std::optional<LocalDateTime> slot = zone.resolve(wall).earliest();
      if (slot && slot->instant > now.instant) return slot;
    }
  }
  return std::nullopt;
}

std::optional<LocalDateTime> next_slot_after(const LocalDateTime& now, const domain::Settings& settings) {
  static const support::SystemTimeZone system_zone;
  return next_slot_after(now, settings, system_zone);
}

}  // namespace tovarindle::scheduler
