#include "support/zone.hpp"

#include <date/tz.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "support/fs.hpp"

namespace tovarindle::support {
namespace {

// Zone files are a few kilobytes; none of the database comes near this.
constexpr std::size_t kMaxZoneFileBytes = 1 << 20;

// A stretch of time with one UTC offset: [begin, end).
struct Period {
  date::sys_seconds begin;
  date::sys_seconds end;
  std::chrono::seconds offset;
};

constexpr date::sys_seconds kEarliest = date::sys_days(date::year::min() / 1 / 1);
constexpr date::sys_seconds kLatest = date::sys_days(date::year::max() / 12 / 31);

// A POSIX TZ rule as the footer of a zone file gives it (RFC 8536, with its
// transition times from -167 to 167 hours): it decides the offset after the
// file's last listed transition.
class PosixRule {
 public:
  static std::optional<PosixRule> parse(std::string_view text);

  // The period of constant offset around `t`.
  Period period_at(date::sys_seconds t) const;

 private:
  struct Date {
    enum class Kind { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
    unsigned a = 0, b = 0, c = 0;  // Jn / n: the day; M: month, week, weekday
    std::chrono::seconds time = std::chrono::hours(2);
  };
  struct Transition {
    date::sys_seconds at;
    std::chrono::seconds offset;  // in effect from `at`
    bool starts_dst;
  };

  date::local_days day_in(const Date& d, date::year y) const;
  std::pair<Transition, Transition> transitions_of(date::year y) const;

  std::chrono::seconds std_offset_{0};
  std::chrono::seconds dst_offset_{0};
  bool has_dst_ = false;
  Date start_, end_;
};

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<unsigned> number(unsigned max) {
    std::size_t start = i_;
    unsigned v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 4) v = v * 10 + unsigned(s_[i_++] - '0');
    if (i_ == start || v > max) return std::nullopt;
    return v;
  }
  // "<+0330>" or "EST": the abbreviation is not needed, only its extent.
  bool name() {
    std::size_t start = i_;
    if (take('<')) {
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '+' || s_[i_] == '-')) ++i_;
      return i_ > start + 1 && take('>');
    }
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - start >= 3;
  }
  // [+-]hh[:mm[:ss]]
  std::optional<std::chrono::seconds> duration(unsigned max_hours) {
    bool negative = take('-');
    if (!negative) take('+');
    auto h = number(max_hours);
    if (!h) return std::nullopt;
    unsigned m = 0, sec = 0;
    if (take(':')) {
      auto mm = number(59);
      if (!mm) return std::nullopt;
      m = *mm;
      if (take(':')) {
        auto ss = number(59);
        if (!ss) return std::nullopt;
        sec = *ss;
      }
    }
    std::chrono::seconds d = std::chrono::hours(*h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
    return negative ? -d : d;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<PosixRule> PosixRule::parse(std::string_view text) {
  Cursor c(text);
  PosixRule r;
  // The text counts hours west of Greenwich; offsets here count east.
  if (!c.name()) return std::nullopt;
  auto std_west = c.duration(24);
  if (!std_west) return std::nullopt;
  r.std_offset_ = -*std_west;
  if (c.done()) return r;
  if (!c.name()) return std::nullopt;
  r.has_dst_ = true;
  r.dst_offset_ = r.std_offset_ + std::chrono::hours(1);
  if (!c.at(',')) {
    auto dst_west = c.duration(24);
    if (!dst_west) return std::nullopt;
    r.dst_offset_ = -*dst_west;
  }
  // Without a rule the change dates are unknown: zic always writes one.
  auto date = [&](Date& d) -> bool {
    if (!c.take(',')) return false;
    if (c.take('J')) {
      auto n = c.number(365);
      if (!n || *n < 1) return false;
      d = Date{Date::Kind::Julian1, *n, 0, 0};
    } else if (c.take('M')) {
      auto m = c.number(12);
      if (!m || *m < 1 || !c.take('.')) return false;
      auto w = c.number(5);
      if (!w || *w < 1 || !c.take('.')) return false;
      auto wd = c.number(6);
      if (!wd) return false;
      d = Date{Date::Kind::MonthWeekDay, *m, *w, *wd};
    } else {
      auto n = c.number(365);
      if (!n) return false;
      d = Date{Date::Kind::Julian0, *n, 0, 0};
    }
    if (c.take('/')) {
      auto t = c.duration(167);
      if (!t) return false;
      d.time = *t;
    }
    return true;
  };
  if (!date(r.start_) || !date(r.end_) || !c.done()) return std::nullopt;
  return r;
}

date::local_days PosixRule::day_in(const Date& d, date::year y) const {
  using namespace date;
  switch (d.kind) {
    case Date::Kind::Julian1: {
      // Day 1..365, never counting 29 February.
      local_days day = local_days(y / January / 1) + days(d.a - 1);
      return y.is_leap() && d.a >= 60 ? day + days(1) : day;
    }
    case Date::Kind::Julian0:
      return local_days(y / January / 1) + days(d.a);
    case Date::Kind::MonthWeekDay:
      if (d.b == 5) return local_days(y / month(d.a) / weekday(d.c)[last]);
      return local_days(y / month(d.a) / weekday(d.c)[d.b]);
  }
  return local_days(y / January / 1);
}

std::pair<PosixRule::Transition, PosixRule::Transition> PosixRule::transitions_of(date::year y) const {
  // Each change is given in the local time in effect before it.
  auto instant = [](date::local_days day, std::chrono::seconds time, std::chrono::seconds offset) {
    return date::sys_seconds((day + time - offset).time_since_epoch());
  };
  return {Transition{instant(day_in(start_, y), start_.time, std_offset_), dst_offset_, true},
          Transition{instant(day_in(end_, y), end_.time, dst_offset_), std_offset_, false}};
}

Period PosixRule::period_at(date::sys_seconds t) const {
  if (!has_dst_) return {kEarliest, kLatest, std_offset_};
  // The changes of the years around t, in order; at one instant a start of
  // daylight time comes after an end (all-year daylight time is written so).
  const date::year y = date::year_month_day(date::floor<date::days>(t + std_offset_)).year();
  std::array<Transition, 8> all;
  for (int k = 0; k < 4; ++k) {
    auto [start, end] = transitions_of(y + date::years(k - 2));
    all[2 * k] = start;
    all[2 * k + 1] = end;
  }
  std::stable_sort(all.begin(), all.end(), [](const Transition& a, const Transition& b) {
    return a.at != b.at ? a.at < b.at : (!a.starts_dst && b.starts_dst);
  });
  auto next = std::upper_bound(all.begin(), all.end(), t, [](date::sys_seconds v, const Transition& x) { return v < x.at; });
  Period p{kEarliest, kLatest, std_offset_};
  if (next != all.begin()) {
    p.offset = (next - 1)->offset;
  } else if (!all.front().starts_dst) {
    p.offset = dst_offset_;
  }
  // Changes that leave the offset as it was do not end a period.
  for (auto it = next; it != all.begin(); --it) {
    if ((it - 1)->offset != p.offset) break;
    p.begin = (it - 1)->at;
  }
  for (auto it = next; it != all.end(); ++it) {
    if (it->offset != p.offset) {
      p.end = it->at;
      break;
    }
  }
  return p;
}

class DbZone final : public TimeZone {
 public:
  DbZone(const date::time_zone* zone, std::optional<PosixRule> footer) : zone_(zone), footer_(std::move(footer)) {
    if (footer_) last_listed_ = zone_->get_info(kLatest - std::chrono::hours(24)).begin;
  }
  std::string name() const override { return std::string(zone_->name()); }
  std::chrono::seconds offset_at(Instant t) const override {
    return period_at(date::floor<std::chrono::seconds>(t)).offset;
  }
  LocalResolution resolve(LocalTime t) const override;

 private:
  Period period_at(date::sys_seconds t) const {
    if (footer_ && t >= last_listed_) {
      Period p = footer_->period_at(t);
      p.begin = std::max(p.begin, last_listed_);
      return p;
    }
    date::sys_info info = zone_->get_info(t);
    return {info.begin, info.end, info.offset};
  }

  const date::time_zone* zone_;
  std::optional<PosixRule> footer_;
  date::sys_seconds last_listed_ = kLatest;  // where the footer takes over
};

LocalResolution DbZone::resolve(LocalTime t) const {
  using namespace std::chrono;
  const auto whole = date::floor<seconds>(t);
  const auto fraction = t - whole;
  const date::sys_seconds wall(whole.time_since_epoch());
  // Every solution u of u + offset(u) = wall lies within a day and two hours
  // of wall, as offsets do; walk the periods across that span.
  const seconds reach = hours(27);
  LocalResolution r;
  int found = 0;
  Period p = period_at(wall - reach);
  for (;;) {
    const date::sys_seconds u = wall - p.offset;
    if (p.begin <= u && u < p.end) {
      if (found == 0) {
        r.first = Instant(u) + fraction;
        r.first_offset = p.offset;
      } else {
        r.kind = LocalResolution::Kind::Ambiguous;
        r.second = Instant(u) + fraction;
        r.second_offset = p.offset;
      }
      if (++found == 2) return r;
    }
    if (p.end > wall + reach) break;
    const Period next = period_at(p.end);
    if (found == 0 && u >= p.end && wall - next.offset < next.begin) {
      // The clocks jumped over wall.
      r.kind = LocalResolution::Kind::Nonexistent;
      r.first = Instant(next.begin);
      r.first_offset = p.offset;
      r.second = r.first;
      r.second_offset = next.offset;
      return r;
    }
    p = next;
  }
  if (found == 0) {
    r.first = Instant(wall - p.offset) + fraction;
    r.first_offset = p.offset;
  }
  return r;
}

// The footer of a TZif file of version 2 or later: the text between the last
// two line breaks. None for older files, an empty footer or one we cannot read.
std::optional<PosixRule> read_footer(std::string_view name) {
  for (const char* dir : {"/usr/share/zoneinfo", "/var/db/zoneinfo"}) {
    auto bytes = read_file(std::filesystem::path(dir) / std::string(name),
                           {.max_bytes = kMaxZoneFileBytes, .follow_links = true});
    if (!bytes) continue;
    std::string_view s = *bytes;
    if (s.size() < 6 || !s.starts_with("TZif") || s[4] < '2' || s.back() != '\n') return std::nullopt;
    s.remove_suffix(1);
    const std::size_t open = s.rfind('\n');
    if (open == std::string_view::npos) return std::nullopt;
    return PosixRule::parse(s.substr(open + 1));
  }
  return std::nullopt;
}

class FixedZone final : public TimeZone {
 public:
  explicit FixedZone(std::chrono::seconds offset) : offset_(offset) {}
  std::string name() const override {
    if (offset_ == std::chrono::seconds(0)) return "UTC";
    long total = static_cast<long>(offset_.count());
    std::string sign = total < 0 ? "-" : "+";
    if (total < 0) total = -total;
    char buf[48];
    std::snprintf(buf, sizeof buf, "UTC%s%02ld:%02ld", sign.c_str(), total / 3600, (total / 60) % 60);
    return buf;
  }
  std::chrono::seconds offset_at(Instant) const override { return offset_; }
  LocalResolution resolve(LocalTime t) const override {
    LocalResolution r;
    r.first = Instant((t - offset_).time_since_epoch());
    r.first_offset = offset_;
    return r;
  }

 private:
  std::chrono::seconds offset_;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

std::optional<LocalDateTime> LocalResolution::earliest() const {
  if (kind == Kind::Nonexistent) return std::nullopt;
  return LocalDateTime{first, first_offset};
}

Result<std::shared_ptr<const TimeZone>> load_zone(std::string_view name) {
  try {
    const date::time_zone* zone = date::locate_zone(name);
    return std::shared_ptr<const TimeZone>(std::make_shared<DbZone>(zone, read_footer(name)));
  } catch (const std::exception& e) {
    return fail(Error("unknown time zone \"" + excerpt(name) + "\"", Error(excerpt(e.what()))));
  }
}

std::shared_ptr<const TimeZone> utc_zone() {
  static const std::shared_ptr<const TimeZone> zone = std::make_shared<FixedZone>(std::chrono::seconds(0));
  return zone;
}

std::shared_ptr<const TimeZone> fixed_offset_zone(std::chrono::seconds offset) {
  return std::make_shared<FixedZone>(offset);
}

std::string system_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string name = tz;
    if (name.front() == ':') name.erase(0, 1);
    if (!name.empty()) return name;
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<std::size_t>(n));
    if (auto at = target.find("zoneinfo/"); at != std::string::npos) return target.substr(at + 9);
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    line = trim(line);
    if (!line.empty()) return line;
  }
  return "UTC";
}

SystemTimeZone::SystemTimeZone() { refresh(); }

bool SystemTimeZone::refresh() {
  std::string name = system_zone_name();
  {
    std::lock_guard lock(mutex_);
    if (zone_ && name == name_) return false;
  }
  auto loaded = load_zone(name);
  std::shared_ptr<const TimeZone> zone = loaded ? *loaded : utc_zone();
  std::lock_guard lock(mutex_);
  bool changed = zone_ != nullptr && name != name_;
  name_ = name;
  zone_ = std::move(zone);
  return changed;
}

std::shared_ptr<const TimeZone> SystemTimeZone::current() const {
  std::lock_guard lock(mutex_);
  return zone_;
}

}  // namespace tovarindle::support
