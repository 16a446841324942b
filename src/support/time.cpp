/*
 * Converts between instants, local times and RFC 3339 text. parse_rfc3339_fields does the reading
 * for the RFC 3339 parsers; parse_rfc3339_wide and parse_rfc3339_with_offset then turn its fields
 * into an instant by subtracting the offset, and parse_rfc3339 builds on the latter. The path with
 * the offset refuses times an Instant cannot hold, while the wide path keeps seconds and
 * nanoseconds apart and has room for them. The RFC 3339 formatters go the other way and round down
 * to milliseconds.
 */
#include "support/time.hpp"

#include <cstdio>
#include <limits>

namespace tovarindle::support {
namespace {

// Reads exactly n digits and checks the length itself. out is written on success alone, so callers
// must not use it after false.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<date::year_month_day> date_of(int y, int m, int d) {
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
  // ok() refuses days the month does not have, such as February 30, and a month or day of 0.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string offset_text(std::chrono::seconds offset) {
  long total = static_cast<long>(offset.count());
  char sign = total < 0 ? '-' : '+';
  // The sign is taken off before dividing, since a negative total would give negative minutes:
  // -5400 becomes "-01:30".
  if (total < 0) total = -total;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, total / 3600, (total / 60) % 60);
  return buf;
}

}  // namespace

Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

int LocalDateTime::minutes_of_day() const {
  LocalTime t = local();
  // Flooring goes to the earlier midnight before 1970 too, so the result is not negative there.
  auto since_midnight = t - date::floor<date::days>(t);
  return static_cast<int>(std::chrono::floor<std::chrono::minutes>(since_midnight).count());
}

unsigned iso_weekday(date::sys_days d) { return date::weekday(d).iso_encoding(); }
unsigned iso_weekday(date::year_month_day d) { return iso_weekday(date::sys_days(d)); }

std::string format_local_date(date::year_month_day d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::optional<date::year_month_day> parse_local_date(std::string_view text) {
  int y, m, d;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, m) || !digits(text, 8, 2, d)) return std::nullopt;
  return date_of(y, m, d);
}

std::string format_rfc3339_utc_ms(Instant t) {
  // With a time point in milliseconds, %T prints three decimals.
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(t));
}

std::string format_rfc3339_local_ms(const LocalDateTime& t) {
  auto local = std::chrono::floor<std::chrono::milliseconds>(t.local());
  return date::format("%FT%T", local) + offset_text(t.offset);
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  auto t = parse_rfc3339_with_offset(text);
  if (!t) return std::nullopt;
  return t->instant;
}

std::optional<Rfc3339Fields> parse_rfc3339_fields(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length check comes before the indexed reads up to s[16]. The minimum of 20 is 19
  // characters of date and time plus at least a "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  auto ymd = date_of(y, mo, d);
  if (!ymd || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit counts 100,000,000 ns, so ".5" is 500,000,000. From the tenth digit on
      // scale is 0, which drops the rest.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::chrono::seconds offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    // The sign covers hours and minutes together: "-01:30" is -5400 seconds.
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return Rfc3339Fields{*ymd, h, mi, sec, nanos, offset};
}

WideInstant widen(Instant t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  // Flooring keeps nanos at 0 or above, which the field-by-field comparison needs: -1 ns becomes
  // second -1 with 999,999,999.
  return WideInstant{seconds, (t - seconds).count()};
}

std::optional<WideInstant> parse_rfc3339_wide(std::string_view text) {
  auto f = parse_rfc3339_fields(text);
  if (!f) return std::nullopt;
  const auto local = date::sys_days(f->date) + std::chrono::hours(f->hour) + std::chrono::minutes(f->minute) +
                     std::chrono::seconds(f->second);
  return WideInstant{local - f->offset, f->nanoseconds};
}

std::optional<LocalDateTime> parse_rfc3339_with_offset(std::string_view s) {
  auto f = parse_rfc3339_fields(s);
  if (!f) return std::nullopt;
  // Seconds fit for every four-digit year; nanoseconds only within about
  // 1677 to 2262, so check before converting rather than wrap.
  const std::int64_t seconds = std::int64_t{date::sys_days(f->date).time_since_epoch().count()} * 86'400 +
                               f->hour * 3'600 + f->minute * 60 + f->second - f->offset.count();
  // The product needs 128 bits: the end of year 9999 is about 2.5e20 ns, and a signed 64-bit count
  // ends near 9.2e18.
  const __int128 nanos = static_cast<__int128>(seconds) * 1'000'000'000 + f->nanoseconds;
  if (nanos < std::numeric_limits<std::int64_t>::min() || nanos > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return LocalDateTime{Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos))), f->offset};
}

}  // namespace tovarindle::support
