#pragma once

// Instants, local dates and RFC 3339 text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace tovarindle::support {

// Nanoseconds since the Unix epoch (UTC).
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
// A wall-clock date and time without a zone.
using LocalTime = date::local_time<std::chrono::nanoseconds>;

Instant now();
inline std::int64_t to_unix_ms(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Instant from_unix_ms(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

// An instant together with the UTC offset of the local zone at that instant.
struct LocalDateTime {
  Instant instant;
  std::chrono::seconds offset{0};

  LocalTime local() const { return LocalTime((instant + offset).time_since_epoch()); }
  date::year_month_day date() const { return date::year_month_day(date::floor<date::days>(local())); }
  // Minutes after local midnight, 0..1439.
  int minutes_of_day() const;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// ISO weekday: 1 Monday .. 7 Sunday.
unsigned iso_weekday(date::year_month_day d);
unsigned iso_weekday(date::sys_days d);

// "%Y-%m-%d" (four-digit year, two-digit month and day).
std::string format_local_date(date::year_month_day d);
// Exactly "YYYY-MM-DD" naming a real proleptic Gregorian date (year 0000 valid).
std::optional<date::year_month_day> parse_local_date(std::string_view text);

// "2024-05-01T12:34:56.789Z": UTC, milliseconds (truncated toward the past).
std::string format_rfc3339_utc_ms(Instant t);
// "2024-05-01T12:34:56.789+02:00": the local time with its offset.
std::string format_rfc3339_local_ms(const LocalDateTime& t);
// The parts of an RFC 3339 date-time as written: "T" or "t" between date and
// time, an optional fraction (up to nanoseconds; more digits are truncated),
// "Z", "z" or a numeric offset. Leap seconds (60) are refused.
struct Rfc3339Fields {
  date::year_month_day date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanoseconds = 0;
  std::chrono::seconds offset{0};
};
std::optional<Rfc3339Fields> parse_rfc3339_fields(std::string_view text);

// An instant as whole seconds plus nanoseconds: it holds every year RFC 3339
// can write (0000 to 9999), which an Instant does not.
struct WideInstant {
  std::chrono::sys_seconds seconds{};
  std::int64_t nanos = 0;  // 0 to 999,999,999
  friend auto operator<=>(const WideInstant&, const WideInstant&) = default;
};
WideInstant widen(Instant t);
// An RFC 3339 date-time as a wide instant.
std::optional<WideInstant> parse_rfc3339_wide(std::string_view text);
inline bool is_rfc3339(std::string_view text) { return parse_rfc3339_fields(text).has_value(); }
// The same as an instant; none outside what an Instant holds (about the
// years 1677 to 2262).
std::optional<Instant> parse_rfc3339(std::string_view text);
// The same, keeping the offset the text gives ("Z" is zero).
std::optional<LocalDateTime> parse_rfc3339_with_offset(std::string_view text);

}  // namespace tovarindle::support
