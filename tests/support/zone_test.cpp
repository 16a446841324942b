#include <gtest/gtest.h>

#include <cstdlib>

#include "support/zone.hpp"

namespace tovarindle::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Kind = LocalResolution::Kind;

LocalTime wall(date::year_month_day d, minutes m) { return LocalTime(date::local_days(d) + m); }
Instant utc(date::year_month_day d, minutes m) { return Instant(date::sys_days(d) + m); }

struct Transition {
  const char* zone;
  date::year_month_day day;
  minutes wall_clock;
  Kind kind;
  Instant first;  // skipped: the transition instant
  seconds first_offset;
  Instant second;
  seconds second_offset;
};

TEST(TimeZone, ResolvesGapsAndRepeatsInSeveralZones) {
  using date::year;
  const Transition cases[] = {
      // New York: 02:00 -> 03:00 on 10 March, 02:00 -> 01:00 on 3 November 2024.
      {"America/New_York", year(2024) / 3 / 10, 150min, Kind::Nonexistent, utc(year(2024) / 3 / 10, 7h), -5h,
       utc(year(2024) / 3 / 10, 7h), -4h},
      {"America/New_York", year(2024) / 11 / 3, 90min, Kind::Ambiguous, utc(year(2024) / 11 / 3, 5h + 30min), -4h,
       utc(year(2024) / 11 / 3, 6h + 30min), -5h},
      {"America/New_York", year(2024) / 3 / 10, 180min, Kind::Unique, utc(year(2024) / 3 / 10, 7h), -4h, {}, 0s},
      // Berlin: 02:00 -> 03:00 on 31 March, 03:00 -> 02:00 on 27 October 2024.
      {"Europe/Berlin", year(2024) / 3 / 31, 150min, Kind::Nonexistent, utc(year(2024) / 3 / 31, 1h), 1h,
       utc(year(2024) / 3 / 31, 1h), 2h},
      {"Europe/Berlin", year(2024) / 10 / 27, 150min, Kind::Ambiguous, utc(year(2024) / 10 / 27, 30min), 2h,
       utc(year(2024) / 10 / 27, 90min), 1h},
      // Havana changes at midnight: 00:00 -> 01:00 on 10 March, 01:00 -> 00:00 on 3 November 2024.
      {"America/Havana", year(2024) / 3 / 10, 30min, Kind::Nonexistent, utc(year(2024) / 3 / 10, 5h), -5h,
       utc(year(2024) / 3 / 10, 5h), -4h},
      {"America/Havana", year(2024) / 11 / 3, 30min, Kind::Ambiguous, utc(year(2024) / 11 / 3, 4h + 30min), -4h,
       utc(year(2024) / 11 / 3, 5h + 30min), -5h},
  };
  for (const Transition& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + format_local_date(c.day));
    auto zone = load_zone(c.zone);
    ASSERT_TRUE(zone) << zone.error().chain();
    LocalResolution r = (*zone)->resolve(wall(c.day, c.wall_clock));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.first_offset, c.first_offset);
    if (c.kind != Kind::Unique) {
      EXPECT_EQ(r.second, c.second);
      EXPECT_EQ(r.second_offset, c.second_offset);
    }
    if (c.kind == Kind::Nonexistent) {
      EXPECT_FALSE(r.earliest());
    } else {
      EXPECT_EQ(r.earliest(), (LocalDateTime{c.first, c.first_offset}));
      EXPECT_EQ((*zone)->offset_at(r.first), r.first_offset);
      EXPECT_EQ((*zone)->at(r.first).local(), wall(c.day, c.wall_clock));
    }
  }
}

TEST(TimeZone, UnknownNamesFailAndFixedZonesNeverShift) {
  auto unknown = load_zone("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().outermost(), "unknown time zone \"Mars/Olympus_Mons\"");

  auto fixed = fixed_offset_zone(-(3h + 30min));
  EXPECT_EQ(fixed->name(), "UTC-03:30");
  LocalResolution r = fixed->resolve(wall(date::year(2024) / 3 / 10, 150min));
  EXPECT_EQ(r.kind, Kind::Unique);
  EXPECT_EQ(r.first, utc(date::year(2024) / 3 / 10, 6h));
  EXPECT_EQ(utc_zone()->offset_at(Instant{}), 0s);
}

// Keeps the process's TZ as it was.
class ScopedTz {
 public:
  ScopedTz() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  void set(const char* value) { ::setenv("TZ", value, 1); }

 private:
  std::optional<std::string> saved_;
};

TEST(SystemTimeZone, FollowsTzAfterRefresh) {
  ScopedTz tz;
  tz.set("Europe/Berlin");
  SystemTimeZone zone;
  EXPECT_EQ(zone.name(), "Europe/Berlin");
  EXPECT_FALSE(zone.refresh());

  tz.set(":America/Havana");
  EXPECT_EQ(zone.name(), "Europe/Berlin");  // not until asked
  EXPECT_TRUE(zone.refresh());
  EXPECT_EQ(zone.name(), "America/Havana");
  EXPECT_EQ(zone.offset_at(utc(date::year(2024) / 1 / 15, 12h)), -5h);

  tz.set("No/Such_Zone");
  EXPECT_TRUE(zone.refresh());
  EXPECT_EQ(zone.offset_at(utc(date::year(2024) / 1 / 15, 12h)), 0s);  // falls back to UTC
}

}  // namespace
}  // namespace tovarindle::support
