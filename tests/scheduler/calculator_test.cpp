/*
 * Checks the calculation of the next reminder slot from a point in time, a settings value and a
 * time zone. A slot is strictly later than the given time, lies on the grid that begins at the
 * window's start, and belongs to the weekday on which its window opened. The tests on clock
 * changes compare instants or offsets as well, since the wall clock alone cannot tell the two
 * passes of a repeated hour apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/calculator.hpp"
#include "state/core_fakes.hpp"

namespace tovarindle::scheduler {
namespace {

using testcore::active_settings;
using testcore::at;
using testcore::wall;

// Start and end are minutes after midnight, and days run from 1 for Monday to 7 for Sunday: 540 to
// 1020 is 09:00 to 17:00. An end smaller than the start means that the window runs past midnight,
// so 1320 to 120 is 22:00 to 02:00 the next day.
domain::Settings window(int start, int end, int interval, std::vector<std::uint8_t> days) {
  domain::Settings s = active_settings();
  s.start_minutes = static_cast<std::uint16_t>(start);
  s.end_minutes = static_cast<std::uint16_t>(end);
  s.interval_minutes = static_cast<std::uint16_t>(interval);
  s.active_days = std::move(days);
  return s;
}

// The local wall-clock time of the result, or "none".
std::string next_wall(const support::TimeZone& z, support::LocalTime now, const domain::Settings& s) {
  auto slot = next_slot_after(at(z, now), s, z);
  if (!slot) return "none";
  return date::format("%F %R", date::floor<std::chrono::minutes>(slot->local()));
}

TEST(NextSlot, WeeklyScheduleFixturesInSeveralZones) {
  struct Case {
    const char* name;
    support::LocalTime now;
    domain::Settings settings;
    const char* expected;
  };
  // 2024-05-06 is a Monday, 2024-05-10 a Friday.
  const auto defaults = active_settings();
  // With interval 45 the last grid point is 540 + 10 * 45 = 990, which is 16:30; the next step,
  // 17:15, lies past the end, and 17:00 itself is no slot. An overnight window counts for the day
  // it opens on, which is why day 5 alone yields slots early on Saturday.
  const std::vector<Case> cases = {
      {"just before the first slot", wall(2024, 5, 6, 8, 59, 59, 999), defaults, "2024-05-06 09:00"},
      {"exactly on a slot", wall(2024, 5, 6, 9, 0), defaults, "2024-05-06 10:00"},
      {"the end is a slot", wall(2024, 5, 6, 16, 0, 1), defaults, "2024-05-06 17:00"},
      {"just after the end", wall(2024, 5, 6, 17, 0, 0, 1), defaults, "2024-05-07 09:00"},
      {"weekend is skipped", wall(2024, 5, 10, 18, 0), defaults, "2024-05-13 09:00"},
      {"interval 45 stops before the end", wall(2024, 5, 6, 16, 31), window(540, 1020, 45, {1, 2}), "2024-05-07 09:00"},
      {"interval 45 grid", wall(2024, 5, 6, 10, 0), window(540, 1020, 45, {1}), "2024-05-06 10:30"},
      {"only today, after its last slot", wall(2024, 5, 6, 17, 30), window(540, 1020, 60, {1}), "2024-05-13 09:00"},
      {"start equals end", wall(2024, 5, 6, 9, 0), window(540, 540, 60, {1, 2}), "2024-05-07 09:00"},
      {"start equals end, before", wall(2024, 5, 6, 8, 0), window(540, 540, 60, {1, 2}), "2024-05-06 09:00"},
      {"overnight: yesterday's window", wall(2024, 5, 11, 0, 30), window(1320, 120, 60, {5}), "2024-05-11 01:00"},
      {"overnight: after its end", wall(2024, 5, 11, 2, 30), window(1320, 120, 60, {5}), "2024-05-17 22:00"},
      {"overnight: its start", wall(2024, 5, 10, 21, 0), window(1320, 120, 60, {5}), "2024-05-10 22:00"},
      {"overnight: past midnight end", wall(2024, 5, 11, 1, 0), window(1320, 120, 60, {5}), "2024-05-11 02:00"},
      {"no active day", wall(2024, 5, 6, 8, 0), window(540, 1020, 60, {}), "none"},
      {"repeated days", wall(2024, 5, 6, 8, 0), window(540, 1020, 60, {1, 1}), "2024-05-06 09:00"},
  };
  // None of these zones changes its clocks between the dates used, so the same wall-clock answers
  // hold in all of them.
  for (const char* name : {"America/New_York", "Europe/Berlin", "Asia/Kolkata", "UTC"}) {
    auto z = testcore::zone(name);
    for (const Case& c : cases) EXPECT_EQ(next_wall(*z, c.now, c.settings), c.expected) << name << ": " << c.name;
  }
}

TEST(NextSlot, NothingBeforeOnboardingOrWithoutAnInterval) {
  auto z = testcore::zone("Europe/Berlin");
  domain::Settings s = active_settings();
  s.onboarding_completed = false;
  EXPECT_EQ(next_wall(*z, wall(2024, 5, 6, 8, 0), s), "none");
  s = active_settings();
  s.interval_minutes = 0;
  EXPECT_EQ(next_wall(*z, wall(2024, 5, 6, 8, 0), s), "none");
  s = active_settings();
  s.end_minutes = 1440;  // never validated here: out of range means no slot
  EXPECT_EQ(next_wall(*z, wall(2024, 5, 6, 8, 0), s), "none");
}

// Walks the result chain from `start` and lists the local slots of one day.
std::vector<std::string> slots_of_day(const support::TimeZone& z, support::LocalTime start,
                                      const domain::Settings& s, std::vector<std::chrono::seconds>* offsets = nullptr) {
  std::vector<std::string> out;
  support::LocalDateTime now = at(z, start);
  const auto day = date::floor<date::days>(start);
  // Each slot becomes the next `now`, so the loop ends only because a result is strictly later
  // than its input. A slot exactly at `start` would not be listed, and offsets, when given, gains
  // one element per listed slot.
  for (;;) {
    auto slot = next_slot_after(now, s, z);
    if (!slot || date::floor<date::days>(slot->local()) != day) return out;
    out.push_back(date::format("%R", date::floor<std::chrono::minutes>(slot->local())));
    if (offsets) offsets->push_back(slot->offset);
    now = *slot;
  }
}

TEST(NextSlot, SkipsTheMissingHourWhenClocksGoForward) {
  // America/New_York 2024-03-10 and 2038-03-14 (by the zone file's rule, past
  // its listed changes) and Europe/Berlin 2024-03-31 jump from 02:00 to 03:00.
  struct Case {
    const char* zone;
    support::LocalTime start;
    std::uint8_t day;
  };
  // The window asks for 01:00, 02:00, 03:00 and 04:00. On these Sundays 02:00 does not exist, and
  // it is dropped, not moved: 03:00 appears once.
  for (const Case& c : {Case{"America/New_York", wall(2024, 3, 10, 0, 0), 7},
                        Case{"America/New_York", wall(2038, 3, 14, 0, 0), 7},
                        Case{"Europe/Berlin", wall(2024, 3, 31, 0, 0), 7}}) {
    auto z = testcore::zone(c.zone);
    std::vector<std::chrono::seconds> offsets;
    EXPECT_EQ(slots_of_day(*z, c.start, window(60, 240, 60, {c.day}), &offsets),
              (std::vector<std::string>{"01:00", "03:00", "04:00"}))
        << c.zone;
    ASSERT_EQ(offsets.size(), 3u);
    // The result carries the slot's own offset, one hour more after the change.
    EXPECT_EQ(offsets[1] - offsets[0], std::chrono::hours(1)) << c.zone;
    EXPECT_NE(at(*z, c.start).offset, offsets[2]) << c.zone;
  }
}

TEST(NextSlot, TakesTheFirstOccurrenceWhenClocksGoBack) {
  // America/New_York repeats 01:00-02:00 on 2024-11-03 and 2038-11-07, Europe/Berlin 02:00-03:00 on
  // 2024-10-27 (Sundays).
  struct Case {
    const char* zone;
    support::LocalTime repeated;
  };
  for (const Case& c : {Case{"America/New_York", wall(2024, 11, 3, 1, 0)}, Case{"America/New_York", wall(2038, 11, 7, 1, 0)},
                        Case{"Europe/Berlin", wall(2024, 10, 27, 2, 0)}}) {
    auto z = testcore::zone(c.zone);
    const domain::Settings s = window(0, 240, 60, {7});
    const auto resolution = z->resolve(c.repeated);
    ASSERT_EQ(resolution.kind, support::LocalResolution::Kind::Ambiguous) << c.zone;

    // Half an hour before the repeated time the wall clock is still unambiguous, so the search
    // starts from one known instant.
    auto first = next_slot_after(at(*z, c.repeated - std::chrono::minutes(30)), s, *z);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->instant, resolution.first) << c.zone;
    EXPECT_EQ(first->offset, resolution.first_offset) << c.zone;

    // Once the first occurrence has passed, and during the repeated hour, the next slot is an hour later.
    for (auto now : {resolution.first, resolution.second + std::chrono::minutes(30)}) {
      // From the first 01:00 in New York the repeated 01:00 is one real hour away, yet the
      // expected slot is 02:00, two real hours away, so the repeated hour gives no second
      // reminder.
      auto next = next_slot_after(z->at(now), s, *z);
      ASSERT_TRUE(next) << c.zone;
      EXPECT_EQ(next->local(), c.repeated + std::chrono::hours(1)) << c.zone;
    }
  }
}

}  // namespace
}  // namespace tovarindle::scheduler
