/*
 * Supplies default weekdays and size names, and checks settings and scheduler records, returning
 * the first broken rule as text.
 */
#include "domain/settings.hpp"

#include <algorithm>

namespace tovarindle::domain {

std::string_view character_size_name(CharacterSize size) {
  return size == CharacterSize::Big ? "big" : "small";
}

// ISO numbering, so Monday through Friday.
std::vector<std::uint8_t> default_active_days() { return {1, 2, 3, 4, 5}; }

Validation Settings::validate(const Settings& s) {
  if (s.schema_version != 1) {
    return tl::unexpected(std::string("unsupported settings schema"));
  }
  // An empty list passes, as do duplicates; just the range of each day is checked.
  if (!std::all_of(s.active_days.begin(), s.active_days.end(),
                   [](std::uint8_t d) { return d >= 1 && d <= 7; })) {
    return tl::unexpected(std::string("activeDays must contain ISO weekdays 1 through 7"));
  }
  // Minutes of the day: 1439 is 23 * 60 + 59. No order between start and end is required here, so
  // 1320 to 360 passes.
  if (s.start_minutes > 1439 || s.end_minutes > 1439) {
    return tl::unexpected(std::string("startMinutes and endMinutes must be below 1440"));
  }
  if (s.interval_minutes != 45 && s.interval_minutes != 60) {
    return tl::unexpected(std::string("intervalMinutes must be 45 or 60"));
  }
  return {};
}

Validation SchedulerPersistence::validate(const SchedulerPersistence& p) {
  if (p.schema_version != 1) {
    return tl::unexpected(std::string("unsupported scheduler schema"));
  }
  return {};
}

}  // namespace tovarindle::domain
