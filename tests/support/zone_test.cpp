#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "support/zone.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/temp_dir.hpp"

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
    ::tzset();
  }
  void set(const char* value) {
    ::setenv("TZ", value, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The C library's answers for the zone in TZ, the reference for the zone
// files' footer rules.
seconds libc_offset(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return seconds(tm.tm_gmtoff);
}

// The instants that show `w` on the local clock, earlier first: mktime's two
// readings (standard and daylight time), each kept only when localtime shows
// `w` again for it.
std::vector<std::int64_t> libc_instants_of(date::local_seconds w) {
  const auto day = date::floor<date::days>(w);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<seconds> hms(w - day);
  std::vector<std::int64_t> out;
  for (int isdst : {1, 0}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_isdst = isdst;
    const std::int64_t t = ::mktime(&tm);
    if (date::local_seconds(seconds(t) + libc_offset(t)) == w) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::int64_t unix_seconds(Instant t) { return floor<seconds>(t.time_since_epoch()).count(); }

TEST(TimeZone, AgreesWithTheCLibraryBeforeAndAfterTheLastListedTransition) {
  // Zone files list changes up to 2037; from then on their footer rule holds.
  struct Case {
    const char* zone;
    int changes_a_year;
  };
  const Case cases[] = {
      {"America/New_York", 2},     // EST5EDT,M3.2.0,M11.1.0
      {"Australia/Lord_Howe", 2},  // half an hour of daylight time, southern
      {"Europe/Berlin", 2},
      {"America/Santiago", 2},     // changes at 24:00
      {"America/Havana", 2},       // changes at midnight
      {"America/Nuuk", 2},         // a change at -1:00, the day before
      {"Asia/Jerusalem", 2},       // a change at 26:00, the day after
      {"Europe/Dublin", 2},        // negative daylight time in winter
      {"Asia/Tehran", 0},
  };
  ScopedTz tz;
  for (const Case& c : cases) {
    auto zone = load_zone(c.zone);
    ASSERT_TRUE(zone) << zone.error().chain();
    tz.set(c.zone);
    for (int year : {2024, 2037, 2038, 2061, 2199}) {
      SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(year));
      const std::int64_t begin = unix_seconds(utc(date::year(year) / 1 / 1, 0min));
      const std::int64_t end = unix_seconds(utc(date::year(year + 1) / 1 / 1, 0min));
      std::vector<std::int64_t> changes;
      for (std::int64_t t = begin; t < end; t += 1800) {
        ASSERT_EQ((*zone)->offset_at(Instant(seconds(t))), libc_offset(t)) << t;
        if (t > begin && libc_offset(t) != libc_offset(t - 1800)) {
          std::int64_t lo = t - 1800, hi = t;  // the change lies in (lo, hi]
          while (hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            (libc_offset(mid) == libc_offset(lo) ? lo : hi) = mid;
          }
          changes.push_back(hi);
        }
      }
      ASSERT_EQ(changes.size(), static_cast<std::size_t>(c.changes_a_year));
      for (const std::int64_t change : changes) {
        const seconds before = libc_offset(change - 1), after = libc_offset(change);
        EXPECT_EQ((*zone)->offset_at(Instant(seconds(change - 1))), before);
        EXPECT_EQ((*zone)->offset_at(Instant(seconds(change))), after);
        // Every quarter of an hour of the local day or two around the change.
        const auto local_day = date::floor<date::days>(date::local_seconds(seconds(change) + before));
        for (auto w = date::local_seconds(local_day - date::days(1)); w < local_day + date::days(2); w += 15min) {
          const std::vector<std::int64_t> expected = libc_instants_of(w);
          const LocalResolution r = (*zone)->resolve(LocalTime(w.time_since_epoch()));
          const std::string at = date::format("%F %T", w);
          switch (expected.size()) {
            case 0:
              ASSERT_EQ(r.kind, Kind::Nonexistent) << at;
              EXPECT_EQ(unix_seconds(r.first), change) << at;
              EXPECT_EQ(r.first_offset, before) << at;
              EXPECT_EQ(r.second_offset, after) << at;
              break;
            case 1:
              ASSERT_EQ(r.kind, Kind::Unique) << at;
              EXPECT_EQ(unix_seconds(r.first), expected[0]) << at;
              EXPECT_EQ(r.first_offset, libc_offset(expected[0])) << at;
              break;
            default:
              ASSERT_EQ(r.kind, Kind::Ambiguous) << at;
              EXPECT_EQ(unix_seconds(r.first), expected[0]) << at;
              EXPECT_EQ(unix_seconds(r.second), expected[1]) << at;
              EXPECT_EQ(r.first_offset, libc_offset(expected[0])) << at;
              EXPECT_EQ(r.second_offset, libc_offset(expected[1])) << at;
          }
        }
      }
    }
  }
}

TEST(TimeZone, UnknownNamesFailAndFixedZonesNeverShift) {
  auto unknown = load_zone("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().outermost(), "unknown time zone \"Mars/Olympus_Mons\"");
  auto long_name = load_zone(std::string(100'000, 'z'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().outermost(), "unknown time zone \"" + std::string(80, 'z') + "\u2026\"");
  EXPECT_LT(long_name.error().chain().size(), 400u);

  auto fixed = fixed_offset_zone(-(3h + 30min));
  EXPECT_EQ(fixed->name(), "UTC-03:30");
  LocalResolution r = fixed->resolve(wall(date::year(2024) / 3 / 10, 150min));
  EXPECT_EQ(r.kind, Kind::Unique);
  EXPECT_EQ(r.first, utc(date::year(2024) / 3 / 10, 6h));
  EXPECT_EQ(utc_zone()->offset_at(Instant{}), 0s);
}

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

  testkit::ReportCapture reports;
  tz.set("No/Such_Zone");
  EXPECT_TRUE(zone.refresh());
  EXPECT_EQ(zone.offset_at(utc(date::year(2024) / 1 / 15, 12h)), 0s);  // falls back to UTC...
  EXPECT_FALSE(zone.refresh());
  ASSERT_EQ(reports.lines().size(), 1u);  // ...and says so, once
  EXPECT_EQ(reports.lines()[0],
            "TZ cannot be read, so reminders follow UTC: \"No/Such_Zone\" is neither a known zone nor a POSIX rule");
}

// Zone files and links where a system keeps them, and what is no zone at all.
struct TzFixture {
  testkit::TempDir dir;
  std::string link = (dir / "localtime").string();          // /etc/localtime-style, to Asia/Tokyo
  std::string copy = (dir / "zones" / "mine").string();     // a zone file the database does not name
  std::string text = (dir / "not-a-zone").string();
  TzFixture() {
    std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", link);
    std::filesystem::create_directories(dir / "zones");
    std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin", copy);
    dir.write("not-a-zone", "Europe/Berlin\n");
  }
};

TEST(SystemTimeZone, EveryFormOfTzGivesTheZoneTheCLibraryGives) {
  TzFixture f;
  struct Case {
    std::string tz;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"Asia/Tokyo", true},
      {":Asia/Tokyo", true},
      {"/usr/share/zoneinfo/Asia/Tokyo", true},
      {":/usr/share/zoneinfo/Asia/Tokyo", true},
      {":/etc/localtime", true},
      {"/etc/localtime", true},
      {f.link, true},
      {":" + f.link, true},
      {f.copy, true},
      {"posix/Europe/Berlin", true},
      {"EST5EDT", true},  // a file first, though it reads as a rule too
      {"JST-9", true},
      {"UTC+5", true},
      {"<+0330>-3:30", true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", true},
      {"EST5EDT4,M3.2.0/2,M11.1.0/2", true},
      {"", true},
      {":", true},
      {"No/Such_Zone", false},
      {"/no/such/file", false},
      {f.text, false},
  };
  ScopedTz tz;
  testkit::ReportCapture reports;
  for (const Case& c : cases) {
    SCOPED_TRACE("TZ=\"" + c.tz + "\"");
    tz.set(c.tz.c_str());
    const std::size_t lines_before = reports.lines().size();
    SystemTimeZone zone;
    // Every 7 hours over two years: all hours of the day, both seasons, the changes.
    for (std::int64_t t = unix_seconds(utc(date::year(2025) / 1 / 1, 0min));
         t < unix_seconds(utc(date::year(2027) / 1 / 1, 0min)); t += 7 * 3600) {
      ASSERT_EQ(zone.offset_at(Instant(seconds(t))), libc_offset(t)) << t;
    }
    const auto lines = reports.lines();
    ASSERT_EQ(lines.size() - lines_before, c.readable ? 0u : 1u);
    if (!c.readable) {
      EXPECT_TRUE(lines.back().starts_with("TZ cannot be read, so reminders follow UTC: ")) << lines.back();
    }
  }
}

TEST(SystemTimeZone, ThePagesGetADatabaseZoneWithTheSameTimesWhenTzIsAPathOrARule) {
  TzFixture f;
  struct Case {
    std::string tz;
    std::optional<std::string> page_tz;  // none: as it is ("*": any zone with the same times)
  };
  const std::vector<Case> cases = {
      {"Asia/Tokyo", std::nullopt},
      {":Europe/Berlin", std::nullopt},
      {":/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {f.link, "Asia/Tokyo"},
      {f.copy, "*"},
      {"JST-9", "*"},
      {"UTC+5", "Etc/GMT+5"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "*"},
      {"No/Such_Zone", "UTC"},
  };
  // Pointing at /etc/localtime is what no TZ means, and keeps following that link.
  for (const char* same : {":/etc/localtime", "/etc/localtime", "//etc/./localtime"}) {
    EXPECT_TRUE(read_zone_setting(same, true).same_as_unset) << same;
  }
  ScopedTz tz;
  for (const Case& c : cases) {
    SCOPED_TRACE("TZ=\"" + c.tz + "\"");
    const ZoneReading reading = read_zone_setting(c.tz, true);
    EXPECT_FALSE(reading.same_as_unset);
    if (!c.page_tz) {
      EXPECT_EQ(reading.page_tz, std::nullopt);
      continue;
    }
    ASSERT_TRUE(reading.page_tz);
    if (*c.page_tz != "*") {
      EXPECT_EQ(*reading.page_tz, *c.page_tz);
    }
    tz.set(c.tz.c_str());
    auto page_zone = load_zone(*reading.page_tz);
    ASSERT_TRUE(page_zone) << *reading.page_tz;
    for (std::int64_t t = unix_seconds(utc(date::year(2025) / 1 / 1, 0min));
         t < unix_seconds(utc(date::year(2027) / 1 / 1, 0min)); t += 7 * 3600) {
      ASSERT_EQ((*page_zone)->offset_at(Instant(seconds(t))), libc_offset(t)) << *reading.page_tz << " " << t;
    }
  }
}

}  // namespace
}  // namespace tovarindle::support
