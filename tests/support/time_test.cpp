#include <gtest/gtest.h>

#include "support/time.hpp"

namespace tovarindle::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(LocalDate, ParsesOnlyRealDatesInTheExactForm) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2024-02-29", true},  {"2023-02-29", false}, {"2024-2-09", false},  {"2024/02/09", false},
      {"2024-13-01", false}, {"0000-01-01", true},  {"2000-02-29", true},  {"1900-02-29", false},
      {"2024-04-31", false}, {"2024-00-10", false}, {"2024-01-00", false}, {"2024-01-011", false},
      {"+024-01-01", false}, {"2024-01-1a", false}, {"", false},
  };
  for (const Case& c : cases) {
    auto d = parse_local_date(c.text);
    EXPECT_EQ(d.has_value(), c.valid) << c.text;
    if (d) {
      EXPECT_EQ(format_local_date(*d), c.text);
    }
  }
  EXPECT_EQ(format_local_date(date::year(5) / 3 / 7), "0005-03-07");
}

TEST(LocalDateTime, WallClockFieldsFollowTheOffset) {
  // 2024-03-09 23:30 UTC is Sunday 00:30 at +01:00 and Saturday 18:30 at -05:00.
  Instant t = Instant(date::sys_days(date::year(2024) / 3 / 9) + 23h + 30min);
  LocalDateTime east{t, 1h};
  LocalDateTime west{t, -5h};
  EXPECT_EQ(format_local_date(east.date()), "2024-03-10");
  EXPECT_EQ(iso_weekday(east.date()), 7u);
  EXPECT_EQ(east.minutes_of_day(), 30);
  EXPECT_EQ(format_local_date(west.date()), "2024-03-09");
  EXPECT_EQ(iso_weekday(west.date()), 6u);
  EXPECT_EQ(west.minutes_of_day(), 18 * 60 + 30);
  EXPECT_EQ(iso_weekday(date::year(2024) / 1 / 1), 1u);
  EXPECT_EQ(format_rfc3339_local_ms(west), "2024-03-09T18:30:00.000-05:00");
}

TEST(Rfc3339, FormatsUtcMillisecondsAndRoundTrips) {
  Instant t = from_unix_ms(1'714'566'896'789) + 999us;
  EXPECT_EQ(format_rfc3339_utc_ms(t), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(parse_rfc3339("2024-05-01T12:34:56.789Z"), from_unix_ms(1'714'566'896'789));
  EXPECT_EQ(format_rfc3339_utc_ms(from_unix_ms(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(to_unix_ms(from_unix_ms(-1)), -1);
}

TEST(Rfc3339, ParsesOffsetsFractionsAndRejectsMalformedText) {
  const Instant base = from_unix_ms(1'714'566'896'000);  // 2024-05-01T12:34:56Z
  struct Case {
    const char* text;
    std::optional<Instant> expected;
  };
  const Case cases[] = {
      {"2024-05-01T12:34:56Z", base},
      {"2024-05-01t12:34:56z", base},
      {"2024-05-01 12:34:56Z", std::nullopt},
      {"2024-05-01T14:34:56+02:00", base},
      {"2024-05-01T07:04:56-05:30", base},
      {"2024-05-01T12:34:56.123456789Z", base + 123456789ns},
      {"2024-05-01T12:34:56.1234567891Z", base + 123456789ns},
      {"2024-05-01T12:34:56.5+00:00", base + 500ms},
      {"2024-05-01T12:34:56", std::nullopt},
      {"2024-05-01T12:34:56.Z", std::nullopt},
      {"2024-05-01T12:34:60Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-02-30T12:34:56Z", std::nullopt},
      {"2024-05-01T12:34:56+0200", std::nullopt},
      {"2024-05-01T12:34:56Z ", std::nullopt},
      {"2024-05-01", std::nullopt},
      // Only what an Instant holds; the rest must not wrap around.
      {"2262-04-11T23:47:16.854775807Z", Instant::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12T01:47:16+02:00", Instant::max() - 854775807ns},
      {"1677-09-21T00:12:43.145224192Z", Instant::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:44+00:01", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(parse_rfc3339_with_offset("2024-05-01T07:04:56-05:30")->offset, -(5h + 30min));
  EXPECT_EQ(parse_rfc3339_with_offset("2024-05-01T12:34:56Z")->offset, 0s);
  // The parts as written hold any four-digit year.
  auto far = parse_rfc3339_fields("9999-12-31T23:59:59.5-01:30");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->date, date::year(9999) / 12 / 31);
  EXPECT_EQ(far->nanoseconds, 500'000'000);
  EXPECT_EQ(far->offset, -(1h + 30min));
}

TEST(Rfc3339, EveryYearReadsInTheWideFormAndOnlyTheInstantsYearsAsAnInstant) {
  for (const char* text : {"9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00+23:59", "2263-01-01T00:00:00Z"}) {
    EXPECT_TRUE(is_rfc3339(text)) << text;
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
  const auto wide = parse_rfc3339_wide("2024-05-01T14:34:56.25+02:00");
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, widen(from_unix_ms(1'714'566'896'250)));
  EXPECT_LT(widen(from_unix_ms(-1)), widen(from_unix_ms(0)));
  EXPECT_LT(*parse_rfc3339_wide("2262-04-12T00:00:00Z"), *parse_rfc3339_wide("9999-01-01T00:00:00Z"));
  EXPECT_FALSE(is_rfc3339("2024-05-01T12:34:56"));
}

}  // namespace
}  // namespace tovarindle::support
